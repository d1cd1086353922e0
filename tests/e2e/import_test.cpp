// The command "import-mails" as an operator runs it: an export file written by python3's own
// json, email and mailbox modules goes into a data directory that already holds a customer,
// a user and numbered tickets; the result is read back through a real server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "store/store.h"
#include "support/run_tool.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Builds the command line for the fixture script. The first word of args picks what it does
// (write, check, hostile or settings), and the paths follow unquoted, so they must hold no blanks.
std::string fixture(const std::string& args) {
  return "/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/e2e/import_fixture.py " + args;
}

// The customer and the contact that SetUp() puts into the store are found again and not counted.
// In the second run the five tickets join the one already passed over, which makes six.
const std::string kFirstRun =
    "Import fertig: 2 Kunden, 3 Kontakte, 5 Tickets (4 offen, 1 geschlossen), 5 E-Mails, "
    "2 Anhänge, 1 übersprungen\n";
const std::string kSecondRun =
    "Import fertig: 0 Kunden, 0 Kontakte, 0 Tickets (0 offen, 0 geschlossen), 0 E-Mails, "
    "0 Anhänge, 6 übersprungen\n";

// A key that is not stored gives a null value, so callers can compare without asking first.
Json setting(const Tx& tx, std::string_view key) {
  auto it = tx.D().Settings.find(key);
  return it == tx.D().Settings.end() ? Json() : it->second;
}

// Every object of the data directory in its stored form, by id.
std::map<std::string, std::string> storedObjects(const PelkarEnv& env) {
  std::map<std::string, std::string> out;
  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  store->Read([&](const Tx& tx) {
    for (const Obj* o : tx.All()) {
      // Compares what would be written to disk, so a change in whatever stored field shows up, not
      // just in those a test looks at.
      std::string text;
      JsonWriter w(text);
      writeObj(w, *o);
      out[o->ID] = text;
    }
  });
  return out;
}

// A data directory set up by its first administrator, then given a customer, one of its
// users and 40 handed-out numbers while the server is down.
class ImportMails : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block ends the server before the store is opened directly below; both work on
      // the same directory.
      ServerProcess server(env_);
      HttpReply setup = server.request(
          "POST", "/api/setup", {{"X-Requested-With", "Pelkar"}},
          R"({"name":"Erika Muster","userName":"erika","password":"Lange-Wiese-2026"})");
      ASSERT_EQ(setup.status, 200) << setup.body;
      // The tests use this session with servers they start later, so it has to outlive a restart.
      auth_ = {{"X-Requested-With", "Pelkar"},
               {"Cookie", "sid=" + sidOf(setup)},
               {"Content-Type", "application/json"}};
    }
    env_.useKeysHere();
    auto store = OpenStore(DataDir(env_.dataDir(), MasterKeys::fromEnvironment()));
    store->Write([&](Tx& tx) {
      Obj org;
      org.Class = "Organisation";
      org.P["displayName"] = "Bäckerei Sonne";
      org_ = tx.Add(std::move(org))->ID;
      Obj anna;
      anna.Class = "User";
      anna.P["displayName"] = "Anna Sonne";
      anna.P["email"] = "anna@sonne.example";
      anna.Rel["org"] = {org_};
      anna_ = tx.Add(std::move(anna))->ID;
      // As if 40 tickets had been numbered. Without the import the next one would be 41, so a
      // higher number in the tests shows that the import has moved the counter.
      tx.RaiseSeq(40);
    });
    store->Save();
    files_ = env_.root() + "/export";
    std::filesystem::create_directories(files_);
  }

  // Refers to the user made in SetUp(). The class and title are the same for each call, so the
  // number given is what tells the tickets apart.
  std::string newIncident() const {
    return R"({"class":"Incident","props":{"title":"Neu","classification":"cls.mail","affectedUser":")" +
           anna_ + R"("}})";
  }

  CommandResult import(const std::string& file) {
    return env_.run({"import-mails", "--file", file, "--data", env_.dataDir()});
  }

  // The ids of the store's incidents by ticket number (the one without a number as "").
  std::map<std::string, std::string> incidents() {
    // Tickets sharing a number would fall together into one entry, so the size checks in the tests
    // also show that the numbers differ.
    std::map<std::string, std::string> out;
    auto store = OpenStore(DataDir(env_.dataDir(), MasterKeys::fromEnvironment()));
    store->Read([&](const Tx& tx) {
      for (const Obj* o : tx.Live("Incident")) out[o->S("ticketNo")] = o->ID;
    });
    return out;
  }

  PelkarEnv env_;
  Hdrs auth_;
  std::string org_, anna_, files_;
};

