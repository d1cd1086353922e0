/*
 * Checks searching, the public JSON view, CSV quoting and the package export of a mail archive,
 * working on a real service over a local store. The fixture creates a customer and its archive,
 * messages enter through ingest, and the tests compare what search, mbArcPublic and exportPackage
 * make of them. Whatever is to be seen by another mbArc has to be saved first, as fill() does
 * before the filter test reopens the archive for each case. The exported zip is judged by unzip,
 * sha256sum and a python3 script, so a mistake shared by writer and reader in the tested program
 * cannot hide.
 */
#include "m365backup/archive/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "m365backup/archive/core.h"
#include "m365backup/mail/model.h"
#include "mb_service_fixture.h"
#include "support/run_tool.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

using testing::localAt;
using testing::runTool;
using testing::ScopedTZ;
using testing::ServiceFixture;

const CancelCtx kFindCtx;

// Builds the raw message with CRLF line ends. The Message-Id is hashed from the subject, so it
// stays ASCII for "Ärger" too and differs from subject to subject. The export test calls this
// again with the same arguments to compare the exported file byte by byte.
std::string findMsg(const std::string& from, const std::string& subject, const std::string& date,
                    const std::string& body) {
  return "From: " + from + "\r\nTo: chef@firma.de\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-Id: <" + sha256Hex(subject) + "@firma.de>\r\n\r\n" + body + "\r\n";
}

// An archive of three months (April to June 2024) in a local store; mail from "privat@"
// is private.
struct FindFx {
  // The clock is set before the archive is created: in March 2026 nothing from 2024 has reached
  // the end of its retention, and the readme of the export test shows this very time.
  FindFx() {
    f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
      t.Domain = "firma.de";
      mbMailPolicy mail;
      mail.Archiving = true;
      mail.PrivateSenders = {"privat@"};
      mail.Storage.Kind = "local";
      mail.Storage.Path = f.dir.file("archiv");
      t.Mail = mail;
    });
    f.setNow(localAt(2026, 3, 10, 12, 0));
    f.svc->arcInit(kFindCtx, "k1", parseJson(mbMailPolicyJSON(*tenant().Mail)));
  }
  const mbTenant& tenant() { return *f.svc->tenant("k1"); }
  std::unique_ptr<mbArc> open() { return f.svc->arcOpen(kFindCtx, tenant()); }
  // Returns a copy of the new entry. A function with a return value cannot use ASSERT, so after a
  // failed ingest an empty entry is returned and the test goes on with the failure recorded.
  mbArcEntry add(mbArc& a, const std::string& from, const std::string& subject,
                 const std::string& date, const std::string& body = "Guten Tag") {
    const mbArcIngest r =
        a.ingest(kFindCtx, tenant(), findMsg(from, subject, date, body), {.Source = "import"});
    EXPECT_EQ(r.result, "added") << subject;
    return r.entry.value_or(mbArcEntry{});
  }
  // The three months' messages, saved.
  void fill() {
    auto a = open();
    add(*a, "kunde@extern.de", "April Angebot", "Wed, 10 Apr 2024 09:00:00 +0000");
    // This message and the next lie one minute apart, on either side of midnight UTC, to test the
    // day limits of the date filters.
    add(*a, "kunde@extern.de", "Mai frueh", "Tue, 14 May 2024 23:59:00 +0000");
    add(*a, "kunde@extern.de", "Mai Angebot", "Wed, 15 May 2024 00:00:00 +0000");
    add(*a, "privat@extern.de", "Urlaub Bilder", "Mon, 20 May 2024 10:00:00 +0000", "Geheimwort");
    add(*a, "lieferant@extern.de", "Juni Rechnung Ärger", "Wed, 5 Jun 2024 08:00:00 +0000");
    // find() gives a pointer into the archive's own index, so the flag is part of what save()
    // writes below. June already counts as changed because of the messages added before.
    a->find(add(*a, "kunde@extern.de", "Juni alt", "Thu, 6 Jun 2024 08:00:00 +0000").SHA)->Deleted =
        true;
    a->save(kFindCtx);
  }

  ServiceFixture f;
};

// Keeps the order of the result, so comparisons against it check the sorting as well as the
// selection.
std::vector<std::string> subjects(const mbArcFound& r) {
  std::vector<std::string> out;
  for (const mbArcEntry& e : r.entries) out.push_back(e.Subject);
  return out;
}

