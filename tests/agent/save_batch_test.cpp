// Enrolments that finish while a save runs share the next save.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "base/fs.h"
#include "base/text.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

// The real disk, with every save counted and the first one held at its last step until the
// test lets it go.
class GateFS : public FileSystem {
 public:
  std::string readFile(const std::string& p) override { return realFS().readFile(p); }
  bool exists(const std::string& p) override { return realFS().exists(p); }
  std::unique_ptr<WritableFile> create(const std::string& p, mode_t m) override {
    return realFS().create(p, m);
  }
  void rename(const std::string& from, const std::string& to) override {
    if (hasSuffix(to, "/data.enc")) {
      std::unique_lock lock(mu);
      if (++saves == 1) {
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
      }
    }
    realFS().rename(from, to);
  }
  bool renameNoReplace(const std::string& from, const std::string& to) override {
    return realFS().renameNoReplace(from, to);
  }
  void remove(const std::string& p) override { realFS().remove(p); }
  void createDirs(const std::string& p, mode_t m) override { realFS().createDirs(p, m); }
  void syncDir(const std::string& d) override { realFS().syncDir(d); }
  bool overwriteZeros(const std::string& p) override { return realFS().overwriteZeros(p); }

  std::mutex mu;
  std::condition_variable cv;
  int saves = 0;
  bool inside = false, open = false;
};

TEST(SaveBatch, CallersDuringARunningSaveShareTheNextOne) {
  ServerTestDir dir;
  GateFS fs;
  auto store = OpenStore(DataDir(dir.dataDir(), dir.data().keys(), fs));
  SaveBatch batch;

  std::thread first([&] { batch.saveAfter(*store); });
  {
    std::unique_lock lock(fs.mu);
    fs.cv.wait(lock, [&] { return fs.inside; });
  }
  std::vector<std::thread> later;
  for (int i = 0; i < 3; ++i) {
    later.emplace_back([&, i] {
      store->Write([&](Tx& tx) { tx.Settings()["n" + std::to_string(i)] = i; });
      batch.saveAfter(*store);
    });
  }
  while (batch.waiting() < 3) std::this_thread::yield();
  {
    std::lock_guard lock(fs.mu);
    fs.open = true;
  }
  fs.cv.notify_all();
  first.join();
  for (std::thread& t : later) t.join();
  EXPECT_EQ(fs.saves, 2);

  // Each caller's change is on disk when it returns.
  auto reread = OpenStore(dir.data());
  reread->Read([](const Tx& tx) {
    for (const char* k : {"n0", "n1", "n2"}) EXPECT_TRUE(tx.D().Settings.contains(k)) << k;
  });
  EXPECT_EQ(batch.waiting(), 0);
}

}  // namespace
}  // namespace pelkar::testing
