// The mail import in process: how the export file is decoded, which settings of a file are
// taken, the ticket a sparse record becomes, and a failure between the transaction and the
// attachment files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../server/server_support.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "mail/import.h"
#include "store/attachments.h"
#include "store/store.h"

namespace pelkar {
namespace {

TEST(ImportFile, KeysInAnyCaseAndAbsentOrNullFields) {
  // The keys vary in case on purpose ("SOURCE", "NUM", "MAILS"), and the unknown ones, "unbekannt"
  // and "Telefon", must pass without an error.
  const importFile f = decodeImportFile(R"({
    "SOURCE": "alt", "unbekannt": [1, 2],
    "Customers": [{"key": "k1", "NAME": "Kunde", "domain": "kunde.example"}, null],
    "contacts": [{"email": "a@kunde.example", "customer": "k1", "Telefon": "0"}],
    "tickets": [{"TicketNo": "T-1", "NUM": 7, "created": "2024-01-02T03:04:05+02:00",
                 "closedAt": null, "title": null,
                 "MAILS": [{"Dir": "in", "AT": "2024-01-02T03:04:05Z",
                            "Files": [{"Name": "a.txt", "PATH": "/tmp/a.txt"}]}]}]})");
  EXPECT_EQ(f.source, "alt");
  ASSERT_EQ(f.customers.size(), 2u);
  EXPECT_EQ(f.customers[0].Key, "k1");
  EXPECT_EQ(f.customers[0].Name, "Kunde");
  EXPECT_EQ(f.customers[0].Domain, "kunde.example");
  // A null element keeps its place in the list as a record with default fields, which is why the
  // size above is 2.
  EXPECT_EQ(f.customers[1].Key, "");
  ASSERT_EQ(f.contacts.size(), 1u);
  EXPECT_EQ(f.contacts[0].Customer, "k1");
  ASSERT_EQ(f.tickets.size(), 1u);
  const importTicket& t = f.tickets[0];
  EXPECT_EQ(t.ticketNo, "T-1");
  EXPECT_EQ(t.num, 7);
  // The offset is applied: 03:04:05 at +02:00 is 01:04:05 in UTC.
  EXPECT_EQ(formatRFC3339(t.created.utc()), "2024-01-02T01:04:05Z");
  // An explicit null reads like an absent key: zero time for closedAt, empty text for title.
  EXPECT_TRUE(t.closedAt.isZero());
  EXPECT_EQ(t.title, "");
  ASSERT_EQ(t.mails.size(), 1u);
  EXPECT_EQ(t.mails[0].dir, "in");
  ASSERT_EQ(t.mails[0].files.size(), 1u);
  EXPECT_EQ(t.mails[0].files[0].path, "/tmp/a.txt");
  // Without a "settings" key the field is still an empty object, not a JSON null.
  EXPECT_TRUE(f.settings.is_object() && f.settings.empty());
}

TEST(ImportFile, ValuesOfTheWrongKindAreRefusedWithTheirPlace) {
  struct Case {
    const char* doc;
    const char* error;  // empty: any decoder text
  };
  // The expected text starts with the path to the bad value, with indices from 0: tickets[1].num
  // is the number of the second ticket. 1.5 and "7" fail by kind, while whole numbers outside 1 to
  // 999,999,999 fail by range. The two longest are the maxima of signed and unsigned 64-bit
  // integers; they too must get the range message and not wrap or count as another kind.
  const Case cases[] = {
      {"{", ""},
      {R"({"a":1} x)", ""},
      {"[]", "Objekt erwartet"},
      {R"({"source": 3})", "source: Text erwartet"},
      {R"({"settings": []})", "settings: Objekt erwartet"},
      {R"({"tickets": {}})", "tickets: Liste erwartet"},
      {R"({"tickets": [1]})", "tickets[0]: Objekt erwartet"},
      {R"({"tickets": [{}, {"num": 1.5}]})", "tickets[1].num: ganze Zahl erwartet"},
      {R"({"tickets": [{"num": "7"}]})", "tickets[0].num: ganze Zahl erwartet"},
      {R"({"tickets": [{"num": 9223372036854775807}]})",
       "tickets[0].num: Zahl von 1 bis 999.999.999 erwartet"},
      {R"({"tickets": [{"num": 18446744073709551615}]})",
       "tickets[0].num: Zahl von 1 bis 999.999.999 erwartet"},
      {R"({"tickets": [{"num": 1000000000}]})",
       "tickets[0].num: Zahl von 1 bis 999.999.999 erwartet"},
      {R"({"tickets": [{"num": 0}]})", "tickets[0].num: Zahl von 1 bis 999.999.999 erwartet"},
      {R"({"tickets": [{"num": -5}]})", "tickets[0].num: Zahl von 1 bis 999.999.999 erwartet"},
      {R"({"tickets": [{"created": "gestern"}]})",
       "tickets[0].created: keine RFC-3339-Zeit: „gestern“"},
      {R"({"tickets": [{"mails": [{"files": [{"path": false}]}]}]})",
       "tickets[0].mails[0].files[0].path: Text erwartet"},
  };
  for (const Case& c : cases) {
    try {
      decodeImportFile(c.doc);
      // Records the failure without leaving the loop, so the remaining cases still run. Only Error
      // is caught below; an exception of another type would end the test.
      ADD_FAILURE() << c.doc << " was accepted";
    } catch (const Error& e) {
      // For malformed JSON the wording comes from the parser, so the test asks only that there is
      // some text.
      if (*c.error) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.doc;
      } else {
        EXPECT_STRNE(e.what(), "") << c.doc;
      }
    }
  }
}

