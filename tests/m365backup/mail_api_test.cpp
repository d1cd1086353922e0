// The mail operations of the signed API and the mail add-on's hooks: the policy
// administration, browsing, reading and downloading a mailbox snapshot written into a local
// repository (with the privacy checks and the audit), the same after a real "mailbox" run
// against the simulator role, and the schedule, status, live-blob, verify and export hooks
// with the clock seam.

#include "m365backup/mail/api.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/local_time.h"
#include "m365backup/mail/hooks.h"
#include "m365backup/mail/read.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/api.h"
#include "m365backup/service/privacy.h"
#include "m365backup/service/process.h"
#include "m365backup/sim_peer.h"
#include "mb_api_support.h"
#include "mb_service_fixture.h"
#include "support/fault_fs.h"
#include "support/run_tool.h"
#include "support/scoped_tz.h"
#include "support/server_fixture.h"

namespace pelkar {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMailApiSecret(40, 'm');

using MailAnswer = testing::MbAnswer;

class MailApi {
 public:
  explicit MailApi(FileSystem* fs = nullptr, const std::function<void(mbTenant&)>& edit = nullptr)
      : f(fs, kMailApiSecret) {
    mbRegisterMail(f.svc->reg);
    h = f.svc->handler();
    mbPolicy pol = mbDefaultPolicy();
    pol.RestoreEnabled = true;
    setenv("M365B_ALLOW_SIM", "1", 1);
    f.addCustomer("k1", pol, [&edit](mbTenant& t) {
      t.Write = mbCreds{"schreiben", "g", "", ""};
      // A job these requests start must not leave the machine.
      t.Sim = "http://127.0.0.1:9/sim";
      if (edit) edit(t);
    });
    repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("k1"));
  }
  ~MailApi() { unsetenv("M365B_ALLOW_SIM"); }

  MailAnswer call(const std::string& method, const std::string& target, const Json& body = nullptr,
                  const std::string& view = "") {
    return testing::mbSignedCall(h, kMailApiSecret, f.svc->clock().sec, method, target,
                                 body.is_null() ? "" : toJson(body), view);
  }
  MailAnswer get(const std::string& op, const std::string& query, const std::string& view = "") {
    return call("GET", "/api/tenants/k1/mail/" + op + (query.empty() ? "" : "?" + query), nullptr,
                view);
  }
  MailAnswer put(const Json& body) { return call("PUT", "/api/tenants/k1/mail/policy", body); }
  std::string view(int64_t level, Json units) {
    const Json v = {{"c", "k1"},
                    {"g", "F-9"},
                    {"l", level},
                    {"u", std::move(units)},
                    {"e", f.svc->clock().sec + 600}};
    return testing::mbSignedView(kMailApiSecret, v);
  }
  // The audit chain as lines of event, blank and detail.
  std::string protocol() {
    std::string out;
    for (const std::string& line :
         testing::mbAuditLines(call("GET", "/api/tenants/k1/protocol").json())) {
      out += line + "\n";
    }
    return out;
  }
  std::string save(const mbMailTree& tree, const std::string& unit, const std::string& name) {
    mbSnapshot s;
    s.Kind = "mailbox";
    s.Unit = unit;
    s.UnitType = "mailbox";
    s.UnitName = name;
    s.Owner = tree.Mailbox.Mail;
    s.At = f.svc->clock();
    s.Tree = repo->PutJSON(CancelCtx(), mbMailTreeJSON(tree));
    repo->SaveSnapshot(CancelCtx(), s);
    f.setNow(f.svc->clock().add(std::chrono::seconds(2)));
    return s.ID;
  }

  testing::ServiceFixture f;
  std::function<void(ResponseWriter&, Request&)> h;
  std::unique_ptr<mbRepo> repo;
};

std::string mailPDF() {
  std::string att(40000, '\0');
  for (size_t i = 0; i < att.size(); ++i) att[i] = char((i * 2654435761u) >> 11);
  return "From: p@lieferant.de\r\nTo: anna@k.de\r\nSubject: Rechnung März\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nAnbei.\r\n--g\r\n"
         "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
         "\r\n" +
         mbB64Wrap(att, 76, false) + "\r\n--g--\r\n";
}

mbMailItem mailItem(MailApi& a, std::string id, std::string folder, std::string subject,
                    const std::string& raw, std::string date = "2026-03-02T09:00:00Z") {
  mbMailItem it;
  it.ID = std::move(id);
  it.Folder = std::move(folder);
  it.Subject = std::move(subject);
  it.From = "Petra <p@lieferant.de>";
  it.To = "anna@k.de";
  it.Date = std::move(date);
  it.Size = int64_t(raw.size());
  it.SHA = sha256Hex(raw);
  a.repo->PutMail(CancelCtx(), raw, it.Chunks, it.Parts);
  return it;
}