// The words of Q are split at blanks and tabs, and all must occur, whatever their case: "
// angebot\tMAI " finds "Mai Angebot" but neither "April Angebot" nor "Mai frueh". An auditor finds
// a private message through its subject alone; a word from its sender, recipient or text makes it
// drop out, even beside a matching subject word. Deleted entries are absent unless Deleted asks
// for them, and then they come without the live ones.
TEST(MbArcSearch, FilterTableOverThreeMonths) {
  FindFx fx;
  fx.fill();
  struct Case {
    const char* name;
    mbArcFilter f;
    std::vector<std::string> want;  // newest first
    std::set<std::string> read;     // months whose index is opened
  };
  const std::set<std::string> all = {"2024-04", "2024-05", "2024-06"};
  // Both date limits include their day: from 2024-05-15 keeps the message of 00:00, to 2024-05-14
  // keeps that of 23:59. The limits also decide which months are opened: April is skipped for the
  // first, June for the second, while May is read for both. Filters without a date have to read
  // all three months.
  const std::vector<Case> cases = {
      {"alles",
       {},
       {"Juni Rechnung Ärger", "Urlaub Bilder", "Mai Angebot", "Mai frueh", "April Angebot"},
       all},
      {"ab dem 15.",
       {.DateFrom = "2024-05-15"},
       {"Juni Rechnung Ärger", "Urlaub Bilder", "Mai Angebot"},
       {"2024-05", "2024-06"}},
      {"bis Mai", {.DateTo = "2024-05-14"}, {"Mai frueh", "April Angebot"}, {"2024-04", "2024-05"}},
      {"zwei Wörter", {.Q = "  angebot\tMAI "}, {"Mai Angebot"}, all},
      {"Absender", {.From = "LIEFERANT"}, {"Juni Rechnung Ärger"}, all},
      {"Empfänger",
       {.To = "chef@"},
       {"Juni Rechnung Ärger", "Urlaub Bilder", "Mai Angebot", "Mai frueh", "April Angebot"},
       all},
      {"Umlaut", {.Q = "äRGER juni"}, {"Juni Rechnung Ärger"}, all},
      {"Text privat", {.Q = "geheimwort"}, {"Urlaub Bilder"}, all},
      {"nur privat", {.Private = "only"}, {"Urlaub Bilder"}, all},
      {"ohne privat", {.Q = "mai", .Private = "exclude"}, {"Mai Angebot", "Mai frueh"}, all},
      {"Prüfer Betreff", {.Q = "urlaub", .Auditor = true}, {"Urlaub Bilder"}, all},
      {"Prüfer Text", {.Q = "geheimwort", .Auditor = true}, {}, all},
      {"Prüfer Absenderwort", {.Q = "privat", .Auditor = true}, {}, all},
      {"Prüfer Empfängerwort", {.Q = "urlaub chef", .Auditor = true}, {}, all},
      {"Prüfer from", {.From = "privat", .Auditor = true}, {}, all},
      {"Prüfer to", {.Q = "urlaub", .To = "chef", .Auditor = true}, {}, all},
      {"gelöscht", {.Deleted = true}, {"Juni alt"}, all},
      {"Postfach fremd", {.Mailbox = "niemand@firma.de"}, {}, all},
      {"Sperre", {.Hold = true}, {}, all},
      {"abgelaufen", {.Expired = true}, {}, all},
  };
  for (const Case& c : cases) {
    // A new mbArc for each case, so that the months recorded are those this one search opened and
    // not what an earlier search left loaded.
    auto a = fx.open();
    std::set<std::string> read;
    a->beforeShardRead = [&](const std::string& m) { read.insert(m); };
    const mbArcFound r = a->search(c.f);
    EXPECT_EQ(subjects(r), c.want) << c.name;
    EXPECT_EQ(r.total, int64_t(c.want.size())) << c.name;
    EXPECT_EQ(read, c.read) << c.name;
  }

  // The retention of 2024's mail ends with 2034; after it every live entry has expired.
  fx.f.setNow(localAt(2035, 1, 2, 12, 0));
  // The word leaves the offers of April and May; in the table above, with the clock at 2026, the
  // same Expired flag finds nothing.
  EXPECT_EQ(fx.open()->search({.Q = "angebot", .Expired = true}).total, 2);
}

TEST(MbArcSearch, EqualDatesKeepIndexOrder) {
  FindFx fx;
  auto a = fx.open();
  for (const char* s : {"eins", "zwei", "drei"}) {
    fx.add(*a, "kunde@extern.de", s, "Wed, 10 Apr 2024 09:00:00 +0000");
  }
  // The list is otherwise sorted newest first, so equal dates need a stable order; a plain
  // reversal would give "drei" first. The entries are found without a save because the same mbArc
  // is searched.
  EXPECT_EQ(subjects(a->search({})), (std::vector<std::string>{"eins", "zwei", "drei"}));
}

