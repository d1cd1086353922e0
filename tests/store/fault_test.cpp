// Saves under file-system failures: whichever step fails, the directory must still open
// with a whole state, and the next save must work.
#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "store/crypt.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using storetest::dataDir;
using testing::FaultFS;

std::string versionIn(Store& s) {
  return s.Read([](const Tx& tx) {
    const Obj* o = tx.Get("t");
    return o ? o->S("v") : std::string("(fehlt)");
  });
}

void setVersion(Store& s, const std::string& v) {
  s.Write([&](Tx& tx) {
    if (Obj* o = tx.Mut("t")) {
      o->P["v"] = v;
      return;
    }
    Obj o;
    o.ID = "t";
    o.Class = "Incident";
    o.P["v"] = v;
    tx.Add(std::move(o));
  });
}

TEST(Faults, EveryStepOfASaveMayFailWithoutLosingTheLastGoodFile) {
  testing::TempDir tmp;
  FaultFS fs;
  auto s = OpenStore(dataDir(tmp.path(), fs));
  setVersion(*s, "v0");
  s->Save();
  setVersion(*s, "v1");
  fs.failAt(0);
  s->Save();  // from now on each save also copies the backup
  const int steps = fs.count();
  std::string good = "v1";

  int reported = 0;
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n) + " of " + std::to_string(steps));
    std::string next = "v" + std::to_string(n + 1);
    setVersion(*s, next);
    fs.failAt(n);
    try {
      s->FlushIfDirty();
    } catch (const Error& e) {
      ++reported;
      EXPECT_TRUE(e.code() == std::errc::no_space_on_device) << e.what();
    }
    fs.failAt(0);

    std::string onDisk = versionIn(*OpenStore(dataDir(tmp.path())));
    EXPECT_TRUE(onDisk == good || onDisk == next) << onDisk;
    EXPECT_NO_THROW(decryptFileBytes(s->key(), readFile(tmp.file("data.enc.bak")), kDbPurpose));
    s->FlushIfDirty();  // a failed flush left the store dirty, so this one retries
    EXPECT_EQ(versionIn(*OpenStore(dataDir(tmp.path()))), next);
    s->Save();  // so that the next round starts with data.enc and its backup in place
    good = next;
  }
  // A failing backup copy is passed over; each step of writing the database is reported.
  EXPECT_GE(reported, 6);
  EXPECT_GT(steps, reported);
}

TEST(Faults, FailedKeyCreationLeavesNoHalfKey) {
  testing::TempDir tmp;
  FaultFS fs;
  for (int n = 1; n < 20; ++n) {
    std::string dir = tmp.file("d" + std::to_string(n));
    fs.failAt(n);
    try {
      OpenStore(dataDir(dir, fs));
    } catch (const Error&) {
    }
    fs.failAt(0);
    // Whatever was left, the directory opens now, and keeps the key it then has.
    std::string key = OpenStore(dataDir(dir))->key();
    EXPECT_EQ(OpenStore(dataDir(dir))->key(), key) << n;
  }
}

}  // namespace
}  // namespace pelkar
