// The two offline restore commands of the real executable, and a server started afterwards
// on what they left.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "store/backup.h"
#include "store/crypt.h"
#include "store/recovery.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

namespace stdfs = std::filesystem;

class RestoreCommands : public ::testing::Test {
 protected:
  // A data directory at `path` whose setup is done (a server on it asks for none), with a
  // recovery file for its keys; returns the recovery code.
  std::string prepare(const std::string& path, const std::string& backupDir = "") {
    env_.useKeysHere();
    DataDir dir(path, MasterKeys::fromEnvironment());
    auto store = OpenStore(dir);
    store->Write([&](Tx& tx) {
      tx.Secrets()["setup:done"] = "2026-12-15T09:00:00Z";
      if (!backupDir.empty()) tx.Settings()["backupDir"] = backupDir;
    });
    store->Save();
    const std::string code = createRecovery(dir, store->key(), randomBytes(32));
    if (!backupDir.empty()) {
      const BackupResult r = Backups(*store).create("test");
      EXPECT_TRUE(r.Verified) << r.Problem;
      snapshot_ = r.Snapshot;
    }
    return code;
  }

  // The server starts on `dataDir` and serves the prepared data, not a fresh database.
  void expectServerOnPreparedData() {
    ServerProcess server(env_);
    HttpReply meta = server.get("/api/meta");
    ASSERT_EQ(meta.status, 200) << meta.body;
    EXPECT_EQ(parseJson(meta.body)["setup"], false) << meta.body;
  }

  PelkarEnv env_;
  std::string snapshot_;
};

TEST_F(RestoreCommands, KeyFromTheCodeAfterTheKeyFileWasRemoved) {
  const std::string code = prepare(env_.dataDir());
  stdfs::remove(joinPath(env_.dataDir(), DataDir::kDataKey));
  stdfs::remove(joinPath(env_.dataDir(), DataDir::kVaultKey));

  CommandResult wrong = env_.run({"schluessel-wiederherstellen", "--code",
                                  "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE", "--data", env_.dataDir()});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.out, "Fehler: Wiederherstellungsschlüssel falsch\n");
  EXPECT_FALSE(stdfs::exists(joinPath(env_.dataDir(), DataDir::kDataKey)));

  CommandResult ok =
      env_.run({"schluessel-wiederherstellen", "--code", code, "--data", env_.dataDir()});
  ASSERT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "Schlüssel wiederhergestellt und für diesen Rechner geschützt.\n");
  EXPECT_TRUE(stdfs::exists(joinPath(env_.dataDir(), DataDir::kVaultKey)));
  expectServerOnPreparedData();
}

TEST_F(RestoreCommands, BackupIntoANewFolderThenKeyThenServer) {
  const std::string code = prepare(env_.root() + "/alt", env_.root() + "/Sicherungen");
  ASSERT_FALSE(snapshot_.empty());
  ASSERT_FALSE(stdfs::exists(env_.dataDir()));

  CommandResult restored =
      env_.run({"sicherung-wiederherstellen", "--von", snapshot_, "--data", env_.dataDir()});
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  EXPECT_TRUE(restored.out.starts_with("Sicherung zurückgespielt nach " + env_.dataDir() + "\n"))
      << restored.out;
  // No key in the new folder: the command names the next step.
  EXPECT_NE(restored.out.find("schluessel-wiederherstellen --code"), std::string::npos)
      << restored.out;
  EXPECT_EQ(readFile(joinPath(env_.dataDir(), "data.enc")),
            readFile(joinPath(snapshot_, "data.enc")));

  CommandResult key =
      env_.run({"schluessel-wiederherstellen", "--code", code, "--data", env_.dataDir()});
  ASSERT_EQ(key.exitCode, 0) << key.out << key.err;
  expectServerOnPreparedData();
}

}  // namespace
}  // namespace pelkar::testing
