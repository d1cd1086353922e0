#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "m365backup/backend/store.h"
#include "m365backup/files/backup.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/maintenance.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"
#include "mb_moto.h"
#include "mb_service_fixture.h"
#include "support/fault_store.h"
#include "support/python_peer.h"
#include "support/s3_peer.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::localAt;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// ---- retention

TEST(MbGFSKeep, PeriodsInLocalTime) {
  testing::ScopedTZ tz("Europe/Berlin");
  struct Case {
    const char* name;
    mbGFS keep;
    std::vector<std::pair<const char*, Time>> snaps;
    std::set<std::string> want;
  };
  std::vector<std::pair<const char*, Time>> sameDay;
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 20; ++i) v.push_back(fmt::format("s{:02}", i));
    return v;
  }();
  std::set<std::string> newest14;
  for (int i = 0; i < 20; ++i) {
    sameDay.emplace_back(kNames[i].c_str(), localAt(2025, 3, 3, 1, 2 * i));
    if (i >= 6) newest14.insert(kNames[i]);
  }
  const Case cases[] = {
      {"default counts, one day", mbGFS{14, 30, 12, 12, 3}, sameDay, newest14},
      {"daily 3",
       mbGFS{0, 3, 0, 0, 0},
       {{"d1", localAt(2025, 3, 1, 10, 0)},
        {"d2", localAt(2025, 3, 2, 10, 0)},
        {"d5", localAt(2025, 3, 5, 10, 0)},
        {"d9a", localAt(2025, 3, 9, 8, 0)},
        {"d9b", localAt(2025, 3, 9, 20, 0)}},
       {"d9b", "d5", "d2"}},
      // Monday 30 December 2024 opens ISO week 1 of 2025; the Sunday before ends week 52.
      {"weekly across the ISO year",
       mbGFS{0, 0, 2, 0, 0},
       {{"sa28", localAt(2024, 12, 28, 12, 0)},
        {"so29", localAt(2024, 12, 29, 12, 0)},
        {"mo30", localAt(2024, 12, 30, 12, 0)}},
       {"mo30", "so29"}},
      // 23:30 UTC on New Year's Eve is already the first day of the year in Berlin.
      {"daily in local time",
       mbGFS{0, 2, 0, 0, 0},
       {{"a", *parseRFC3339("2024-12-31T21:30:00Z")},
        {"b", *parseRFC3339("2024-12-31T22:30:00Z")},
        {"c", *parseRFC3339("2024-12-31T23:30:00Z")}},
       {"c", "b"}},
      {"monthly and yearly",
       mbGFS{0, 0, 0, 2, 2},
       {{"jan5", localAt(2024, 1, 5, 9, 0)},
        {"dez20", localAt(2024, 12, 20, 9, 0)},
        {"feb3", localAt(2025, 2, 3, 9, 0)},
        {"feb20", localAt(2025, 2, 20, 9, 0)}},
       {"feb20", "dez20"}},
      {"all counts 0",
       mbGFS{0, 0, 0, 0, 0},
       {{"x", localAt(2025, 1, 1, 9, 0)}, {"y", localAt(2025, 6, 1, 9, 0)}},
       {"y"}},
      {"no snapshots", mbGFS{14, 30, 12, 12, 3}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<mbSnapshot> snaps;
    for (const auto& [key, at] : c.snaps) {
      mbSnapshot s;
      s.Key = key;
      s.At = at;
      snaps.push_back(std::move(s));
    }
    EXPECT_EQ(mbGFSKeep(snaps, c.keep), c.want) << c.name;
  }
}

// ---- maintenance and verification on a local repository

// A file item of the drive snapshots below.
struct DriveFile {
  std::string content;
  std::string mod = "2024-05-01T10:00:00Z";
};

struct MaintRepo {
  testing::ServiceFixture f;
  const CancelCtx ctx;
  std::unique_ptr<mbRepo> repo;

  explicit MaintRepo(const std::function<void(mbTenant&)>& edit = nullptr) {
    mbPolicy p = mbDefaultPolicy();
    p.Keep = mbGFS{};  // each unit keeps its newest snapshot only
    f.addCustomer("4711", p, edit);
    repo = f.svc->openRepo(ctx, *f.svc->tenant("4711"));
  }
  std::string store() const { return f.dir.file("speicher"); }

