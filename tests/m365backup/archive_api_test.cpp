// The "archive/…" operations through the service's signed handler: the frame (add-on, archive,
// dispatch), the readers of request values, import, the seal list and sealing, and reading,
// searching and exporting under privacy views with their audit entries, including the
// refusal to hand anything out whose audit entry could not be written.

#include "m365backup/archive/api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/local_time.h"
#include "base/mail/smtp.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"
#include "m365backup/archive/journal_smtp.h"
#include "m365backup/archive/seal.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/privacy.h"
#include "m365backup/service/process.h"
#include "mb_api_support.h"
#include "mb_moto.h"
#include "mb_service_fixture.h"
#include "support/run_tool.h"
#include "support/s3_peer.h"

namespace pelkar {
namespace {

using testing::localAt;
using testing::MbAnswer;

// Each test sets up a customer with an archive, fills it by import, direct ingest or SMTP journal,
// and then compares the service's answers with expected codes, bodies and headers. Requests and
// views are signed with this one secret, which the fixture also hands to the service, so both
// sides must take it from here. Audit entries are read back over the same signed route, and
// several tests count them before and after a call. Where a test needs a state no request can
// produce, it opens the archive or writes into the store directly.
const std::string kArcApiSecret(40, 'a');
const CancelCtx kArcApiCtx;

// The result depends on the arguments alone, so a test can build a message again and get the same
// SHA. The Message-Id covers just subject and date: two messages that differ only in sender or
// body share it but still have different SHAs. With the default date of 2024 and ten years of
// retention, the expected end is 2034-12-31.
std::string arcApiMsg(const std::string& from, const std::string& subject,
                      const std::string& date = "Wed, 15 May 2024 10:00:00 +0000",
                      const std::string& body = "Guten Tag") {
  return "From: " + from + "\r\nTo: chef@firma.de\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-Id: <" + sha256Hex(subject + date) + "@firma.de>\r\n\r\n" + body + "\r\n";
}

// Customer "k1" with an archive on a local store (mail from "privat@" is private), customer
// "k2" without the mail add-on; every request signed as the outside system signs it.
class ArcApi {
 public:
  // `edit` runs after the local-store defaults are filled in and before the policy is copied into
  // the customer, so it can replace any of them. The S3 test uses this to swap the whole storage
  // block.
  explicit ArcApi(FileSystem* fs = nullptr,
                  const std::function<void(mbMailPolicy&)>& edit = nullptr)
      : f(fs, kArcApiSecret) {
    mbRegisterArchive(f.svc->reg);
    h = f.svc->handler();
    // The tests reckon from this day: retention that ended with 2025 counts as run out, retention
    // to 2034 does not. Signed calls and view expiries read the same service clock, so they move
    // with it.
    f.setNow(localAt(2026, 3, 10, 12, 0));
    f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
      t.Domain = "firma.de";
      mbMailPolicy mail;
      mail.Archiving = true;
      mail.PrivateSenders = {"privat@"};
      mail.Storage.Kind = "local";
      mail.Storage.Path = f.dir.file("archiv");
      if (edit) edit(mail);
      t.Mail = mail;
    });
    f.addCustomer("k2");
    // The archive is set up from the policy stored at the customer, written to JSON and parsed
    // again, so an `edit` made above reaches the store settings used here.
    f.svc->arcInit(kArcApiCtx, "k1", parseJson(mbMailPolicyJSON(*f.svc->tenant("k1")->Mail)));
  }

  // A null `body` is sent as an empty request body, not as the text "null". The signature takes
  // its time from the service clock and not from the machine's, since the clock may have been set
  // to another day.
  MbAnswer call(const std::string& target, const Json& body = nullptr,
                const std::string& view = "") {
    return testing::mbSignedCall(h, kArcApiSecret, f.svc->clock().sec, "POST", target,
                                 body.is_null() ? "" : toJson(body), view);
  }
  MbAnswer arc(const std::string& op, const std::string& query = "", const Json& body = nullptr,
               const std::string& view = "") {
    return call("/api/tenants/k1/archive/" + op + (query.empty() ? "" : "?" + query), body, view);
  }
  // The view runs out 600 seconds after the service's current time, so it must be made after the
  // clock is set. `archive` is a mailbox address, "*" or empty. An empty `grant` leaves the "g"
  // key out altogether, and the audit line then ends in "[Einsicht ohne Freigabe-ID]".
  std::string view(int64_t level, const std::string& archive, const std::string& grant = "F-9") {
    Json v = {{"c", "k1"}, {"l", level}, {"ar", archive}, {"e", f.svc->clock().sec + 600}};
    if (!grant.empty()) v["g"] = grant;
    return testing::mbSignedView(kArcApiSecret, v);
  }
  // The audit chain, one line of event, blank and detail per entry.
  std::vector<std::string> protocol() {
    // Reading the chain adds no entry to it. The tests rely on this when they take the size, make
    // one call and expect exactly one entry more.
    return testing::mbAuditLines(call("/api/tenants/k1/protocol").json());
  }
  std::string lastAudit() {
    const std::vector<std::string> p = protocol();
    return p.empty() ? "" : p.back();
  }
  // Imports the messages into `mailbox`; the SHA of each.
  std::vector<std::string> import(const std::vector<std::string>& msgs,
                                  const std::string& mailbox) {
    Json emls = Json::array();
    std::vector<std::string> shas;
    for (const std::string& m : msgs) {
      emls.push_back(base64Encode(m));
      // The SHA is taken here from the text before Base64 and not from the answer, so a later
      // lookup by it also shows that the archive goes by the decoded bytes. A failed import is
      // reported without ending the test, and the hashes are returned all the same.
      shas.push_back(sha256Hex(m));
    }
    const MbAnswer a = arc("import", "mailbox=" + mailbox, {{"emls", emls}});
    EXPECT_EQ(a.code, 200) << a.body;
    return shas;
  }
  std::string tmpDirFiles() {
    std::string out;
    // With the error code a missing directory gives an empty iterator instead of an exception. An
    // empty result therefore means that "tmp" is either absent or holds nothing, and both count as
    // cleaned up.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path() + "/tmp", ec)) {
      out += e.path().filename().string() + " ";
    }
    return out;
  }

  testing::ServiceFixture f;
  // Taken from the service inside `f`. As it is declared after `f`, it is destroyed before it.
  std::function<void(ResponseWriter&, Request&)> h;
};

