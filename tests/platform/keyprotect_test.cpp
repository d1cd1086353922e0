#include "platform/keyprotect.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Points both master keys into a temp folder for the duration of a test, so that no test
// ever touches /var/lib or the real home folder, and lets a test play another computer.
class KeyProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { useKeys("a"); }
  void TearDown() override {
    unsetenv("PELKAR_MACHINE_KEY_FILE");
    unsetenv("PELKAR_USER_KEY_FILE");
  }
  void useKeys(const std::string& computer) {
    setenv("PELKAR_MACHINE_KEY_FILE", dir.file(computer + "/machine/.machine-key").c_str(), 1);
    setenv("PELKAR_USER_KEY_FILE", dir.file(computer + "/user/.user-key").c_str(), 1);
  }
  testing::TempDir dir;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

template <typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(kein Fehler)";
}

struct Scope {
  const char* name;
  std::string (*protect)(std::string_view);
  std::string (*unprotect)(std::string_view);
};
const Scope kScopes[] = {{"machine", keyProtect, keyUnprotect},
                         {"user", keyProtectUser, keyUnprotectUser}};

TEST_F(KeyProtectTest, RoundTripsInBothScopes) {
  for (const Scope& s : kScopes) {
    for (const std::string& plain : {std::string(), std::string("k"), std::string(64, '\xfe')}) {
      SCOPED_TRACE(std::string(s.name) + " / " + std::to_string(plain.size()));
      std::string blob = s.protect(plain);
      EXPECT_EQ(s.unprotect(blob), plain);
      EXPECT_NE(s.protect(plain), blob) << "every blob has a fresh nonce";
    }
  }
}

TEST_F(KeyProtectTest, MasterKeysArePrivate) {
  keyProtect("x");
  keyProtectUser("x");
  for (const char* var : {"PELKAR_MACHINE_KEY_FILE", "PELKAR_USER_KEY_FILE"}) {
    std::string path = std::getenv(var);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dirName(path)), 0700u);
    EXPECT_EQ(readFile(path).size(), 32u);
  }
}

TEST_F(KeyProtectTest, RefusesTheOtherScopeAnotherComputerAndDamage) {
  std::string machine = keyProtect("secret");
  std::string user = keyProtectUser("secret");
  std::string flipped = machine;
  flipped.back() ^= 1;

  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"machine blob, user scope", [&] { keyUnprotectUser(machine); }},
      {"user blob, machine scope", [&] { keyUnprotect(user); }},
      {"changed blob", [&] { keyUnprotect(flipped); }},
      {"too short", [&] { keyUnprotect(machine.substr(0, 20)); }},
      {"not a blob", [&] { keyUnprotect(std::string(40, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure(c.call).rfind("DPAPI: ", 0), 0u) << failure(c.call);
  }

  useKeys("b");  // another computer: other master keys
  using Unprotect = std::string (*)(std::string_view);
  for (const auto& [blob, unprotect] : {std::pair<std::string, Unprotect>{machine, keyUnprotect},
                                        std::pair<std::string, Unprotect>{user, keyUnprotectUser}}) {
    std::string err = failure([&, &blob = blob, unprotect = unprotect] { unprotect(blob); });
    EXPECT_EQ(err.rfind("DPAPI: ", 0), 0u) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("b"))) << "opening never creates a master key";
  useKeys("a");
  EXPECT_EQ(keyUnprotect(machine), "secret");
}

TEST_F(KeyProtectTest, ConcurrentFirstUseAgreesOnOneMasterKey) {
  // Several starts at once on a computer without a master key: every blob must open
  // afterwards, which only holds when all of them ended up with the same key.
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { blobs[i] = keyProtect("k" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(keyUnprotect(blobs[i]), "k" + std::to_string(i));
  std::string folder = dirName(std::getenv("PELKAR_MACHINE_KEY_FILE"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary files left behind";
}

TEST_F(KeyProtectTest, DamagedMasterKeyFileIsReported) {
  std::string blob = keyProtect("x");
  writeFileAtomic(std::getenv("PELKAR_MACHINE_KEY_FILE"), "short");
  std::string err = failure([&] { keyUnprotect(blob); });
  EXPECT_EQ(err.rfind("DPAPI: ", 0), 0u) << err;
}

}  // namespace
}  // namespace pelkar
