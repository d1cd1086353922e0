#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "m365backup/repository/chunker.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/repo.h"
#include "mb_test.h"
#include "support/eventually.h"
#include "support/fault_fs.h"
#include "support/fault_store.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::FaultStore;
using testing::TempDir;

std::string noiseOf(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

std::string words(size_t n, uint32_t seed) {
  static const char* kWords[] = {"Angebot ", "Rechnung ", "Kunde ", "Termin ", "2026 ", "Nr. 17 "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 6];
  s.resize(n);
  return s;
}

// What a put or flush throws when the store did not take a pack, an index or a snapshot.
const std::string kRefused = "Schreiben ins Sicherungsziel fehlgeschlagen: Speicherfehler (Test)";

std::vector<std::string> keysUnder(mbStore& st, const std::string& prefix) {
  return st.List(CancelCtx(), prefix);
}

// A fresh repository in a local store under "k/", opened through the customer key.
struct Fixture {
  TempDir dir;
  std::shared_ptr<mbLocalStore> local = std::make_shared<mbLocalStore>(dir.file("r"));
  std::shared_ptr<FaultStore> st = std::make_shared<FaultStore>(local);
  std::string key = randomBytes(32);
  CancelCtx ctx;
  std::unique_ptr<mbRepo> repo = mbRepoInit(ctx, st, "k/", "kunde", key).repo;

  std::unique_ptr<mbRepo> reopen() { return mbRepoOpen(ctx, st, "k/", key, ""); }
};

TEST(MbBlobs, DedupsReadsUnflushedBlobsAndReopensThroughTheIndex) {
  Fixture f;
  mbRepo& r = *f.repo;
  const std::string a = words(100000, 1), b = noiseOf(5000, 2);
  const std::string idA = r.PutBlobHint(f.ctx, a, false);
  EXPECT_TRUE(RE2::FullMatch(idA, "[0-9a-f]{64}")) << idA;
  EXPECT_EQ(idA, hexEncode(hmacSha256(r.idKey, a)));
  EXPECT_EQ(r.PutBlobHint(f.ctx, a, false), idA);
  const std::string idB = r.PutBlobHint(f.ctx, b, false);
  const std::string idEmpty = r.PutBlobHint(f.ctx, "", false);
  mbRepoStats s = r.stats();
  EXPECT_EQ(s.NewBlobs, 3);
  EXPECT_EQ(s.DedupBlobs, 1);
  EXPECT_EQ(s.RawBytes, int64_t(2 * a.size() + b.size()));
  EXPECT_EQ(s.NewRaw, int64_t(a.size() + b.size()));
  EXPECT_LT(s.NewBytes, int64_t(a.size() / 4 + b.size() + 200));
  EXPECT_EQ(s.Packs, 0);

  // Not flushed: only the head is in the store, the blobs are there all the same.
  EXPECT_EQ(keysUnder(*f.local, "").size(), 1u);
  EXPECT_TRUE(r.Has(idA));
  EXPECT_FALSE(r.Has(hexEncode(hmacSha256(r.idKey, "anders"))));
  EXPECT_EQ(r.GetBlob(f.ctx, idA), a);
  EXPECT_EQ(r.GetBlob(f.ctx, idB), b);
  EXPECT_EQ(r.GetBlob(f.ctx, idEmpty), "");

  r.Flush(f.ctx);
  const auto packs = keysUnder(*f.local, "k/packs/");
  ASSERT_EQ(packs.size(), 1u);
  const auto index = keysUnder(*f.local, "k/index/");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(index[0], R"(k/index/\d{8}T\d{6}-[0-9a-f]{12})")) << index[0];
  const std::string name = packs[0].substr(packs[0].rfind('/') + 1);
  EXPECT_EQ(packs[0], "k/packs/" + name.substr(0, 2) + "/" + name);
  EXPECT_EQ(sha256Hex(f.local->Get(f.ctx, packs[0])), name);
  EXPECT_EQ(r.stats().Packs, 1);
  EXPECT_EQ(r.GetBlob(f.ctx, idA), a);

  // A flush with nothing new writes nothing.
  r.Flush(f.ctx);
  EXPECT_EQ(keysUnder(*f.local, "").size(), 3u);

  // Reopened: the index names every blob, read by range from its pack.
  auto again = f.reopen();
  EXPECT_TRUE(again->Has(idA));
  EXPECT_EQ(again->GetBlob(f.ctx, idB), b);
  EXPECT_EQ(again->GetBlob(f.ctx, idA), a);
  EXPECT_EQ(again->PutBlobHint(f.ctx, b, false), idB);
  EXPECT_EQ(again->stats().DedupBlobs, 1);
  EXPECT_EQ(again->stats().NewBlobs, 0);
  const std::string missing = hexEncode(hmacSha256(r.idKey, "nie gespeichert"));
  EXPECT_EQ(errorOf([&] { again->GetBlob(f.ctx, missing); }),
            "Blob " + missing.substr(0, 12) + " fehlt im Index");
}