TEST_F(ImportMails, TakesOverTheHistoryOnceAndKeepsNumbering) {
  ASSERT_EQ(runTool(fixture("write " + files_)).status, 0);
  const std::string file = files_ + "/import.json";
  CommandResult first = import(file);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.out, kFirstRun);

  // Taken between the two runs and before a server is started, so a difference can only come from
  // the second import.
  const auto before = storedObjects(env_);
  CommandResult second = import(file);
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(second.out, kSecondRun);
  // Only the ids of objects made, changed or gone, so that a failure stays readable.
  std::vector<std::string> changed;
  const auto after = storedObjects(env_);
  // This loop finds new and changed objects, the next one those that have vanished.
  for (const auto& [id, text] : after) {
    auto it = before.find(id);
    if (it == before.end() || it->second != text) changed.push_back(id);
  }
  for (const auto& [id, text] : before) {
    if (!after.count(id)) changed.push_back(id);
  }
  EXPECT_EQ(changed, std::vector<std::string>{});

  // The found customer is not made again; the new contacts belong to their customers.
  {
    auto store = OpenStore(DataDir(env_.dataDir(), MasterKeys::fromEnvironment()));
    store->Read([&](const Tx& tx) {
      std::map<std::string, std::string> orgOf;
      for (const Obj* o : tx.Live("Organisation")) orgOf[o->S("displayName")] = o->ID;
      // The export's spelling in capitals with a trailing blank must lead to the stored customer,
      // and must not appear as a second one. The same goes for the capitals in the mail address
      // further down.
      EXPECT_EQ(orgOf.count("BÄCKEREI SONNE "), 0u);
      ASSERT_EQ(orgOf.count("Kanzlei Mond"), 1u);
      std::map<std::string, std::string> userOrg;
      for (const Obj* u : tx.Live("User")) userOrg[u->S("email")] = u->R1("org");
      EXPECT_EQ(userOrg.count("ANNA@sonne.example"), 0u);
      // at() throws if the contact or the customer is missing, so a gap ends the test here instead
      // of comparing two empty ids.
      EXPECT_EQ(userOrg.at("max@mond.example"), orgOf.at("Kanzlei Mond"));
      EXPECT_EQ(userOrg.at("tom@mond.example"), orgOf.at("Kanzlei Mond"));
      EXPECT_EQ(userOrg.at("lea@stern.example"), orgOf.at("Praxis Stern"));
    });
  }

  const std::map<std::string, std::string> ids = incidents();
  ASSERT_EQ(ids.size(), 5u);
  // The empty key stands for the ticket imported without a number.
  for (const char* no : {"A-100", "A-101", "", "A-103", "A-104"}) ASSERT_TRUE(ids.count(no)) << no;

  // Started once the direct reads of the store are done; from here on the results are read through
  // the API.
  ServerProcess server(env_);
  const auto get = [&](const std::string& id) {
    HttpReply r = server.get("/api/objects/" + id, auth_);
    EXPECT_EQ(r.status, 200) << r.body;
    return parseJson(r.body);
  };

  // The closed ticket with its customer, contact, trails and mail history.
  const Json a100 = get(ids.at("A-100"));
  const Json& p = a100["p"];
  const std::string created = a100["created"];
  EXPECT_EQ(created, "2024-03-01T07:00:00Z");
  EXPECT_EQ(a100["displayId"], "A-100");
  EXPECT_EQ(p["title"], "Rechnung fehlt");
  EXPECT_EQ(p["status"], "Closed");
  // A ticket that arrives closed takes its own creation time for these dates, not the time of the
  // import.
  for (const char* key : {"resolvedDate", "closedDate", "csatSent"}) EXPECT_EQ(p[key], created);
  EXPECT_EQ(p["resolutionDescription"], "Rechnung erneut gesendet");
  EXPECT_EQ(p["source"], "src.mail");
  EXPECT_EQ(p["classification"], "cls.mail");
  EXPECT_EQ(p["imported"], "altsystem");
  EXPECT_EQ(p["impact"], "2");
  EXPECT_EQ(p["urgency"], "2");
  EXPECT_EQ(p["priority"], 5);
  EXPECT_EQ(p["mailFrom"], "anna@sonne.example");
  EXPECT_EQ(p["mailConversation"], "conv-100");
  EXPECT_EQ(a100["r"]["org"][0]["id"], org_);
  EXPECT_EQ(a100["r"]["affectedUser"][0]["id"], anna_);
  EXPECT_EQ(a100["modified"], "2024-03-02T10:15:00Z");
  EXPECT_EQ(p["firstResponseDate"], "2024-03-02T10:15:00Z");

  const Json& log = a100["log"];
  // Both entries are dated back to the creation of the ticket, so the import does not look like
  // work done today. The count in the first text matches the two mails in the thread.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["text"], "Aus altsystem importiert (2 E-Mails)");
  EXPECT_EQ(log[0]["kind"], "system");
  EXPECT_EQ(log[0]["private"], true);
  EXPECT_EQ(log[0]["at"], created);
  EXPECT_EQ(log[0]["by"], "Import (altsystem)");
  EXPECT_EQ(log[1]["text"], "Geschlossen (beim Import)");
  EXPECT_EQ(log[1]["kind"], "status");
  EXPECT_EQ(log[1]["at"], created);
  ASSERT_EQ(a100["history"].size(), 1u) << a100["history"].dump();
  EXPECT_EQ(a100["history"][0]["what"], "Aus E-Mail-Verlauf importiert");
  EXPECT_EQ(a100["history"][0]["by"], "Import (altsystem)");

  const Json& thread = p["mailThread"];
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0]["imported"], true);
  EXPECT_EQ(thread[1]["imported"], true);
  EXPECT_EQ(thread[0]["dir"], "in");
  EXPECT_EQ(thread[0]["fromName"], "Anna Sonne");
  EXPECT_EQ(thread[0]["internetMessageId"], "<in-100@sonne>");
  EXPECT_EQ(thread[0]["mailbox"], "support@alt.example");
  EXPECT_EQ(thread[0]["at"], created);
  EXPECT_FALSE(thread[0].contains("msgId"));
  ASSERT_EQ(thread[0]["attachments"].size(), 1u);
  EXPECT_EQ(thread[0]["attachments"][0]["name"], "Rechnung.eml");
  EXPECT_TRUE(thread[1]["attachments"].is_null());
  ASSERT_EQ(a100["attachments"].size(), 1u);
  // The ticket's list and the mail point to the same attachment by its id.
  EXPECT_EQ(a100["attachments"][0]["id"], thread[0]["attachments"][0]["id"]);
  EXPECT_EQ(a100["attachments"][0]["by"], "Anna Sonne");

  // The attachments come back byte for byte, and python reads them as mail again.
  const auto download = [&](const Json& ticket, const std::string& to) {
    // Fetches the first attachment of the ticket, leaves a copy on disk for the python check and
    // returns the bytes for the comparison.
    const std::string aid = ticket["attachments"][0]["id"];
    HttpReply r =
        server.get("/api/objects/" + std::string(ticket["id"]) + "/attachments/" + aid, auth_);
    EXPECT_EQ(r.status, 200);
    writeFileAtomic(to, r.body);
    return r.body;
  };
  const Json a101 = get(ids.at("A-101"));
  const std::string eml = download(a100, files_ + "/zurueck.eml");
  const std::string mbox = download(a101, files_ + "/zurueck.mbox");
  // Hashes keep the message short if the contents differ.
  EXPECT_EQ(sha256Hex(eml), sha256Hex(readFile(files_ + "/files/Rechnung.eml")));
  EXPECT_EQ(sha256Hex(mbox), sha256Hex(readFile(files_ + "/files/postfach.mbox")));
  ToolResult check =
      runTool(fixture("check " + files_ + "/zurueck.eml " + files_ + "/zurueck.mbox"));
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "ok\n");

  // "closed" in lower case is open; a contact with blanks around it finds nobody.
  EXPECT_EQ(a101["p"]["status"], "Open");
  EXPECT_FALSE(a101["p"].contains("resolvedDate"));
  // Without a match the ticket is still taken over and keeps its customer; the contact and the
  // sender address are left out.
  EXPECT_FALSE(a101["r"].contains("affectedUser"));
  EXPECT_FALSE(a101["p"].contains("mailFrom"));
  ASSERT_EQ(a101["r"]["org"].size(), 1u);

  // A duplicate points only at a ticket known before it.
  const Json a104 = get(ids.at("A-104"));
  // A-104 names a ticket that was already imported and gets the link, while A-103 ends up without
  // one.
  ASSERT_EQ(a104["r"]["relatedItems"].size(), 1u);
  EXPECT_EQ(a104["r"]["relatedItems"][0]["id"], ids.at("A-100"));
  EXPECT_FALSE(get(ids.at("A-103"))["r"].contains("relatedItems"));
  // Keys in other letter case are read, an unknown one is left out.
  EXPECT_EQ(a104["p"]["mailThread"][0]["dir"], "out");
  EXPECT_EQ(a104["p"]["firstResponseDate"], "2024-03-05T12:00:00Z");
  EXPECT_FALSE(a104["p"].contains("extra"));

  // The missing file leaves its mail without attachments.
  const Json none = get(ids.at(""));
  EXPECT_TRUE(none["attachments"].is_null());
  EXPECT_TRUE(none["p"]["mailThread"][0]["attachments"].is_null());

  // New tickets continue after the highest imported number.
  HttpReply created251 = server.request("POST", "/api/objects", auth_, newIncident());
  ASSERT_EQ(created251.status, 200) << created251.body;
  // The counter stood at 40 before the import and has been raised to the highest number found,
  // 250, so that new numbers cannot collide with imported ones.
  EXPECT_EQ(parseJson(created251.body)["displayId"], "IR251");
}