// Anna's mailbox: the inbox with one invoice and one pending message, a customer folder below
// it with three copies of one message (one file name), a folder with one message, a message
// of a folder the tree no longer has, an exported item, and a calendar and contacts.
mbMailTree annaTree(MailApi& a) {
  mbMailTree t;
  t.Mailbox = {"u-anna", "anna@k.de", "anna@k.de", "Anna", "user", ""};
  t.Folders = {{"F1", "Posteingang", "", "Posteingang", "inbox", "", 2},
               {"F2", "Kunde Müller", "F1", "Posteingang/Kunde Müller", "", "", 3},
               {"F3", "Einsam", "", "Einsam", "", "", 1}};
  const std::string same = "From: m@mueller.de\r\nSubject: Angebot\r\n\r\nHallo\r\n";
  t.Items = {mailItem(a, "m1", "F2", "Angebot", same),
             mailItem(a, "m2", "F2", "Angebot", same),
             mailItem(a, "m3", "F2", "Angebot", same),
             mailItem(a, "m4", "F1", "Rechnung März", mailPDF(), "2026-03-05T10:00:00Z"),
             mailItem(a, "m5", "F3", "Einzel", "Subject: Einzel\r\n\r\nx\r\n"),
             mailItem(a, "m7", "FX", "Verwaist", "Subject: Verwaist\r\n\r\ny\r\n")};
  mbMailItem pending;
  pending.ID = "m6";
  pending.Folder = "F1";
  pending.Subject = "Noch nicht geladen";
  pending.Date = "2026-03-01T00:00:00Z";
  pending.Size = 5000;
  pending.Pending = true;
  t.Items.push_back(pending);
  mbMailItem ie = mailItem(a, "m8", "F3", "Exportiert", "\x01\x02opaque");
  ie.Kind = "ie";
  t.Items.push_back(ie);
  t.Calendar = a.repo->PutJSON(
      CancelCtx(),
      Json::array({{{"id", "e1"},
                    {"subject", "Jahresgespräch"},
                    {"start", {{"dateTime", "2026-04-01T10:00:00"}, {"timeZone", "UTC"}}},
                    {"end", {{"dateTime", "2026-04-01T11:00:00"}, {"timeZone", "UTC"}}}}}));
  t.Contacts = a.repo->PutJSON(
      CancelCtx(),
      Json::array({{{"id", "c1"},
                    {"displayName", "Max Müller"},
                    {"givenName", "Max"},
                    {"surname", "Müller"},
                    {"emailAddresses", Json::array({{{"address", "m@mueller.de"}}})}}}));
  t.CalN = 1;
  t.ConN = 1;
  std::sort(t.Items.begin(), t.Items.end(),
            [](const mbMailItem& x, const mbMailItem& y) { return x.ID < y.ID; });
  return t;
}

// The entry names of a ZIP, and the parsed calendar and contact entries, by python3.
std::string zipCheck(const std::string& zip) {
  testing::TempDir d;
  const std::string path = d.file("a.zip");
  std::ofstream(path, std::ios::binary) << zip;
  const testing::ToolResult r = testing::runTool(
      "/usr/bin/python3 -c 'import sys, zipfile, icalendar, vobject\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for n in z.namelist():\n"
      "  print(n)\n"
      "  if n == \"Kalender.ics\":\n"
      "    c = icalendar.Calendar.from_ical(z.read(n))\n"
      "    print(\"EVENT\", [str(e[\"summary\"]) for e in c.walk(\"VEVENT\")][0])\n"
      "  if n == \"Kontakte.vcf\":\n"
      "    v = next(vobject.readComponents(z.read(n).decode()))\n"
      "    print(\"CARD\", v.fn.value)' " +
      path);
  return r.status == 0 ? r.out : "FEHLER " + r.out;
}

