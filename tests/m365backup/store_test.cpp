/*
 * Runs a file-backed object store, the choice of a store from a config and a parallel reader
 * against real files. Each test builds its own temporary folder, so no state passes from one to
 * the next. Failures are injected at two levels: FaultFS sits beneath the store and breaks single
 * file system steps, while FaultStore wraps a whole store and breaks single calls. Several tests
 * look past the store with stat or a directory walk, because its own listing hides temporary
 * files.
 */
#include "m365backup/backend/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "mb_test.h"
#include "support/eventually.h"
#include "support/fault_fs.h"
#include "support/fault_store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::FaultFS;
using testing::FaultStore;
using testing::TempDir;

// Every file below `dir`, temporary ones included, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  // The directory iterator throws on a missing path, and a store makes its root only at the first
  // write.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

TEST(MbLocalStore, RefusesKeysThatWouldLeaveTheRootOrNameAnotherFile) {
  TempDir dir;
  mbLocalStore st(dir.file("r"));
  const CancelCtx ctx;
  // The explicit length 3 keeps the NUL inside the last key; built from the bare literal, the
  // string would end at "a", which is a valid key.
  const std::string keys[] = {"a/../b", "/a", "", "a\\b", "a..b", std::string("a\0b", 3)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(errorOf([&] { st.Put(ctx, key, "x"); }), "ungültiger Schlüssel");
    // A valid key with no object would give mbNotFoundError here, and Delete would pass silently,
    // so the fixed text shows that the key itself was refused.
    EXPECT_EQ(errorOf([&] { st.Get(ctx, key); }), "ungültiger Schlüssel");
    EXPECT_EQ(errorOf([&] { st.GetRange(ctx, key, 0, 1); }), "ungültiger Schlüssel");
    EXPECT_EQ(errorOf([&] { st.Delete(ctx, key); }), "ungültiger Schlüssel");
    EXPECT_EQ(errorOf([&] { st.Extend(ctx, key, Time::now()); }), "ungültiger Schlüssel");
  }
  // Looks at the parent of the root "r", so a file placed beside the root would be found as well.
  EXPECT_TRUE(filesBelow(dir.path()).empty());
}