TEST(MbArcApi, FrameStatusAndDispatch) {
  ArcApi a;
  struct Case {
    std::string target;
    int code;
    std::string body;
  };
  // The add-on is checked before the operation's name: for k2 even the unknown "xyz" gets 409,
  // while the same name for k1 gets 404. "status" is the exception and answers 200 with the error
  // inside. Names are matched exactly, so "Status" and "status/mehr" are unknown.
  const std::vector<Case> cases = {
      {"/api/tenants/k2/archive/status", 200,
       R"({"error":"Zusatzmodul nicht gebucht","exists":false})"},
      {"/api/tenants/k2/archive/xyz", 409, R"({"error":"Zusatzmodul nicht gebucht"})"},
      {"/api/tenants/k2/archive/item", 409, R"({"error":"Zusatzmodul nicht gebucht"})"},
      {"/api/tenants/k1/archive/xyz", 404, R"({"error":"unbekannte Funktion"})"},
      {"/api/tenants/k1/archive", 404, R"({"error":"unbekannte Funktion"})"},
      {"/api/tenants/k1/archive/Status", 404, R"({"error":"unbekannte Funktion"})"},
      {"/api/tenants/k1/archive/status/mehr", 404, R"({"error":"unbekannte Funktion"})"},
  };
  for (const Case& c : cases) {
    const MbAnswer r = a.call(c.target);
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.target;
  }

  // A fresh archive answers with empty containers and empty strings, not null, and its journal
  // time is the zero time. Callers can thus read the fields without first asking whether there is
  // any mail.
  const Json empty = a.arc("status").json();
  EXPECT_EQ(empty["exists"], true);
  EXPECT_EQ(empty["holds"], Json::array());
  EXPECT_EQ(empty["retainByYear"], Json::object());
  EXPECT_EQ(empty["oldest"], "");
  EXPECT_EQ(empty["newest"], "");
  EXPECT_EQ(empty["pending"], 0);
  EXPECT_EQ(empty["months"], 0);
  EXPECT_EQ(empty["signPub"].get<std::string>().size(), 44u);
  EXPECT_EQ(empty["storage"], "Verzeichnis " + a.f.dir.file("archiv"));
  EXPECT_EQ(empty["journal"]["last"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(empty["years"], 10);

  // Two years of mail, one deleted, one on hold whose retention ran out.
  std::unique_ptr<mbArc> arc = a.f.svc->arcOpen(kArcApiCtx, *a.f.svc->tenant("k1"));
  const mbTenant& t = *a.f.svc->tenant("k1");
  // Goes straight to ingest and past the import operation, which would also seal. That is why the
  // five messages still count as pending in the status below.
  const auto add = [&](const std::string& subject, const std::string& date) {
    return arc
        ->ingest(kArcApiCtx, t, arcApiMsg("kunde@extern.de", subject, date), {.Source = "import"})
        .entry->SHA;
  };
  add("Mitte", "Wed, 15 May 2024 10:00:00 +0000");
  add("Neu", "Mon, 2 Feb 2026 10:00:00 +0000");
  add("Alt", "Sat, 3 Jan 2015 10:00:00 +0000");
  // find() gives access to the entry inside the open archive, so the flag is set in place and
  // lasts only through the save() below. The handle is dropped before the status request reads the
  // archive again.
  arc->find(add("Weg", "Sat, 1 Jan 2000 10:00:00 +0000"))->Deleted = true;
  arc->find(add("Gesperrt", "Sun, 4 Jan 2015 10:00:00 +0000"))->Hold = true;
  arc->save(kArcApiCtx);
  arc.reset();
  const Json st = a.arc("status").json();
  // "Weg" of 2000 is the oldest message, but it is deleted and so sets neither "oldest" nor a
  // retention year. "Alt" and "Gesperrt", both of 2015, end with 2025 and make the 2 there;
  // "Mitte" gives 2034 and "Neu" 2036.
  EXPECT_EQ(st["oldest"], "2015-01-03");
  EXPECT_EQ(st["newest"], "2026-02-02");
  EXPECT_EQ(st["retainByYear"], Json({{"2025", 2}, {"2034", 1}, {"2036", 1}}));
  // Two undeleted messages ran out at the end of 2025, but "Gesperrt" is on hold and does not
  // count as expired, which leaves "Alt". "count" and "pending" do include the deleted message,
  // hence 5.
  EXPECT_EQ(st["expired"], 1);
  EXPECT_EQ(st["onHold"], 1);
  EXPECT_EQ(st["pending"], 5);
  EXPECT_EQ(st["count"], 5);
}

TEST(MbArcApi, ReadersAndFilter) {
  // The query and the body disagree on purpose: "mailbox", "x", "limit" and the empty "q" appear
  // in both with different values, so each expectation shows which side a reader takes. The body
  // also holds values of the wrong type for their key, such as FROM as a number and offset as 2.5.
  const Values q = parseQuery("mailbox=anna%40firma.de&q=&limit=7&auditor=1&x=1&x=2");
  const Json body = parseJson(
      R"({"mailbox":"bob@firma.de","folder":"Posteingang","n":7,"b":true,"s":"true",
          "list":["a",1,1.5,true,null,{"k":"v"},[1,2]],"x":"nur Text",
          "Q":"  Angebot  ","FROM":7,"to":"chef","dateFrom":"2024-01-01",
          "limit":5,"offset":2.5,"expired":"ja","hold":true,"deleted":null})");
  EXPECT_EQ(mbArcText(body, q, "mailbox"), "anna@firma.de");  // the query wins
  EXPECT_EQ(mbArcText(body, q, "folder"), "Posteingang");
  EXPECT_EQ(mbArcText(body, q, "n"), "");  // a number is no text
  EXPECT_EQ(mbArcText(body, q, "b"), "");
  EXPECT_EQ(mbArcText(body, q, "x"), "1");  // the first query value
  // This reader matches the body's keys exactly, so "Folder" does not find "folder". The filter
  // further down is more lenient and finds "Q" and "FROM" for its own fields.
  EXPECT_EQ(mbArcText(body, q, "Folder"), "");
  EXPECT_EQ(mbArcText(Json::array(), {}, "a"), "");
  // Elements that are not text are turned into text instead of being dropped, so the list keeps
  // its length and order. A value that is no array, or a missing key, gives an empty list.
  EXPECT_EQ(mbArcList(body, "list"),
            (std::vector<std::string>{"a", "1", "1.5", "true", "<nil>", "map[k:v]", "[1 2]"}));
  EXPECT_TRUE(mbArcList(body, "mailbox").empty());
  EXPECT_TRUE(mbArcList(body, "missing").empty());
  EXPECT_TRUE(mbArcFlag(body, "b"));
  // Only a real JSON true sets a flag; the text "true" and the number 7 do not.
  EXPECT_FALSE(mbArcFlag(body, "s"));
  EXPECT_FALSE(mbArcFlag(body, "n"));

  const mbArcFilter f = mbArcFilterOf(body, q);
  EXPECT_EQ(f.Q, "");  // the query's empty value replaces the body's
  // The body has the number 7 here, which is taken as no text, so the sender filter stays off. In
  // the same way offset 2.5 becomes 0, and "ja" and null leave their flags false.
  EXPECT_EQ(f.From, "");
  EXPECT_EQ(f.To, "chef");
  EXPECT_EQ(f.DateFrom, "2024-01-01");
  EXPECT_EQ(f.Mailbox, "anna@firma.de");
  EXPECT_EQ(f.Limit, 5);  // offset and limit from the body only
  EXPECT_EQ(f.Offset, 0);
  EXPECT_TRUE(f.Auditor);
  EXPECT_TRUE(f.Hold);
  EXPECT_FALSE(f.Expired);
  EXPECT_FALSE(f.Deleted);
  const mbArcFilter g = mbArcFilterOf(body, {});
  EXPECT_EQ(g.Q, "  Angebot  ");  // the body's keys match without regard to case
  EXPECT_FALSE(g.Auditor);
  EXPECT_TRUE(mbArcFilterOf(parseJson(R"({"auditor":true})"), {}).Auditor);
  // The text is compared untrimmed: "1" in the query switches the auditor on, "1 " with a trailing
  // space does not.
  EXPECT_FALSE(mbArcFilterOf(parseJson(R"({"auditor":"1 "})"), {}).Auditor);
}

TEST(MbArcApi, ImportSealsAndSealNow) {
  ArcApi a;
  const std::string sealDir = a.f.dir.file("archiv") + "/k1/siegel/";
  // Before the first import the list is null, not an empty array, while the public key is already
  // there and equals the one in the status.
  EXPECT_EQ(a.arc("seals").body, R"({"seals":null,"signPub":")" +
                                     a.arc("status").json()["signPub"].get<std::string>() +
                                     "\"}\n");

  const std::string m = arcApiMsg("kunde@extern.de", "Altbestand");
  // Four elements cover the outcomes in order: new, the same message again, broken Base64, and an
  // empty text. The mailbox is named in both query and body to show that the query wins, which the
  // item's "mailboxes" then confirms.
  const Json emls = Json::array({base64Encode(m), base64Encode(m), "!!", ""});
  MbAnswer r = a.arc("import", "mailbox=anna@firma.de", {{"emls", emls}, {"mailbox", "b@x.de"}});
  EXPECT_EQ(a.lastAudit(),
            "archive.import Altbestand: 1 Nachrichten aufgenommen, 1 Dubletten/ausgeschlossen");
  const Json item = a.arc("item", "sha=" + sha256Hex(m), nullptr, a.view(1, "*")).json();
  EXPECT_EQ(item["entry"]["mailboxes"], Json::array({"anna@firma.de"}));
  EXPECT_EQ(item["entry"]["source"], "import");
  // Each element answered in its place; one that is no message counts nowhere.
  const auto row = [&](int index, const char* result) {
    return Json{{"index", index},
                {"result", result},
                {"sha", sha256Hex(m)},
                {"retainUntil", "2034-12-31T23:59:59Z"}};
  };
  // Added, skipped and failed add up to 2 of the 4 elements, as "invalid" ones enter none of the
  // sums. A duplicate is answered with the same SHA and retention end as the stored message, so a
  // caller can treat both alike.
  EXPECT_EQ(r.json(), Json({{"added", 1},
                            {"skipped", 1},
                            {"failed", 0},
                            {"results",
                             {row(0, "added"),
                              row(1, "dup"),
                              {{"index", 2}, {"result", "invalid"}},
                              {{"index", 3}, {"result", "invalid"}}}}}));

  // A second import of the same message adds a mailbox, seals nothing new.
  r = a.arc("import", "", {{"emls", Json::array({base64Encode(m)})}, {"mailbox", "bob@firma.de"}});
  EXPECT_EQ(r.json()["added"], 0);
  EXPECT_EQ(r.json()["skipped"], 1);
  EXPECT_EQ(
      a.arc("item", "sha=" + sha256Hex(m), nullptr, a.view(1, "*")).json()["entry"]["mailboxes"],
      Json::array({"anna@firma.de", "bob@firma.de"}));

  // The first import made seal 1 and the second, with nothing new, made none, so this one gets
  // number 2. Sealing on request writes a seal even when no message is waiting; its "count" is
  // then 0.
  r = a.arc("seal");
  EXPECT_EQ(r.body, R"({"ok":true,"seq":2})"
                    "\n");
  const Json seals = a.arc("seals").json();
  ASSERT_EQ(seals["seals"].size(), 2u);
  EXPECT_EQ(seals["seals"][0]["seq"], 2);  // newest first
  EXPECT_EQ(seals["seals"][0]["count"], 0);
  EXPECT_EQ(seals["seals"][1]["seq"], 1);
  EXPECT_EQ(seals["seals"][1]["count"], 1);
  // The newer seal carries the hash of the older one. The loop below has sha256sum work out each
  // hash from the file on disk, so the listed values are checked by something other than the
  // service's own code.
  EXPECT_EQ(seals["seals"][0]["prev"], seals["seals"][1]["hash"]);
  for (const Json& s : seals["seals"]) {
    const std::string file =
        sealDir + fmt::format("{:06d}-{}.json", s["seq"].get<int>(), s["date"].get<std::string>());
    const testing::ToolResult sum = testing::runTool("sha256sum " + file);
    EXPECT_EQ(sum.out.substr(0, 64), s["hash"]) << file;
  }
  // A damaged file and a stranger are passed over.
  std::ofstream(sealDir + "000003-2026-03-10.json") << "{kaputt";
  EXPECT_EQ(a.arc("seals").json()["seals"].size(), 2u);

  // Of 404 seals the newest 400 are read, from the newest back.
  for (int seq = 4; seq <= 405; ++seq) {
    mbArcSealDoc d;
    d.Format = std::string(kMbSealFormat);
    d.Seq = seq;
    d.Date = "2026-03-10";
    std::ofstream(sealDir + fmt::format("{:06d}-2026-03-10.json", seq)) << mbSealFileJSON(d);
  }
  const Json many = a.arc("seals").json()["seals"];
  ASSERT_EQ(many.size(), 400u);
  EXPECT_EQ(many.front()["seq"], 405);
  EXPECT_EQ(many.back()["seq"], 6);
}