TEST(MbMailApi, PolicyAdministration) {
  testing::FileFailFS fs("kunde.enc");
  MailApi a(&fs);
  unsetenv("M365B_SMTP_LISTEN");
  MailAnswer r = a.get("policy", "");
  ASSERT_EQ(r.code, 200) << r.body;
  Json j = r.json();
  EXPECT_FALSE(j["booked"]);
  EXPECT_EQ(j["policy"]["times"], Json::array({"03:00"}));
  EXPECT_EQ(j["policy"]["archiveTimes"], Json::array({"00:30", "12:30"}));
  EXPECT_EQ(j["policy"]["years"], 10);
  EXPECT_EQ(j["policy"]["verifyWeekday"], 6);
  EXPECT_EQ(j["policy"]["parallel"], 4);
  EXPECT_FALSE(j["policy"]["hasJournalToken"]);
  EXPECT_FALSE(j["policy"].contains("journalToken"));

  const Json storage = {
      {"kind", "s3"}, {"bucket", "arch"}, {"accessKey", "AK"}, {"secretKey", "S3GEHEIM"}};
  r = a.put({{"policy",
              {{"backup", true}, {"years", 7}, {"times", {" 02:00 ", ""}}, {"storage", storage}}},
             {"actor", "op"}});
  ASSERT_EQ(r.code, 200) << r.body;
  j = r.json();
  EXPECT_EQ(j["policy"]["years"], 10);
  EXPECT_EQ(j["policy"]["times"], Json::array({"02:00"}));
  EXPECT_TRUE(j["policy"]["storage"]["hasSecret"]);
  EXPECT_TRUE(j["policy"]["hasJournalToken"]);
  const std::string token = a.f.svc->tenant("k1")->Mail->JournalToken;
  ASSERT_EQ(token.size(), 24u);
  EXPECT_EQ(j["journalAddress"], "journal-" + token + "@<Archiv-Empfänger>");
  EXPECT_THAT(r.body, Not(HasSubstr("S3GEHEIM")));
  EXPECT_THAT(j["policy"].dump(), Not(HasSubstr(token)));
  r = a.get("policy", "");
  EXPECT_TRUE(r.json()["booked"]);
  EXPECT_THAT(r.body, Not(HasSubstr("S3GEHEIM")));
  EXPECT_THAT(r.body, Not(HasSubstr(token)));
  EXPECT_THAT(a.protocol(), HasSubstr("Postfach-Sicherung true, GoBD-Archiv false (10 Jahre)"));

  // Years 8 stays; no secret and no token keep the stored ones; the start of archiving cannot
  // be set from outside. With a receiver, its host name goes after the "@".
  setenv("M365B_SMTP_LISTEN", "127.0.0.1:2525", 1);
  setenv("M365B_SMTP_HOST", " journal.dienstleister.example ", 1);
  Json storageNoSecret = storage;
  storageNoSecret.erase("secretKey");
  r = a.put({{"policy",
              {{"years", 8}, {"storage", storageNoSecret}, {"since", "2020-01-01T00:00:00Z"}}}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json()["policy"]["years"], 8);
  EXPECT_EQ(r.json()["journalAddress"], "journal-" + token + "@journal.dienstleister.example");
  std::shared_ptr<const mbTenant> rec = a.f.svc->tenant("k1");
  EXPECT_EQ(rec->Mail->Storage.SecretKey, "S3GEHEIM");
  EXPECT_TRUE(rec->Mail->Since.isZero());
  unsetenv("M365B_SMTP_HOST");
  r = a.put({{"policy", {{"years", 8}}}, {"newJournalToken", true}});
  const std::string token2 = a.f.svc->tenant("k1")->Mail->JournalToken;
  EXPECT_NE(token2, token);
  EXPECT_EQ(r.json()["journalAddress"],
            "journal-" + token2 + "@" + std::string(kMbJournalDefaultHost));
  unsetenv("M365B_SMTP_LISTEN");

  // Refused changes leave the record as it was.
  const std::string before = mbTenantJSON(*a.f.svc->tenant("k1"));
  for (const Json& bad :
       {Json{{"policy", {{"years", "zehn"}}}}, Json{{"policy", Json::array()}},
        Json{{"policy", {{"times", {1}}}}}, Json{{"policy", {{"since", "gestern"}}}},
        Json{{"policy", {{"storage", {{"kind", 3}}}}}}}) {
    r = a.put(bad);
    EXPECT_EQ(r.code, 400) << bad.dump();
    EXPECT_EQ(r.error(), "ungültige Richtlinie") << bad.dump();
  }
  r = a.put({{"policy", {{"archiving", true}, {"storage", {{"kind", "s3"}, {"bucket", "b"}}}}}});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(
      r.error(),
      "Archiv anlegen: S3-Ziel unvollständig (Endpunkt, Bucket, Zugangsschlüssel, Geheimnis)");
  EXPECT_FALSE(r.json().contains("archiveRecoveryCode"));
  // A creation that fails once its code is drawn still hands the code out.
  writeFileAtomic(a.f.dir.file("blockiert"), "keine Ablage");
  r = a.put({{"policy",
              {{"archiving", true},
               {"storage", {{"kind", "local"}, {"path", a.f.dir.file("blockiert") + "/a"}}}}}});
  EXPECT_EQ(r.code, 400);
  EXPECT_TRUE(r.error().starts_with("Archiv anlegen: Speicher: ")) << r.body;
  EXPECT_EQ(r.json().value("archiveRecoveryCode", "").size(), 35u) << r.body;
  EXPECT_EQ(mbTenantJSON(*a.f.svc->tenant("k1")), before);

  // A record that cannot be saved is neither published nor kept in memory.
  fs.failing = true;
  r = a.put({{"policy", {{"years", 6}}}});
  EXPECT_EQ(r.code, 500);
  r = a.call("POST", "/api/tenants/k1/mail/policy", Json{{"remove", true}});
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(mbTenantJSON(*a.f.svc->tenant("k1")), before);
  fs.failing = false;
  a.f.reopen();
  EXPECT_EQ(mbTenantJSON(*a.f.svc->tenant("k1")), before);
  mbRegisterMail(a.f.svc->reg);
  a.h = a.f.svc->handler();

  r = a.call("POST", "/api/tenants/k1/mail/policy", Json{{"remove", true}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  EXPECT_FALSE(a.f.svc->tenant("k1")->Mail);
  EXPECT_FALSE(a.get("policy", "").json()["booked"]);
  EXPECT_THAT(a.protocol(), HasSubstr("Zusatzmodul abbestellt (bestehende Sicherungen/"
                                      "Archivdaten bleiben unverändert)"));
  EXPECT_EQ(a.get("nichts", "").error(), "unbekannte Funktion");
}

TEST(MbMailApi, BrowseReadAndDownload) {
  testing::ScopedTZ tz("UTC");
  MailApi a;
  const mbMailTree tree = annaTree(a);
  const std::string sid = a.save(tree, "u-anna", "Anna <anna@k.de>");
  const std::string q = "snapshot=" + sid;
  const std::string v1 = a.view(1, {"u-anna"}), v2 = a.view(2, {"u-anna"});

  // Without a view: no messages, the inbox's counted as hidden, private folder names masked.
  MailAnswer r = a.get("browse", q);
  ASSERT_EQ(r.code, 200) << r.body;
  Json j = r.json();
  EXPECT_TRUE(j["masked"]);
  EXPECT_EQ(j["folder"], "F1");
  EXPECT_TRUE(j["items"].empty());
  EXPECT_EQ(j["hiddenItems"], 2);
  EXPECT_EQ(j["hiddenBytes"], int64_t(mailPDF().size()) + 5000);
  EXPECT_EQ(j["events"], 1);
  ASSERT_EQ(j["folders"].size(), 3u);
  EXPECT_EQ(j["folders"][0]["name"], "Posteingang");
  EXPECT_EQ(j["folders"][1]["name"], mbMaskName("Ordner", "F2"));
  EXPECT_EQ(j["folders"][1]["path"], mbMaskName("Ordner", "F2"));
  EXPECT_THAT(j["folders"][1]["name"].get<std::string>(),
              ::testing::MatchesRegex("Ordner [0-9A-F]{4}"));
  EXPECT_EQ(j["folders"][1]["depth"], 1);
  EXPECT_EQ(j["folders"][1]["count"], 3);
  EXPECT_THAT(r.body, Not(HasSubstr("Müller")));

  // The exact search without a view finds a subject in other case in any folder; a part of
  // it finds nothing.
  j = a.get("browse", q + "&folder=F3&q=%20rechnung%20M%C3%84RZ").json();
  ASSERT_EQ(j["items"].size(), 1u) << j.dump();
  EXPECT_EQ(j["items"][0]["id"], "m4");
  EXPECT_EQ(j["items"][0]["from"], "");
  EXPECT_EQ(j["items"][0]["to"], "");
  EXPECT_EQ(j["items"][0]["folderName"], "Posteingang");
  EXPECT_TRUE(j["exact"]);
  EXPECT_FALSE(j.contains("hiddenItems"));
  EXPECT_TRUE(a.get("browse", q + "&q=Rechnung").json()["items"].empty());
  EXPECT_THAT(a.protocol(), HasSubstr("Anna <anna@k.de>: exakte Suche „rechnung MÄRZ“ – 1 "
                                      "Treffer [ohne Einsicht]"));

  // With a view: the folder's messages newest first; a search over the folder in view, or
  // every folder with "*".
  j = a.get("browse", q + "&folder=F2", v1).json();
  EXPECT_FALSE(j["masked"]);
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["from"], "Petra <p@lieferant.de>");
  EXPECT_EQ(j["items"][0]["folderName"], "Posteingang/Kunde Müller");
  j = a.get("browse", q, v1).json();
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["id"], "m4");
  EXPECT_EQ(j["items"][1]["pending"], true);
  EXPECT_EQ(a.get("browse", q + "&q=lieferant", v1).json()["total"], 1);
  EXPECT_EQ(a.get("browse", q + "&folder=*&q=lieferant", v1).json()["total"], 7);
  j = a.get("browse", q + "&folder=*", v1).json();
  EXPECT_EQ(j["total"], 8);
  struct Page {
    std::string query;
    int64_t offset, limit;
  } pages[] = {{"&limit=0", 0, 100},   {"&limit=501", 0, 100},      {"&limit=abc", 0, 100},
               {"&limit=500", 0, 500}, {"&limit=2&offset=7", 7, 2}, {"&offset=99", 8, 100},
               {"&offset=-3", 0, 100}};
  for (const Page& p : pages) {
    j = a.get("browse", q + "&folder=*" + p.query, v1).json();
    EXPECT_EQ(j["offset"], p.offset) << p.query;
    EXPECT_EQ(j["limit"], p.limit) << p.query;
    EXPECT_EQ(j["items"].size(), size_t(std::max<int64_t>(0, std::min(p.limit, 8 - p.offset))))
        << p.query;
  }

  // One message: the record with level 1, the content only with level 2.
  r = a.get("item", q + "&item=m4", v1);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json()["item"], mbMailItemJSON(tree.Items[3]));
  EXPECT_EQ(r.json()["folder"], "Posteingang");
  EXPECT_EQ(a.get("item", q + "&item=m4").code, 403);
  r = a.get("raw", q + "&item=m4&actor=op", v1);
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.error(),
            "Einsicht nicht freigegeben – Betreff, Absender und Inhalte von Postfächern nur mit "
            "Einsichtsfreigabe des Kunden");
  EXPECT_THAT(a.protocol(), HasSubstr("mail.view.denied"));
  r = a.get("raw", q + "&item=m4&actor=op", v2);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, mailPDF());
  EXPECT_EQ(r.headers.get("X-SHA256"), sha256Hex(mailPDF()));
  EXPECT_THAT(r.headers.get("X-Filename"), EndsWith(".eml"));
  EXPECT_THAT(r.headers.get("Content-Disposition"), HasSubstr("attachment"));
  EXPECT_THAT(a.protocol(),
              HasSubstr("Anna <anna@k.de>: Rechnung März (2026-03-05T10:00:00Z) [Freigabe F-9]"));
  EXPECT_EQ(a.get("raw", q + "&item=m6", v2).code, 409);
  EXPECT_EQ(a.get("raw", q + "&item=nix", v2).error(), "Element nicht im Stand");

  // Downloads: one message as EML, a folder of one as a ZIP of one, three equal names
  // numbered, a missing folder under "_", calendar and contacts at the top.
  r = a.get("download", q + "&items=m5");
  EXPECT_EQ(r.code, 403);
  EXPECT_THAT(a.protocol(), HasSubstr("Download ohne Einsichtsfreigabe abgelehnt"));
  r = a.get("download", q + "&items=m5", v2);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "message/rfc822");
  EXPECT_EQ(r.body, "Subject: Einzel\r\n\r\nx\r\n");
  r = a.get("download", q + "&folders=F3", v2);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(zipCheck(r.body), "Einsam/2026-03-02 0900 Einzel " +
                                  sha256Hex("Subject: Einzel\r\n\r\nx\r\n").substr(0, 8) +
                                  ".eml\n");
  const std::string base =
      "Posteingang/Kunde Müller/2026-03-02 0900 Angebot " +
      sha256Hex("From: m@mueller.de\r\nSubject: Angebot\r\n\r\nHallo\r\n").substr(0, 8);
  r = a.get("download", q + "&folders=F2&items=m7,m6", v2);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(zipCheck(r.body), base + ".eml\n" + base + " (2).eml\n" + base + " (3).eml\n" +
                                  "_/2026-03-02 0900 Verwaist " +
                                  sha256Hex("Subject: Verwaist\r\n\r\ny\r\n").substr(0, 8) +
                                  ".eml\n");
  r = a.get("download", q + "&folders=__calendar,__contacts", v2);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(zipCheck(r.body),
            "Kalender.ics\nEVENT Jahresgespräch\nKontakte.vcf\nCARD Max Müller\n");
  EXPECT_THAT(a.protocol(), HasSubstr("Anna <anna@k.de>: 0 Nachrichten als ZIP (0 B) + Kalender "
                                      "+ Kontakte [Freigabe F-9]"));

  // A selection past the limit; the sizes count, not the stored bytes.
  mbMailTree big;
  big.Mailbox = tree.Mailbox;
  big.Folders = {tree.Folders[0]};
  for (const char* id : {"b1", "b2"}) {
    mbMailItem it = mailItem(a, id, "F1", id, std::string("Subject: ") + id + "\r\n\r\n.\r\n");
    it.Size = int64_t(750) << 20;
    big.Items.push_back(it);
  }
  const std::string bigQ = "snapshot=" + a.save(big, "u-anna", "Anna <anna@k.de>") + "&folders=F1";
  r = a.get("download", bigQ, v2);
  EXPECT_EQ(r.code, 413);
  EXPECT_EQ(r.error(), "Auswahl größer als 1024 MB – bitte kleinere Auswahl oder Rücksicherung");
  EXPECT_EQ(a.get("download", bigQ + "&maxMB=2000", v2).code, 200);
  EXPECT_EQ(a.get("download", bigQ + "&maxMB=1000", v2).error(),
            "Auswahl größer als 1000 MB – bitte kleinere Auswahl oder Rücksicherung");

  // A restore needs no view into the snapshot's own mailbox, but one of level 2 into another.
  EXPECT_EQ(a.get("restore", q).code, 405);
  const std::string restore = "/api/tenants/k1/mail/restore";
  for (const Json& noReason : {Json{{"snapshot", sid}}, Json{{"snapshot", sid}, {"reason", " "}},
                               Json{{"snapshot", sid}, {"reason", true}}}) {
    r = a.call("POST", restore, noReason);
    EXPECT_EQ(r.code, 400) << noReason.dump();
    EXPECT_EQ(r.error(), "Grund fehlt");
  }
  const Json other = {{"snapshot", sid},
                      {"items", {"m4"}},
                      {"target", "bert@k.de"},
                      {"reason", "Ticket 5"},
                      {"actor", "op"}};
  r = a.call("POST", restore, other, v1);
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.error(),
            "Einsicht nicht freigegeben – Rücksicherung in ein anderes Postfach nur in einer "
            "befristeten Einsichtssitzung mit Freigabe");
  EXPECT_THAT(a.protocol(), HasSubstr("mail.restore.denied Anna <anna@k.de>: Rücksicherung in ein "
                                      "anderes Postfach ohne Einsicht abgelehnt"));
  EXPECT_THAT(a.protocol(), Not(HasSubstr("mail.restore.start")));
  testing::Gate gate;
  a.f.svc->startJob("k1", "probe", Json::object(), gate.workload());
  r = a.call("POST", restore, other, v2);
  EXPECT_EQ(r.code, 409);
  EXPECT_THAT(r.error(), HasSubstr("es läuft bereits ein Auftrag"));
  gate.open();
  a.f.svc->waitJobs();
  r = a.call("POST", restore,
             {{"snapshot", sid},
              {"folders", {"F3"}},
              {"target", " ANNA@k.de"},
              {"reason", "Ticket 6"},
              {"actor", "op"}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json()["folder"],
            "Wiederhergestellt " + date::format("%Y-%m-%d %H.%M", toLocal(a.f.svc->clock())));
  a.f.svc->waitJobs();
  EXPECT_THAT(a.protocol(), HasSubstr("mail.restore.start Stand " + sid +
                                      ", 0 Nachrichten/1 Ordner →  ANNA@k.de/Wiederhergestellt "));
  ASSERT_TRUE(a.f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Policy.RestoreEnabled = false;
    return true;
  }));
  r = a.call("POST", restore, other, v2);
  EXPECT_EQ(r.code, 403);
  EXPECT_THAT(r.error(), HasSubstr("Alternativ: Download als EML/ZIP."));

  // The mailboxes with their snapshots, newest first; the owner ignoring case.
  mbMailTree bert;
  bert.Mailbox = {"u-bert", "bert@k.de", "bert@k.de", "Bert", "user", ""};
  a.save(bert, "u-bert", "Bert <bert@k.de>");
  j = a.get("mailboxes", "").json();
  ASSERT_EQ(j["mailboxes"].size(), 2u);
  EXPECT_EQ(j["mailboxes"][0]["name"], "Anna <anna@k.de>");
  ASSERT_EQ(j["mailboxes"][0]["snapshots"].size(), 2u);
  EXPECT_EQ(j["mailboxes"][0]["snapshots"][1]["id"], sid);
  j = a.get("mailboxes", "owner=BERT@k.de").json();
  ASSERT_EQ(j["mailboxes"].size(), 1u);
  EXPECT_EQ(j["mailboxes"][0]["unit"], "u-bert");

  EXPECT_EQ(a.get("browse", "snapshot=nix").code, 404);
  EXPECT_EQ(a.get("browse", "snapshot=nix").error(), "Stand nicht gefunden");
  mbSnapshot drive;
  drive.Kind = "drive";
  drive.Unit = "d";
  drive.Tree = a.repo->PutJSONText(CancelCtx(), "[]");
  a.repo->SaveSnapshot(CancelCtx(), drive);
  r = a.get("browse", "snapshot=" + drive.ID);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error(), "kein Postfach-Stand");
}