TEST(MbBlobs, AFailedWriteKeepsEverythingForTheNextFlush) {
  Fixture f;
  mbRepo& r = *f.repo;
  const std::string a = words(3000, 3);
  const std::string id = r.PutBlobHint(f.ctx, a, false);
  f.st->failKeys(FaultStore::Op::Put, "k/packs/*");
  EXPECT_EQ(errorOf([&] { r.Flush(f.ctx); }), kRefused);
  EXPECT_TRUE(r.Has(id));
  EXPECT_EQ(r.GetBlob(f.ctx, id), a);
  EXPECT_EQ(r.stats().Packs, 0);
  // Then the pack goes in but the index does not: the pack is kept for the next index.
  f.st->failKeys(FaultStore::Op::Put, "k/index/*");
  EXPECT_EQ(errorOf([&] { r.Flush(f.ctx); }), kRefused);
  EXPECT_EQ(keysUnder(*f.local, "k/packs/").size(), 1u);
  EXPECT_TRUE(keysUnder(*f.local, "k/index/").empty());
  EXPECT_EQ(r.GetBlob(f.ctx, id), a);
  f.st->failKeys(FaultStore::Op::Put, "");
  r.Flush(f.ctx);
  EXPECT_EQ(keysUnder(*f.local, "k/packs/").size(), 1u);
  EXPECT_EQ(keysUnder(*f.local, "k/index/").size(), 1u);
  EXPECT_EQ(f.reopen()->GetBlob(f.ctx, id), a);
  // The pack written after the failed attempt carries one table, not the failed one's too.
  const mbVerifyResult v = r.VerifyPacks(f.ctx, 100);
  EXPECT_EQ(v.packs, 1);
  EXPECT_EQ(v.blobs, 1);
  EXPECT_TRUE(v.problems.empty()) << v.problems.front();
}

// The table behind a pack's blobs: where the blobs end.
size_t packBody(const std::string& obj) {
  const auto* b = reinterpret_cast<const unsigned char*>(obj.data() + obj.size() - 4);
  const size_t t = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
  return obj.size() - 4 - t;
}

TEST(MbBlobs, ThePutThatReaches16MiBHandsThePackOnAndALaterCallReportsItsWriteError) {
  Fixture f;
  mbRepo& r = *f.repo;
  // Raw blobs of one MiB stored: 12 nonce bytes, the type byte and the 16-byte tag around.
  const size_t n = (size_t(1) << 20) - 29;
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) ids.push_back(r.PutBlobHint(f.ctx, noiseOf(n, 10 + i), true));
  EXPECT_EQ(r.stats().NewBytes, 15 << 20);
  // The sixteenth fills the pack: it goes to the writers, whose write fails; the put that
  // handed it on cannot know and returns.
  f.st->failKeys(FaultStore::Op::Put, "k/packs/*");
  ids.push_back(r.PutBlobHint(f.ctx, noiseOf(n, 40), true));
  EXPECT_EQ(errorOf([&] { r.Flush(f.ctx); }), kRefused);
  EXPECT_TRUE(keysUnder(*f.local, "k/packs/").empty());
  EXPECT_TRUE(keysUnder(*f.local, "k/index/").empty());
  EXPECT_EQ(r.GetBlob(f.ctx, ids[3]), noiseOf(n, 13));
  // The next put finds the failed pack: its own blob is stored, the error is thrown.
  EXPECT_EQ(errorOf([&] { r.PutBlobHint(f.ctx, "klein", false); }), kRefused);
  EXPECT_TRUE(r.Has(r.blobID("klein")));
  f.st->failKeys(FaultStore::Op::Put, "");
  r.Flush(f.ctx);
  EXPECT_EQ(r.stats().Packs, 2);
  EXPECT_EQ(keysUnder(*f.local, "k/index/").size(), 1u);
  std::vector<size_t> bodies;
  for (const std::string& key : keysUnder(*f.local, "k/packs/")) {
    bodies.push_back(packBody(f.local->Get(f.ctx, key)));
  }
  std::sort(bodies.begin(), bodies.end());
  // Exactly 16 MiB: the pack took no blob after the one that filled it.
  EXPECT_EQ(bodies, (std::vector<size_t>{5 + 29, size_t(16) << 20}));
  auto again = f.reopen();
  EXPECT_EQ(again->GetBlob(f.ctx, ids[3]), noiseOf(n, 13));
  EXPECT_EQ(again->GetBlob(f.ctx, ids[15]), noiseOf(n, 40));
  EXPECT_EQ(again->GetBlob(f.ctx, r.blobID("klein")), "klein");
}

