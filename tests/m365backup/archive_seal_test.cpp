/*
 * Seals, damages and verifies a mail archive in a local folder store under a fixed clock and time
 * zone. SealFx builds one customer with an empty archive; its tests add messages, seal them and
 * read the stored files back to compare number, previous hash, root and signature. VerifyFx goes
 * on from there with three seals and 22 pending messages, then alters files and expects verify to
 * name the damage. Messages have to be added before the seal that lists them, and the archive is
 * reopened wherever the state on disk matters.
 */
#include "m365backup/archive/seal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "m365backup/archive/core.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/jobs.h"
#include "mb_service_fixture.h"
#include "support/run_tool.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

using testing::localAt;
using testing::ScopedTZ;
using testing::ServiceFixture;
namespace fs = std::filesystem;

const CancelCtx kSealCtx;
// SHA-256 of zero bytes, the root of a seal that lists no hashes.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The bytes depend on the subject alone, so the same subject gives the same SHA. 23:30 at -0200 on
// 31 May is 01:30 UTC on 1 June, which is why the verify findings name 01.06.2024.
std::string sealMsg(const std::string& subject) {
  return "From: kunde@extern.de\r\nTo: chef@firma.de\r\nSubject: " + subject +
         "\r\nDate: Fri, 31 May 2024 23:30:00 -0200\r\nMessage-Id: <" + sha256Hex(subject) +
         "@extern.de>\r\n\r\nGuten Tag\r\n";
}

// A customer whose archive lies in a local store, in a zone one hour ahead of UTC in winter.
struct SealFx {
  SealFx() {
    f.addCustomer("k1", mbDefaultPolicy(), [&](mbTenant& t) {
      t.Domain = "firma.de";
      mbMailPolicy mail;
      mail.Archiving = true;
      mail.Storage.Kind = "local";
      mail.Storage.Path = f.dir.file("archiv");
      t.Mail = mail;
    });
    // With the clock fixed, a seal written without another setNow has 2026-03-10 in its file name.
    f.setNow(localAt(2026, 3, 10, 12, 0));
    f.svc->arcInit(kSealCtx, "k1", parseJson(mbMailPolicyJSON(*tenant().Mail)));
  }
  const mbTenant& tenant() { return *f.svc->tenant("k1"); }
  std::unique_ptr<mbArc> open() { return f.svc->arcOpen(kSealCtx, tenant()); }
  // Takes a key without the leading "k1/", which is added here.
  std::string path(const std::string& key) { return f.dir.file("archiv") + "/k1/" + key; }
  // The seal files in the store, in key order.
  std::vector<std::string> seals() {
    std::vector<std::string> out;
    const fs::path dir = path("siegel");
    for (const auto& e : fs::directory_iterator(dir)) {
      // The public key schluessel.pub lies in the same folder and must not count as a seal.
      if (e.path().extension() == ".json") out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. The names start with a six-digit, zero-padded number, so
    // sorting them as text gives the order of the chain and back() is the newest seal.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string seal(const std::string& name) { return readFile(path("siegel/" + name)); }
  // Each call on an archive needs a new subject, since the result has to be "added". Returns the
  // SHA under which the message is listed, or "" if there is no entry.
  std::string add(mbArc& a, const std::string& subject) {
    const mbArcIngest r = a.ingest(kSealCtx, tenant(), sealMsg(subject), {.Source = "import"});
    EXPECT_EQ(r.result, "added") << subject;
    return r.entry ? r.entry->SHA : "";
  }
  // The independent check of one seal file; "ok" when it holds.
  std::string check(const std::string& name) {
    // The output is returned as printed, so callers compare with "ok\n", line end included.
    return testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR
                            "/tests/support/mb_seal_check.py '" +
                            path("siegel/" + name) + "' '" + path("siegel/schluessel.pub") + "'")
        .out;
  }
  // Read before and after a call to show that the call wrote no state.
  int64_t gen() { return mbArcLock(*f.svc, "k1").gen.load(); }

  // Declared before the service fixture, so the zone is set before the service is built and reset
  // only after it is gone.
  ScopedTZ tz{"Europe/Berlin"};
  ServiceFixture f;
};

// The payload is compact and leaves out the signature; the file form is indented and includes it.
// Parsing the file has to give back the identical payload, or a stored signature could no longer
// be checked against it.
TEST(MbArcSeal, PayloadEscapesAndFileForm) {
  mbArcSealDoc d;
  d.Format = std::string(kMbSealFormat);
  d.Customer = "K<&>1";
  d.Archive = "a\u2028b\u2029\"";
  d.Seq = 3;
  d.Date = "2026-01-02";
  d.Created = "2026-01-01T23:30:00Z";
  d.Count = 1;
  d.Hashes = {{0, "ab"}};
  d.Root = "r";
  d.Alg = "Ed25519";
  d.Sig = "c2ln";
  const std::string payload =
      R"({"format":"tolvi-mail-siegel/1","customer":"K\u003c\u0026\u003e1",)"
      R"("archive":"a\u2028b\u2029\"","seq":3,"date":"2026-01-02",)"
      R"("created":"2026-01-01T23:30:00Z","count":1,"hashes":[{"no":0,"sha":"ab"}],)"
      R"("prev":"","root":"r","alg":"Ed25519"})";
  EXPECT_EQ(mbSealPayload(d), payload);
  const std::string file = mbSealFileJSON(d);
  // Nesting indents by one space per level, and nothing follows the closing brace.
  EXPECT_EQ(file.substr(file.find("\"count\"")),
            "\"count\": 1,\n \"hashes\": [\n  {\n   \"no\": 0,\n   \"sha\": \"ab\"\n  }\n ],\n"
            " \"prev\": \"\",\n \"root\": \"r\",\n \"alg\": \"Ed25519\",\n \"sig\": \"c2ln\"\n}");
  EXPECT_EQ(mbSealPayload(mbParseSealDoc(file)), payload);
  EXPECT_EQ(mbParseSealDoc(file).Sig, "c2ln");