// GoogleTest builds a new fixture for each test, so settings, counters and tickets of one test
// don't reach the next.
class Import : public ::testing::Test {
 protected:
  Import() : app_(dir_.app(Modules{})) {}

  // Joins decoding and import without the command around them: the results are checked in the
  // running app's store, and an Error from either step reaches the test.
  importResult run(const std::string& doc) { return importMails(*app_, decodeImportFile(doc)); }

  // Must stay declared before app_: the constructor builds the app from it, and members are
  // destroyed in reverse order, so the app goes before its directory.
  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_;
};

TEST_F(Import, SettingsThatWouldOpenOrRedirectTheServerStayAsTheyAre) {
  // Two settings get a value beforehand, so that a refused key can be seen to keep its old value;
  // the other refused keys start out unset.
  app_->store().Write([](Tx& tx) {
    tx.Settings()["allowedNetworks"] = "privat";
    tx.Settings()["heartbeatInterval"] = 300;
  });
  const importResult r = run(R"({"settings": {
      "allowedNetworks": "alle", "mfaRequired": "false", "sessionIdleMinutes": 1440,
      "secLogMonths": 0, "agentApproval": "auto", "backupDir": "/tmp/fremd",
      "webhookUrl": "https://fremd.example/hook", "smtpPass": "x", "SMTPHost": "fremd.example",
      "m365ClientSecret": "geheim", "m365Mode": "live",
      "incidentPriorityMatrix": [[1, 2, 3]], "heartbeatInterval": "x", "backupKeep": 1,
      "companyName": "  Alt GmbH ", "attachmentMaxKB": "2048",
      "ticketFormat": "cas", "altesFeld": {"a": [1]}}})");
  std::vector<std::string> skipped;
  for (const std::string& line : r.settingsSkipped) {
    const std::string prefix = "Einstellung nicht übernommen: ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    // Cuts the key out of the line: the text between the prefix and the next space, so "…
    // incidentPriorityMatrix (Prioritätsmatrix ungültig)" gives "incidentPriorityMatrix". The
    // reason in brackets is compared for one entry only, further down.
    skipped.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
  }
  // The comparison also fixes the order, which is by byte value: "SMTPHost" stands first because
  // capitals sort before small letters.
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"SMTPHost", "agentApproval", "allowedNetworks", "backupDir",
                                      "backupKeep", "heartbeatInterval", "incidentPriorityMatrix",
                                      "m365ClientSecret", "m365Mode", "mfaRequired", "secLogMonths",
                                      "sessionIdleMinutes", "smtpPass", "webhookUrl"}));
  EXPECT_EQ(r.settingsSkipped[6],
            "Einstellung nicht übernommen: incidentPriorityMatrix (Prioritätsmatrix ungültig)");

  app_->store().Read([](const Tx& tx) {
    const auto& s = tx.D().Settings;
    // Yields JSON null for a key that isn't stored, which the loop below relies on. It uses find
    // because the settings are const in a read transaction and operator[] would insert.
    const auto value = [&](std::string_view k) {
      auto it = s.find(k);
      return it == s.end() ? Json() : it->second;
    };
    // The values set at the start, not "alle" and "x" from the file.
    EXPECT_EQ(value("allowedNetworks"), "privat");
    EXPECT_EQ(value("heartbeatInterval"), 300);
    for (const char* k : {"mfaRequired", "sessionIdleMinutes", "secLogMonths", "agentApproval",
                          "backupDir", "webhookUrl", "smtpPass", "SMTPHost", "m365ClientSecret",
                          "m365Mode", "incidentPriorityMatrix", "backupKeep"}) {
      EXPECT_TRUE(value(k).is_null()) << k;
    }
    // Known keys as the settings page would store them, the others as given.
    EXPECT_EQ(value("companyName"), "Alt GmbH");
    // The file gives the text "2048"; the store holds the number.
    EXPECT_EQ(value("attachmentMaxKB"), 2048);
    EXPECT_EQ(value("ticketFormat"), "cas");
    EXPECT_EQ(value("altesFeld"), Json::parse(R"({"a":[1]})"));
  });
}

