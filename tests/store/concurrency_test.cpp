// Readers, writers and saves at once. No timing assumptions: every thread does a fixed
// amount of work, and the checks are invariants that any interleaving must keep.
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "store/crypt.h"
#include "store/document.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

struct Rollback {};

// The invariant: the counter object's "n" equals the number of Item objects. Writers that
// throw half-way would break it unless their changes are undone.
int64_t itemCount(const Data& d) {
  int64_t n = 0;
  for (const auto& [id, o] : d.Objects) n += o.Class == "Item";
  return n;
}

TEST(Concurrency, ReadersWritersAndSavesKeepTheDocumentWhole) {
  testing::TempDir tmp;
  auto s = OpenStore(storetest::dataDir(tmp.path()));
  s->Write([](Tx& tx) {
    Obj c;
    c.ID = "counter";
    c.Class = "Counter";
    c.P["n"] = 0;
    tx.Add(std::move(c));
  });

  constexpr int kWriters = 3, kWrites = 150, kReaders = 4, kReads = 300, kSaves = 15;
  std::atomic<int> broken{0}, badFiles{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        try {
          s->Write([&](Tx& tx) {
            Obj item;
            item.Class = "Item";
            item.P["num"] = tx.NextNum();
            tx.Add(std::move(item));
            tx.Settings()["last"] = w;
            if (i % 3 == 0) throw Rollback{};
            Obj* c = tx.Mut("counter");
            c->P["n"] = c->I("n") + 1;
          });
        } catch (const Rollback&) {
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        s->Read([&](const Tx& tx) {
          if (tx.Get("counter")->I("n") != itemCount(tx.D())) ++broken;
          if (int64_t(tx.Live("Item").size()) != itemCount(tx.D())) ++broken;
        });
      }
    });
  }
  auto checkFile = [&] {
    Data d = decodeData(decryptFileBytes(s->key(), readFile(tmp.file("data.enc")), kDbPurpose));
    if (d.Objects.at("counter").I("n") != itemCount(d)) ++badFiles;
  };
  threads.emplace_back([&] {
    for (int i = 0; i < kSaves; ++i) {
      s->Save();
      checkFile();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kSaves; ++i) {
      s->FlushIfDirty();
      if (std::filesystem::exists(tmp.file("data.enc"))) checkFile();
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(broken, 0);
  EXPECT_EQ(badFiles, 0);
  s->Save();
  auto reopened = OpenStore(storetest::dataDir(tmp.path()));
  reopened->Read([&](const Tx& tx) {
    EXPECT_EQ(itemCount(tx.D()), kWriters * (kWrites - kWrites / 3));
    EXPECT_EQ(tx.Get("counter")->I("n"), itemCount(tx.D()));
  });
}

}  // namespace
}  // namespace pelkar