  // A drive snapshot of `unit` with one item per file. With `ownPack` the content goes into
  // a pack of its own, apart from the snapshot's item list.
  mbSnapshot drive(const std::string& unit, const Time& at, const std::vector<DriveFile>& files,
                   bool ownPack = false) {
    std::vector<mbItem> items(1);
    items[0].ID = "root";
    items[0].Root = items[0].Folder = true;
    for (size_t i = 0; i < files.size(); ++i) {
      mbItem it;
      it.ID = "f" + std::to_string(i);
      it.Parent = "root";
      it.Name = "datei" + std::to_string(i) + ".txt";
      it.Size = int64_t(files[i].content.size());
      it.Mod = files[i].mod;
      it.Chunks = repo->mbPutChunked(ctx, files[i].content);
      items.push_back(std::move(it));
    }
    if (ownPack) repo->Flush(ctx);
    std::string list;
    JsonWriter w(list);
    w.beginArray();
    for (const mbItem& it : items) mbWriteItem(w, it);
    w.endArray();
    mbSnapshot s;
    s.Tree = repo->PutJSONText(ctx, list);
    s.At = at;
    s.Kind = "drive";
    s.Unit = unit;
    s.UnitName = "Laufwerk " + unit;
    s.UnitType = "onedrive";
    repo->SaveSnapshot(ctx, s);
    return s;
  }
  Json run(const std::string& kind) {
    auto job = f.svc->startJob("4711", kind, Json::object(), f.svc->reg.workloads.at(kind));
    f.svc->waitJobs();
    return job->snapshot();
  }
  std::vector<std::string> keys(const std::string& sub) {
    return mbLocalStore(store()).List(ctx, "4711/" + sub);
  }
  // The key of the pack that holds `blob`, as a freshly opened index names it.
  std::string packOf(const std::string& blob) {
    auto r = f.svc->openRepo(ctx, *f.svc->tenant("4711"));
    std::set<std::string> all, holding;
    r->packSets({blob}, all, holding);
    if (holding.empty()) return "";
    return "4711/packs/" + holding.begin()->substr(0, 2) + "/" + *holding.begin();
  }
};

TEST(MbMaintenance, RetentionPacksAndOneFullIndex) {
  MaintRepo m;
  const Time t0 = localAt(2025, 3, 1, 2, 0), t1 = localAt(2025, 3, 2, 2, 0);
  // A's pack keeps one blob that B still needs: it stays whole.
  m.drive("d1", t0, {{"alt"}, {"geteilt"}});
  const mbSnapshot b = m.drive("d1", t1, {{"geteilt"}, {"neu"}});
  const std::string shared = m.repo->blobID("geteilt");
  const auto indexBefore = m.keys("index/");
  const auto packsBefore = m.keys("packs/");

  Json job = m.run("maintenance");
  ASSERT_EQ(job["status"], "ok") << job.dump();
  EXPECT_EQ(job["result"]["snapshotsRemoved"], 1);
  EXPECT_EQ(job["result"]["snapshotsKept"], 1);
  EXPECT_EQ(job["result"]["packsRemoved"], 0);
  EXPECT_FALSE(job["result"].contains("lockExtended"));
  EXPECT_FALSE(job["result"].contains("cleanup"));
  EXPECT_FALSE(job["result"].contains("copied"));
  EXPECT_EQ(m.keys("packs/"), packsBefore);
  EXPECT_EQ(m.keys("index/"), indexBefore);  // nothing deleted, nothing rewritten
  EXPECT_EQ(m.keys("snapshots/"), std::vector<std::string>{b.Key});

  // d2's older snapshot holds its pack alone; d3's older one is named by a drive state.
  const std::string stateChunk = m.repo->blobID("im Zustand");
  m.drive("d2", t0, {{"nur in c"}});
  m.drive("d2", t1, {{"d"}});
  m.drive("d3", t0, {{"im Zustand"}});
  m.drive("d3", t1, {{"f"}});
  mbDriveState st;
  st.Drive.ID = "d3";
  mbItem kept;
  kept.ID = "z";
  kept.Chunks = {stateChunk};
  st.Items["z"] = kept;
  m.f.svc->saveDriveState("4711", parseJson(mbDriveStateJSON(st)));
  const std::string deadPack = m.packOf(m.repo->blobID("nur in c"));
  const std::string statePack = m.packOf(stateChunk);
  ASSERT_FALSE(deadPack.empty());

  job = m.run("maintenance");
  ASSERT_EQ(job["status"], "ok") << job.dump();
  EXPECT_EQ(job["result"]["snapshotsRemoved"], 2);
  EXPECT_EQ(job["result"]["packsRemoved"], 1);
  const auto packs = m.keys("packs/");
  EXPECT_EQ(std::count(packs.begin(), packs.end(), deadPack), 0);
  EXPECT_EQ(std::count(packs.begin(), packs.end(), statePack), 1);
  const auto index = m.keys("index/");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(index[0], R"(4711/index/\d{8}T\d{6}-voll-[0-9a-f]{8})")) << index[0];

  // The full index alone opens the repository with everything the kept snapshots need.
  auto r = m.f.svc->openRepo(m.ctx, *m.f.svc->tenant("4711"));
  EXPECT_EQ(r->GetBlob(m.ctx, shared), "geteilt");
  EXPECT_EQ(r->GetBlob(m.ctx, stateChunk), "im Zustand");
  EXPECT_FALSE(r->Has(m.repo->blobID("nur in c")));
  EXPECT_EQ(m.run("verify")["status"], "ok");
}