// The schedule with the clock seam: workloads that count their starts stand in for the mail
// run and the archive's two.
TEST(MbMailHooks, Schedule) {
  testing::ScopedTZ tz("Europe/Berlin");
  testing::ServiceFixture f;
  mbRegisterMail(f.svc->reg);
  std::map<std::string, int> started;
  std::mutex mu;
  for (const char* kind : {"mailbox", "archive", "archiveverify"}) {
    f.svc->reg.workloads[kind] = [&, kind = std::string(kind)](mbJob&, const CancelCtx&) {
      std::lock_guard lock(mu);
      ++started[kind];
    };
  }
  mbPolicy pol = mbDefaultPolicy();
  pol.Enabled = true;
  pol.Config = false;
  pol.OneDrive = pol.SharePoint = pol.Teams = false;
  mbMailPolicy mail;
  mail.Archiving = true;
  f.addCustomer("k1", pol, [&](mbTenant& t) {
    t.Read = mbCreds{"lesen", "g", "", ""};
    t.Mail = mail;
  });
  // 2026-03-07 is a Saturday.
  const auto tick = [&](int d, int hh, int mm) {
    f.svc->schedTick(testing::localAt(2026, 3, d, hh, mm, 10));
    f.svc->waitJobs();
    std::lock_guard lock(mu);
    return started;
  };
  // No archive has been created for k1, so each daily seal fails and leaves its trace.
  const auto seals = [&] {
    const Json chain = f.svc->readEncJson("k1", "protokoll.enc");
    int n = 0;
    for (const Json& e : chain) {
      if (e.value("event", "") != "archive.seal") continue;
      ++n;
      EXPECT_EQ(e.value("detail", ""), "Fehler: GoBD-Archiv für diesen Kunden nicht angelegt");
      EXPECT_EQ(e.value("actor", ""), "Zeitplan");
    }
    return n;
  };
  EXPECT_TRUE(tick(7, 2, 59).empty());
  EXPECT_EQ(tick(7, 3, 0)["mailbox"], 1);
  EXPECT_EQ(tick(7, 3, 0)["mailbox"], 1);
  EXPECT_EQ(tick(7, 0, 30)["archive"], 1);
  EXPECT_EQ(tick(7, 12, 30)["archive"], 2);
  EXPECT_EQ(tick(7, 8, 59)["archiveverify"], 0);
  EXPECT_EQ(tick(7, 9, 0)["archiveverify"], 1);
  EXPECT_EQ(tick(7, 10, 59)["archiveverify"], 1);
  EXPECT_EQ(tick(6, 9, 30)["archiveverify"], 1);  // Friday
  tick(7, 23, 49);
  EXPECT_EQ(seals(), 0);
  tick(7, 23, 50);
  EXPECT_EQ(seals(), 1);
  tick(7, 23, 59);
  EXPECT_EQ(seals(), 1);
  tick(8, 23, 55);
  EXPECT_EQ(seals(), 2);

  // Backup off with archiving on: no mail backup, the archive still runs. Times with one
  // hour digit or with seconds never match.
  ASSERT_TRUE(f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Mail->Backup = false;
    t.Mail->VerifyWeekday = -1;
    return true;
  }));
  EXPECT_EQ(tick(9, 3, 0)["mailbox"], 1);
  EXPECT_EQ(tick(9, 0, 30)["archive"], 3);
  EXPECT_EQ(tick(14, 9, 30)["archiveverify"], 1);
  ASSERT_TRUE(f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Mail->Backup = true;
    t.Mail->Times = {"4:00", "04:00:00"};
    return true;
  }));
  EXPECT_EQ(tick(10, 4, 0)["mailbox"], 1);
}