// A message that cannot be taken in is answered in its place; the others of the import are
// archived, saved, sealed and audited, and the refused one goes in with a later import.
TEST(MbArcApi, RefusedMessageLeavesTheRestOfTheImport) {
  const std::string one = arcApiMsg("kunde@extern.de", "Eins");
  const std::string two = arcApiMsg("kunde@extern.de", "Zwei");
  // The failing path contains the hash of the first message, so only its file is hit and the
  // second goes through. The fault is switched on after the archive has been set up, and `fs` is
  // declared before `a` because the fixture keeps using it.
  testing::FileFailFS fs("archiv/offen/" + sha256Hex(one));
  ArcApi a(&fs);
  const Json emls = Json::array({base64Encode(one), base64Encode(two)});
  fs.failing = true;
  MbAnswer r = a.arc("import", "", {{"emls", emls}});
  // The request as a whole still answers 200; the refusal shows in "failed" and in that element's
  // own result. A caller has to look there, as the code alone does not tell.
  ASSERT_EQ(r.code, 200) << r.body;
  const Json got = r.json();
  EXPECT_EQ(got["added"], 1);
  EXPECT_EQ(got["failed"], 1);
  EXPECT_EQ(got["results"][0]["result"], "error");
  EXPECT_NE(got["results"][0]["error"].get<std::string>().find("kein Platz"), std::string::npos);
  EXPECT_EQ(got["results"][1]["result"], "added");
  EXPECT_EQ(got["results"][1]["sha"], sha256Hex(two));
  fs.failing = false;
  Json st = a.arc("status").json();
  EXPECT_EQ(st["count"], 1);
  // One seal exists although a message was refused, so a failure does not hold back the sealing of
  // the rest. The audit line gets its third part, "abgewiesen", only when something was refused;
  // the import test above expects the line without it.
  EXPECT_EQ(st["sealSeq"], 1);
  EXPECT_EQ(a.lastAudit(),
            "archive.import Altbestand: 1 Nachrichten aufgenommen, 0 Dubletten/ausgeschlossen, 1 "
            "abgewiesen");
  // Sending the same list again is the way to recover: "Eins" is now added, "Zwei" is recognised
  // and skipped, and the count goes to 2.
  r = a.arc("import", "", {{"emls", emls}});
  EXPECT_EQ(r.json()["added"], 1);
  EXPECT_EQ(r.json()["skipped"], 1);
  EXPECT_EQ(a.arc("status").json()["count"], 2);
}