  // An empty list is written as [] on the same line, neither null nor left out.
  d.Hashes.clear();
  EXPECT_NE(mbSealFileJSON(d).find("\n \"hashes\": [],\n"), std::string::npos);
  EXPECT_EQ(mbSealRoot({}), kEmptySha);
  // Keys match in any letter case ("No" gives 4), and null for a text field is no error.
  EXPECT_EQ(mbParseSealDoc(R"({"SEQ":2,"hashes":[{"No":4,"sha":"x"}],"sig":null})").Hashes.at(0).No,
            4);
  // A wrong type is refused, not converted: text or a fraction for a number, an object for the
  // list, a number for a text. So are a top level that is no object and text that breaks off.
  for (const char* bad : {R"({"seq":"2"})", R"({"hashes":{}})", R"({"hashes":[1]})",
                          R"({"hashes":[{"no":1.5}]})", R"({"prev":3})", "[]", "{"}) {
    EXPECT_THROW(mbParseSealDoc(bad), Error) << bad;
  }
}

TEST(MbArcSeal, ChainOfDailySealsWithLocalDatesAndLockYears) {
  SealFx x;
  std::unique_ptr<mbArc> a = x.open();
  // The second argument asks for a seal even when nothing is pending; with false such a call does
  // nothing.
  a->seal(kSealCtx, true);
  ASSERT_EQ(x.seals(), std::vector<std::string>{"000001-2026-03-10.json"});
  const std::string first = x.seal("000001-2026-03-10.json");
  EXPECT_NE(first.find("\n \"hashes\": [],\n"), std::string::npos) << first;
  EXPECT_NE(first.back(), '\n');
  const mbArcSealDoc d1 = mbParseSealDoc(first);
  EXPECT_EQ(d1.Seq, 1);
  EXPECT_EQ(d1.Prev, "");
  EXPECT_NE(first.find("\"prev\": \"\""), std::string::npos);
  EXPECT_EQ(d1.Count, 0);
  EXPECT_EQ(d1.Root, kEmptySha);
  EXPECT_EQ(d1.Archive, a->state.ID);
  // An Ed25519 signature has 64 bytes, which is 88 characters in padded Base64.
  EXPECT_EQ(d1.Sig.size(), 88u);
  EXPECT_EQ(x.check("000001-2026-03-10.json"), "ok\n");

  // Nothing pending and not asked for an empty seal: not even the state is written.
  const int64_t gen = x.gen();
  a->seal(kSealCtx, false);
  EXPECT_EQ(x.gen(), gen);
  EXPECT_EQ(x.seals().size(), 1u);

  // 00:30 local in winter is 23:30 UTC of the day before; on 1 January the UTC year is still
  // the old one and gives the lock year. The state's number list is shorter than its hashes.
  struct Row {
    Time at;
    std::string file, created, lockEnd;
  };
  // The lock ends with the eleventh year after the UTC year of creation: 2026 gives 2037, and 2027
  // gives 2038. Rows two and three have the same local date but lie on either side of the UTC new
  // year, so only the third moves to 2038.
  const std::vector<Row> rows = {
      {localAt(2026, 11, 20, 0, 30), "000002-2026-11-20.json", "2026-11-19T23:30:00Z",
       "2037-12-31T23:59:59Z"},
      {localAt(2027, 1, 1, 0, 30), "000003-2027-01-01.json", "2026-12-31T23:30:00Z",
       "2037-12-31T23:59:59Z"},
      {localAt(2027, 1, 1, 1, 30), "000004-2027-01-01.json", "2027-01-01T00:30:00Z",
       "2038-12-31T23:59:59Z"},
  };
  std::string prevFile = first;
  for (const Row& r : rows) {
    x.f.setNow(r.at);
    const std::string s1 = x.add(*a, "Rechnung " + r.file), s2 = x.add(*a, "Mahnung " + r.file);
    // Drops the number of the second message only. Its hash must still be sealed, with No 0 in
    // place of the missing number.
    a->state.PendingNo.pop_back();
    a->seal(kSealCtx, false);
    ASSERT_EQ(x.seals().back(), r.file);
    const std::string bytes = x.seal(r.file);
    const mbArcSealDoc d = mbParseSealDoc(bytes);
    EXPECT_EQ(d.Created, r.created) << r.file;
    // Prev covers the whole file of the seal before, signature included, so a change to any byte
    // of it breaks the link.
    EXPECT_EQ(d.Prev, sha256Hex(prevFile)) << r.file;
    ASSERT_EQ(d.Hashes.size(), 2u);
    EXPECT_EQ(d.Hashes[0].SHA, s1);
    EXPECT_GT(d.Hashes[0].No, 0);
    EXPECT_EQ(d.Hashes[1].SHA, s2);
    EXPECT_EQ(d.Hashes[1].No, 0);
    // The root hashes the listed SHAs in list order, each followed by a line feed.
    EXPECT_EQ(d.Root, sha256Hex(s1 + "\n" + s2 + "\n"));
    EXPECT_EQ(formatRFC3339(a->lockInfo(kSealCtx, "k1/siegel/" + r.file).Until), r.lockEnd);
    EXPECT_EQ(x.check(r.file), "ok\n") << r.file;
    // The service keeps its own copy of each seal, byte for byte the same, under the number
    // without the date: 000002.json for 000002-2026-11-20.json.
    EXPECT_EQ(x.f.svc->readEnc("k1", "archiv/siegel/" + r.file.substr(0, 6) + ".json"), bytes);
    prevFile = bytes;
  }

  // What the service remembers is the newest seal, on disk too.
  a = x.open();
  EXPECT_EQ(a->state.SealSeq, 4);
  EXPECT_EQ(a->state.SealHash, sha256Hex(prevFile));
  EXPECT_EQ(formatRFC3339(a->state.SealTime), "2027-01-01T00:30:00Z");
  EXPECT_TRUE(a->state.Pending.empty());
  EXPECT_TRUE(a->state.PendingNo.empty());

  // arcSeal takes the lock and writes even an empty seal.
  x.f.svc->arcSeal(kSealCtx, x.tenant());
  EXPECT_EQ(x.seals().back(), "000005-2027-01-01.json");
  EXPECT_EQ(x.open()->verify(kSealCtx, 0, nullptr)["chainOk"], true);
}