// Holds every pack write until released and counts the writes under way.
class GateStore : public FaultStore {
 public:
  using FaultStore::FaultStore;
  void Put(const CancelCtx& ctx, const std::string& key, std::string_view data) override {
    if (key.find("/packs/") != std::string::npos) {
      std::unique_lock lock(mu_);
      ++inFlight_;
      most_ = std::max(most_, inFlight_);
      cv_.wait(lock, [&] { return open_; });
      --inFlight_;
    }
    FaultStore::Put(ctx, key, data);
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int inFlight() {
    std::lock_guard lock(mu_);
    return inFlight_;
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inFlight_ = 0, most_ = 0;
};

TEST(MbBlobs, AtMostTwoPacksAreOnTheirWayAndTheirBlobsAreReadMeanwhile) {
  TempDir dir;
  auto local = std::make_shared<mbLocalStore>(dir.file("r"));
  auto gate = std::make_shared<GateStore>(local);
  const std::string key = randomBytes(32);
  const CancelCtx ctx;
  auto repo = mbRepoInit(ctx, gate, "k/", "kunde", key).repo;
  const size_t n = (size_t(1) << 20) - 29;
  std::atomic<int> done{0};
  std::vector<std::string> ids(64);
  std::thread putter([&] {
    for (int i = 0; i < 64; ++i) {
      ids[size_t(i)] = repo->PutBlobHint(ctx, noiseOf(n, 200 + uint32_t(i)), true);
      ++done;
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return gate->inFlight() == 2; }));
  // The third full pack cannot go on while two are held: the put that fills it waits.
  EXPECT_LT(done.load(), 48);
  EXPECT_EQ(repo->GetBlob(ctx, repo->blobID(noiseOf(n, 200))), noiseOf(n, 200));
  gate->open();
  putter.join();
  repo->Flush(ctx);
  EXPECT_EQ(gate->most(), 2);
  EXPECT_EQ(repo->stats().Packs, 4);
  auto again = mbRepoOpen(ctx, local, "k/", key, "");
  for (int i : {0, 17, 40, 63}) {
    EXPECT_EQ(again->GetBlob(ctx, ids[size_t(i)]), noiseOf(n, 200 + uint32_t(i)));
  }
}

// The process ends between pack writes and the index write, or right after the index write:
// the disk as a power loss leaves it, then the repository opened again over the same disk.
// Every blob an index file names must be readable; the blobs of packs no index names are
// stored anew by the next backup.
TEST(MbBlobs, ACrashAroundTheIndexWriteLeavesAnOpenableRepository) {
  // The crash happens when the index write is reached (before) or once it returned (after).
  class CrashStore : public mbStore {
   public:
    CrashStore(std::shared_ptr<mbStore> inner, testing::FaultFS& fs, bool after)
        : inner_(std::move(inner)), fs_(fs), after_(after) {}
    bool armed = false;
    void Put(const CancelCtx& ctx, const std::string& key, std::string_view data) override {
      const bool index = armed && key.find("/index/") != std::string::npos;
      if (index && !after_) crash();
      inner_->Put(ctx, key, data);
      if (index) crash();
    }
    void Delete(const CancelCtx& ctx, const std::string& key) override { inner_->Delete(ctx, key); }
    void Extend(const CancelCtx& ctx, const std::string& key, const Time& t) override {
      inner_->Extend(ctx, key, t);
    }
    std::string Get(const CancelCtx& ctx, const std::string& key) override {
      return inner_->Get(ctx, key);
    }
    std::string GetRange(const CancelCtx& ctx, const std::string& key, int64_t o,
                         int64_t n) override {
      return inner_->GetRange(ctx, key, o, n);
    }
    std::vector<std::string> List(const CancelCtx& ctx, const std::string& prefix) override {
      return inner_->List(ctx, prefix);
    }
    std::string Name() const override { return inner_->Name(); }

   private:
    [[noreturn]] void crash() {
      fs_.crash();
      throw Error("Prozess beendet (Test)");
    }
    std::shared_ptr<mbStore> inner_;
    testing::FaultFS& fs_;
    bool after_;
  };

  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "nach dem Index" : "vor dem Index");
    TempDir dir;
    testing::FaultFS fs;
    const CancelCtx ctx;
    const std::string key = randomBytes(32);
    auto crashing =
        std::make_shared<CrashStore>(std::make_shared<mbLocalStore>(dir.file("r"), fs), fs, after);
    const std::string first = words(size_t(3) << 20, 300);
    const std::string second = noiseOf(size_t(40) << 20, 301) + words(size_t(2) << 20, 302);
    std::vector<std::string> firstIDs, secondIDs;
    {
      auto repo = mbRepoInit(ctx, crashing, "k/", "kunde", key).repo;
      firstIDs = repo->mbPutChunked(ctx, first);
      repo->Flush(ctx);
      crashing->armed = true;
      secondIDs = repo->mbPutChunked(ctx, second);
      EXPECT_EQ(errorOf([&] { repo->Flush(ctx); }),
                "Schreiben ins Sicherungsziel fehlgeschlagen: Prozess beendet (Test)");
    }
    auto st = std::make_shared<mbLocalStore>(dir.file("r"), fs);
    auto repo = mbRepoOpen(ctx, st, "k/", key, "");
    std::string back;
    for (const std::string& id : firstIDs) back += repo->GetBlob(ctx, id);
    EXPECT_EQ(back, first);
    if (after) {
      back.clear();
      for (const std::string& id : secondIDs) back += repo->GetBlob(ctx, id);
      EXPECT_EQ(back, second);
    } else {
      for (const std::string& id : secondIDs) EXPECT_FALSE(repo->Has(id));
      EXPECT_EQ(repo->mbPutChunked(ctx, second), secondIDs);
      repo->Flush(ctx);
      back.clear();
      auto again = mbRepoOpen(ctx, st, "k/", key, "");
      for (const std::string& id : secondIDs) back += again->GetBlob(ctx, id);
      EXPECT_EQ(back, second);
    }
    // Packs that no index names are whole all the same.
    const mbVerifyResult v = repo->VerifyPacks(ctx, 100);
    EXPECT_TRUE(v.problems.empty()) << v.problems.front();
  }
}

TEST(MbBlobs, ManyThreadsPutTheSameAndDifferentContent) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        f.repo->PutBlobHint(f.ctx, words(2000, 500 + i), false);  // shared
        f.repo->PutBlobHint(f.ctx, words(2000, 1000 * (t + 1) + i), false);
      }
    });
  }
  for (auto& th : threads) th.join();
  const mbRepoStats s = f.repo->stats();
  EXPECT_EQ(s.NewBlobs, 20 + 8 * 20);
  EXPECT_EQ(s.DedupBlobs, 7 * 20);
  f.repo->Flush(f.ctx);
  EXPECT_EQ(f.reopen()->GetBlob(f.ctx, f.repo->blobID(words(2000, 507))), words(2000, 507));
}

