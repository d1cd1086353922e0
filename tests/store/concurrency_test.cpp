// Readers, writers and saves at once. No timing assumptions: every thread does a fixed
// amount of work, and the checks are invariants that any interleaving must keep.
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
  // Saves in many pieces, so that writers come in between them.
  s->setSaveSeams({.pieceBytes = 256});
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

struct Boom {};

std::string savedText(const Store& s, const testing::TempDir& tmp) {
  return decryptFileBytes(s.key(), readFile(tmp.file("data.enc")), kDbPurpose);
}

// A save lets writers in between its pieces, and writes the document exactly as it stood
// when the save began: here one piece per entry, and at every gap a write changes another
// part of the document, ahead of the save and behind it (the saving thread itself writes, so
// a lock held across the gap would hang the test).
TEST(Saves, WriteTheStateTheyBeganWithWhileWritersGoOnBetweenPieces) {
  testing::TempDir tmp;
  writeFileAtomic(tmp.file("data.json"), R"({"seq":3,"objects":{
    "o01":{"id":"o01","class":"Incident","p":{"n":1}},"o02":{"id":"o02","class":"Incident"},
    "o03":{"id":"o03","class":"Incident"},"o04":{"id":"o04","class":"Incident"},
    "o05":{"id":"o05","class":"Incident"},"o06":{"id":"o06","class":"Incident"},
    "o07":{"id":"o07","class":"Incident"},"o08":{"id":"o08","class":"Incident"},
    "o09":{"id":"o09","class":"Incident"},"o10":{"id":"o10","class":"Incident","rel":{"org":["o01"]}}},
    "secrets":{"s1":"a","s2":"b","s3":"c"},"sessions":{"k1":{"user_id":"o01"},"k2":{}},
    "perf":{"c1":[1,2,3],"c2":[1],"c3":[1,2]},"states":{"c1":[],"c2":[]},
    "settings":{"x":1,"y":2},"lists":[{"id":"L"}],"nav":[{"id":"N"}],"outbox":[]})");
  auto s = OpenStore(storetest::dataDir(tmp.path()));

  using Change = std::function<void(Tx&, int)>;
  const Change changes[] = {
      [](Tx& tx, int n) {
        tx.Mut("o10")->P["n"] = n;
        tx.Mut("o01")->Rel["org"] = {"o10"};
      },
      [](Tx& tx, int n) {
        for (const char* prefix : {"o00-", "o99-"}) {
          Obj o;
          o.ID = prefix + std::to_string(n);
          o.Class = "Incident";
          tx.Add(std::move(o));
        }
      },
      [](Tx& tx, int n) { tx.Remove(fmt::format("o{:02}", 2 + n % 8)); },
      [](Tx& tx, int n) {
        Obj o;
        o.ID = "o06";
        o.Class = "Problem";
        o.P["n"] = n;
        tx.Add(std::move(o));
      },
      [](Tx& tx, int n) {
        tx.Secrets()["s3"] = std::to_string(n);
        tx.Secrets().erase("s1");
        tx.Secrets()["s0"] = "neu";
      },
      [](Tx& tx, int n) {
        tx.PerfAppend("c2", PerfSample::fromJson(n));
        tx.PerfDropOldest("c1", 1);
        tx.PerfReplaceLast("c3", PerfSample::fromJson(n));
        tx.PerfAppend("c4", PerfSample::fromJson(n));
      },
      [](Tx& tx, int n) {
        (*tx.Sessions().find("k1"))["n"] = n;
        tx.Sessions().erase("k2");
        tx.States()["c2"].push_back(n);
        tx.Settings()["x"] = n;
      },
      [](Tx& tx, int n) {
        tx.Lists().push_back(n);
        tx.Nav() = Json::array({n});
        tx.Outbox().records().push_back(OutboxRecord::fromJson({{"n", n}}));
        tx.OutboxAppend(OutboxRecord::fromJson(Json::array({n})));
        tx.OutboxMut(0).setStatus(std::to_string(n));
        tx.OutboxDrop(1, [](const OutboxRecord& r) { return r.json() && r.json()->is_array(); });
        tx.NextNum();
      },
  };
  int gaps = 0;
  bool changing = true;
  s->setSaveSeams({.pieceBytes = 1, .betweenPieces = [&] {
                     if (!changing) return;
                     const int n = gaps++;
                     const Change& change = changes[size_t(n) % std::size(changes)];
                     // Undone changes must leave no trace in the file either.
                     EXPECT_THROW(s->Write([&](Tx& tx) {
                       change(tx, -n);
                       throw Boom{};
                     }),
                                  Boom);
                     s->Write([&](Tx& tx) {
                       tx.Savepoint([&] { change(tx, n); });
                       EXPECT_THROW(tx.Savepoint([&] {
                         change(tx, 1000 + n);
                         throw Boom{};
                       }),
                                    Boom);
                     });
                   }});

  const std::string atStart = storetest::encoded(*s);
  s->Save();
  EXPECT_GE(gaps, 20) << "a gap after every entry";
  EXPECT_EQ(savedText(*s, tmp), atStart);
  const std::string now = storetest::encoded(*s);
  EXPECT_NE(now, atStart);

  changing = false;
  s->Save();
  EXPECT_EQ(savedText(*s, tmp), now);
  auto reopened = OpenStore(storetest::dataDir(tmp.path()));
  EXPECT_EQ(storetest::encoded(*reopened), now);
}

}  // namespace
}  // namespace pelkar