TEST(MbLocalStore, WritesOnceAndKeepsTheFirstObject) {
  TempDir dir;
  mbLocalStore st(dir.file("r"));
  const CancelCtx ctx;
  st.Put(ctx, "4711/packs/ab/abc", "erste");
  const std::string file = dir.file("r/4711/packs/ab/abc");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0400u);
  struct stat folder {};
  ASSERT_EQ(::stat(dir.file("r/4711/packs").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  st.Put(ctx, "4711/packs/ab/abc", "zweit");  // same length: counts as the same object
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // An unchanged inode and modification time show that the second Put neither replaced the file by
  // a rename nor wrote into it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(st.Get(ctx, "4711/packs/ab/abc"), "erste");

  // The umlaut takes two bytes in UTF-8, so this is 7 bytes against the stored 5. A differing
  // length is a conflict and raises an error, unlike the equal length above.
  EXPECT_EQ(errorOf([&] { st.Put(ctx, "4711/packs/ab/abc", "länger"); }),
            "4711/packs/ab/abc existiert bereits (Überschreiben nicht erlaubt)");
  EXPECT_EQ(st.Get(ctx, "4711/packs/ab/abc"), "erste");
  EXPECT_EQ(st.List(ctx, ""), std::vector<std::string>{"4711/packs/ab/abc"});
}

TEST(MbLocalStore, ListsSortedKeysUnderAPrefixAndNeverTemporaryFiles) {
  TempDir dir;
  mbLocalStore st(dir.file("r"));
  const CancelCtx ctx;
  EXPECT_TRUE(st.List(ctx, "").empty());  // the root does not exist yet
  for (const char* key :
       {"4711/snapshots/b", "4711/index/2", "4711/index/1", "4712/index/1", "x"}) {
    st.Put(ctx, key, key);
  }
  // Written past the store to imitate the leftovers of an interrupted write, one at the root and
  // one in a folder that also holds real objects.
  writeFileAtomic(dir.file("r/x.tmp0123456789ab"), "halb");
  writeFileAtomic(dir.file("r/4711/index/3.tmpabc"), "halb");
  EXPECT_EQ(st.List(ctx, ""), (std::vector<std::string>{"4711/index/1", "4711/index/2",
                                                        "4711/snapshots/b", "4712/index/1", "x"}));
  EXPECT_EQ(st.List(ctx, "4711/index/"),
            (std::vector<std::string>{"4711/index/1", "4711/index/2"}));
  // The prefix is matched as text and need not end at a folder: "4711/in" finds the keys under
  // "4711/index/".
  EXPECT_EQ(st.List(ctx, "4711/in"), (std::vector<std::string>{"4711/index/1", "4711/index/2"}));
  EXPECT_TRUE(st.List(ctx, "4713/").empty());
}

TEST(MbLocalStore, ReadsWholeObjectsAndRanges) {
  TempDir dir;
  mbLocalStore st(dir.file("r"));
  const CancelCtx ctx;
  st.Put(ctx, "k", "0123456789");
  EXPECT_EQ(st.Get(ctx, "k"), "0123456789");
  EXPECT_EQ(st.GetRange(ctx, "k", 3, 4), "3456");
  // An empty range right at the end is valid, whereas 8 + 3 = 11 in the next check runs past the
  // 10 bytes.
  EXPECT_EQ(st.GetRange(ctx, "k", 10, 0), "");
  EXPECT_NE(errorOf([&] { st.GetRange(ctx, "k", 8, 3); }), "");
  EXPECT_NE(errorOf([&] { st.GetRange(ctx, "k", 0, int64_t(1) << 60); }), "");
  EXPECT_EQ(errorOf([&] { st.GetRange(ctx, "k", -1, 2); }), "ungültiger Bereich");
  EXPECT_EQ(errorOf([&] { st.GetRange(ctx, "k", 0, -2); }), "ungültiger Bereich");
  EXPECT_THROW(st.Get(ctx, "fehlt"), mbNotFoundError);
  EXPECT_THROW(st.GetRange(ctx, "fehlt", 0, 1), mbNotFoundError);
  // "k" is a file, so it cannot serve as a folder; any Error will do here, not necessarily
  // mbNotFoundError.
  EXPECT_THROW(st.Get(ctx, "k/darunter"), Error);
  try {
    st.Get(ctx, "a/fehlt");
  } catch (const mbNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Objekt nicht gefunden");
  }
}

TEST(MbLocalStore, DeletesReadOnlyAndMissingObjects) {
  TempDir dir;
  mbLocalStore st(dir.file("r"));
  const CancelCtx ctx;
  st.Put(ctx, "a/b", "x");
  st.Delete(ctx, "a/b");
  EXPECT_THROW(st.Get(ctx, "a/b"), mbNotFoundError);
  // Deleting is repeatable: an object already gone, or one whose folder was never made, is no
  // error.
  st.Delete(ctx, "a/b");
  st.Delete(ctx, "nie/da");
  EXPECT_TRUE(st.List(ctx, "").empty());
}

// Whatever step of a write fails, nothing under the key is left: no object, and no
// temporary file that a listing or a later write could take for one.
TEST(MbLocalStore, AFailingWriteStepLeavesNoObject) {
  TempDir dir;
  FaultFS fs;
  mbLocalStore st(dir.file("r"), fs);
  const CancelCtx ctx;
  const std::string data(5000, 'd');
  int n = 1;
  // Round n lets step n fail. The loop ends with the first n beyond the last step, when Put
  // succeeds, so n - 1 rounds have failed by then.
  for (;; ++n) {
    SCOPED_TRACE(n);
    fs.failAt(n);
    try {
      st.Put(ctx, "4711/packs/ab/k", data);
      break;
    } catch (const Error&) {
    }
    // Switches the fault off, so that the checks below read through the same file system
    // undisturbed.
    fs.failAt(0);
    EXPECT_TRUE(st.List(ctx, "").empty());
    EXPECT_THROW(st.Get(ctx, "4711/packs/ab/k"), mbNotFoundError);
    // List would not show a leftover temporary file, hence the directory walk. It counts files
    // only, so empty folders may remain.
    EXPECT_TRUE(filesBelow(dir.file("r")).empty());
  }
  EXPECT_GE(n, 5);  // folders, create, append, sync, close, move into place
  EXPECT_EQ(st.Get(ctx, "4711/packs/ab/k"), data);
}

// A store whose folder has gone after it was set up (an unmounted disk) refuses to write
// instead of making an empty one in its place; one never set up is made at its first write.
TEST(MbLocalStore, AVanishedRootIsNotMadeAnew) {
  TempDir dir;
  const std::string root = dir.file("platte/archiv");
  mbLocalStore fresh(root);
  fresh.Put(CancelCtx(), "k/a", "x");
  std::filesystem::remove_all(root);
  mbLocalStore st(root);
  // Marks the root as set up before. Without this call, Put would create the folder, as it did for
  // the first store above.
  mbRequireRoot(st);
  try {
    st.Put(CancelCtx(), "k/b", "y");
    FAIL() << "geschrieben";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("fehlt (Datenträger nicht eingebunden?)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(MbOpenStore, PicksTheStoreByExactKind) {
  TempDir dir;
  mbStorageCfg cfg;
  EXPECT_EQ(mbOpenStore(dir.path(), cfg)->Name(), "Verzeichnis " + dir.path() + "/repo");
  cfg.Kind = "local";
  cfg.Path = dir.file("eigen");
  auto st = mbOpenStore(dir.path(), cfg);
  // The store is already open, so a later change to the config must not move it.
  cfg.Path = dir.file("anders");
  EXPECT_EQ(st->Name(), "Verzeichnis " + dir.file("eigen"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("eigen")));  // nothing made before the first write
  // Kinds are compared with case, so "Local" is refused although "local" works.
  for (const char* kind : {"S3", "Local", "ftp"}) {
    cfg.Kind = kind;
    EXPECT_EQ(errorOf([&] { mbOpenStore(dir.path(), cfg); }),
              std::string("unbekanntes Speicherziel \"") + kind + "\"");
  }
  // The quote and the newline must appear escaped in the message, which keeps it on one line.
  cfg.Kind = "a\"b\n";
  EXPECT_EQ(errorOf([&] { mbOpenStore(dir.path(), cfg); }),
            "unbekanntes Speicherziel \"a\\\"b\\n\"");
}

// Counts the reads in flight; the first eight wait until eight run at once, so a reader that
// ran fewer in parallel shows up as a lower maximum.
class CountingStore : public FaultStore {
 public:
  using FaultStore::FaultStore;
  // Runs in three steps: count the call in, hold the first eight back, then read with the lock
  // dropped so that reads can really overlap. With a reader that runs one at a time, the first
  // call waits until the timeout, later ones pass straight through, and the maximum stays 1.
  std::string Get(const CancelCtx& ctx, const std::string& key) override {
    {
      std::unique_lock lock(mu_);
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      cv_.notify_all();
      if (started_++ < 8) {
        cv_.wait_for(lock, testing::kEventually, [&] { return inFlight_ >= 8 || released_; });
        // Stays set for good. The eighth call may finish before a waiter wakes, which then sees
        // only 7 in flight and would otherwise wait on.
        released_ = true;
      }
    }
    // The destructor counts the call out even when the read throws, as it does for a failing key.
    struct Leave {
      CountingStore* s;
      ~Leave() {
        std::lock_guard lock(s->mu_);
        --s->inFlight_;
      }
    } leave{this};
    return FaultStore::Get(ctx, key);
  }
  int maxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // All guarded by mu_. started_ only grows, while inFlight_ falls again as calls finish.
  int inFlight_ = 0, maxInFlight_ = 0, started_ = 0;
  bool released_ = false;
};

TEST(MbGetMany, ReadsAtMostEightAtOnceAndKeepsTheKeyOrder) {
  TempDir dir;
  auto local = std::make_shared<mbLocalStore>(dir.file("r"));
  CountingStore st(local);
  const CancelCtx ctx;
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    // Keys run downwards from index/19 to index/00, so results returned in sorted order would not
    // match.
    keys.push_back(fmt::format("index/{:02}", 19 - i));
    // Leaves out every fourth key, index/16, 12, 08, 04 and 00. index/01 comes at i = 18 and is
    // stored, so its error below is the injected one.
    if (i % 4 != 3) local->Put(ctx, keys.back(), "inhalt " + keys.back());
  }
  st.failKeys(FaultStore::Op::Get, "index/01");
  const mbGetManyResult r = mbGetMany(ctx, st, keys);
  ASSERT_EQ(r.data.size(), 20u);
  ASSERT_EQ(r.errors.size(), 20u);
  EXPECT_EQ(st.maxInFlight(), 8);
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(keys[i]);
    if (keys[i] == "index/01") {
      // A storage fault must stay distinct from a missing object, and neither may stop the other
      // keys from being read.
      EXPECT_FALSE(isMbNotFound(r.errors[i]));
      EXPECT_EQ(errorOf([&] { std::rethrow_exception(r.errors[i]); }), "Speicherfehler (Test)");
    } else if (i % 4 == 3) {
      EXPECT_TRUE(isMbNotFound(r.errors[i]));
    } else {
      EXPECT_FALSE(r.errors[i]);
      EXPECT_EQ(r.data[i], "inhalt " + keys[i]);
    }
  }
  EXPECT_TRUE(mbGetMany(ctx, st, {}).data.empty());
}

TEST(FaultStore, FailsTheNthCallAndKeysOfAPattern) {
  TempDir dir;
  FaultStore st(std::make_shared<mbLocalStore>(dir.file("r")));
  const CancelCtx ctx;
  st.failNth(FaultStore::Op::Put, 2);
  st.Put(ctx, "a", "1");
  EXPECT_EQ(errorOf([&] { st.Put(ctx, "b", "2"); }), "Speicherfehler (Test)");
  // The fault strikes once: the third Put goes through, and the count of 3 includes the failed
  // one.
  st.Put(ctx, "b", "2");
  EXPECT_EQ(st.count(FaultStore::Op::Put), 3);
  st.failKeys(FaultStore::Op::Get, "p*/x");
  EXPECT_NE(errorOf([&] { st.Get(ctx, "packs/ab/x"); }), "");
  EXPECT_EQ(st.Get(ctx, "a"), "1");
  st.failKeys(FaultStore::Op::Delete, "b");
  EXPECT_NE(errorOf([&] { st.Delete(ctx, "b"); }), "");
  // Asks the wrapped store directly: the failed Delete did not reach it, so "b" is still there.
  EXPECT_EQ(st.inner().List(ctx, ""), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace pelkar