// The reader that knows only the format description and the data key of its test vector.
TEST(MbBlobs, AnIndependentReaderOpensIndexTablesAndBlobs) {
  TempDir dir;
  std::string dataKey;
  for (int i = 0; i < 32; ++i) dataKey += char(i);
  auto st = std::make_shared<mbLocalStore>(dir.file("r"));
  auto r = mbNewRepo(st, "v/", dataKey, {});
  const CancelCtx ctx;
  const std::vector<std::string> contents = {words(200000, 7), noiseOf(3000, 8), words(20000, 9),
                                             "kurz"};
  std::string expected;
  for (const std::string& c : contents) {
    expected += r->PutBlobHint(ctx, c, false) + " " +
                std::to_string(int(mbCompress(c, "best")[0])) + " " + sha256Hex(c) + "\n";
  }
  r->Flush(ctx);
  const auto out =
      testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR
                       "/tests/support/mb_repo_pack.py " PELKAR_SOURCE_DIR "/docs/formats.md " +
                       hexEncode(dataKey) + " '" + dir.file("r/v") + "'");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out, expected);
  EXPECT_NE(expected.find(" 2 "), std::string::npos);  // one Zstandard payload at least
}

TEST(MbVerify, FindsDamagedPacksTablesAndBlobs) {
  Fixture f;
  mbRepo& r = *f.repo;
  const std::string a = noiseOf(4000, 20), b = noiseOf(4000, 21);
  const std::string idA = r.PutBlobHint(f.ctx, a, false), idB = r.PutBlobHint(f.ctx, b, false);
  r.Flush(f.ctx);
  const std::string key = keysUnder(*f.local, "k/packs/").at(0);
  const std::string pack = f.local->Get(f.ctx, key);
  mbVerifyResult ok = r.VerifyPacks(f.ctx, 100);
  EXPECT_EQ(ok.packs, 1);
  EXPECT_EQ(ok.blobs, 2);
  EXPECT_TRUE(ok.problems.empty());

  // The two blobs swapped in place: each fails as the other's AAD does not fit.
  std::string swapped = pack.substr(4029, 4029) + pack.substr(0, 4029) + pack.substr(8058);
  f.local->Delete(f.ctx, key);
  f.local->Put(f.ctx, key, swapped);
  EXPECT_EQ(errorOf([&] { f.reopen()->GetBlob(f.ctx, idA); }),
            "Blob " + idA.substr(0, 12) + ": Entschlüsselung/Integrität fehlgeschlagen");

  // One changed byte: the name no longer fits and the blobs are not looked at.
  std::string flipped = pack;
  flipped[10] ^= 1;
  f.local->Delete(f.ctx, key);
  f.local->Put(f.ctx, key, flipped);
  const std::string name = key.substr(key.rfind('/') + 1);
  mbVerifyResult bad = r.VerifyPacks(f.ctx, 100);
  EXPECT_EQ(bad.packs, 1);
  EXPECT_EQ(bad.blobs, 0);
  EXPECT_EQ(bad.problems, std::vector<std::string>{"Pack " + name.substr(0, 12) +
                                                   ": Prüfsumme stimmt nicht (beschädigt)"});
  f.local->Delete(f.ctx, key);

  // Packs made by hand, each under the name of its content.
  auto be32 = [](size_t n) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) s += char((n >> sh) & 0xff);
    return s;
  };
  auto toc = [&](const std::string& json) { return mbSeal(r.encKey, json, "pack-toc"); };
  const std::string blobA = pack.substr(0, 4029);
  const std::string farTable = toc("[{\"id\":\"" + idA + "\",\"o\":0,\"l\":4029},{\"id\":\"" + idB +
                                   "\",\"o\":10,\"l\":4029}]");
  struct Case {
    std::string content, problem;
  };
  const std::vector<Case> cases = {
      {"abc", ": zu kurz"},
      {be32(0), ": Inhaltsverzeichnis nicht entschlüsselbar"},
      {"xy" + be32(3), ": Inhaltsverzeichnis fehlt"},
      {blobA + be32(4030), ": Inhaltsverzeichnis fehlt"},
      {blobA + mbSeal(randomBytes(32), "[]", "pack-toc") + be32(30),
       ": Inhaltsverzeichnis nicht entschlüsselbar"},
      {blobA + farTable + be32(farTable.size()),
       ": Eintrag " + idB.substr(0, 12) + " außerhalb des Packs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    TempDir d2;
    auto st2 = std::make_shared<mbLocalStore>(d2.path());
    auto r2 = mbNewRepo(st2, "k/", "", {});
    r2->encKey = r.encKey;
    r2->idKey = r.idKey;
    const std::string n = sha256Hex(c.content);
    st2->Put(f.ctx, "k/packs/" + n.substr(0, 2) + "/" + n, c.content);
    mbVerifyResult v = r2->VerifyPacks(f.ctx, 100);
    EXPECT_EQ(v.packs, 1);
    if (c.problem.empty()) {
      EXPECT_TRUE(v.problems.empty());
    } else {
      ASSERT_EQ(v.problems.size(), 1u);
      EXPECT_EQ(v.problems[0], "Pack " + n.substr(0, 12) + c.problem);
    }
  }

  // A pack that cannot be read is named with the read error and not counted.
  f.st->failKeys(FaultStore::Op::Get, "k/packs/*");
  r.PutBlobHint(f.ctx, "neu genug für einen eigenen Pack", false);
  r.Flush(f.ctx);
  const std::string k2 = keysUnder(*f.local, "k/packs/").at(0);
  mbVerifyResult unread = r.VerifyPacks(f.ctx, 100);
  EXPECT_EQ(unread.packs, 0);
  EXPECT_EQ(unread.problems, std::vector<std::string>{k2 + ": Speicherfehler (Test)"});
  f.st->failKeys(FaultStore::Op::List, "k/packs/");
  EXPECT_EQ(r.VerifyPacks(f.ctx, 100).problems, std::vector<std::string>{"Speicherfehler (Test)"});
}