TEST(MbArcApi, ItemAndRawUnderViews) {
  ArcApi a;
  const std::vector<std::string> anna =
      a.import({arcApiMsg("kunde@extern.de", "Angebot"), arcApiMsg("privat@extern.de", "Urlaub")},
               "anna@firma.de");
  const std::string bob = a.import({arcApiMsg("kunde@extern.de", "Bobs Post")}, "bob@firma.de")[0];
  const std::string none;
  const std::string denied =
      "Einsicht nicht freigegeben – Archivnachrichten nur mit Einsichtsfreigabe (Kunde) bzw. "
      "Recht „GoBD-Archiv“/Prüferzugang";
  struct Case {
    std::string name, op, query, view;
    int code;
    // Read according to `code`: for a refusal it is the expected error text, for a 200 on "raw"
    // the expected audit line. For a 200 on "item" it stays empty, as no entry is written there.
    std::string error;  // or the audit line the hand-out writes
  };
  const std::string all1 = a.view(1, "*"), all2 = a.view(2, "*"),
                    anna2 = a.view(2, "ANNA@firma.de");
  const std::vector<Case> cases = {
      {"ohne Einsicht", "raw", "sha=" + anna[0], none, 403, denied},
      {"Stufe 1 Inhalt", "raw", "sha=" + anna[0], all1, 403, denied},
      {"Stufe 1 Eintrag", "item", "sha=" + anna[0], all1, 200, ""},
      {"Stufe 0", "item", "sha=" + anna[0], a.view(0, "*"), 403, denied},
      {"ohne Archiv", "item", "sha=" + anna[0], a.view(2, ""), 403, denied},
      {"fremdes Postfach", "raw", "sha=" + bob, anna2, 403, denied},
      {"unbekannt", "item", "sha=abc", all2, 404, "Nachricht nicht im Archiv (oder gelöscht)"},
      {"Stufe 2", "raw", "sha=" + anna[0], anna2, 200,
       "archive.view Nr. 1 angezeigt/heruntergeladen [Freigabe F-9]"},
      {"Prüfer", "raw", "sha=" + anna[0] + "&auditor=1", a.view(2, "*", ""), 200,
       "archive.view Nr. 1 angezeigt/heruntergeladen (Prüferzugang) [Einsicht ohne Freigabe-ID]"},
      {"Prüfer privat", "raw", "sha=" + anna[1] + "&auditor=1", all2, 403,
       "Als privat gekennzeichnet – für den Prüferzugang nur Betreff sichtbar"},
      {"privat ohne Prüfer", "raw", "sha=" + anna[1], all2, 200,
       "archive.view Nr. 2 angezeigt/heruntergeladen [Freigabe F-9]"},
  };
  for (const Case& c : cases) {
    const size_t before = a.protocol().size();
    const MbAnswer r = a.arc(c.op, c.query, nullptr, c.view);
    EXPECT_EQ(r.code, c.code) << c.name << r.body;
    const std::vector<std::string> p = a.protocol();
    if (c.code == 403 && c.error == denied) {
      // A refusal for lack of a view is itself put on record, with exactly one entry. The 404 and
      // the auditor's refusal on private mail carry other texts and are not counted here; the
      // latter's entry is checked after the loop.
      ASSERT_EQ(p.size(), before + 1) << c.name;
      EXPECT_TRUE(p.back().starts_with("archive.view.denied Nr. ")) << c.name;
      EXPECT_TRUE(p.back().ends_with(": Ansicht ohne Einsichtsfreigabe abgelehnt")) << c.name;
    }
    if (c.code != 200) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    if (c.op == "item") {
      EXPECT_EQ(p.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(p.size(), before + 1) << c.name;
    EXPECT_EQ(p.back(), c.error) << c.name;
    EXPECT_EQ(r.headers.get("Content-Type"), "message/rfc822") << c.name;
    EXPECT_EQ(r.headers.get("Cache-Control"), "") << c.name;
    // Compares the header with a hash of the body as received, so it holds only if the message
    // comes out byte for byte as the hash was taken.
    EXPECT_EQ(r.headers.get("X-SHA256"), sha256Hex(r.body)) << c.name;
    EXPECT_EQ(r.headers.get("X-Filename").substr(0, 9), "Archiv-00") << c.name;
    EXPECT_NE(r.headers.get("Content-Disposition").find("attachment"), std::string::npos);
  }
  EXPECT_EQ(a.arc("raw", "sha=" + anna[1], nullptr, all2).headers.get("X-Filename"),
            "Archiv-00000002.eml");
  EXPECT_EQ(a.protocol().back().find("archive.view Nr. 2"), 0u);
  EXPECT_EQ(a.arc("raw", "sha=" + anna[1] + "&auditor=1", nullptr, all2).code, 403);
  EXPECT_EQ(a.protocol().back(),
            "archive.view Nr. 2: Zugriff auf private Nachricht verweigert (Prüferzugang)");

  // The auditor sees a private message's record reduced; "auditor": true in the body does not
  // count for item and raw.
  Json e = a.arc("item", "sha=" + anna[1] + "&auditor=1", nullptr, all1).json();
  // The auditor flag came in the query, so the sender is left out and the record is marked as
  // masked. The next call sends the same flag in the body and gets the whole record.
  EXPECT_EQ(e["entry"]["privateMasked"], true);
  EXPECT_FALSE(e["entry"].contains("from"));
  EXPECT_EQ(e["lock"]["hold"], false);
  EXPECT_NE(e["lock"]["until"], "0001-01-01T00:00:00Z");  // the local store's lock record
  e = a.arc("item", "", {{"sha", anna[1]}, {"auditor", true}}, all1).json();
  EXPECT_EQ(e["entry"]["from"], "privat@extern.de");
  EXPECT_EQ(a.arc("raw", "", {{"sha", anna[1]}, {"auditor", true}}, all2).code, 200);
}

TEST(MbArcApi, SearchMaskingPagingAndAudit) {
  ArcApi a;
  // The first two subjects differ in case only and the third adds " 2", which tells an exact match
  // from a search within the text: without a view the subject finds two, with a view "angebot"
  // finds three.
  a.import({arcApiMsg("kunde@extern.de", "Großes Angebot", "Wed, 15 May 2024 10:00:00 +0000"),
            arcApiMsg("kunde@extern.de", "großes angebot", "Thu, 16 May 2024 10:00:00 +0000"),
            arcApiMsg("kunde@extern.de", "Großes Angebot 2", "Fri, 17 May 2024 10:00:00 +0000")},
           "anna@firma.de");
  a.import({arcApiMsg("lieferant@extern.de", "Rechnung", "Sat, 18 May 2024 10:00:00 +0000")},
           "bob@firma.de");

  // Filtering by sender or recipient would reveal them through the number of hits even if the rows
  // are masked, so it is refused without a view. A level 0 view counts as none.
  MbAnswer r = a.arc("search", "from=kunde");
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.error(), "Suche nach Absender/Empfänger nur mit Einsichtsfreigabe");
  EXPECT_EQ(a.arc("search", "", {{"to", "chef"}}, a.view(0, "*")).code, 403);

  // Without a view: the exact subject under case folding, masked rows with the subject.
  Json s = a.arc("search", "q=" + queryEscape(" GROSSES ANGEBOT ")).json();
  EXPECT_EQ(s["total"], 0);  // "ß" folds to no "SS"
  // The capital "ẞ" folds to "ß", and the blanks around the text are trimmed before comparing, as
  // the audit line below also shows. "Großes Angebot 2" is no hit because the whole subject must
  // match.
  s = a.arc("search", "q=" + queryEscape(" GROẞES ANGEBOT ")).json();
  ASSERT_EQ(s["total"], 2) << s;
  for (const Json& row : s["rows"]) {
    EXPECT_EQ(row["masked"], true);
    EXPECT_FALSE(row.contains("from"));
    EXPECT_FALSE(row.contains("mailboxes"));
    EXPECT_EQ(caseFoldEqual(row["subject"].get<std::string>(), "großes angebot"), true);
    EXPECT_EQ(row["retainUntil"], "2034-12-31");
  }
  EXPECT_EQ(a.lastAudit(),
            "archive.search Suche „exakt: GROẞES ANGEBOT“ –: 2 Treffer [ohne Einsicht]");
  s = a.arc("search").json();
  EXPECT_EQ(s["total"], 4);
  // Without a search text all four messages are counted, but the rows drop the subject as well. A
  // masked row shows it only when the caller already knew it exactly.
  EXPECT_FALSE(s["rows"][0].contains("subject"));

  // With a view for anna the rows are whole, whatever mailbox the body names.
  s = a.arc("search", "", {{"mailbox", "bob@firma.de"}, {"q", "angebot"}},
            a.view(1, "anna@firma.de"))
          .json();
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["rows"][0]["from"], "kunde@extern.de");
  EXPECT_EQ(s["rows"][0]["mailboxes"], Json::array({"anna@firma.de"}));

  struct Page {
    Json body;
    int64_t offset, limit;
    size_t rows;  // 0: "rows" null
  };
  // A limit outside 1 to 500 falls back to 50 and is not cut to the nearest bound: 500 stays 500,
  // 501 becomes 50. An offset past the end is set to the total, so 9 becomes 4 and "rows" is null;
  // a negative one becomes 0. The text "2" is no number and counts as missing. Offset 3 of 4 hits
  // leaves one row.
  const std::vector<Page> pages = {
      {{{"limit", 0}}, 0, 50, 4},
      {{{"limit", -3}}, 0, 50, 4},
      {{{"limit", 501}}, 0, 50, 4},
      {{{"limit", 500}}, 0, 500, 4},
      {{{"limit", 2}, {"offset", 3}}, 3, 2, 1},
      {{{"offset", 9}}, 4, 50, 0},
      {{{"offset", -2}}, 0, 50, 4},
      {{{"limit", "2"}}, 0, 50, 4},
  };
  for (const Page& p : pages) {
    s = a.arc("search", "", p.body, a.view(1, "*")).json();
    EXPECT_EQ(s["offset"], p.offset) << p.body;
    EXPECT_EQ(s["limit"], p.limit) << p.body;
    if (p.rows == 0) {
      EXPECT_TRUE(s["rows"].is_null()) << p.body;
    } else {
      EXPECT_EQ(s["rows"].size(), p.rows) << p.body;
    }
  }
  // A view of another mailbox sees the matches masked; the audit cuts the query text.
  const std::string longQ(100, 'x');
  s = a.arc("search", "", {{"q", "rechnung"}}, a.view(1, "anna@firma.de")).json();
  // The one message with that subject is bob's. It lies outside the view for anna and does not
  // even enter the total.
  EXPECT_EQ(s["total"], 0);
  s = a.arc("search", "q=" + longQ + "&dateFrom=2024-01-01&auditor=1", nullptr, a.view(1, "*"))
          .json();
  EXPECT_EQ(a.lastAudit(), "archive.search Suche „" + std::string(80, 'x') +
                               "…“ 2024-01-01–: 0 Treffer (Prüferzugang) [Freigabe F-9]");
}

