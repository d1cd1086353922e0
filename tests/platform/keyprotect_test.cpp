/*
 * Checks that secrets protected under the machine or the user master key open again only with the
 * same scope and the same key file, and that every refusal is an Error whose text begins with
 * "DPAPI: ". The fixture points both key files into a temporary folder; the first protection
 * creates the key there, while opening never does. Later tests start several threads on a missing
 * key and let each step of its creation fail or crash through a fault-injecting file system. The
 * last test works on the process environment instead and restores it at the end.
 */
#include "platform/keyprotect.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Both master keys in a temp folder, so that no test ever touches /var/lib or the real
// home folder; another computer is another folder.
class KeyProtectTest : public ::testing::Test {
 protected:
  // Only builds the paths; no folder or key exists until something is protected. The result keeps
  // a pointer to fs, which must therefore outlive it.
  MasterKeys computer(const std::string& name, FileSystem& fs = realFS()) const {
    return MasterKeys{dir.file(name + "/machine/.machine-key"), dir.file(name + "/user/.user-key"),
                      &fs};
  }
  testing::TempDir dir;
  // Declared after dir, because members are initialised in order and computer() already needs the
  // folder.
  MasterKeys keys = computer("a");
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
  // special bit fails the comparison too.
  return st.st_mode & 07777;
}

// Catches only Error, so any other exception fails the test by itself. The text for "no error"
// does not begin with "DPAPI: " and thus fails the prefix checks as well.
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
  std::string (*protect)(const MasterKeys&, std::string_view);
  std::string (*unprotect)(const MasterKeys&, std::string_view);
  std::string MasterKeys::*file;
};
const Scope kScopes[] = {{"machine", keyProtect, keyUnprotect, &MasterKeys::machineFile},
                         {"user", keyProtectUser, keyUnprotectUser, &MasterKeys::userFile}};

TEST_F(KeyProtectTest, RoundTripsInBothScopes) {
  for (const Scope& s : kScopes) {
    // Nothing at all, a single byte, and 64 bytes that are not valid UTF-8: a secret is treated as
    // raw bytes, and an empty one is not an error.
    for (const std::string& plain : {std::string(), std::string("k"), std::string(64, '\xfe')}) {
      SCOPED_TRACE(std::string(s.name) + " / " + std::to_string(plain.size()));
      std::string blob = s.protect(keys, plain);
      EXPECT_EQ(s.unprotect(keys, blob), plain);
      EXPECT_NE(s.protect(keys, plain), blob) << "every blob has a fresh nonce";
    }
  }
}

TEST_F(KeyProtectTest, MasterKeysArePrivate) {
  keyProtect(keys, "x");
  keyProtectUser(keys, "x");
  for (const std::string& path : {keys.machineFile, keys.userFile}) {
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dirName(path)), 0700u);
    // The length serves the crash test below as well: a file of any other size would be a torn
    // key.
    EXPECT_EQ(readFile(path).size(), 32u);
  }
}