TEST(MbMailHooks, Status) {
  testing::ServiceFixture f;
  mbRegisterMail(f.svc->reg);
  mbPolicy pol = mbDefaultPolicy();
  pol.Enabled = true;
  pol.Config = false;
  pol.OneDrive = pol.SharePoint = pol.Teams = false;
  f.addCustomer("k1", pol, [](mbTenant& t) { t.Mail = mbDefaultMailPolicy(); });
  const Time now = f.svc->clock();
  const auto at = [&](int hoursAgo) {
    return formatRFC3339Nano(now.add(-std::chrono::hours(hoursAgo)).utc());
  };
  const auto runs = [&](Json list) {
    list.push_back({{"kind", "testrestore"}, {"status", "ok"}, {"finished", at(1)}});
    f.svc->writeEnc("k1", "laeufe.enc", toJson(list));
    return f.svc->status(CancelCtx(), "k1");
  };
  Json s = runs(Json::array());
  EXPECT_EQ(s["mail"], (Json{{"backup", true}, {"archiving", false}}));
  EXPECT_EQ(s["ampel"], "rot");
  EXPECT_THAT(toJson(s["ampelGruende"]),
              HasSubstr("Postfach-Sicherung noch nie erfolgreich gelaufen"));
  s = runs(Json::array({{{"kind", "mailbox"}, {"status", "ok"}, {"finished", at(2)}}}));
  EXPECT_EQ(s["ampel"], "gruen") << s.dump();
  s = runs(Json::array({{{"kind", "mailbox"}, {"status", "partial"}, {"finished", at(2)}}}));
  EXPECT_EQ(s["ampel"], "gelb");
  EXPECT_EQ(s["ampelGruende"], Json::array({"letzter Lauf Postfach-Sicherung: unvollständig "
                                            "(Obergrenze/ausstehende Elemente)"}));
  s = runs(Json::array({{{"kind", "mailbox"}, {"status", "ok"}, {"finished", at(50)}},
                        {{"kind", "mailbox"}, {"status", "failed"}, {"error", "kaputt"}}}));
  EXPECT_EQ(s["ampel"], "rot");
  EXPECT_EQ(s["ampelGruende"],
            Json::array({"Postfach-Sicherung seit über 48 Stunden nicht erfolgreich",
                         "letzter Lauf Postfach-Sicherung fehlgeschlagen: kaputt"}));

  ASSERT_TRUE(f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Mail->Backup = false;
    t.Mail->Archiving = true;
    return true;
  }));
  s = runs(Json::array({{{"kind", "archive"}, {"status", "ok"}, {"finished", at(3)}},
                        {{"kind", "archiveverify"}, {"status", "ok"}, {"finished", at(11 * 24)}}}));
  EXPECT_EQ(s["ampel"], "gelb");
  EXPECT_EQ(s["ampelGruende"], Json::array({"Integritätsprüfung des Archivs älter als 10 Tage"}));
  ASSERT_TRUE(f.svc->updateTenant("k1", [](mbTenant& t) {
    t.Mail.reset();
    return true;
  }));
  s = runs(Json::array());
  EXPECT_FALSE(s.contains("mail"));
  EXPECT_EQ(s["ampel"], "gruen");
}