TEST(MbArcApi, ExportAndHandOutsWithoutAudit) {
  // Names the file that holds the audit chain, so the fault can later stop audit entries while the
  // archive's own files still work.
  testing::FileFailFS fs("protokoll.enc");
  ArcApi a(&fs);
  // Each message carries about 700 KB, so two of them already pass the limit of 1 MB tested below.
  // The line break at every 77th byte keeps the body from being one endless line.
  std::string big(700 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 77) big[i] = '\n';
  const std::vector<std::string> anna =
      a.import({arcApiMsg("kunde@extern.de", "Teil 1", "Wed, 15 May 2024 10:00:00 +0000", big),
                arcApiMsg("kunde@extern.de", "Teil 2", "Thu, 16 May 2024 10:00:00 +0000", big),
                arcApiMsg("privat@extern.de", "Teil 3", "Fri, 17 May 2024 10:00:00 +0000", big)},
               "anna@firma.de");
  const std::string bob = a.import(
      {arcApiMsg("kunde@extern.de", "Bob", "Sat, 18 May 2024 10:00:00 +0000")}, "bob@firma.de")[0];

  MbAnswer r = a.arc("export");
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.error(),
            "Einsicht nicht freigegeben – Export nur mit Einsichtsfreigabe bzw. Recht "
            "„GoBD-Archiv“/Prüferzugang");
  EXPECT_EQ(a.arc("export", "", nullptr, a.view(1, "*")).code, 403);

  r = a.arc("export", "maxMB=1", nullptr, a.view(2, "*"));
  EXPECT_EQ(r.code, 413);
  EXPECT_EQ(r.error(), "Export größer als 1 MB – bitte Zeitraum eingrenzen");
  // The export stopped at the limit must leave no temporary file behind. The same check follows
  // the successful export and the one refused for its audit entry.
  EXPECT_EQ(a.tmpDirFiles(), "");

  const size_t before = a.protocol().size();
  // A "maxMB" that is no number does not make the request fail. An export without a single match
  // is still a zip with its own audit entry; there the search text is cut after 60 characters, not
  // after 80 as in the search.
  r = a.arc("export", "maxMB=abc&q=" + std::string(100, 'y'), {{"auditor", true}},
            a.view(2, "anna@firma.de"));
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.get("Cache-Control"), "");
  EXPECT_EQ(r.headers.get("X-Filename"),
            "E-Mail-Archiv-Export-" + localDateISO(a.f.svc->clock()) + ".zip");
  // "q" selects nothing; the body's auditor flag counts for the export.
  EXPECT_EQ(r.headers.get("X-Count"), "0");
  EXPECT_EQ(a.protocol().size(), before + 1);
  EXPECT_EQ(a.lastAudit(), "archive.export Export (Z3) 0 Nachrichten (0 B), Zeitraum –, Suche „" +
                               std::string(60, 'y') + "…“ (Prüferzugang) [Freigabe F-9]");

  // Chosen by SHA: bob's message lies outside the view and is left out silently.
  r = a.arc("export", "", {{"items", Json::array({anna[0], bob, "unbekannt", anna[2]})}},
            a.view(2, "anna@firma.de"));
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.headers.get("X-Count"), "2");
  testing::TempDir d;
  std::ofstream(d.file("e.zip"), std::ios::binary) << r.body;
  testing::ToolResult t = testing::runTool("unzip -t " + d.file("e.zip"));
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
  t = testing::runTool("unzip -l " + d.file("e.zip") + " | grep -c '\\.eml$'");
  EXPECT_EQ(t.out, "2\n");
  EXPECT_EQ(a.tmpDirFiles(), "");

  // No audit entry, no hand-out.
  fs.failing = true;
  const std::string refused = "Protokolleintrag nicht geschrieben – Vorgang abgebrochen";
  r = a.arc("export", "", nullptr, a.view(2, "*"));
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(a.tmpDirFiles(), "");
  r = a.arc("raw", "sha=" + anna[0], nullptr, a.view(2, "*"));
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(r.headers.get("X-SHA256"), "");
  // What hands out nothing answers as before.
  EXPECT_EQ(a.arc("item", "sha=" + anna[0], nullptr, a.view(1, "*")).code, 200);
  EXPECT_EQ(a.arc("search", "q=Teil%201").json()["total"], 1);
  // The refusal stays a 403 even though its own entry could not be written: without the view
  // nothing would be handed out anyway.
  EXPECT_EQ(a.arc("raw", "sha=" + anna[0]).code, 403);
  fs.failing = false;
  // The two entries are the two exports that went through after `before` was taken. None of the
  // calls made during the fault left an entry, not even afterwards.
  EXPECT_EQ(a.protocol().size(), before + 2);
}