TEST(MbMaintenance, AnOldIndexFileThatStaysKeepsThePacksItNames) {
  MaintRepo m;
  std::shared_ptr<testing::FaultStore> faults;
  m.f.svc->repoStoreHook = [&faults](std::shared_ptr<mbStore> st) {
    faults = std::make_shared<testing::FaultStore>(std::move(st));
    faults->failKeys(testing::FaultStore::Op::Delete, "4711/index/*");
    return faults;
  };
  const Time t0 = localAt(2025, 3, 1, 2, 0), t1 = localAt(2025, 3, 2, 2, 0);
  m.drive("d1", t0, {{"nur alt"}});
  m.drive("d1", t1, {{"neu"}});
  const std::string gone = m.repo->blobID("nur alt");
  const std::string deadPack = m.packOf(gone);
  ASSERT_FALSE(deadPack.empty());

  Json job = m.run("maintenance");
  EXPECT_EQ(job["status"], "warning") << job.dump();
  EXPECT_EQ(job["result"]["packsRemoved"], 0);
  const auto packs = m.keys("packs/");
  EXPECT_EQ(std::count(packs.begin(), packs.end(), deadPack), 1);

  // Once the old files can go, the next run deletes the pack; the blob is then gone from
  // every index as well.
  m.f.svc->repoStoreHook = nullptr;
  job = m.run("maintenance");
  EXPECT_EQ(job["status"], "ok") << job.dump();
  EXPECT_EQ(job["result"]["packsRemoved"], 1);
  EXPECT_EQ(m.keys("index/").size(), 1u);
  EXPECT_FALSE(m.f.svc->openRepo(m.ctx, *m.f.svc->tenant("4711"))->Has(gone));
  EXPECT_EQ(m.run("verify")["status"], "ok");
}

TEST(MbMaintenance, UnreadableSnapshotStopsTheCleanup) {
  MaintRepo m;
  m.drive("d1", localAt(2025, 3, 1, 2, 0), {{"nur alt"}});
  m.drive("d1", localAt(2025, 3, 2, 2, 0), {{"neu"}});
  // Sealed with another repository's key: it may need any pack.
  const std::string foreign = "4711/snapshots/20250303T020000-fremd000";
  mbLocalStore(m.store()).Put(m.ctx, foreign, mbSeal(randomBytes(32), "{}", "snapshot"));
  const auto packs = m.keys("packs/"), index = m.keys("index/");

  const Json job = m.run("maintenance");
  EXPECT_EQ(job["status"], "failed");
  EXPECT_THAT(job["error"].get<std::string>(),
              StartsWith("Stand " + foreign + " nicht lesbar – Bereinigung abgebrochen: "));
  EXPECT_EQ(job["result"]["snapshotsRemoved"], 1);  // the retention still applies
  EXPECT_FALSE(job["result"].contains("packsRemoved"));
  EXPECT_EQ(m.keys("packs/"), packs);
  EXPECT_EQ(m.keys("index/"), index);

  // The weekly check names it too: a snapshot that no longer opens is lost for restores.
  const Json v = m.run("verify");
  EXPECT_EQ(v["status"], "failed");
  EXPECT_EQ(v["error"], "1 Fehler, 0 fehlende Blobs");
  EXPECT_THAT(v["result"]["errors"][0].get<std::string>(), StartsWith("Stand " + foreign));
}