// What maintenance keeps and verification misses of a mailbox snapshot and the mail states,
// and the emergency export's files.
TEST(MbMailHooks, LiveVerifyAndExport) {
  testing::ScopedTZ tz("UTC");
  MailApi a;
  mbMailTree tree = annaTree(a);
  const std::string sid = a.save(tree, "u-anna", "Anna <anna@k.de>");
  const mbSnapshot snap = findSnapshot(CancelCtx(), *a.repo, sid);

  mbBlobSet live;
  mbMailLive(CancelCtx(), *a.repo, snap, live);
  mbBlobSet want(snap.Tree.begin(), snap.Tree.end());
  size_t parts = 0;
  for (const mbMailItem& it : tree.Items) {
    want.insert(it.Chunks.begin(), it.Chunks.end());
    for (const mbMimePart& p : it.Parts) {
      ++parts;
      want.insert(p.Chunks.begin(), p.Chunks.end());
    }
  }
  ASSERT_GT(parts, 0u);
  want.insert(tree.Calendar.begin(), tree.Calendar.end());
  want.insert(tree.Contacts.begin(), tree.Contacts.end());
  EXPECT_EQ(live, want);
  EXPECT_EQ(mbMailVerify(CancelCtx(), *a.repo, snap), 0);
  mbSnapshot broken = snap;
  broken.Tree = {std::string(64, '0')};
  EXPECT_THROW(mbMailLive(CancelCtx(), *a.repo, broken, live), Error);

  mbMailTree lacking = tree;
  lacking.Items[3].Parts[0].Chunks.push_back(std::string(64, 'a'));
  lacking.Items[0].Chunks.push_back(std::string(64, 'b'));
  const std::string lid = a.save(lacking, "u-anna", "Anna <anna@k.de>");
  EXPECT_EQ(mbMailVerify(CancelCtx(), *a.repo, findSnapshot(CancelCtx(), *a.repo, lid)), 2);

  // The state files: every named blob, an unreadable file passed over.
  mbMailState st;
  st.Mailbox = tree.Mailbox;
  st.Items["m4"] = tree.Items[3];
  st.Calendar = {"kal"};
  a.f.svc->writeEnc("k1", "postfaecher/u-anna.enc", mbMailStateJSON(st));
  std::ofstream(a.f.svc->tdir("k1") + "/postfaecher/kaputt.enc") << "nicht verschlüsselt";
  mbBlobSet fromState;
  mbMailStateLive(*a.f.svc, "k1", fromState);
  mbBlobSet wantState(tree.Items[3].Chunks.begin(), tree.Items[3].Chunks.end());
  for (const mbMimePart& p : tree.Items[3].Parts)
    wantState.insert(p.Chunks.begin(), p.Chunks.end());
  wantState.insert("kal");
  EXPECT_EQ(fromState, wantState);

  testing::TempDir out;
  EXPECT_EQ(mbMailExport(CancelCtx(), *a.repo, snap, out.path()), 7);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.path())) {
    struct stat sb;
    ASSERT_EQ(::stat(e.path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(out.path()).string());
  }
  std::sort(files.begin(), files.end());
  const auto name = [](const std::string& subject, const std::string& raw, const char* ext) {
    return "2026-03-02 0900 " + subject + " " + sha256Hex(raw).substr(0, 8) + ext;
  };
  EXPECT_EQ(
      files,
      (std::vector<std::string>{
          "Einsam/" + name("Einzel", "Subject: Einzel\r\n\r\nx\r\n", ".eml"),
          "Einsam/" + name("Exportiert", "\x01\x02opaque", ".fts"), "Kalender.ics", "Kontakte.vcf",
          "Posteingang/2026-03-05 1000 Rechnung März " + sha256Hex(mailPDF()).substr(0, 8) + ".eml",
          "Posteingang/Kunde Müller/" +
              name("Angebot", "From: m@mueller.de\r\nSubject: Angebot\r\n\r\nHallo\r\n", ".eml"),
          "_/" + name("Verwaist", "Subject: Verwaist\r\n\r\ny\r\n", ".eml")}));
  EXPECT_EQ(readFile(out.file("Posteingang/2026-03-05 1000 Rechnung März " +
                              sha256Hex(mailPDF()).substr(0, 8) + ".eml")),
            mailPDF());

  // The first message that cannot be rebuilt ends the export.
  mbMailTree damaged = tree;
  damaged.Items[0].SHA = std::string(64, 'c');
  const std::string did = a.save(damaged, "u-anna", "Anna <anna@k.de>");
  testing::TempDir out2;
  EXPECT_THROW(
      mbMailExport(CancelCtx(), *a.repo, findSnapshot(CancelCtx(), *a.repo, did), out2.path()),
      Error);
  EXPECT_FALSE(std::filesystem::exists(out2.file("Kalender.ics")));

  // The registration joins every table.
  const mbRegistry& reg = a.f.svc->reg;
  const mbWorkloadKind* mail = reg.bySnapshot("mailbox");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->job == "mailbox" && mail->live && mail->exportTo && mail->deep &&
              mail->restore == "mailrestore" && reg.workloads.count("mailbox") &&
              reg.apiExt.count("mail") && reg.writeKinds.count("mailrestore") &&
              reg.auditKinds.count("mailrestore") && reg.graphKinds.count("archive"));
}