// In S3 storage the archive knows no lock record of its own: the item's lock is the zero one.
TEST(MbArcApi, ItemAndExportOnS3) {
  std::unique_ptr<testing::MotoServer> moto;
  try {
    // An exception while starting the server is turned into a test failure that shows its message.
    // The server is declared before the archive that uses it, so it is still there when the
    // fixture is destroyed.
    moto = std::make_unique<testing::MotoServer>();
  } catch (const std::exception& e) {
    GTEST_FAIL() << e.what();
  }
  // The bucket gets Object Lock when it is created, because the storage settings below ask for a
  // lock on the objects written to it.
  ASSERT_EQ(moto->s3api("create-bucket --bucket archiv --object-lock-enabled-for-bucket").status,
            0);
  ArcApi a(nullptr, [&](mbMailPolicy& m) {
    m.Storage = mbStorageCfg{.Kind = "s3",
                             .Endpoint = moto->endpoint(),
                             .Bucket = "archiv",
                             .AccessKey = "test",
                             .SecretKey = "test",
                             .PathStyle = true,
                             .LockMode = "governance",
                             .LockDays = 1};
  });
  const std::string sha = a.import({arcApiMsg("kunde@extern.de", "Angebot")}, "anna@firma.de")[0];
  const Json st = a.arc("status").json();
  EXPECT_EQ(st["storage"].get<std::string>().substr(0, 3), "S3 ") << st;
  EXPECT_EQ(st["lockMode"], "governance");
  const MbAnswer r = a.arc("item", "sha=" + sha, nullptr, a.view(1, "*"));
  ASSERT_EQ(r.code, 200) << r.body;
  // The lock stays at the zero time here although the storage is set to governance mode; on the
  // local store the same field holds a real date.
  EXPECT_EQ(r.json()["lock"], Json({{"until", "0001-01-01T00:00:00Z"}, {"hold", false}}));
  const MbAnswer x = a.arc("export", "", nullptr, a.view(2, "*"));
  EXPECT_EQ(x.code, 200) << x.body;
  EXPECT_EQ(x.headers.get("X-Count"), "1");
}