TEST(MbArcSeal, RetryAfterAFailedStateWriteAdoptsTheStoredSeal) {
  SealFx x;
  std::unique_ptr<mbArc> a = x.open();
  x.add(*a, "Eins");
  a->seal(kSealCtx, false);
  const std::string s2 = x.add(*a, "Zwei"), s3 = x.add(*a, "Drei");
  // Puts "Zwei" and "Drei" on disk as pending, so that they are still there when the archive is
  // reopened after the failure.
  a->save(kSealCtx);

  // The state write after the stored seal fails once: a folder stands in its way.
  const std::string state = joinPath(x.f.svc->tdir("k1"), std::string(kMbArcStateFile));
  // The hook runs just before the seal is stored. The seal still reaches the store, but the state
  // cannot be written over a folder, which leaves the store one seal ahead of the state.
  a->beforePut = [&](const std::string& key) {
    if (key.find("siegel/000002-") == std::string::npos) return;
    fs::rename(state, state + ".alt");
    fs::create_directory(state);
  };
  EXPECT_THROW(a->seal(kSealCtx, false), std::exception);
  // Brings back the old state file, which still names seal 1 as the newest.
  fs::remove(state);
  fs::rename(state + ".alt", state);
  ASSERT_EQ(x.seals().size(), 2u);

  a = x.open();
  EXPECT_EQ(a->state.SealSeq, 1);
  ASSERT_EQ(a->state.Pending, (std::vector<std::string>{s2, s3}));
  const std::string s4 = x.add(*a, "Vier");
  // One call does two things: it recognises seal 2 in the store as its own and takes it over, then
  // writes seal 3 with what is left. "Zwei" and "Drei" are not sealed a second time.
  a->seal(kSealCtx, false);
  const std::vector<std::string> files = x.seals();
  ASSERT_EQ(files.size(), 3u);
  const mbArcSealDoc d3 = mbParseSealDoc(x.seal(files[2]));
  EXPECT_EQ(d3.Seq, 3);
  EXPECT_EQ(d3.Prev, sha256Hex(x.seal(files[1])));
  ASSERT_EQ(d3.Hashes.size(), 1u);
  EXPECT_EQ(d3.Hashes[0].SHA, s4);
  Json res = x.open()->verify(kSealCtx, 0, nullptr);
  EXPECT_EQ(res["chainOk"], true) << res.dump();
  EXPECT_EQ(res["seals"], 3);

  // A seal of the next number that this archive did not write: refused, nothing written.
  fs::copy_file(x.path("siegel/" + files[1]), x.path("siegel/000004-2026-03-10.json"));
  // The file numbered 4 holds the bytes of seal 2, so it cannot be taken over the way seal 2 was.
  a = x.open();
  x.add(*a, "Fünf");
  const int64_t gen = x.gen();
  try {
    a->seal(kSealCtx, false);
    ADD_FAILURE() << "kein Fehler";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Siegel 4 liegt bereits im Speicher und gehört nicht zu diesem Archiv");
  }
  EXPECT_EQ(x.gen(), gen);
  // Three seals of the archive and the foreign copy; no fifth file was added.
  EXPECT_EQ(x.seals().size(), 4u);
}

