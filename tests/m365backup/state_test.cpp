/*
 * Checks the customer state a service keeps on disk, from the customer id and the JSON form of a
 * tenant record to the sealed files below kunden/<id> and the master key file. Tests that need a
 * service build a ServiceFixture on a temporary folder, add customers and compare what the service
 * returns with what lies in that folder. A separate Python reader opens the same files, so the
 * stored format is held against a second implementation and not just against its own writer.
 * Errors are compared as exact text through errorOf, where an empty string stands for a call that
 * did not throw.
 */
#include "m365backup/service/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/compress.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "m365backup/repository/keys.h"
#include "m365backup/service/process.h"
#include "mb_service_fixture.h"
#include "mb_test.h"
#include "support/fault_fs.h"
#include "support/run_tool.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::ServiceFixture;

// The comparisons are exact, quotes and dashes included, so a change to the wording in the service
// has to be made here too.
constexpr std::string_view kBadID =
    "ungültige Kundennummer (erlaubt: A–Z, a–z, 0–9, „.“, „_“, „-“)";

// The arguments go into one command line, which is why callers quote their values themselves.
testing::ToolResult python(const std::string& args) {
  return testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/support/mb_state.py " +
                          args);
}
// The reader is handed docs/formats.md as its first argument, then data folder, customer and file
// name. The last three sit in single quotes, so none of them may contain one.
std::string pyOpen(const std::string& data, const std::string& customer, const std::string& rel) {
  return "open " PELKAR_SOURCE_DIR "/docs/formats.md '" + data + "' '" + customer + "' '" + rel +
         "'";
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// stray special bit fails a comparison with 0600 as well. If stat fails, the zeroed struct gives
// mode 0 next to the recorded failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MbSafeName, ReplacesEveryOtherCharacterOnceAndAcceptsOnlyItsOwnSafeNameAsID) {
  EXPECT_EQ(mbSafeName("4711"), "4711");
  // One underscore stands for one character, not one byte: "ä" is two bytes in UTF-8 and still
  // gives a single "_". Bytes that are not valid UTF-8 are replaced one by one, so \xff\xfe in the
  // next check gives two.
  EXPECT_EQ(mbSafeName("a b/cä"), "a_b_c_");
  EXPECT_EQ(mbSafeName("x\xff\xfey"), "x__y");
  struct Case {
    std::string id;
    // The length limit lies between 64 and 65 characters. "." and ".." consist of allowed
    // characters but are refused all the same; as folder names they would mean kunden itself or
    // its parent.
    bool ok;
  } cases[] = {{"4711", true}, {"K-12.a_b", true}, {std::string(64, 'k'), true},
               {"a/b", false}, {"..", false},      {".", false},
               {"a b", false}, {"", false},        {std::string(65, 'k'), false},
               {"kü", false}};
  ServiceFixture f;
  for (const Case& c : cases) {
    EXPECT_EQ(mbValidCustomerID(c.id), c.ok) << c.id;
    EXPECT_EQ(errorOf([&] { f.svc->tdir(c.id); }), c.ok ? "" : kBadID) << c.id;
    if (!c.ok) {
      // The job body is a nullptr, so the id has to be refused before anything could call it.
      EXPECT_EQ(errorOf([&] { f.svc->startJob(c.id, "x", Json::object(), nullptr); }), kBadID);
      EXPECT_EQ(errorOf([&] { f.svc->audit(c.id, "e", "", ""); }), kBadID);
    }
  }
  EXPECT_EQ(f.svc->tdir("4711"), f.dir.path() + "/kunden/4711");
}