TEST(MbSnapshots, SavesAfterTheFlushListsByTimeAndNamesTheUnreadable) {
  Fixture f;
  mbRepo& r = *f.repo;
  mbSnapshot s;
  s.At = *parseRFC3339("2026-03-04T01:30:05.25+02:00");
  s.Kind = "drive";
  s.Unit = "b!x";
  s.UnitName = "Dokumente";
  s.UnitType = "business";
  s.Tree = {r.PutBlobHint(f.ctx, "{\"items\":[]}", false)};
  s.Stats = {{"files", 3}, {"bytes", 1 << 20}};
  s.RunID = "job-1";
  r.SaveSnapshot(f.ctx, s);
  EXPECT_TRUE(RE2::FullMatch(s.ID, "[0-9a-f]{16}")) << s.ID;
  EXPECT_EQ(s.Key, "k/snapshots/20260303T233005-" + s.ID);
  EXPECT_EQ(keysUnder(*f.local, "k/packs/").size(), 1u);  // flushed before
  EXPECT_EQ(mbOpen(r.encKey, f.local->Get(f.ctx, s.Key), "snapshot"),
            "{\"id\":\"" + s.ID +
                "\",\"time\":\"2026-03-04T01:30:05.25+02:00\",\"kind\":\"drive\",\"unit\":\"b!x\","
                "\"unitName\":\"Dokumente\",\"unitType\":\"business\",\"tree\":[\"" +
                s.Tree[0] + "\"],\"stats\":{\"bytes\":1048576,\"files\":3},\"runId\":\"job-1\"}");

  mbSnapshot older;
  older.ID = "alt";
  older.At = *parseRFC3339("2025-01-01T00:00:00Z");
  older.Kind = "config";
  older.Owner = "a@b.de";
  older.WebURL = "https://x/y";
  older.Partial = true;
  r.SaveSnapshot(f.ctx, older);
  // One sealed with another repository's key, one that opens but does not decode.
  auto other = mbRepoInit(f.ctx, std::make_shared<mbLocalStore>(f.dir.file("o")), "k/", "x",
                          randomBytes(32));
  f.local->Put(f.ctx, "k/snapshots/20260101T000000-fremd",
               mbSeal(other.repo->encKey, mbSnapshotJSON(s), "snapshot"));
  f.local->Put(f.ctx, "k/snapshots/20260101T000001-kaputt",
               mbSeal(r.encKey, "{\"id\":", "snapshot"));

  // A failed flush writes no snapshot.
  r.PutBlobHint(f.ctx, "noch offen", false);
  f.st->failKeys(FaultStore::Op::Put, "k/packs/*");
  mbSnapshot never;
  never.At = Time::now();
  EXPECT_EQ(errorOf([&] { r.SaveSnapshot(f.ctx, never); }), kRefused);
  EXPECT_EQ(keysUnder(*f.local, "k/snapshots/").size(), 4u);

  const mbSnapshotList list = f.reopen()->Snapshots(f.ctx);
  ASSERT_EQ(list.snapshots.size(), 2u);
  EXPECT_EQ(list.unreadable, (std::vector<std::string>{"k/snapshots/20260101T000000-fremd",
                                                       "k/snapshots/20260101T000001-kaputt"}));
  const mbSnapshot& o = list.snapshots[0];
  EXPECT_EQ(o.ID, "alt");
  EXPECT_EQ(o.Key, "k/snapshots/20250101T000000-alt");
  EXPECT_EQ(o.Owner, "a@b.de");
  EXPECT_EQ(o.WebURL, "https://x/y");
  EXPECT_TRUE(o.Partial);
  const mbSnapshot& n = list.snapshots[1];
  EXPECT_EQ(n.At, s.At);
  EXPECT_EQ(n.Tree, s.Tree);
  EXPECT_EQ(n.Stats, s.Stats);
  EXPECT_EQ(n.RunID, "job-1");
  EXPECT_EQ(n.UnitName, "Dokumente");
  EXPECT_FALSE(n.Partial);

  f.st->failKeys(FaultStore::Op::Put, "");
  f.st->failKeys(FaultStore::Op::Get, "*-alt");
  EXPECT_EQ(errorOf([&] { r.Snapshots(f.ctx); }), "Speicherfehler (Test)");
}

TEST(MbIndex, AnIndexThatDoesNotOpenFailsTheOpening) {
  Fixture f;
  f.repo->PutBlobHint(f.ctx, "x", false);
  f.repo->Flush(f.ctx);
  f.local->Put(f.ctx, "k/index/20990101T000000-000000000000",
               mbSeal(randomBytes(32), "{}", "index"));
  const std::string e = errorOf([&] { f.reopen(); });
  EXPECT_TRUE(e.starts_with("Index k/index/20990101T000000-000000000000 nicht lesbar: ")) << e;
  f.st->failKeys(FaultStore::Op::Get, "k/index/*");
  EXPECT_EQ(errorOf([&] { f.reopen(); }), "Speicherfehler (Test)");
}