TEST(MbArcSeal, TakeOverContinuesTheChain) {
  SealFx x;
  std::unique_ptr<mbArc> a = x.open();
  for (const char* s : {"Eins", "Zwei", "Drei"}) {
    x.add(*a, s);
    a->seal(kSealCtx, false);
  }
  const std::string s4 = x.add(*a, "Vier"), s5 = x.add(*a, "Fünf");
  // Puts the entries of messages 4 and 5 into the storage, where they have to be found once the
  // service's own folder is gone.
  a->save(kSealCtx);
  const std::string third = x.seal(x.seals().back());

  // The service loses its archive folder; the storage and the master key are all it has.
  fs::remove_all(joinPath(x.f.svc->tdir("k1"), "archiv"));
  // Here arcInit meets a store that already holds an archive, and it has to rebuild the state from
  // it, not start a new chain.
  x.f.svc->arcInit(kSealCtx, "k1", parseJson(mbMailPolicyJSON(*x.tenant().Mail)));
  a = x.open();
  EXPECT_EQ(a->state.SealSeq, 3);
  EXPECT_EQ(a->state.SealHash, sha256Hex(third));
  // The pending list was lost with the folder, so it is worked out again: messages 4 and 5 are the
  // ones that seals 1 to 3 do not list.
  EXPECT_EQ(a->state.Pending, (std::vector<std::string>{s4, s5}));
  EXPECT_EQ(a->state.PendingNo, (std::vector<int64_t>{4, 5}));
  a->seal(kSealCtx, false);
  const mbArcSealDoc d = mbParseSealDoc(x.seal(x.seals().back()));
  EXPECT_EQ(d.Seq, 4);
  EXPECT_EQ(d.Prev, sha256Hex(third));
  ASSERT_EQ(d.Hashes.size(), 2u);
  EXPECT_EQ(d.Hashes[0].SHA, s4);
  EXPECT_EQ(d.Hashes[1].SHA, s5);
  EXPECT_EQ(x.open()->verify(kSealCtx, 0, nullptr)["chainOk"], true);
}