TEST(MbTenant, KeepsEveryFieldAndOmitsTheEmptyOptionalOnes) {
  mbTenant t;
  t.CustomerID = "4711";
  t.Domain = "  Example.DE ";
  // The blank entry is there to be dropped: domains() further down gives Domain first, trimmed and
  // in lower case, and then the entries that are not empty.
  t.Domains = {"", "zweit.de"};
  t.Read.ClientID = "app";
  t.Read.Secret = "geheim";
  t.Policy = mbDefaultPolicy();
  t.Storage.Kind = "local";
  t.Created = *parseRFC3339("2026-03-02T04:50:00.25Z");
  const std::string plain = mbTenantJSON(t);
  EXPECT_EQ(plain.find("\"sched\""), std::string::npos);
  EXPECT_EQ(plain.find("\"mail\""), std::string::npos);
  EXPECT_EQ(plain.find("\"sim\""), std::string::npos);
  EXPECT_EQ(plain.find("\"compression\""), std::string::npos);
  // Updated was left unset. A zero time is written out as year 1 and not omitted like the empty
  // optional fields above.
  EXPECT_NE(plain.find("\"updated\":\"0001-01-01T00:00:00Z\""), std::string::npos) << plain;
  // Position 0 pins the start of the record, so the order of these first keys matters, and an
  // empty name is still written.
  EXPECT_EQ(plain.find("{\"customerId\":\"4711\",\"name\":\"\",\"tenantId\":\"\""), 0u) << plain;

  t.Sched["maintenance"] = "2026-03-02 maintenance";
  t.Mail = mbDefaultMailPolicy();
  t.Mail->MaxItems = 7;
  t.Sim = "http://127.0.0.1:1/";
  t.Policy.Compression = "max";
  const mbTenant back = mbReadTenant(parseJson(mbTenantJSON(t)));
  // Writing the record that was read and comparing the two texts covers the written fields in one
  // go, the optional ones set above among them.
  EXPECT_EQ(mbTenantJSON(back), mbTenantJSON(t));
  EXPECT_TRUE(back.Updated.isZero());
  EXPECT_EQ(back.Policy.Keep.Daily, 30);
  EXPECT_EQ(back.domains(), (std::vector<std::string>{"example.de", "zweit.de"}));
  // Keys without regard to case, as the stored form's decoder matches them.
  EXPECT_EQ(mbReadTenant(parseJson(R"({"CUSTOMERID":"9","Policy":{"ENABLED":true}})")).CustomerID,
            "9");
  EXPECT_EQ(errorOf([] { mbReadTenant(parseJson(R"({"name":5})")); }),
            "Kundendatensatz: \"name\" hat den falschen Typ");
}