// A configuration snapshot whose tree is not the list of areas names blobs no one can tell:
// like a snapshot that does not open, it stops the cleanup before its first deletion.
TEST(MbMaintenance, AConfigurationTreeOfAnotherShapeStopsTheCleanup) {
  MaintRepo m;
  m.drive("d1", localAt(2025, 3, 1, 2, 0), {{"nur alt"}}, true);
  m.drive("d1", localAt(2025, 3, 2, 2, 0), {{"neu"}}, true);
  mbSnapshot cfg;
  cfg.At = localAt(2025, 3, 2, 3, 0);
  cfg.Kind = cfg.Unit = "config";
  cfg.Tree =
      m.repo->PutJSON(m.ctx, Json{{"key", "users"}, {"objects", Json::array({{{"blob", "b1"}}})}});
  m.repo->SaveSnapshot(m.ctx, cfg);
  m.repo->Flush(m.ctx);
  const auto packs = m.keys("packs/");
  const Json job = m.run("maintenance");
  EXPECT_EQ(job["status"], "failed") << job.dump();
  EXPECT_EQ(job["error"], "Stand " + cfg.ID +
                              " nicht lesbar – Bereinigung abgebrochen: Konfigurationsstand: "
                              "keine Liste der Bereiche");
  EXPECT_EQ(job["result"]["snapshotsRemoved"], 1);
  EXPECT_EQ(m.keys("packs/"), packs);
}

TEST(MbMaintenance, UnknownKindRefusesTheRun) {
  MaintRepo m;
  m.drive("d1", localAt(2025, 3, 1, 2, 0), {{"alt"}});
  m.drive("d1", localAt(2025, 3, 2, 2, 0), {{"neu"}});
  mbSnapshot other;
  other.At = localAt(2025, 3, 2, 3, 0);
  other.Kind = "unbekannt";
  other.Unit = "u";
  other.Tree = m.repo->PutJSON(m.ctx, Json::array());
  m.repo->SaveSnapshot(m.ctx, other);
  m.repo->Flush(m.ctx);
  const auto packs = m.keys("packs/"), snaps = m.keys("snapshots/");
  const Json job = m.run("maintenance");
  EXPECT_EQ(job["status"], "failed") << job.dump();
  EXPECT_EQ(job["error"], "Stand " + other.ID +
                              " hat die unbekannte Art \"unbekannt\" – Wartung abgebrochen, "
                              "nichts gelöscht");
  EXPECT_FALSE(job["result"].contains("snapshotsRemoved"));
  EXPECT_EQ(m.keys("packs/"), packs);
  EXPECT_EQ(m.keys("snapshots/"), snaps);
}

// A pack that no index names (a job killed between its pack and its index file) goes only
// after it has stayed unnamed for the grace time; one that an index names by then stays.
TEST(MbMaintenance, UnnamedPacksGoAfterTheGraceTime) {
  MaintRepo m;
  m.drive("d1", localAt(2025, 3, 1, 2, 0), {{"bleibt"}});
  m.repo->Flush(m.ctx);
  const std::string orphan = "4711/packs/ab/ab" + std::string(62, '0');
  mbLocalStore(m.store()).Put(m.ctx, orphan, "Rest eines abgebrochenen Laufs");
  const auto named = m.keys("packs/");

  const Time t0 = localAt(2025, 3, 2, 5, 0);
  for (const auto& [at, left] : std::vector<std::pair<Time, int64_t>>{
           {t0, 1}, {t0.add(std::chrono::hours(24 * 7 - 1)), 1}}) {
    m.f.setNow(at);
    const Json job = m.run("maintenance");
    ASSERT_EQ(job["status"], "ok") << job.dump();
    EXPECT_EQ(job["result"]["orphanPacksWaiting"], left);
    EXPECT_EQ(job["result"]["orphanPacksRemoved"], 0);
  }
  m.f.setNow(t0.add(std::chrono::hours(24 * 7)));
  const Json job = m.run("maintenance");
  ASSERT_EQ(job["status"], "ok") << job.dump();
  EXPECT_EQ(job["result"]["orphanPacksRemoved"], 1);
  EXPECT_EQ(job["result"]["orphanPacksWaiting"], 0);
  const auto packs = m.keys("packs/");
  EXPECT_EQ(std::count(packs.begin(), packs.end(), orphan), 0);
  EXPECT_EQ(packs.size(), named.size() - 1);
  EXPECT_EQ(m.run("verify")["status"], "ok");
}