// Seals 1 (Nr. 1, 2), 2 (Nr. 3), 3 (Nr. 4), then Nr. 5 to 26 pending.
struct VerifyFx : SealFx {
  VerifyFx() {
    std::unique_ptr<mbArc> a = open();
    for (const std::vector<const char*>& batch :
         std::vector<std::vector<const char*>>{{"m1", "m2"}, {"m3"}, {"m4"}}) {
      for (const char* s : batch) add(*a, s);
      a->seal(kSealCtx, false);
    }
    for (int i = 5; i <= 26; ++i) add(*a, "m" + std::to_string(i));
    // Saved but not sealed: 26 - 4 = 22 messages stay pending.
    a->save(kSealCtx);
    files = seals();
  }
  // The ".eml" file of each number.
  std::map<int64_t, std::string> emls() {
    std::map<int64_t, std::string> out;
    std::unique_ptr<mbArc> a = open();
    for (const std::string& m : a->state.Months) {
      // objKey starts with "k1/", which path() adds again, so the first three characters are cut
      // off.
      for (const mbArcEntry& e : a->shard(m)) out[e.No] = path(a->objKey(e, ".eml").substr(3));
    }
    return out;
  }
  // Turns one bit in the middle of the file and keeps its length, which is enough to make
  // decryption fail.
  void flip(const std::string& p) {
    std::string eml = readFile(p);
    eml[eml.size() / 2] ^= 0x01;
    change(p, eml);
  }
  // Replaces a file (removes it for nullopt) until restore().
  void change(const std::string& p, std::optional<std::string> bytes) {
    // The file must exist, as its bytes are kept for restore(). Change a file only once between
    // two restores: copies go back in the order they were taken, so a later one would overwrite
    // the original.
    saved.emplace_back(p, readFile(p));
    if (bytes) {
      writeFile(p, *bytes);
    } else {
      fs::remove(p);
    }
  }
  void restore() {
    for (auto& [p, bytes] : saved) writeFile(p, bytes);
    saved.clear();
  }
  static void writeFile(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST(MbArcVerify, FindingsOfEachKindOfDamageAlsoAsJob) {
  VerifyFx x;
  // The index counts from 0, so sealPath(1) is seal 2.
  const auto sealPath = [&](int i) { return x.path("siegel/" + x.files.at(i)); };
  struct Row {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> errors;
    // The defaults describe the undamaged archive, so a row gives only the counts its damage
    // changes.
    int64_t unsealed = 0;
    int64_t seals = 3;
    int64_t ok = 26;
  };
  // A missing middle seal shows in the Prev of its successor. A missing last seal leaves a chain
  // that is sound in itself, so only the comparison with the service's state reveals it.
  const std::vector<Row> rows = {
      {"intakt", [] {}, {}},
      {"Nachricht gekippt",
       [&] { x.flip(x.emls().at(2)); },
       {"Nr. 2 (01.06.2024): Entschlüsselung fehlgeschlagen"},
       0,
       3,
       25},
      {"Nachricht neu versiegelt",
       [&] {
         // Encrypts another text with the entry's own key and SHA. Decryption then succeeds, and
         // only the checksum of the content gives the change away.
         std::unique_ptr<mbArc> a = x.open();
         const mbArcEntry* e = a->find(sha256Hex(sealMsg("m3")));
         x.change(x.emls().at(3),
                  mbArcSealObj(a->dekOf(*e), sealMsg("m3 anders"), "eml", e->SHA, "best"));
       },
       {"Nr. 3 (01.06.2024): Prüfsumme stimmt nicht (Nachricht verändert)"},
       0,
       3,
       25},
      {"mittleres Siegel entfernt",
       [&] { x.change(sealPath(1), std::nullopt); },
       {"Siegel 3: Kette unterbrochen (Vorgänger-Hash passt nicht)", "Nr. 3: in keinem Siegel"},
       1,
       2},
      {"letztes Siegel entfernt",
       [&] { x.change(sealPath(2), std::nullopt); },
       {"letztes Siegel im Speicher passt nicht zum Zustand des Dienstes",
        "Nr. 4: in keinem Siegel"},
       1,
       2},
      {"Hash im Siegel geändert",
       [&] {
         // Swaps the first hex digit of the first hash for another one. The JSON stays readable,
         // so the signature, the root and the link from seal 3 all fail, and message 3 is no
         // longer listed anywhere.
         std::string s = readFile(sealPath(1));
         const size_t at = s.find("\"sha\": \"") + 8;
         s[at] = s[at] == '0' ? '1' : '0';
         x.change(sealPath(1), s);
       },
       {"Siegel 2: Signatur ungültig", "Siegel 2: Wurzel-Hash passt nicht",
        "Siegel 3: Kette unterbrochen (Vorgänger-Hash passt nicht)", "Nr. 3: in keinem Siegel"},
       1},
      {"Siegel unlesbar",
       [&] { x.change(sealPath(0), "{kein json"); },
       {"k1/siegel/" + x.files[0] + ": unlesbar",
        "Siegel 2: Kette unterbrochen (Vorgänger-Hash passt nicht)", "Nr. 1: in keinem Siegel",
        "Nr. 2: in keinem Siegel"},
       2,
       2},
  };
  int jobs = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.damage();
    // A sample of 0 checks every message, hence 26 checked in each row.
    const Json res = x.open()->verify(kSealCtx, 0, nullptr);
    // Any finding makes chainOk false, even one about a message while all seals hold. Without
    // findings, errors is null and not an empty list.
    EXPECT_EQ(res["chainOk"], r.errors.empty());
    EXPECT_EQ(res["errors"], r.errors.empty() ? Json(nullptr) : Json(r.errors));
    EXPECT_EQ(res["unsealed"], r.unsealed);
    EXPECT_EQ(res["seals"], r.seals);
    EXPECT_EQ(res["pending"], 22);
    EXPECT_EQ(res["entries"], 26);
    EXPECT_EQ(res["checked"], 26);
    EXPECT_EQ(res["ok"], r.ok);
    // The same check run as a job must report the same findings and end as failed, with their
    // number as its error, such as "4 Abweichungen" for the changed hash.
    if (!r.errors.empty()) {
      std::shared_ptr<mbJob> job =
          x.f.svc->startJob("k1", "archiveverify", Json::object(), runArchiveVerify);
      x.f.svc->waitJobs();
      ++jobs;
      std::lock_guard lock(job->mu);
      EXPECT_EQ(job->Status, "failed");
      EXPECT_EQ(job->Error, std::to_string(r.errors.size()) + " Abweichungen");
      EXPECT_EQ(job->Result["errors"], res["errors"]);
      EXPECT_EQ(job->Result["lastSealHash"], res["lastSealHash"]);
    }
    // Only now, because the job reads the damaged store again.
    x.restore();
  }
  int audited = 0;
  for (const Json& e : x.f.svc->readEncJson("k1", "protokoll.enc")) {
    if (e.value("event", "") == "job.archiveverify") ++audited;
  }
  // Each job leaves exactly one entry in the log.
  EXPECT_EQ(audited, jobs);

  // Entries that no seal lists and that are not pending: twenty named, all counted.
  Json st = parseJson(x.f.svc->readEnc("k1", kMbArcStateFile));
  // Emptied in the file itself, as verify runs on a newly opened archive. Messages 5 to 26 are
  // then neither sealed nor pending: 22 are counted, but the list stops after 20, at number 24.
  st["pending"] = Json::array();
  st["pendingNo"] = Json::array();
  x.f.svc->writeEnc("k1", kMbArcStateFile, st.dump());
  const Json res = x.open()->verify(kSealCtx, 0, nullptr);
  ASSERT_EQ(res["errors"].size(), 20u);
  EXPECT_EQ(res["errors"][0], "Nr. 5: in keinem Siegel");
  EXPECT_EQ(res["errors"][19], "Nr. 24: in keinem Siegel");
  EXPECT_EQ(res["unsealed"], 22);
  EXPECT_EQ(res["pending"], 0);
}

// Stands in for the random source with a fixed pattern, byte i being i × 7 mod 256, so the draw
// can be worked out by hand.
bool sealFill(unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 7);
  return true;
}