// The chunk tables of every pack under "k/packs/" as (id, offset, length) lists, in the
// order of their first id: packs name themselves by a hash over random nonces, so two
// repositories with the same content compare by their tables.
std::vector<std::vector<std::string>> packTables(mbStore& st, const std::string& encKey) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& key : keysUnder(st, "k/packs/")) {
    const std::string obj = st.Get(CancelCtx(), key);
    const auto* b = reinterpret_cast<const unsigned char*>(obj.data() + obj.size() - 4);
    const size_t t = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
    const Json toc = parseJson(mbOpen(encKey, obj.substr(obj.size() - 4 - t, t), "pack-toc"));
    std::vector<std::string> ents;
    for (const Json& e : toc) {
      ents.push_back(e["id"].get<std::string>() + " " + std::to_string(e["o"].get<int64_t>()) +
                     " " + std::to_string(e["l"].get<int64_t>()));
    }
    out.push_back(std::move(ents));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Files of text and noise, one repeated whole and one repeating a chunk inside.
std::vector<std::string> mixedFiles() {
  std::vector<std::string> files;
  for (uint32_t i = 0; i < 6; ++i) files.push_back(words((size_t(1) + i) << 20, 40 + i));
  files.push_back(noiseOf(size_t(14) << 20, 50));
  files.push_back("\xFF\xD8\xFF\xE0" + noiseOf(size_t(3) << 20, 51));
  files.push_back(files[3]);
  files.push_back(files[2] + noiseOf(size_t(2) << 20, 52) + files[2]);
  files.push_back("");
  files.push_back("kurz");
  return files;
}

TEST(MbPutChunked, WorkersStoreInTheOrderOfOnePutterOneByOne) {
  // The reference puts every chunk itself, in the caller's thread.
  Fixture ref, f;
  for (mbRepo* r : {ref.repo.get(), f.repo.get()}) r->comp = "fast";
  f.repo->idKey = ref.repo->idKey;
  f.repo->encKey = ref.repo->encKey;
  const std::vector<std::string> files = mixedFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    mbBytesReader rd(files[i]);
    mbChunker ch(rd, kMbContentChunks);
    std::vector<std::string> want, chunks;
    bool hint = false;
    while (auto c = ch.Next()) {
      if (want.empty()) hint = mbIncompressible(*c);
      want.push_back(ref.repo->PutBlobHint(ref.ctx, *c, hint));
      chunks.push_back(std::move(*c));
    }
    const std::vector<std::string> ids = f.repo->mbPutChunked(f.ctx, files[i]);
    ASSERT_EQ(ids, want) << "Datei " << i;
    // Still on their way or appended already: known and readable at once.
    for (size_t k = 0; k < ids.size(); ++k) {
      EXPECT_TRUE(f.repo->Has(ids[k]));
      if (k == 0 || k + 1 == ids.size()) {
        EXPECT_EQ(f.repo->GetBlob(f.ctx, ids[k]), chunks[k]);
      }
    }
  }
  // A blob put directly goes in after the chunks before it.
  EXPECT_EQ(f.repo->PutBlobHint(f.ctx, "danach", false),
            ref.repo->PutBlobHint(ref.ctx, "danach", false));
  ref.repo->Flush(ref.ctx);
  f.repo->Flush(f.ctx);
  const mbRepoStats a = ref.repo->stats(), b = f.repo->stats();
  EXPECT_EQ(mbRepoStatsJSON({a.NewBlobs, a.NewBytes, a.DedupBlobs, a.RawBytes, a.NewRaw, a.Packs}),
            mbRepoStatsJSON({b.NewBlobs, b.NewBytes, b.DedupBlobs, b.RawBytes, b.NewRaw, b.Packs}));
  EXPECT_GE(b.Packs, 2);
  EXPECT_GE(b.DedupBlobs, 1);
  EXPECT_EQ(packTables(*ref.local, ref.repo->encKey), packTables(*f.local, f.repo->encKey));
  EXPECT_EQ(keysUnder(*f.local, "k/index/").size(), 1u);
}

TEST(MbPutChunked, APackWriteErrorOfQueuedChunksKeepsThemForTheNextFlush) {
  Fixture f;
  const std::string data = noiseOf(size_t(40) << 20, 60);
  std::vector<std::string> ids, chunks;
  {
    mbBytesReader rd(data);
    mbChunker ch(rd, kMbContentChunks);
    while (auto c = ch.Next()) {
      ids.push_back(f.repo->blobID(*c));
      chunks.push_back(std::move(*c));
    }
  }
  f.st->failKeys(FaultStore::Op::Put, "k/packs/*");
  // The error comes from whichever call appends the chunk that fills a pack.
  std::string err = errorOf([&] { f.repo->mbPutChunked(f.ctx, data); });
  if (err.empty()) err = errorOf([&] { f.repo->Flush(f.ctx); });
  EXPECT_EQ(err, kRefused);
  EXPECT_TRUE(keysUnder(*f.local, "k/packs/").empty());
  // The put stopped at the error; every chunk it handed on is kept and readable.
  size_t kept = 0;
  while (kept < ids.size() && f.repo->Has(ids[kept])) ++kept;
  ASSERT_GE(kept, 4u);
  EXPECT_EQ(f.repo->GetBlob(f.ctx, ids[kept - 1]), chunks[kept - 1]);
  f.st->failKeys(FaultStore::Op::Put, "");
  f.repo->Flush(f.ctx);
  const auto again = f.reopen();
  std::string back;
  for (size_t k = 0; k < kept; ++k) back += again->GetBlob(f.ctx, ids[k]);
  EXPECT_EQ(back, data.substr(0, back.size()));
  // The rest goes in with a second put of the same content, the kept chunks as duplicates.
  EXPECT_EQ(f.repo->mbPutChunked(f.ctx, data), ids);
  EXPECT_EQ(f.repo->stats().NewBlobs, int64_t(ids.size()));
}