// Every index file lost: the packs' own tables give the index back, the next maintenance
// writes it, and the weekly check finds every kept snapshot whole again.
TEST(MbMaintenance, RebuildsTheIndexFromThePacks) {
  MaintRepo m([](mbTenant& t) { t.Policy.Keep.Last = 2; });
  m.drive("d1", localAt(2025, 3, 1, 2, 0), {{"nur im ersten Stand"}}, true);
  m.drive("d1", localAt(2025, 3, 2, 2, 0), {{"neu"}}, true);
  const size_t packs = m.keys("packs/").size();
  for (const std::string& key : m.keys("index/")) fs::remove(m.store() + "/" + key);
  Json job = m.run("verify");
  ASSERT_EQ(job["status"], "failed") << job.dump();

  job = m.run("maintenance");
  ASSERT_EQ(job["status"], "warning") << job.dump();
  EXPECT_EQ(job["result"]["reindexedPacks"], int64_t(packs));
  EXPECT_GE(job["result"]["reindexedBlobs"].get<int64_t>(), 4);
  EXPECT_EQ(job["result"]["packsRemoved"], 0);
  EXPECT_EQ(m.keys("packs/").size(), packs);
  job = m.run("verify");
  EXPECT_EQ(job["status"], "ok") << job.dump();
  auto r = m.f.svc->openRepo(m.ctx, *m.f.svc->tenant("4711"));
  EXPECT_EQ(r->GetBlob(m.ctx, r->blobID("nur im ersten Stand")), "nur im ersten Stand");
}

TEST(MbMaintenance, LocalCopyTarget) {
  MaintRepo m([](mbTenant& t) { t.Copy.Kind = "local"; });
  const std::string copy = m.f.dir.path() + "-kopie";
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{copy};
  // The content lies in a pack that reading the snapshots never touches.
  m.drive("d1", localAt(2025, 3, 2, 2, 0), {{"inhalt"}}, true);
  const std::string contentPack = m.packOf(m.repo->blobID("inhalt"));

  Json job = m.run("maintenance");
  ASSERT_EQ(job["status"], "ok") << job.dump();
  const auto primary = m.keys("");
  EXPECT_EQ(job["result"]["copied"], int64_t(primary.size()));
  EXPECT_EQ(job["result"]["copyFailed"], 0);
  EXPECT_EQ(job["result"]["copyTarget"], mbLocalStore(copy + "/repo").Name());
  EXPECT_EQ(mbLocalStore(copy + "/repo").List(m.ctx, "4711/"), primary);
  EXPECT_EQ(readFile(copy + "/repo/" + contentPack), readFile(m.store() + "/" + contentPack));

  job = m.run("maintenance");
  EXPECT_EQ(job["result"]["copied"], 0);

  // A source object that cannot be read leaves the copy incomplete, and the job says so.
  fs::remove(copy + "/repo/" + contentPack);
  fs::remove(m.store() + "/" + contentPack);
  fs::create_symlink(m.f.dir.file("gibt-es-nicht"), m.store() + "/" + contentPack);
  job = m.run("maintenance");
  EXPECT_EQ(job["status"], "warning");
  EXPECT_EQ(job["result"]["copied"], 0);
  EXPECT_EQ(job["result"]["copyFailed"], 1);
  EXPECT_THAT(job["warnings"], Contains(StartsWith("Zweitkopie " + contentPack + ": lesen: ")));
}

TEST(MbVerify, CleanThenOneFlippedByte) {
  MaintRepo m;
  m.drive("d1", localAt(2025, 3, 1, 2, 0), {{"erster Stand"}});
  m.drive("d1", localAt(2025, 3, 2, 2, 0), {{std::string(5000, 'x') + "inhalt"}}, true);
  Json job = m.run("verify");
  ASSERT_EQ(job["status"], "ok") << job.dump();
  EXPECT_EQ(job["result"]["packs"], int64_t(m.keys("packs/").size()));
  EXPECT_EQ(job["result"]["blobs"], 4);  // two item lists, two contents
  EXPECT_EQ(job["result"]["snapshots"], 2);
  EXPECT_EQ(job["result"]["missingBlobs"], 0);
  EXPECT_EQ(job["result"]["errors"], Json::array());

  const std::string pack = m.packOf(m.repo->blobID(std::string(5000, 'x') + "inhalt"));
  const std::string path = m.store() + "/" + pack;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40);
    char c = 0;
    f.get(c);
    f.seekp(40);
    f.put(char(c ^ 0x01));
  }
  job = m.run("verify");
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"], "1 Fehler, 0 fehlende Blobs");
  const std::string name = pack.substr(pack.rfind('/') + 1);
  EXPECT_THAT(job["result"]["errors"],
              ElementsAre(AllOf(HasSubstr("Pack " + name.substr(0, 12)), HasSubstr("beschädigt"))));
}