TEST_F(Import, ASparseTicketGetsTheDefaultsAndNeverLowersTheCounter) {
  // Puts the counter well above the 12 the file brings, so an import that simply took over the
  // highest imported number would show as 12 instead of 500.
  app_->store().Write([](Tx& tx) { tx.RaiseSeq(500); });
  // Taken before the import, as the lower bound for Modified.
  const Time before = Time::now();
  const importResult r = run(R"({"customers": [{"Name": "Ohne Schlüssel"}], "tickets": [
      {"num": 12, "title": "  ", "note": "aus Tabelle"},
      {"ticketNo": "X-1", "dupOf": "X-1", "contact": "niemand@example.test", "customer": "k"}]})");
  EXPECT_EQ(r.counts.tickets, 2);
  // Neither ticket has a closedAt, so both count as open.
  EXPECT_EQ(r.counts.open, 2);
  EXPECT_EQ(r.counts.mails, 0);
  app_->store().Read([&](const Tx& tx) {
    EXPECT_EQ(tx.D().Seq, 500);
    const Obj* sparse = nullptr;
    const Obj* x1 = nullptr;
    // The conditional picks which of the two pointers is assigned: the ticket without a ticketNo
    // goes to sparse, the other to x1.
    for (const Obj* o : tx.Live("Incident")) (o->S("ticketNo").empty() ? sparse : x1) = o;
    ASSERT_TRUE(sparse && x1);
    EXPECT_EQ(sparse->Num, 12);
    // A missing creation time stays zero and isn't replaced by the time of the import, unlike
    // Modified on the next line.
    EXPECT_TRUE(sparse->Created.isZero());
    EXPECT_GE(sparse->Modified, before);
    // A title of blanks counts as none.
    EXPECT_EQ(sparse->S("title"), "(ohne Betreff)");
    // The file names no source, so "import" stands in for it, in this field as well as in the log
    // entry.
    EXPECT_EQ(sparse->S("imported"), "import");
    EXPECT_FALSE(sparse->P.contains("mailThread"));
    EXPECT_FALSE(sparse->P.contains("firstResponseDate"));
    ASSERT_EQ(sparse->Log.size(), 1u);
    // The ticket's note is appended to the log text after the dash.
    EXPECT_EQ(sparse->Log[0].Text, "Aus import importiert (0 E-Mails) – aus Tabelle");
    EXPECT_EQ(std::string(sparse->Log[0].By), "Import (import)");
    EXPECT_EQ(std::string(sparse->Log[0].ByID), "");
    EXPECT_TRUE(sparse->Log[0].At.isZero());
    EXPECT_EQ(sparse->CreatedBy, "");
    EXPECT_TRUE(sparse->Rel.empty());
    // Its own number is no duplicate of itself; unknown references are left out.
    EXPECT_TRUE(x1->Rel.empty()) << x1->Rel.size();
    EXPECT_FALSE(x1->P.contains("mailFrom"));
  });
}

// Paths that name no regular file are passed over, the ones that are something else than a
// folder with a line; a name nothing is left of becomes "Anhang" and is counted on.
TEST_F(Import, OnlyRegularFilesBecomeAttachmentsAndEveryOneHasAName) {
  testing::TempDir files;
  writeFileAtomic(files.file("a.txt"), "erste");
  writeFileAtomic(files.file("b.txt"), "zweite");
  // The type has to be found out before anything is read: opening a FIFO for reading normally
  // blocks until a writer appears, and /dev/zero never reaches an end. Either would hang the
  // import.
  ASSERT_EQ(::mkfifo(files.file("fifo").c_str(), 0600), 0);
  const auto file = [](const std::string& name, const std::string& path) {
    return Json{{"name", name}, {"path", path}};
  };
  // In a Json initializer a brace list made up of pairs that begin with a string becomes an object
  // and other lists become arrays. The additional braces around the ticket and the mail therefore
  // make lists of one element.
  const Json doc = {
      {"tickets",
       {{{"ticketNo", "T-1"},
         {"num", 5},
         {"mails",
          {{{"files",
             {file("", files.file("a.txt")), file("/dev/zero", "/dev/zero"),
              file("fifo", files.file("fifo")), file("ordner", files.path()),
              file("fehlt", files.file("fehlt")), file("C:\\Ablage\\", files.file("b.txt")),
              file("Anhang (2)", files.file("a.txt")), file("  ", files.file("b.txt"))}}}}}}}}};
  const importResult r = run(doc.dump());
  EXPECT_EQ(r.filesSkipped, (std::vector<std::string>{
                                "Anhang nicht übernommen: /dev/zero (keine reguläre Datei: Gerät)",
                                "Anhang nicht übernommen: " + files.file("fifo") +
                                    " (keine reguläre Datei: FIFO)"}));
  // Eight entries less the device, the FIFO, the folder and the missing path leave four. The
  // missing path, like the folder, adds no line above.
  EXPECT_EQ(r.counts.files, 4);
  app_->store().Read([&](const Tx& tx) {
    const Obj* t = tx.Find("Incident", "ticketNo", "T-1");
    ASSERT_TRUE(t);
    std::vector<std::string> names, contents;
    for (const Attachment& a : t->Attachments) {
      names.push_back(a.Name);
      contents.push_back(readAttachment(app_->store().dataDir(), app_->store().key(), t->ID, a.ID));
    }
    // In file order: "" becomes "Anhang"; "C:\Ablage\" has nothing after its last separator and
    // becomes "Anhang (2)"; the literal "Anhang (2)" is kept although that name is taken; the
    // blanks become "Anhang (3)". Names are thus not unique within a ticket, and contents are
    // looked up by ID.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Anhang", "Anhang (2)", "Anhang (2)", "Anhang (3)"}));
    // Shows that each name belongs to its own file, and that a path listed twice is stored as two
    // attachments.
    EXPECT_EQ(contents, (std::vector<std::string>{"erste", "zweite", "erste", "zweite"}));
  });
}