TEST_F(KeyProtectTest, RefusesTheOtherScopeAnotherComputerAndDamage) {
  std::string machine = keyProtect(keys, "secret");
  std::string user = keyProtectUser(keys, "secret");
  std::string flipped = machine;
  // Flips one bit and leaves the length alone, so the refusal has to come from checking the
  // content.
  flipped.back() ^= 1;

  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"machine blob, user scope", [&] { keyUnprotectUser(keys, machine); }},
      {"user blob, machine scope", [&] { keyUnprotect(keys, user); }},
      {"changed blob", [&] { keyUnprotect(keys, flipped); }},
      {"too short", [&] { keyUnprotect(keys, machine.substr(0, 20)); }},
      {"not a blob", [&] { keyUnprotect(keys, std::string(40, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // rfind with position 0 matches only at the very start, so this tests for a prefix. The second
    // call runs only when the check fails, to show the text.
    EXPECT_EQ(failure(c.call).rfind("DPAPI: ", 0), 0u) << failure(c.call);
  }

  const MasterKeys other = computer("b");
  using Unprotect = std::string (*)(const MasterKeys&, std::string_view);
  for (const auto& [blob, unprotect] :
       {std::pair<std::string, Unprotect>{machine, keyUnprotect},
        std::pair<std::string, Unprotect>{user, keyUnprotectUser}}) {
    // The bindings are captured by new names because a C++17 lambda cannot capture structured
    // bindings directly.
    std::string err = failure([&, &blob = blob, unprotect = unprotect] { unprotect(other, blob); });
    EXPECT_EQ(err.rfind("DPAPI: ", 0), 0u) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("b"))) << "opening never creates a master key";
  EXPECT_EQ(keyUnprotect(keys, machine), "secret");
}

TEST_F(KeyProtectTest, ConcurrentFirstUseAgreesOnOneMasterKey) {
  // Several starts at once on a computer without a master key: every blob must open
  // afterwards, which only holds when all of them ended up with the same key.
  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes its own element and nothing is moved; no lock is
  // needed.
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { blobs[i] = keyProtect(keys, "k" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(keyUnprotect(keys, blobs[i]), "k" + std::to_string(i));
  }
  std::string folder = dirName(keys.machineFile);
  // Exactly one entry, the key itself: whatever the losing threads wrote must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary files left behind";
}

TEST_F(KeyProtectTest, DamagedMasterKeyFileIsReported) {
  std::string blob = keyProtect(keys, "x");
  // The blob stays intact and only the key file shrinks to five bytes, so the error must come from
  // the key file.
  writeFileAtomic(keys.machineFile, "short");
  std::string err = failure([&] { keyUnprotect(keys, blob); });
  EXPECT_EQ(err.rfind("DPAPI: ", 0), 0u) << err;
}

// Creating a master key may fail at any step, or the power may go before it: the folder
// then holds a whole key or none and no temporary file, and the next protection works and
// stays openable across a crash. Both scopes create their keys the same way.
TEST_F(KeyProtectTest, CreatingTheMasterKeyFailsOrCrashesCleanlyAtEveryStep) {
  for (bool crash : {false, true}) {
    // The step to fail moves on by one each round until a round ends before reaching it. If
    // creation took five steps, rounds 1 to 5 would fail and round 6 would succeed and end the
    // loop, so new steps are covered without changing a number.
    for (int n = 1;; ++n) {
      SCOPED_TRACE((crash ? "crash before step " : "failing step ") + std::to_string(n));
      testing::FaultFS fs;
      // A folder of its own for each round; a key left by an earlier round would skip the creation
      // under test.
      const MasterKeys k = computer((crash ? "c" : "f") + std::to_string(n), fs);
      fs.failAt(n);
      std::string err = failure([&] { keyProtect(k, "x"); });
      // Read right after the attempt, before the crash and the later protection can change the
      // count.
      const bool failed = fs.count() >= n;
      if (crash) fs.crash();
      // Switches the fault off, so that the protection below runs undisturbed.
      fs.failAt(0);

      if (failed) {
        EXPECT_EQ(err.rfind("DPAPI: ", 0), 0u) << err;
      }
      const std::string folder = dirName(k.machineFile);
      // An early failure may leave no folder at all, which is fine. If it exists, it may be empty
      // or hold one whole key.
      if (std::filesystem::exists(folder)) {
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
          EXPECT_EQ(e.path().string(), k.machineFile) << "a stray temporary file";
          EXPECT_EQ(readFile(k.machineFile).size(), 32u);
        }
      }
      std::string blob = keyProtect(k, "y");
      if (crash) fs.crash();  // a key made after the crash is durable once it is used
      EXPECT_EQ(keyUnprotect(k, blob), "y");
      if (!failed) break;
    }
  }
}

TEST(MasterKeys, FromTheEnvironment) {
  const char* vars[] = {"PELKAR_MACHINE_KEY_FILE", "PELKAR_USER_KEY_FILE", "XDG_STATE_HOME",
                        "XDG_CONFIG_HOME", "HOME"};
  // Optional values keep "not set" apart from "set but empty", and the strings are copied because
  // the loop below changes the environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : vars) {
    const char* value = std::getenv(v);
    saved.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
  }
  const std::string home = "/home/jemand";
  // The expected path depends on who runs the test: root, or anyone who may write to
  // /var/lib/pelkar, gets the key there, while the others fall back to the state folder.
  const std::string machineFallback =
      geteuid() == 0 || access("/var/lib/pelkar", W_OK) == 0 ? "/var/lib/pelkar/.machine-key" : "";
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    std::string machine, user;
  } cases[] = {
      {"own files",
       {{"PELKAR_MACHINE_KEY_FILE", "/k/m"}, {"PELKAR_USER_KEY_FILE", "/k/u"}},
       "/k/m",
       "/k/u"},
      {"XDG folders",
       {{"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c"}},
       machineFallback.empty() ? "/s/pelkar/.machine-key" : machineFallback,
       "/c/pelkar/.user-key"},
      {"home only",
       {},
       machineFallback.empty() ? home + "/.local/state/pelkar/.machine-key" : machineFallback,
       home + "/.config/pelkar/.user-key"},
      {"empty values count as unset",
       {{"PELKAR_USER_KEY_FILE", ""}, {"XDG_CONFIG_HOME", ""}},
       machineFallback.empty() ? home + "/.local/state/pelkar/.machine-key" : machineFallback,
       home + "/.config/pelkar/.user-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before every case so that neither the real environment nor the previous case shows
    // through; HOME then gets the same value for all of them.
    for (const char* v : vars) unsetenv(v);
    setenv("HOME", home.c_str(), 1);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    const MasterKeys keys = MasterKeys::fromEnvironment();
    EXPECT_EQ(keys.machineFile, c.machine);
    EXPECT_EQ(keys.userFile, c.user);
    EXPECT_EQ(keys.fs, &realFS());
  }
  for (const auto& [name, value] : saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace pelkar