TEST(MbPutChunked, ManyPuttersShareTheWorkersAndADroppedRepositoryWaitsForThem) {
  Fixture f;
  f.repo->comp = "fast";
  const std::string shared = words(size_t(5) << 20, 70);
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::string> own(4);
  std::vector<std::string> sharedIds(4);
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
      own[t] = words(size_t(3 + t) << 20, 80 + uint32_t(t)) + noiseOf(size_t(2) << 20, 90 + t);
      threads.emplace_back([&, t] {
        got[t] = f.repo->mbPutChunked(f.ctx, own[t]);
        const auto ids = f.repo->mbPutChunked(f.ctx, shared);
        for (const auto& id : ids) sharedIds[t] += id;
      });
    }
    for (auto& th : threads) th.join();
  }
  for (size_t t = 1; t < 4; ++t) EXPECT_EQ(sharedIds[t], sharedIds[0]);
  f.repo->Flush(f.ctx);
  const mbRepoStats s = f.repo->stats();
  const auto again = f.reopen();
  int64_t chunks = 0;
  for (size_t t = 0; t < 4; ++t) {
    std::string back;
    for (const auto& id : got[t]) back += again->GetBlob(f.ctx, id);
    EXPECT_EQ(back, own[t]);
    chunks += int64_t(got[t].size());
  }
  const int64_t sharedChunks = int64_t(sharedIds[0].size() / 64);
  EXPECT_EQ(s.NewBlobs, chunks + sharedChunks);
  EXPECT_EQ(s.DedupBlobs, 3 * sharedChunks);
  // Dropped with chunks in the workers: nothing is written and nothing is left running.
  const auto before = keysUnder(*f.local, "k/packs/");
  {
    auto r = f.reopen();
    r->mbPutChunked(f.ctx, words(size_t(12) << 20, 99));
  }
  EXPECT_EQ(keysUnder(*f.local, "k/packs/"), before);
}

// Opens the gates when it goes, also when a failed check ends a test early: the repositories
// dropped after it wait for their pack writes.
struct OpenOnExit {
  std::vector<std::shared_ptr<GateStore>> gates;
  ~OpenOnExit() {
    for (auto& g : gates) g->open();
  }
};

// Two puts of one content that both wait for room while the writers hold two packs: the
// content is stored once, as by two puts that never waited.
TEST(MbBlobs, TwoPutsOfOneContentThatWaitForRoomStoreItOnce) {
  TempDir dir;
  auto gate = std::make_shared<GateStore>(std::make_shared<mbLocalStore>(dir.file("r")));
  const CancelCtx ctx;
  auto repo = mbRepoInit(ctx, gate, "k/", "kunde", randomBytes(32)).repo;
  const OpenOnExit opener{{gate}};
  const size_t n = (size_t(1) << 20) - 29;
  // Two packs with the gate and a full open one: the next put waits for room.
  std::jthread filler([&] {
    for (int i = 0; i < 48; ++i) repo->PutBlobHint(ctx, noiseOf(n, 300 + uint32_t(i)), true);
  });
  EXPECT_TRUE(testing::eventually([&] { return repo->stats().NewBlobs == 48; }));
  const std::string same = noiseOf(n, 999);
  std::vector<std::jthread> twins;
  for (int t = 0; t < 2; ++t) twins.emplace_back([&] { repo->PutBlobHint(ctx, same, true); });
  EXPECT_TRUE(testing::eventually([&] { return repo->stats().RawBytes == int64_t(50 * n); }));
  // Time for both to reach the wait; the verdict holds however far they got.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate->open();
  filler.join();
  for (auto& t : twins) t.join();
  repo->Flush(ctx);
  const mbRepoStats s = repo->stats();
  EXPECT_EQ(s.NewBlobs, 49);
  EXPECT_EQ(s.DedupBlobs, 1);
  EXPECT_EQ(s.NewRaw, int64_t(49 * n));
  EXPECT_EQ(repo->GetBlob(ctx, repo->blobID(same)), same);
}

// A slow store that counts the pack writes under way and, when told to, refuses them.
class SlowStore : public FaultStore {
 public:
  using FaultStore::FaultStore;
  std::atomic<bool> refuse{false};
  void Put(const CancelCtx& ctx, const std::string& key, std::string_view data) override {
    if (key.find("/packs/") != std::string::npos) {
      const int now = ++inFlight_;
      for (int m = most_; m < now && !most_.compare_exchange_weak(m, now);) {
      }
      ++packPuts_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --inFlight_;
      if (refuse) throw Error("Speicherfehler (Test)");
    }
    FaultStore::Put(ctx, key, data);
  }
  int most() const { return most_; }
  int packPuts() const { return packPuts_; }

 private:
  std::atomic<int> inFlight_{0}, most_{0}, packPuts_{0};
};