// After a "mailbox" run against the simulator role: what the outside system sees of it, and a
// message restored into its own mailbox.
TEST(MbMailApi, AgainstTheSimulator) {
  testing::MbSimPeer sim;
  MailApi a(nullptr, [&](mbTenant& t) {
    t.TenantID = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
    t.Read = mbCreds{"lesen", "geheim", "", ""};
    t.Write = mbCreds{"schreiben", "geheim2", "", ""};
    t.Sim = "http://" + sim.address() + "/sim";
    t.Mail = mbDefaultMailPolicy();
  });
  const std::string all = a.view(2, {"*"});
  // The simulated tenant has no events of its own: one in Lena's calendar.
  const auto graph = [&](const std::string& method, const std::string& path,
                         const std::string& body) {
    return testing::httpRequest(
        sim.address(), method, "/sim/graph.microsoft.com/v1.0" + path,
        {{"Authorization", "Bearer sim.3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10.x"},
         {"Content-Type", "application/json"}},
        body);
  };
  std::string lena;
  const Json users = parseJson(graph("GET", "/users", "").body);
  for (const Json& u : users["value"]) {
    if (u.value("mail", "") == "lena@brandt.example") lena = u["id"];
  }
  ASSERT_FALSE(lena.empty());
  const auto made = graph(
      "POST", "/users/" + lena + "/events",
      toJson(Json{{"subject", "Jahresgespräch"},
                  {"start", {{"dateTime", "2026-04-01T10:00:00"}, {"timeZone", "Europe/Berlin"}}},
                  {"end", {{"dateTime", "2026-04-01T11:00:00"}, {"timeZone", "Europe/Berlin"}}}}));
  ASSERT_EQ(made.status / 100, 2) << made.body;
  MailAnswer r = a.call("POST", "/api/tenants/k1/run", Json{{"kind", "mailbox"}});
  ASSERT_EQ(r.code, 200) << r.body;
  a.f.svc->waitJobs();
  Json job =
      a.call("GET", "/api/tenants/k1/job?id=" + r.json()["job"].get<std::string>(), nullptr, all)
          .json();
  ASSERT_TRUE(job["status"] == "ok" || job["status"] == "warning") << job.dump();

  const Json boxes = a.get("mailboxes", "").json()["mailboxes"];
  ASSERT_GE(boxes.size(), 2u);
  std::vector<std::string> names;
  for (const Json& b : boxes) names.push_back(b["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The user mailbox with the most messages, and one with calendar and contacts.
  std::string sid, calSid, conSid;
  int64_t most = 0;
  for (const Json& b : boxes) {
    if (b["type"] != "mailbox") continue;
    const std::string id = b["snapshots"][0]["id"];
    const Json page = a.get("browse", "snapshot=" + id).json();
    EXPECT_TRUE(page["items"].empty());
    if (page["hiddenItems"].get<int64_t>() > most) {
      most = page["hiddenItems"];
      sid = id;
    }
    if (page["events"].get<int64_t>() > 0) calSid = id;
    if (page["contacts"].get<int64_t>() > 0) conSid = id;
  }
  ASSERT_FALSE(sid.empty());
  ASSERT_FALSE(calSid.empty()) << boxes.dump();
  ASSERT_FALSE(conSid.empty()) << boxes.dump();
  const Json page = a.get("browse", "snapshot=" + sid, all).json();
  ASSERT_FALSE(page["items"].empty()) << page.dump();
  const std::string item = page["items"][0]["id"];

  r = a.get("raw", "snapshot=" + sid + "&item=" + item, all);
  ASSERT_EQ(r.code, 200) << r.body;
  testing::TempDir d;
  std::ofstream(d.file("m.eml"), std::ios::binary) << r.body;
  const testing::ToolResult parsed = testing::runTool(
      "/usr/bin/python3 -c 'import email, email.policy, sys\n"
      "m = email.message_from_bytes(open(sys.argv[1], \"rb\").read(), "
      "policy=email.policy.default)\n"
      "assert m[\"subject\"] is not None\n"
      "print(\"ok\")' " +
      d.file("m.eml") + " && sha256sum " + d.file("m.eml"));
  ASSERT_EQ(parsed.status, 0) << parsed.out;
  EXPECT_THAT(parsed.out, ::testing::StartsWith("ok\n" + r.headers.get("X-SHA256") + " "));
  EXPECT_THAT(r.headers.get("X-Filename"), EndsWith(".eml"));

  const auto sideFile = [&](const std::string& snapshot, const std::string& folder) {
    r = a.get("download", "snapshot=" + snapshot + "&folders=" + folder, all);
    EXPECT_EQ(r.code, 200) << r.body;
    std::ofstream(d.file("k.zip"), std::ios::binary | std::ios::trunc) << r.body;
    const testing::ToolResult side = testing::runTool(
        "/usr/bin/python3 -c 'import sys, zipfile, icalendar, vobject\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for n in z.namelist():\n"
        "  if n == \"Kalender.ics\":\n"
        "    print(n, len(icalendar.Calendar.from_ical(z.read(n)).walk(\"VEVENT\")) > 0)\n"
        "  else:\n"
        "    print(n, len(list(vobject.readComponents(z.read(n).decode()))) > 0)' " +
        d.file("k.zip"));
    EXPECT_EQ(side.status, 0) << side.out;
    return side.out;
  };
  EXPECT_EQ(sideFile(calSid, "__calendar"), "Kalender.ics True\n");
  EXPECT_EQ(sideFile(conSid, "__contacts"), "Kontakte.vcf True\n");

  r = a.call("POST", "/api/tenants/k1/mail/restore",
             {{"snapshot", sid}, {"items", {item}}, {"reason", "Ticket 8"}, {"actor", "op"}});
  ASSERT_EQ(r.code, 200) << r.body;
  const std::string folder = r.json()["folder"];
  EXPECT_THAT(folder, ::testing::StartsWith("Wiederhergestellt "));
  a.f.svc->waitJobs();
  job = a.call("GET", "/api/tenants/k1/job?id=" + r.json()["job"].get<std::string>(), nullptr, all)
            .json();
  // "warning": Exchange keeps a message uploaded as MIME as a draft, which the job says.
  EXPECT_EQ(job["status"], "warning") << job.dump();
  EXPECT_EQ(job["result"]["restored"], 1) << job.dump();
  EXPECT_EQ(job["result"]["target"]["folder"], folder);
}

}  // namespace
}  // namespace pelkar