// The entry is filled by hand, since mbArcPublic needs no archive. The second argument says
// whether an auditor is looking, and masking takes both that and a private entry.
TEST(MbArcPublic, AuditorSeesSubjectAndDatesOfPrivateOnly) {
  mbArcEntry e;
  e.No = 4;
  e.SHA = std::string(64, 'c');
  e.Date = *parseRFC3339("2024-05-20T10:00:00Z");
  e.RetainUntil = *parseRFC3339("2034-12-31T23:59:59Z");
  e.Subject = "Urlaub";
  e.From = "privat@extern.de";
  e.To = {"chef@firma.de"};
  e.Private = true;
  const Json masked = mbArcPublic(e, true);
  EXPECT_EQ(masked["retainUntil"], "2034-12-31");
  EXPECT_EQ(masked["privateMasked"], true);
  // The exact count guards the masked view: a field added to it later fails here until someone has
  // decided that an auditor may see it.
  EXPECT_EQ(masked.size(), 11u) << masked.dump();
  EXPECT_FALSE(masked.contains("from"));

  const Json full = mbArcPublic(e, false);
  EXPECT_EQ(full["from"], "privat@extern.de");
  EXPECT_EQ(full["to"], Json::array({"chef@firma.de"}));
  // Empty lists come out as null, not as an empty array, so readers of this JSON have to expect
  // both forms.
  EXPECT_TRUE(full["mailboxes"].is_null());
  EXPECT_TRUE(full["atts"].is_null());
  // These fields are left out altogether when they do not apply, rather than being set to false or
  // null.
  EXPECT_FALSE(full.contains("privateMasked"));
  EXPECT_FALSE(full.contains("deletedAt"));
  e.Deleted = true;
  e.DeleteNote = "Frist";
  EXPECT_EQ(mbArcPublic(e, false)["deleteNote"], "Frist");
}

TEST(MbCSVCell, QuotesFormulasAndSeparators) {
  // A cell starting with =, +, -, @ or a tab gets an apostrophe and quotes, so that a spreadsheet
  // takes it as text and does not calculate. Only the first character counts, which is why "Preis
  // -2" stays bare. A semicolon forces quotes, inner quotes are doubled, and CR and LF each become
  // one blank, hence the two blanks between "Zeile 1" and "Zeile 2".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=1+1", "\"'=1+1\""},
      {"+49 30", "\"'+49 30\""},
      {"-2+3", "\"'-2+3\""},
      {"\t=1", "\"'\t=1\""},
      {"@x", "\"'@x\""},
      {"a;b", "\"a;b\""},
      {"Er sagte \"ja\"", "\"Er sagte \"\"ja\"\"\""},
      {"Angebot", "Angebot"},
      {"Zeile 1\r\nZeile 2", "Zeile 1  Zeile 2"},
      {"Preis -2", "Preis -2"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mbCSVCell(in), want) << in;
}

// ---- the auditor's package ----

// Checks the unpacked package with python3's own readers; prints "ok" or what is wrong.
constexpr const char* kCheckPy = R"PY(
import csv, io, os, sys, zipfile
pkg, eml, want_date = sys.argv[1], sys.argv[2], sys.argv[3]
z = zipfile.ZipFile(pkg)
names = z.namelist()
bad = []
raw = z.read("index.csv")
if not raw.startswith(b"\xef\xbb\xbf"): bad.append("bom")
lines = raw[3:].split(b"\r\n")
if lines[-1] != b"" or any(b"\n" in l for l in lines): bad.append("crlf")
rows = list(csv.reader(io.StringIO(raw[3:].decode("utf-8"), newline=""), delimiter=";"))
if any(len(r) != 16 for r in rows): bad.append("fields %r" % [len(r) for r in rows])
priv = [r for r in rows if r[12] == "ja (Inhalt gesperrt)"]
if len(priv) != 1 or priv[0][9] or priv[0][3] or priv[0][7]: bad.append("private %r" % priv)
ordinary = [r for r in rows[1:] if r[12] == "nein"]
if len(ordinary) != 1 or ordinary[0][9] != eml: bad.append("ordinary %r" % ordinary)
if "%04d-%02d-%02d %02d:%02d:%02d" % z.getinfo(eml).date_time != want_date:
    bad.append("mtime %r" % (z.getinfo(eml).date_time,))