TEST(MbStateFiles, AnIndependentReaderOpensThemOnlyUnderTheirOwnNameAndCustomer) {
  ServiceFixture f;
  f.addCustomer("4711");
  const std::string data = f.dir.path();
  const std::string folder = data + "/kunden/4711";
  // Owner-only modes are part of the contract: 0600 for the record and the master key, 0700 for
  // the folder.
  EXPECT_EQ(modeOf(folder + "/kunde.enc"), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(data + "/hauptschluessel.key"), 0600u);

  auto r = python(pyOpen(data, "4711", "kunde.enc"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(parseJson(r.out)["customerId"], "4711");
  EXPECT_EQ(parseJson(r.out)["policy"]["fileTimes"], Json::array({"02:00", "13:00"}));

  // Moved to another customer or another name, the key or the associated data differ.
  std::filesystem::create_directories(data + "/kunden/4712");
  std::filesystem::copy_file(folder + "/kunde.enc", data + "/kunden/4712/kunde.enc");
  std::filesystem::copy_file(folder + "/kunde.enc", folder + "/alt.enc");
  // The first pair keeps the file name and changes the customer, which changes the key. The second
  // keeps the customer and changes the name, which changes the associated data. Both have to fail
  // in the Python reader and in the service with the same message.
  for (const auto& moved : {std::pair{"4712", "kunde.enc"}, std::pair{"4711", "alt.enc"}}) {
    const std::string customer = moved.first, rel = moved.second;
    r = python(pyOpen(data, customer, rel));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Authentifizierung fehlgeschlagen\n");
    EXPECT_EQ(errorOf([&] { f.svc->readEnc(customer, rel); }), "Authentifizierung fehlgeschlagen");
  }

  // Sub-folders get 0700 too; a missing file is the file layer's not-found.
  f.svc->writeEnc("4711", "laufwerke/b_1.enc", R"({"drive":{"id":"b!1"}})");
  EXPECT_EQ(modeOf(folder + "/laufwerke"), 0700u);
  try {
    f.svc->readEnc("4711", "fehlt.enc");
    // Reached when readEnc does not throw; without it a missing exception would pass unnoticed.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.notFound());
  }
  // A damaged or hostile file cannot unpack beyond the cap.
  const std::string bomb = gzipCompress(std::string(kMbStateMaxBytes + 1, ' '), 6);
  // The file is sealed by hand the way the service expects it: the key is an HMAC of the master
  // key over "lokal|state|" and the customer id, and the file name is bound in as associated data.
  // A change to either scheme has to be repeated here, or the check would end in an authentication
  // error.
  writeFileAtomic(folder + "/gross.enc",
                  mbSeal(mbHmac(f.svc->master, "lokal|state|4711"), bomb, "gross.enc"));
  EXPECT_EQ(errorOf([&] { f.svc->readEnc("4711", "gross.enc"); }), "gzip: entpackte Daten zu groß");
}

TEST(MbStateFiles, AStartSkipsDamagedRecordsAndForeignFolders) {
  ServiceFixture f;
  f.addCustomer("4711");
  f.addCustomer("4712");
  f.addCustomer("4713");
  const std::string kunden = f.dir.path() + "/kunden/";
  std::string damaged = readFile(kunden + "4712/kunde.enc");
  // One flipped bit is enough for the authentication of the sealed record to fail.
  damaged[20] ^= 1;
  writeFileAtomic(kunden + "4712/kunde.enc", damaged);
  std::filesystem::remove(kunden + "4713/kunde.enc");
  // A readable record in a folder whose name is not a valid customer id. Together with the damaged
  // record of 4712 and the missing one of 4713 this leaves 4711 as the one customer to load.
  std::filesystem::create_directories(kunden + "a b");
  std::filesystem::copy_file(kunden + "4711/kunde.enc", kunden + "a b/kunde.enc");
  f.reopen();
  ASSERT_EQ(f.svc->tenants.size(), 1u);
  EXPECT_EQ(f.svc->tenants.begin()->first, "4711");
  EXPECT_EQ(f.svc->tenant("4711")->Name, "Kunde 4711");
}

TEST(MbStateFiles, CustomerKeyDriveStateAndRepositoryComeFromTheCustomerFolder) {
  ServiceFixture f;
  f.addCustomer("4711");
  // With false no key is made, so adding the customer must have created one. Asking again with
  // true has to return that same key.
  const std::string key = f.svc->tenantKEK("4711", false);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(f.svc->tenantKEK("4711", true), key);
  const std::string missing =
      "Kundenschlüssel fehlt (Kryptolöschung oder Datenordner ohne Schlüssel)";
  // This customer gets a record but no key file, which is the state the error message describes.
  f.svc->writeEnc("4712", "kunde.enc", "{}");
  EXPECT_EQ(errorOf([&] { f.svc->tenantKEK("4712", false); }), missing);
  // A short key is never replaced, also not with create.
  const std::string shortKey = R"({"key":")" + base64Encode(std::string(16, 'k')) + "\"}";
  f.svc->writeEnc("4712", "schluessel.enc", shortKey);
  // The file is compared before and after, since the error alone would not show that the short key
  // had been overwritten.
  const std::string before = readFile(f.dir.path() + "/kunden/4712/schluessel.enc");
  EXPECT_EQ(errorOf([&] { f.svc->tenantKEK("4712", true); }), missing);
  EXPECT_EQ(readFile(f.dir.path() + "/kunden/4712/schluessel.enc"), before);

  EXPECT_FALSE(f.svc->loadDriveState("4711", "b!1"));
  // The state is saved without "items"; loading fills in an empty object, so callers find the key
  // present. The "!" of the drive id becomes "_" in the file name.
  f.svc->saveDriveState("4711", Json{{"drive", {{"id", "b!1"}}}, {"deltaLink", "x"}});
  const std::optional<Json> st = f.svc->loadDriveState("4711", "b!1");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["deltaLink"], "x");
  EXPECT_EQ((*st)["items"], Json::object());
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() + "/kunden/4711/laufwerke/b_1.enc"));

  // A level that is unknown or empty falls back to "best" when the repository is opened.
  for (const auto& [level, want] : {std::pair{"max", "max"}, {"ultra", "best"}, {"", "best"}}) {
    mbTenant t = *f.svc->tenant("4711");
    t.Policy.Compression = level;
    EXPECT_EQ(f.svc->openRepo(CancelCtx(), t)->comp, want) << level;
  }
}

