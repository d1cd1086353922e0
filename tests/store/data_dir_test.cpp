// The claim on a data directory between a server and the offline commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "store/data_dir.h"
#include "store/store.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using storetest::dataDir;

// Tries a claim and returns the error text, or "" if it succeeded. The directory object is a
// temporary, so a successful claim ends with that statement and does not disturb later checks.
std::string refusal(const std::string& dir, std::string_view holder) {
  try {
    dataDir(dir).claim(holder);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(DataDirClaim, OneHolderAtATimeAndTheRefusalNamesIt) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("daten");
  const std::string pid = std::to_string(getpid());
  {
    // Both sides run in this one process, so a claim also excludes other objects of the same
    // process, and the reported process number is the test's own.
    DataDir server = dataDir(dir);
    server.claim(kServerHolder);
    EXPECT_TRUE(server.claimed());
    EXPECT_EQ(refusal(dir, "reset-password"),
              "Auf dem Datenverzeichnis " + dir + " läuft gerade ein Server (Prozess " + pid +
                  "). Bitte den Server zuerst beenden – er würde die Änderung sonst beim "
                  "nächsten Speichern überschreiben.");
    EXPECT_EQ(refusal(dir, kServerHolder), "Auf dem Datenverzeichnis " + dir +
                                               " läuft bereits ein Server (Prozess " + pid + ").");
  }
  {
    // Held in an optional so that it can be destroyed before its copy.
    std::optional<DataDir> command = dataDir(dir);
    command->claim("reset-password");
    EXPECT_EQ(refusal(dir, kServerHolder),
              "Das Datenverzeichnis " + dir + " wird gerade von „reset-password“ (Prozess " + pid +
                  ") verwendet. Bitte warten, bis der Vorgang beendet ist.");
    DataDir copy = *command;
    command.reset();
    EXPECT_TRUE(copy.claimed());
    EXPECT_NE(refusal(dir, kServerHolder), "") << "a copy keeps the claim";
  }
  // The last copy went with the block above, which frees the directory.
  EXPECT_EQ(refusal(dir, kServerHolder), "");
}

TEST(DataDirClaim, LastsAsLongAsTheStoreThatWasOpenedWithIt) {
  testing::TempDir tmp;
  std::unique_ptr<Store> store;
  {
    // This object is gone at the end of the block; from then on only the store keeps the claim
    // alive, until it is reset.
    DataDir dir = dataDir(tmp.path());
    dir.claim(kServerHolder);
    store = OpenStore(dir);
  }
  EXPECT_TRUE(store->dataDir().claimed());
  EXPECT_NE(refusal(tmp.path(), "reset-password"), "");
  store.reset();
  EXPECT_EQ(refusal(tmp.path(), "reset-password"), "");
}

TEST(DataDirClaim, AFolderThatCannotBeMadeFailsAsOpeningTheStoreDoes) {
  // The claim is the first step to touch the folder, so its report is the one people see.
  testing::TempDir tmp;
  // An ordinary file sits where a parent folder is needed, so creating anything below it fails.
  // The message names that parent, not the full path.
  writeFileAtomic(tmp.file("datei"), "kein Ordner");
  const std::string dir = tmp.file("datei/daten");
  const std::string expected =
      "Datenschlüssel: Anlegen des Ordners " + tmp.file("datei") + ": Not a directory";
  EXPECT_EQ(refusal(dir, kServerHolder), expected);
  EXPECT_EQ(storetest::failure([&] { OpenStore(dataDir(dir)); }), expected);
  // Claims once more because the helper returns only the text, while the error code has to be read
  // from the exception itself.
  try {
    dataDir(dir).claim(kServerHolder);
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory) << "callers can still tell what it was";
  }
}

}  // namespace
}  // namespace pelkar