// What the index names must be in the store, and every kept snapshot in the index: each
// index file taken away on its own fails the check, and so does a pack that only the older
// of two kept snapshots needs, naming that snapshot.
TEST(MbVerify, LostIndexFileOrPackOfAnOlderKeptSnapshot) {
  MaintRepo m([](mbTenant& t) { t.Policy.Keep.Last = 2; });
  const mbSnapshot s1 = m.drive("d1", localAt(2025, 3, 1, 2, 0), {{"nur im ersten Stand"}}, true);
  const mbSnapshot s2 = m.drive("d1", localAt(2025, 3, 2, 2, 0), {{"neu"}}, true);
  Json job = m.run("verify");
  ASSERT_EQ(job["status"], "ok") << job.dump();

  const std::vector<std::string> index = m.keys("index/");
  ASSERT_GE(index.size(), 3u);
  for (const std::string& key : index) {
    SCOPED_TRACE(key);
    const std::string path = m.store() + "/" + key;
    const std::string bytes = readFile(path);
    fs::remove(path);
    job = m.run("verify");
    EXPECT_EQ(job["status"], "failed");
    EXPECT_GE(job["result"]["missingBlobs"].get<int64_t>(), 1);
    EXPECT_THAT(job["result"]["errors"],
                Contains(AllOf(HasSubstr("Blobs fehlen im Index"), HasSubstr("Laufwerk d1"))));
    writeFileAtomic(path, bytes);
  }
  ASSERT_EQ(m.run("verify")["status"], "ok");

  const std::string pack = m.packOf(m.repo->blobID("nur im ersten Stand"));
  ASSERT_FALSE(pack.empty());
  fs::remove(m.store() + "/" + pack);
  job = m.run("verify");
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"], "1 Fehler, 1 fehlende Blobs");
  const std::string name = pack.substr(pack.rfind('/') + 1);
  EXPECT_EQ(job["result"]["errors"], Json::array({"Pack " + name.substr(0, 12) +
                                                  " fehlt im Speicher – betrifft Stand " + s1.ID}));
  EXPECT_NE(s1.ID, s2.ID);
}

// ---- on S3 with Object Lock

class MbMaintMoto : public testing::MbMotoSuite {
 protected:
};

TEST_F(MbMaintMoto, LockExtendedOnEveryObject) {
  const std::string bucket = "wartung";
  const mbStorageCfg cfg = lockedBucket(bucket, 3);
  MaintRepo m([&](mbTenant& t) { t.Storage = cfg; });
  m.drive("d1", localAt(2025, 3, 2, 2, 0), {{"inhalt"}});
  auto head = [&](const std::string& key) {
    const auto r = moto_->s3api("head-object --bucket " + bucket + " --key sicherung/" + key);
    EXPECT_EQ(r.status, 0) << r.out;
    return *parseRFC3339(parseJson(r.out).value("ObjectLockRetainUntilDate", ""));
  };
  const std::string repoJson = "4711/repo.json";
  const Time before = head(repoJson);
  // A night two days later: every object is locked for three days from then.
  const Time night = Time::now().add(std::chrono::hours(48));
  m.f.setNow(night);

  const Json job = m.run("maintenance");
  ASSERT_THAT(job["status"].get<std::string>(), ::testing::AnyOf("ok", "warning")) << job.dump();
  const auto objs = parseJson(
      moto_->s3api("list-objects-v2 --bucket " + bucket + " --prefix sicherung/4711/").out);
  EXPECT_EQ(job["result"]["lockExtended"], int64_t(objs["Contents"].size()));
  EXPECT_TRUE(job["result"].contains("cleanup"));
  const Time after = head(repoJson);
  EXPECT_LT(before, after);
  EXPECT_LT(std::chrono::abs(since(night.add(std::chrono::hours(72)), after)),
            std::chrono::minutes(1));
}

}  // namespace
}  // namespace pelkar
