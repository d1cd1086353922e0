// Saves and key files under file-system failures and crashes: whichever step fails, and
// wherever the power goes, the directory must still open with a whole state, and the next
// save must work.
#include <cerrno>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/timeutil.h"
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

// Whether any file of the folder still has a temporary name.
bool strayTemp(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return false;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
  }
  return false;
}

// The system's reason as FaultFS gives it for a full disk.
constexpr const char* kDiskFull = "Auf dem Gerät ist kein Speicherplatz mehr verfügbar";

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
      EXPECT_EQ(std::string(e.what()), std::string("Datenbank nicht gespeichert: ") + kDiskFull);
    }
    fs.failAt(0);
    EXPECT_FALSE(strayTemp(tmp.path())) << "a failed step takes back what it wrote";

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

TEST(Faults, ACrashAtEveryStepOfASaveLeavesTheOldOrTheNewState) {
  testing::TempDir tmp;
  FaultFS fs;
  const DataDir dir = dataDir(tmp.path(), fs);
  {
    auto s = OpenStore(dir);
    setVersion(*s, "v0");
    s->Save();
    setVersion(*s, "v1");
    fs.failAt(0);
    s->Save();
  }
  const int steps = fs.count();
  std::string good = "v1";
  // One round more than there are steps: the last one crashes after a complete save.
  for (int n = 1; n <= steps + 1; ++n) {
    SCOPED_TRACE("crash before step " + std::to_string(n) + " of " + std::to_string(steps));
    const std::string next = "v" + std::to_string(n + 1);
    {
      auto s = OpenStore(dir);  // a new process after each crash
      EXPECT_EQ(versionIn(*s), good);
      setVersion(*s, next);
      fs.failAt(n);
      try {
        s->Save();
      } catch (const Error&) {
      }
    }
    fs.crash();
    fs.failAt(0);

    auto s = OpenStore(dir);
    std::string onDisk = versionIn(*s);
    if (n > steps) {
      EXPECT_EQ(onDisk, next) << "a finished save is durable";
    }
    EXPECT_TRUE(onDisk == good || onDisk == next) << onDisk;
    EXPECT_NO_THROW(decryptFileBytes(s->key(), readFile(tmp.file("data.enc")), kDbPurpose));
    good = onDisk;
  }
}

// Opens a fresh directory, its master keys included, and crashes before each step in turn:
// whatever the crash left, the store opens again and keeps the key it then has.
TEST(Faults, KeyFilesAndMasterKeysSurviveACrashAtEveryStep) {
  testing::TempDir tmp;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("crash before step " + std::to_string(n));
    FaultFS fs;
    const DataDir dir(tmp.file("d" + std::to_string(n)),
                      MasterKeys{tmp.file("keys" + std::to_string(n) + "/machine"),
                                 tmp.file("keys" + std::to_string(n) + "/user"), &fs},
                      fs);
    fs.failAt(n);
    bool opened = true;
    try {
      OpenStore(dir);
    } catch (const Error&) {
      opened = false;
    }
    const bool stepsLeft = fs.count() >= n;
    fs.crash();
    fs.failAt(0);

    // The data directory may keep a key file's temporary file (the next write replaces
    // it); a master key's is never left, since racing creators each make their own.
    EXPECT_FALSE(strayTemp(dirName(dir.keys().machineFile)));
    std::string key = OpenStore(dir)->key();
    fs.crash();  // a store that opened has its key and master key on the disk for good
    EXPECT_EQ(OpenStore(dir)->key(), key);
    if (!stepsLeft) {
      EXPECT_TRUE(opened);
      break;
    }
  }
}

TEST(Faults, ConvertingAPlainKeyFileSurvivesACrashAtEveryStep) {
  const std::string key(32, '\x5a');
  for (int n = 1;; ++n) {
    SCOPED_TRACE("crash before step " + std::to_string(n));
    testing::TempDir tmp;
    writeFileAtomic(tmp.file(".datenschluessel"), base64Encode(key));
    FaultFS fs;
    const DataDir dir = dataDir(tmp.path(), fs);
    fs.failAt(n);
    EXPECT_EQ(readKeyFile(dir, DataDir::kDataKey), key);
    const bool stepsLeft = fs.count() >= n;
    fs.crash();
    fs.failAt(0);
    EXPECT_EQ(readKeyFile(dir, DataDir::kDataKey), key);
    if (!stepsLeft) {
      EXPECT_EQ(readFile(tmp.file(".datenschluessel")).rfind("PLKKEY1:", 0), 0u);
      break;
    }
  }
}

// A first start on a full disk: whichever step fails, the message says what was being done
// before the system's reason, and nothing half-written stays behind to mislead the next start.
TEST(Faults, AFirstStartOnAFullDiskLeavesNothingHalfWritten) {
  testing::TempDir tmp;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    FaultFS fs;
    const std::string path = tmp.file("d" + std::to_string(n));
    const std::string keys = tmp.file("keys" + std::to_string(n));
    const DataDir dir(path, MasterKeys{keys + "/machine", keys + "/user", &fs}, fs);
    fs.failAt(n);
    const std::string error = storetest::failure([&] { OpenStore(dir); });
    const bool stepsLeft = fs.count() >= n;
    fs.failAt(0);

    if (error != "(kein Fehler)") {
      // The reason as FaultFS words it, or as the system does from the error code.
      const std::string code = std::error_code(ENOSPC, std::generic_category()).message();
      EXPECT_TRUE(error.ends_with(std::string(": ") + kDiskFull) || error.ends_with(": " + code))
          << error;
      EXPECT_NE(error.find(kDiskFull), 0u) << "no German lead-in: " << error;
    }
    EXPECT_FALSE(strayTemp(path));
    EXPECT_FALSE(strayTemp(keys));
    const std::string marker = dir.file(DataDir::kRightsMarker);
    if (std::filesystem::exists(marker)) {
      EXPECT_TRUE(parseRFC3339(readFile(marker)).has_value()) << "marker: " << readFile(marker);
    }
    std::string key = OpenStore(dir)->key();
    EXPECT_EQ(OpenStore(dir)->key(), key);
    if (!stepsLeft) break;
  }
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