if z.getinfo("index.csv").date_time != (1980, 1, 1, 0, 0, 0): bad.append("index mtime")
if any(i.compress_type != zipfile.ZIP_DEFLATED for i in z.infolist()): bad.append("deflate")
emls = [n for n in names if n.startswith("eml/")]
tail = [n for n in names if not n.startswith(("eml/", "siegel/"))]
if emls != [eml] or names[:1] != [eml]: bad.append("eml %r" % emls)
if tail != ["index.csv", "hashes.sha256", "LIESMICH.txt"] or names[-1] != "LIESMICH.txt":
    bad.append("order %r" % names)
print(" ".join(bad) or "ok")
)PY";

TEST(MbArcExport, AuditorPackageOfPrivateAndOrdinaryMessage) {
  // Index, zip times and readme are in local time. In May Berlin is two hours ahead of UTC, so the
  // message of 08:30 must appear as 10:30.
  ScopedTZ tz("Europe/Berlin");
  FindFx fx;
  auto a = fx.open();
  const mbArcEntry priv =
      fx.add(*a, "privat@extern.de", "Urlaub", "Mon, 20 May 2024 10:00:00 +0000");
  // The subject needs every CSV rule at once: a leading =, a semicolon and quotes.
  const mbArcEntry ord = fx.add(*a, "kunde@extern.de", "=Angebot; \"neu\"",
                                "Fri, 10 May 2024 08:30:00 +0000", "Sehr geehrte Damen");
  // Sealing comes before the export, so that the seal folder holds more than the public key when
  // it is packed.
  a->seal(kFindCtx, false);
  ASSERT_TRUE(priv.Private);

  const std::string dir = fx.f.dir.file("paket");
  const std::string pkg = fx.f.dir.file("paket.zip");
  std::string zip;
  // The arguments after the list are the auditor's view and the size limit, where 0 means no
  // limit. The sink receives the zip in pieces and has to append them.
  const mbArcExported r =
      a->exportPackage(kFindCtx, {priv, ord}, true, 0, [&](std::string_view d) { zip.append(d); });
  ASSERT_EQ(r.error, "");
  // Only the ordinary message counts: the private one gets a line in the index but no file, and
  // its size is not added.
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.bytes, ord.Size);
  writeFileAtomic(pkg, zip, 0644);

  EXPECT_EQ(runTool("unzip -tq '" + pkg + "'").status, 0);
  ASSERT_EQ(runTool("unzip -q '" + pkg + "' -d '" + dir + "'").status, 0);
  // The sums name their files relative to the package, so the check has to run inside the unpacked
  // folder.
  const testing::ToolResult sums = runTool("cd '" + dir + "' && sha256sum -c hashes.sha256");
  EXPECT_EQ(sums.status, 0) << sums.out;
  // The name is built from the month, the number padded to eight digits and the first twelve hex
  // digits of the SHA; number 2 gives "eml/2024-05/00000002_" and so on.
  const std::string eml =
      "eml/2024-05/" + fmt::format("{:08d}", ord.No) + "_" + ord.SHA.substr(0, 12) + ".eml";
  EXPECT_EQ(readFile(dir + "/" + eml),
            findMsg("kunde@extern.de", "=Angebot; \"neu\"", "Fri, 10 May 2024 08:30:00 +0000",
                    "Sehr geehrte Damen"));
  // Two blanks separate sum and name, as sha256sum expects. The entry's SHA can be used unchanged
  // because it is taken over the raw message, the same bytes the file holds.
  EXPECT_EQ(readFile(dir + "/hashes.sha256"), ord.SHA + "  " + eml + "\n");
  writeFileAtomic(fx.f.dir.file("check.py"), kCheckPy, 0644);
  // The script gets the zip itself, since the order, compression and times of its members are no
  // longer visible in the unpacked folder.
  EXPECT_EQ(runTool("/usr/bin/python3 '" + fx.f.dir.file("check.py") + "' '" + pkg + "' '" + eml +
                    "' '2024-05-10 10:30:00'")
                .out,
            "ok\n");

  const std::string index = readFile(dir + "/index.csv");
  // The byte order mark tells spreadsheets that the text is UTF-8. The heading can follow in the
  // same literal because L is no hex digit; a letter from A to F would be read as part of the
  // escape.
  EXPECT_TRUE(index.starts_with(
      "\xEF\xBB\xBFLfd. Nr.;Datum;Richtung;Absender;Empfänger;Betreff;Postfächer;Größe (Byte);"
      "SHA-256;Datei;Aufbewahrung bis;Löschsperre;Privat;Quelle;Nachträglich archiviert;"
      "Anhänge\r\n"))
      << index;
  // The mailbox cell is empty because the message was ingested without one.
  EXPECT_NE(index.find(fmt::format("{};10.05.2024 10:30;eingehend;kunde@extern.de;chef@firma.de;"
                                   "\"'=Angebot; \"\"neu\"\"\";;{};{};{};31.12.2034;nein;"
                                   "nein;import;nein;\r\n",
                                   ord.No, ord.Size, ord.SHA, eml)),
            std::string::npos)
      << index;
  // For the private message number, date, subject, SHA and retention remain; direction, addresses,
  // size, file name and source are blank, yet all sixteen cells are there.
  EXPECT_NE(index.find(fmt::format("{};20.05.2024 12:00;;;;Urlaub;;;{};;31.12.2034;nein;"
                                   "ja (Inhalt gesperrt);;;\r\n",
                                   priv.No, priv.SHA)),
            std::string::npos)
      << index;

  // The seal folder as the store holds it, less the lock sidecars.
  std::vector<std::string> want;
  // Ten is the length of "k1/siegel/", which leaves the bare file name.
  for (const std::string& k : a->st->List(kFindCtx, "k1/siegel/")) {
    if (!k.ends_with(".sperre")) want.push_back(k.substr(10));
  }
  std::vector<std::string> got;
  for (const auto& n : std::filesystem::directory_iterator(dir + "/siegel")) {
    got.push_back(n.path().filename().string());
  }
  // A directory iterator promises no order, so its names are sorted; `want` is used in the order
  // List returns.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(want.begin(), want.end(), "schluessel.pub"), 1);
  EXPECT_GE(want.size(), 2u);
  EXPECT_NE(readFile(dir + "/siegel/schluessel.pub"), "");

  const std::string readme = readFile(dir + "/LIESMICH.txt");
  EXPECT_TRUE(
      readme.starts_with("E-Mail-Archiv – Datenträgerüberlassung (§ 147 Abs. 6 AO, Z3)\r\n"
                         "Erstellt: 10.03.2026 12:00 · Archiv " +
                         a->state.ID + " · Kunde k1\r\n\r\n"))
      << readme;
  // The first line feed must directly follow the first carriage return, so the first line ends in
  // CRLF.
  EXPECT_EQ(readme.find("\n"), readme.find("\r\n") + 1);
}

