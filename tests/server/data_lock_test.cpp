// The claim on a data directory between a server and the offline commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "server/data_lock.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

// Claims a temporary data directory under different holder names and compares the refusal a second
// claim meets. The helper returns the Error's text, or "" if the claim succeeded; the lock it gets
// is then dropped at once, so a successful probe leaves the directory free.
std::string refusal(const std::string& dir, std::string_view holder) {
  try {
    lockDataDir(dir, holder);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(DataDirLock, OneHolderAtATimeAndTheRefusalNamesIt) {
  TempDir tmp;
  const std::string dir = tmp.file("daten");
  // Both claims come from this process, so its own number must appear in the messages.
  const std::string pid = std::to_string(getpid());
  {
    DataDirLock server = lockDataDir(dir, kServerHolder);
    EXPECT_TRUE(server.held());
    EXPECT_EQ(refusal(dir, "reset-password"),
              "Auf dem Datenverzeichnis " + dir + " läuft gerade ein Server (Prozess " + pid +
                  "). Bitte den Server zuerst beenden – er würde die Änderung sonst beim "
                  "nächsten Speichern überschreiben.");
    EXPECT_EQ(refusal(dir, kServerHolder), "Auf dem Datenverzeichnis " + dir +
                                               " läuft bereits ein Server (Prozess " + pid + ").");
  }
  {
    DataDirLock command = lockDataDir(dir, "reset-password");
    EXPECT_EQ(refusal(dir, kServerHolder),
              "Das Datenverzeichnis " + dir + " wird gerade von „reset-password“ (Prozess " + pid +
                  ") verwendet. Bitte warten, bis der Vorgang beendet ist.");
    // Moving hands the claim over: the source no longer holds it, yet the directory stays taken
    // until the new owner's scope ends.
    DataDirLock moved = std::move(command);
    EXPECT_FALSE(command.held());
    EXPECT_NE(refusal(dir, kServerHolder), "");
  }
  EXPECT_EQ(refusal(dir, kServerHolder), "");
}

}  // namespace
}  // namespace pelkar::testing