// ---- old mail on S3 with Object Lock (moto behind the retention shim)

class MbArcOldMailMoto : public testing::MbMotoSuite {};

// Mail whose retention ended years ago is archived like any other on a store that takes no
// past retention date: its objects get the shortest lock from now, its record keeps the end
// the rules gave, and neither the journal spool (the next message after it) nor an import
// stops at it.
TEST_F(MbArcOldMailMoto, OldMailThroughSwaksAndImport) {
  testing::ServiceFixture f(nullptr, kArcApiSecret);
  mbRegisterArchive(f.svc->reg);
  const std::string token = "0123456789abcdef01234567";
  const mbStorageCfg store = lockedBucket("altpost", 1);
  f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
    t.Domain = "firma.de";
    mbMailPolicy mail;
    mail.Archiving = true;
    mail.JournalToken = token;
    mail.Storage = store;
    t.Mail = mail;
  });
  f.svc->arcInit(kArcApiCtx, "k1", parseJson(mbMailPolicyJSON(*f.svc->tenant("k1")->Mail)));
  // Taken before any delivery, so it is the lower bound for the lock times checked further down.
  const Time now = f.svc->clock().utc();

  // Two journal deliveries through swaks, the one of 2011 first.
  const std::string old =
      arcApiMsg("kunde@extern.de", "Aus 2011", "Mon, 14 Mar 2011 09:00:00 +0100");
  const std::string fresh = arcApiMsg("kunde@extern.de", "Von heute");
  mbJournalCfg cfg;
  cfg.Host = "h.local";
  SmtpListener listener("127.0.0.1:0");
  const std::string addr = listener.address();
  // The thread handles exactly two connections, one per swaks run, and the join below waits for
  // both. It holds references to the service, the listener and `cfg`, which must outlive it. Up to
  // the join the checks must be EXPECT: an ASSERT would leave the function with the thread still
  // running, and destroying a joinable std::thread ends the program.
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<SmtpLines> c = listener.accept();
      if (!c) return;
      journalConn(*f.svc, *c, cfg);
    }
  });
  for (const std::string* msg : {&old, &fresh}) {
    const std::string file = f.dir.file("mail.eml");
    writeFileAtomic(file, *msg);
    // The recipient address carries the customer's journal token, the one link between this mail
    // and "k1". "--data -" makes swaks read the message from standard input, and "<-" in its
    // output marks a line the server sent.
    const testing::ToolResult r = testing::runTool("swaks --to journal-" + token +
                                                   "@archiv.example --from a@extern.de --server " +
                                                   addr + " --data - < '" + file + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("<-  250 2.0.0 Angenommen (Archiv-Warteschlange)"), std::string::npos)
        << r.out;
  }
  server.join();
  // The 250 above only confirmed that the mail is in the spool; this call moves it into the
  // archive. An empty spool and an error count of 0 then show that neither message got stuck.
  f.svc->journalProcess(kArcApiCtx);

  const auto call = [&](const std::string& op, const std::string& query, const Json& body) {
    return testing::mbSignedCall(f.svc->handler(), kArcApiSecret, f.svc->clock().sec, "POST",
                                 "/api/tenants/k1/archive/" + op + "?" + query,
                                 body.is_null() ? "" : toJson(body));
  };
  const Json st = call("status", "", nullptr).json();
  EXPECT_EQ(st["count"], 2) << st.dump();
  EXPECT_EQ(st["journal"]["err"], 0) << st.dump();
  EXPECT_TRUE(std::filesystem::is_empty(f.svc->tdir("k1") + "/journal-spool"));

  // The record keeps the end the rules gave, years back; the bucket's lock runs a day from now.
  // (swaks sends the message with its own line ends: entries are found by their subject.)
  std::map<std::string, mbArcEntry> bySubject;
  {
    // The inner block closes the archive before the import below works on it. The map holds copies
    // of the entries, so they stay usable afterwards.
    std::unique_ptr<mbArc> arc = f.svc->arcOpen(kArcApiCtx, *f.svc->tenant("k1"));
    for (const std::string& month : arc->state.Months) {
      for (const mbArcEntry& e : arc->shard(month)) bySubject[e.Subject] = e;
    }
  }
  // Checked before the lookup below, since operator[] would create an empty entry for a missing
  // subject and the test would go on with that.
  ASSERT_EQ(bySubject.count("Aus 2011"), 1u);
  ASSERT_EQ(bySubject.count("Von heute"), 1u);
  const mbArcEntry& e = bySubject["Aus 2011"];
  EXPECT_EQ(e.Source, "journal");
  // The end is worked out from the message's own date: with the ten years expected in the status
  // test, 2011 ends with 2021. It must not be moved forward to fit the bucket's lock.
  EXPECT_EQ(e.RetainUntil, mbArcUntil(e.Date, e.Years));
  EXPECT_LT(e.RetainUntil, now);
  // Asks the bucket itself instead of the service, so the lock is seen as it was really set. The
  // key is built from the message's date, not from the day it was archived.
  const testing::ToolResult head =
      moto_->s3api("head-object --bucket altpost --key 'archiv/k1/mail/2011/03/" + e.SHA + ".eml'");
  ASSERT_EQ(head.status, 0) << head.out;
  const Time lock =
      *parseRFC3339(parseJson(head.out)["ObjectLockRetainUntilDate"].get<std::string>());
  // The lock must be the minimum counted from the moment of writing, which lies between `now` and
  // the present. The lower bound is cut to whole seconds because the stored time may have lost its
  // fraction.
  EXPECT_GE(lock, now.add(kMbArcMinLock).truncateToSeconds());
  EXPECT_LE(lock, f.svc->clock().add(kMbArcMinLock));

  // An import with a message of 2012 between two others answers each of them.
  const std::string older =
      arcApiMsg("kunde@extern.de", "Aus 2012", "Tue, 10 Jan 2012 08:00:00 +0100");
  const Json emls =
      Json::array({base64Encode(arcApiMsg("kunde@extern.de", "Eins")), base64Encode(older),
                   base64Encode(arcApiMsg("kunde@extern.de", "Zwei"))});
  const MbAnswer r = call("import", "", Json{{"emls", emls}});
  ASSERT_EQ(r.code, 200) << r.body;
  const Json got = r.json();
  EXPECT_EQ(got["added"], 3);
  EXPECT_EQ(got["skipped"], 0);
  EXPECT_EQ(got["failed"], 0);
  EXPECT_EQ(got["results"][1]["result"], "added");
  // Both are UTC times written year first, so comparing the texts gives the order in time. The end
  // for the 2012 message is already past, yet it was added like its neighbours.
  EXPECT_LT(got["results"][1]["retainUntil"].get<std::string>(), formatRFC3339(now));
  EXPECT_EQ(got["results"][2]["result"], "added");
  // The two journal messages and the three imported ones.
  EXPECT_EQ(call("status", "", nullptr).json()["count"], 5);
}

}  // namespace
}  // namespace pelkar