// An export that fails reports through `error` and keeps the counts reached so far; the exception
// does not leave exportPackage.
TEST(MbArcExport, SizeLimitAndUnreadableMessage) {
  FindFx fx;
  auto a = fx.open();
  const mbArcEntry one = fx.add(*a, "kunde@extern.de", "eins", "Fri, 10 May 2024 08:30:00 +0000",
                                std::string(700 * 1024, 'x'));
  const mbArcEntry two = fx.add(*a, "kunde@extern.de", "zwei", "Fri, 10 May 2024 09:30:00 +0000",
                                std::string(700 * 1024, 'y'));
  const auto run = [&](int64_t max, std::vector<mbArcEntry> list) {
    std::string zip;
    return a->exportPackage(kFindCtx, list, false, max, [&](std::string_view d) { zip.append(d); });
  };
  const int64_t total = one.Size + two.Size;
  // The limit itself is still allowed. One byte less fails at the second message, after the first
  // has been counted. The sum is a little over 1,433,600 bytes, which the error text gives as 1
  // MB.
  const mbArcExported equal = run(total, {one, two});
  EXPECT_EQ(equal.error, "");
  EXPECT_EQ(equal.files, 2);
  EXPECT_EQ(equal.bytes, total);
  const mbArcExported over = run(total - 1, {one, two});
  EXPECT_EQ(over.error, "Export größer als 1 MB – bitte Zeitraum eingrenzen");
  EXPECT_EQ(over.files, 1);

  mbArcEntry gone = two;
  // An entry without its key is what a deletion leaves behind. It is cleared in a copy, so the
  // archive's own entry still opens.
  gone.DEK.clear();
  const mbArcExported broken = run(0, {one, gone});
  EXPECT_EQ(broken.error,
            fmt::format("Nr. {}: Schlüssel der Nachricht vernichtet (Kryptolöschung)", two.No));
  EXPECT_EQ(broken.files, 1);

  // A failing sink surfaces, at the latest when the package is closed.
  const mbArcExported sinkErr = a->exportPackage(
      kFindCtx, {one}, false, 0, [](std::string_view) { throw Error("Datenträger voll"); });
  // The text is searched for and not compared whole, because where the failure surfaces decides
  // what stands around it.
  EXPECT_NE(sinkErr.error.find("Datenträger voll"), std::string::npos) << sinkErr.error;
}

}  // namespace
}  // namespace pelkar