// What a file from elsewhere cannot do: numbers beyond the counter's range are refused before
// the data directory is touched, a device or a FIFO named as an attachment is passed over
// by name, a nameless file gets a name, and a big file goes into the store in pieces; new
// tickets then continue after the highest number imported.
TEST_F(ImportMails, HostileNumbersAndFilesAreRefusedOrSkippedAndBigFilesStream) {
  ASSERT_EQ(runTool(fixture("hostile " + files_)).status, 0);
  const std::string db = env_.dataDir() + "/data.enc";
  // The hash of the data file is taken before the refused imports and must be the same afterwards.
  const std::string saved = sha256Hex(readFile(db));
  for (const char* name : {"num-max.json", "num-neg.json"}) {
    CommandResult r = import(files_ + "/" + name);
    EXPECT_EQ(r.exitCode, 1) << name;
    // The message names the place in the file and the allowed range. The exit code is 1, as for
    // other failures after the arguments were read.
    EXPECT_EQ(r.out, "Importdatei ungültig: tickets[0].num: Zahl von 1 bis 999.999.999 erwartet\n")
        << name;
  }
  EXPECT_EQ(sha256Hex(readFile(db)), saved);

  CommandResult odd = import(files_ + "/odd.json");
  // An attachment that cannot be taken costs neither the ticket nor the mail: the command reports
  // it and ends with 0.
  ASSERT_EQ(odd.exitCode, 0) << odd.out << odd.err;
  EXPECT_EQ(odd.out,
            "Anhang nicht übernommen: /dev/zero (keine reguläre Datei: Gerät)\n"
            "Anhang nicht übernommen: " +
                files_ +
                "/files/fifo (keine reguläre Datei: FIFO)\n"
                "Import fertig: 0 Kunden, 0 Kontakte, 1 Tickets (1 offen, 0 geschlossen), "
                "1 E-Mails, 1 Anhänge, 0 übersprungen\n");

  // The run with a small file gives the memory the command needs anyway. Subtracting it leaves
  // what the large file adds, which must stay under half of its 50 MiB.
  CommandResult small = import(files_ + "/small.json");
  ASSERT_EQ(small.exitCode, 0) << small.out << small.err;
  CommandResult big = import(files_ + "/big.json");
  ASSERT_EQ(big.exitCode, 0) << big.out << big.err;
  // Read whole, the file alone would take 50 MiB, and its sealed copy as much again.
  EXPECT_LT(big.maxRssKB - small.maxRssKB, 25 * 1024)
      << "peak " << small.maxRssKB << " KiB with 1 KiB, " << big.maxRssKB << " KiB with 50 MiB";

  const std::map<std::string, std::string> ids = incidents();
  // One ticket from each of the three imports that succeeded; the two refused files have left
  // nothing behind.
  ASSERT_EQ(ids.size(), 3u);
  ServerProcess server(env_);
  const auto attachment = [&](const std::string& ticketNo, const std::string& name) {
    HttpReply t = server.get("/api/objects/" + ids.at(ticketNo), auth_);
    EXPECT_EQ(t.status, 200) << t.body;
    const Json a = parseJson(t.body)["attachments"];
    EXPECT_EQ(a.size(), 1u) << a.dump();
    // The lambda returns a value, so it cannot use ASSERT and leaves by hand. The explicit
    // std::string keeps both returns of the same type.
    if (a.size() != 1) return std::string();
    EXPECT_EQ(a[0]["name"], name);
    HttpReply r = server.get(
        "/api/objects/" + ids.at(ticketNo) + "/attachments/" + a[0]["id"].get<std::string>(),
        auth_);
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  // The file came without a name and is listed under the substitute name "Anhang".
  EXPECT_EQ(attachment("H-3", "Anhang"), "Notiz ohne Namen\n");
  EXPECT_EQ(sha256Hex(attachment("H-5", "gross.bin")),
            sha256Hex(readFile(files_ + "/files/gross.bin")));

  HttpReply next = server.request("POST", "/api/objects", auth_, newIncident());
  ASSERT_EQ(next.status, 200) << next.body;
  // The highest number imported is 122, above the 40 from SetUp().
  EXPECT_EQ(parseJson(next.body)["displayId"], "IR123");
}

TEST_F(ImportMails, SettingsFromTheFileCannotLoosenTheServer) {
  ASSERT_EQ(runTool(fixture("settings " + files_)).status, 0);
  // Kept as text from before the import, because the value from the file must leave it exactly as
  // it was.
  std::string networks;
  {
    auto store = OpenStore(DataDir(env_.dataDir(), MasterKeys::fromEnvironment()));
    store->Read([&](const Tx& tx) { networks = toJson(setting(tx, "allowedNetworks")); });
  }
  // Refused settings do not fail the command. They are reported one by one and the rest is
  // applied.
  CommandResult r = import(files_ + "/settings.json");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Einstellung nicht übernommen: allowedNetworks (sicherheitsrelevant, nur in den "
            "Einstellungen änderbar)\n"
            "Einstellung nicht übernommen: attachmentMaxKB (attachmentMaxKB: Wert außerhalb des "
            "zulässigen Bereichs)\n"
            "Einstellung nicht übernommen: heartbeatInterval (heartbeatInterval: Zahl erwartet)\n"
            "Einstellung nicht übernommen: smtpHost (sicherheitsrelevant, nur in den "
            "Einstellungen änderbar)\n"
            "Import fertig: 0 Kunden, 0 Kontakte, 0 Tickets (0 offen, 0 geschlossen), 0 E-Mails, "
            "0 Anhänge, 0 übersprungen\n");
  {
    auto store = OpenStore(DataDir(env_.dataDir(), MasterKeys::fromEnvironment()));
    store->Read([&](const Tx& tx) {
      // These two are accepted from the file. The others are blocked by name, out of range or of
      // the wrong type, and keep what the store had.
      EXPECT_EQ(setting(tx, "ticketFormat"), "cas");
      EXPECT_EQ(setting(tx, "companyName"), "Alt GmbH");
      EXPECT_EQ(toJson(setting(tx, "allowedNetworks")), networks);
      EXPECT_NE(setting(tx, "smtpHost"), "mail.example.test");
      EXPECT_NE(setting(tx, "heartbeatInterval"), "x");
      EXPECT_EQ(setting(tx, "attachmentMaxKB"), 10240);
    });
  }
  ServerProcess server(env_);
  HttpReply created = server.request("POST", "/api/objects", auth_, newIncident());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string no = parseJson(created.body)["displayId"];
  // The imported ticket format is in effect for new tickets: the prefix changes from "IR" to
  // "CAS-".
  EXPECT_TRUE(no.starts_with("CAS-")) << no;
}

TEST_F(ImportMails, RefusalsAndFailuresLeaveTheDirectoryAlone) {
  const std::string fresh = env_.root() + "/unberuehrt";
  // A missing argument gives exit code 2, while the failures further down, met while working, give
  // 1.
  CommandResult noFile = env_.run({"import-mails", "--data", fresh});
  EXPECT_EQ(noFile.exitCode, 2);
  EXPECT_EQ(noFile.out, "--file angeben\n");
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // Help that was asked for ends with 0 although its text goes to standard error.
  CommandResult help = env_.run({"import-mails", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("Importdatei (JSON)"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("Datenverzeichnis"), std::string::npos) << help.err;

  CommandResult missing = env_.run({"import-mails", "--file", files_ + "/fehlt.json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "Lesen von " + files_ + "/fehlt.json: No such file or directory\n");

  writeFileAtomic(files_ + "/kaputt.json", "{");
  CommandResult broken =
      env_.run({"import-mails", "--file", files_ + "/kaputt.json", "--data", fresh});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_TRUE(broken.out.starts_with("Importdatei ungültig: ")) << broken.out;
  // Longer than the bare label, so the parser's reason must follow it.
  EXPECT_GT(broken.out.size(), std::string("Importdatei ungültig: \n").size());
  // The import file is parsed before the data directory is touched, so a broken one does not
  // create it.
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // A valid export, so the running server is the one reason left for the refusal.
  ASSERT_EQ(runTool(fixture("write " + files_)).status, 0);
  {
    ServerProcess server(env_);
    CommandResult busy = import(files_ + "/import.json");
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_NE(busy.out.find("läuft gerade ein Server"), std::string::npos) << busy.out;
  }
  // Read after the block above has stopped the server, since incidents() opens the store itself.
  EXPECT_EQ(incidents().size(), 0u);
}

}  // namespace
}  // namespace pelkar::testing