TEST(MbArcVerify, SampleIsTheNewestAndTheDrawnOnes) {
  VerifyFx x;
  std::unique_ptr<mbArc> a = x.open();
  for (int i = 27; i <= 300; ++i) x.add(*a, "m" + std::to_string(i));
  a->save(kSealCtx);
  // The 100 oldest are damaged, so the findings name the ones drawn among them.
  const std::map<int64_t, std::string> emls = x.emls();
  for (int64_t no = 1; no <= 100; ++no) x.flip(emls.at(no));
  a = x.open();
  // Set after reopening, since the source belongs to this one archive object.
  a->randomFill = sealFill;
  // Sample 10 of 300: a byte below 10 × 256 / 300 = 8 draws an entry; i × 7 mod 256 is below
  // 8 for i = 0, 1, 37 and 74 among the first 100.
  const Json res = a->verify(kSealCtx, 10, nullptr);
  EXPECT_EQ(res["live"], 300);
  // The newest 200 are checked in any case, plus the 4 drawn among the 100 older ones. Only those
  // 4 are damaged, so 200 are ok. Byte i belongs to number i + 1: 0, 1, 37 and 74 give 1, 2, 38
  // and 75.
  EXPECT_EQ(res["checked"], 204);
  EXPECT_EQ(res["ok"], 200);
  EXPECT_EQ(res["errors"], Json({"Nr. 1 (01.06.2024): Entschlüsselung fehlgeschlagen",
                                 "Nr. 2 (01.06.2024): Entschlüsselung fehlgeschlagen",
                                 "Nr. 38 (01.06.2024): Entschlüsselung fehlgeschlagen",
                                 "Nr. 75 (01.06.2024): Entschlüsselung fehlgeschlagen"}));
  // A sample as large as the archive checks everything, with no draw deciding.
  EXPECT_EQ(a->verify(kSealCtx, 300, nullptr)["checked"], 300);
}

}  // namespace
}  // namespace pelkar