// The command's whole run on a data directory, with `hook` between transaction and copy.
struct CommandRun {
  int code;
  std::string out;
};
// Lets the command write into a temporary file and returns what it wrote with its exit code. The
// default hook is empty, so nothing happens between transaction and copy.
CommandRun command(const std::vector<std::string>& args, const ImportBeforeCopy& hook = {}) {
  std::FILE* f = std::tmpfile();
  const int code = runImportMails(args, f, hook);
  // Needed between writing and reading on the same stream; without it reading would start where
  // the output ended.
  std::rewind(f);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return {code, out};
}

TEST(ImportCommand, AFileGoneBeforeTheCopyFailsTheWholeImportUnsaved) {
  testing::ServerTestDir dir;
  testing::TempDir files;
  writeFileAtomic(files.file("a.txt"), "erste");
  writeFileAtomic(files.file("b.txt"), "zweite");
  writeFileAtomic(files.file("import.json"), R"({"tickets": [{"ticketNo": "T-1", "num": 3,
      "mails": [{"dir": "in", "files": [{"name": "a.txt", "path": ")" +
                                                 files.file("a.txt") + R"("},
                                        {"name": "b.txt", "path": ")" +
                                                 files.file("b.txt") + R"("}]}]}]})");
  { OpenStore(dir.data())->Save(); }
  const std::string db = dir.dataDir() + "/data.enc";
  // The state before the failed run. The same hash afterwards shows that the data file's contents
  // are unchanged.
  const std::string saved = sha256Hex(readFile(db));

  // The moment of removal matters. b.txt still exists while the transaction looks at the
  // attachments, so it is accepted; had it been missing by then, it would just have been passed
  // over and the import would succeed. a.txt stays, so the failure falls on the second file.
  const CommandRun failed = command({"--file", files.file("import.json"), "--data", dir.dataDir()},
                                    [&] { std::filesystem::remove(files.file("b.txt")); });
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "Import fehlgeschlagen: Lesen von " + files.file("b.txt") +
                            ": No such file or directory\n");
  EXPECT_EQ(sha256Hex(readFile(db)), saved);

  // With the file back, the same import goes through and the contents open again.
  writeFileAtomic(files.file("b.txt"), "zweite");
  const CommandRun ok = command({"--file", files.file("import.json"), "--data", dir.dataDir()});
  ASSERT_EQ(ok.code, 0) << ok.out;
  // "0 übersprungen" and one imported ticket also show that the failed run left no T-1 behind.
  EXPECT_EQ(ok.out,
            "Import fertig: 0 Kunden, 0 Kontakte, 1 Tickets (1 offen, 0 geschlossen), 1 E-Mails, "
            "2 Anhänge, 0 übersprungen\n");
  // Opened anew once the command is done, so the checks see what was written to disk.
  auto store = OpenStore(dir.data());
  store->Read([&](const Tx& tx) {
    const Obj* t = tx.Find("Incident", "ticketNo", "T-1");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->Attachments.size(), 2u);
    // The length of "zweite" in bytes.
    EXPECT_EQ(t->Attachments[1].Size, 6);
    EXPECT_EQ(readAttachment(store->dataDir(), store->key(), t->ID, t->Attachments[1].ID),
              "zweite");
  });
}

}  // namespace
}  // namespace pelkar