TEST(MbStateFiles, AFailedRecordWriteLeavesThePublishedRecordAndTheFile) {
  testing::FaultFS fs;
  ServiceFixture f(&fs);
  f.addCustomer("4711");
  const std::string path = f.dir.path() + "/kunden/4711/kunde.enc";
  const std::string before = readFile(path);
  const auto published = f.svc->tenant("4711");
  // Each round moves the injected failure one file operation further, until the update either runs
  // through or has already replaced the file when it fails.
  for (int n = 1;; ++n) {
    fs.failAt(n);
    bool changed = false;
    const std::string err = errorOf([&] {
      changed = f.svc->updateTenant("4711", [](mbTenant& t) {
        t.Name = "neu";
        return true;
      });
    });
    if (err.empty()) {
      EXPECT_TRUE(changed);
      break;
    }
    // This compares the pointers: after a failed write the very same record object must still be
    // published, not an equal copy.
    EXPECT_EQ(f.svc->tenant("4711"), published) << n;
    // Either the old file, or (a failure after the rename) the new one complete.
    if (readFile(path) != before) {
      EXPECT_EQ(f.svc->loadTenant("4711").Name, "neu") << n;
      // The file is already ahead of the record in memory here. Repeating the update brings the
      // two together again.
      EXPECT_TRUE(f.svc->updateTenant("4711", [](mbTenant& t) {
        t.Name = "neu";
        return true;
      }));
      break;
    }
  }
  fs.failAt(0);
  EXPECT_EQ(f.svc->tenant("4711")->Name, "neu");
  // The pointer taken before the update still shows the old name, so an update publishes a new
  // record and leaves the one that readers hold unchanged.
  EXPECT_EQ(published->Name, "Kunde 4711");
  EXPECT_EQ(f.svc->loadTenant("4711").Name, "neu");
  // An unknown customer gives false, not an error.
  EXPECT_FALSE(f.svc->updateTenant("9999", [](mbTenant&) { return true; }));
}

TEST(MbMasterKey, IsMadeOnceAndRefusedWhenDamagedOrReadableByOthers) {
  testing::TempDir dir;
  // Neither folder level exists yet; the first load has to create both along with the key.
  const std::string data = dir.file("daten/neu");
  const std::string key = mbLoadMaster(data);
  const std::string file = readFile(data + "/hauptschluessel.key");
  // 32 key bytes take 44 base64 characters, and the newline makes 45.
  EXPECT_EQ(file.size(), 45u);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(base64Decode(file.substr(0, 44)), key);
  EXPECT_EQ(modeOf(data + "/hauptschluessel.key"), 0600u);
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(mbLoadMaster(data), key);

  struct Case {
    std::string text;
    // White space around the key is accepted, but the decoded length must be exactly 32: 31 and 33
    // both count as damaged. Read permission for the group alone (0640) is already too open.
    mode_t mode;
    std::string err;
  } cases[] = {
      {"  " + base64Encode(std::string(32, 'a')) + " \n", 0600, ""},
      {base64Encode(std::string(31, 'a')) + "\n", 0600, "Hauptschlüssel beschädigt"},
      {base64Encode(std::string(33, 'a')) + "\n", 0600, "Hauptschlüssel beschädigt"},
      {"kein base64!\n", 0600, "Hauptschlüssel beschädigt"},
      {base64Encode(std::string(32, 'a')) + "\n", 0644,
       "Hauptschlüssel " + data +
           "/hauptschluessel.key: Dateirechte 0644 zu offen (erwartet 0600)"},
      {base64Encode(std::string(32, 'a')) + "\n", 0640,
       "Hauptschlüssel " + data +
           "/hauptschluessel.key: Dateirechte 0640 zu offen (erwartet 0600)"},
  };
  for (const Case& c : cases) {
    // The chmod after the write sets the mode exactly, as a umask may have removed bits when the
    // file was created.
    writeFileAtomic(data + "/hauptschluessel.key", c.text, c.mode);
    ::chmod((data + "/hauptschluessel.key").c_str(), c.mode);
    EXPECT_EQ(errorOf([&] { mbLoadMaster(data); }), c.err) << c.text;
  }
}

// Bytes and KB are printed without decimals, MB with one and GB with two. Negative values stay in
// bytes.
TEST(MbSize, UsesUnitsOf1024) {
  EXPECT_EQ(mbSize(1023), "1023 B");
  EXPECT_EQ(mbSize(-5), "-5 B");
  EXPECT_EQ(mbSize(1024), "1 KB");
  EXPECT_EQ(mbSize(1048576), "1.0 MB");
  EXPECT_EQ(mbSize(1073741824), "1.00 GB");
  EXPECT_EQ(mbSize(2560), "2 KB");  // 2.5 to even
}

}  // namespace
}  // namespace pelkar