// 128 puts of 1 MiB against a target that refuses every pack: the repository holds two packs
// at most (the failed one and the open one), writes no more than two at once, throws the
// store's error from every put that needs room once the open pack is full, and keeps what it
// holds for a flush once the target takes writes again; against a good target it holds less
// than twice as much.
TEST(MbBlobs, ATargetThatRefusesEveryPackHoldsTwoPacksAtMost) {
  const size_t n = (size_t(1) << 20) - 29;
  size_t peak[2] = {0, 0};
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "verweigert" : "gut");
    TempDir dir;
    auto slow = std::make_shared<SlowStore>(std::make_shared<mbLocalStore>(dir.file("r")));
    slow->refuse = refuse;
    const CancelCtx ctx;
    const std::string key = randomBytes(32);
    auto repo = mbRepoInit(ctx, slow, "k/", "kunde", key).repo;
    int errors = 0, firstError = -1;
    std::vector<std::string> stored;
    for (int i = 0; i < 128; ++i) {
      const std::string data = noiseOf(n, 500 + uint32_t(i));
      try {
        stored.push_back(repo->PutBlobHint(ctx, data, true));
      } catch (const mbRepoWriteError& e) {
        EXPECT_EQ(std::string(e.what()), kRefused);
        if (firstError < 0) firstError = i;
        ++errors;
        if (repo->Has(repo->blobID(data))) stored.push_back(repo->blobID(data));
      }
    }
    peak[refuse] = repo->peakPackBytes();
    EXPECT_LE(slow->most(), 2);
    if (!refuse) {
      EXPECT_EQ(errors, 0);
      repo->Flush(ctx);
      continue;
    }
    EXPECT_GT(errors, 128 - 48) << "ab dem ersten Fehler " << firstError;
    EXPECT_LE(peak[1], 2 * kMbPackSize + (size_t(2) << 20));
    EXPECT_EQ(errorOf([&] { repo->Flush(ctx); }), kRefused);
    // Each put that throws has handed the failed pack on once: besides the first writes of
    // the two packs and the flush's, no write more.
    EXPECT_LE(slow->packPuts(), errors + 4);
    slow->refuse = false;
    repo->Flush(ctx);
    auto again = mbRepoOpen(ctx, slow, "k/", key, "");
    for (const std::string& id : stored) EXPECT_TRUE(again->Has(id));
  }
  EXPECT_LT(peak[1], 2 * peak[0]) << peak[1] << " gegen " << peak[0];
}

// A cancelled job does not wait for a slow target: the put waiting for room and the flush
// waiting for the writers end with the context's reason, and a deadline ends them too.
TEST(MbBlobs, ACancelledContextEndsTheWaitsForRoomAndForTheWriters) {
  TempDir dir;
  auto gate = std::make_shared<GateStore>(std::make_shared<mbLocalStore>(dir.file("r")));
  std::stop_source stop;
  const CancelCtx ctx(stop.get_token());
  auto repo = mbRepoInit(CancelCtx(), gate, "k/", "kunde", randomBytes(32)).repo;
  const OpenOnExit opener{{gate}};
  const size_t n = (size_t(1) << 20) - 29;
  std::string err;
  std::atomic<int> done{0};
  std::jthread putter([&] {
    err = errorOf([&] {
      for (int i = 0; i < 64; ++i) {
        repo->PutBlobHint(ctx, noiseOf(n, 700 + uint32_t(i)), true);
        ++done;
      }
    });
  });
  EXPECT_TRUE(testing::eventually([&] { return gate->inFlight() == 2; }));
  EXPECT_TRUE(testing::eventually([&] { return repo->stats().NewBlobs == 48; }));
  stop.request_stop();
  putter.join();
  EXPECT_EQ(err, "Vorgang abgebrochen");
  EXPECT_EQ(done.load(), 47);  // the 48th was stored and then waited for room
  EXPECT_EQ(errorOf([&] { repo->Flush(ctx); }), "Vorgang abgebrochen");
  EXPECT_EQ(errorOf([&] { repo->Flush(CancelCtx().withTimeout(std::chrono::milliseconds(50))); }),
            "Zeitlimit überschritten");
  gate->open();
  repo->Flush(CancelCtx());
  EXPECT_EQ(repo->stats().Packs, 3);
}

// Every repository writes its packs with writers of its own: two customers whose targets
// hold every pack write (as many as the process once had writers for all) leave a third
// customer's backup and flush untouched.
TEST(MbBlobs, ASlowTargetHoldsUpOnlyItsOwnRepository) {
  const size_t n = (size_t(1) << 20) - 29;
  const CancelCtx ctx;
  std::vector<TempDir> dirs(3);
  std::vector<std::shared_ptr<GateStore>> gates;
  std::vector<std::unique_ptr<mbRepo>> slow;
  std::vector<std::jthread> putters;
  for (int c = 0; c < 2; ++c) {
    gates.push_back(std::make_shared<GateStore>(std::make_shared<mbLocalStore>(dirs[c].file("r"))));
    slow.push_back(mbRepoInit(ctx, gates.back(), "k/", "kunde", randomBytes(32)).repo);
  }
  for (int c = 0; c < 2; ++c) {
    putters.emplace_back([&, c] {
      for (int i = 0; i < 40; ++i) slow[c]->PutBlobHint(ctx, noiseOf(n, 800 + uint32_t(i)), true);
    });
  }
  for (auto& g : gates) EXPECT_TRUE(testing::eventually([&] { return g->inFlight() == 2; }));
  auto local = std::make_shared<mbLocalStore>(dirs[2].file("r"));
  const std::string key = randomBytes(32);
  auto good = mbRepoInit(ctx, local, "k/", "kunde", key).repo;
  const OpenOnExit opener{gates};
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(good->PutBlobHint(ctx, noiseOf(n, 900 + uint32_t(i)), true));
  EXPECT_EQ(errorOf([&] { good->Flush(ctx.withTimeout(testing::kEventually)); }), "");
  EXPECT_EQ(good->stats().Packs, 3);
  EXPECT_EQ(errorOf([&] { mbRepoOpen(ctx, local, "k/", key, "")->GetBlob(ctx, ids[39]); }), "");
}

}  // namespace
}  // namespace pelkar
