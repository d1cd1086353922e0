// The command line as a user meets it: the role words, the version line, the usage text
// and the reset-password command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

// Includes the blank line after the title, so cutting off this length leaves the text that starts
// with the first command.
const std::string kUsageFirstLine = "Pelkar 2.3.0 – Service-Management und Überwachung\n\n";

// The three spellings must give the same line. The platform is part of the expected text, so the
// test holds for a linux/amd64 build.
TEST(Commands, VersionLine) {
  PelkarEnv env;
  for (const char* word : {"version", "-v", "--version"}) {
    CommandResult r = env.run({word});
    EXPECT_EQ(r.exitCode, 0) << word;
    EXPECT_EQ(r.out, "Pelkar 2.3.0 linux/amd64\n") << word;
  }
}

// Command words are matched with their letter case, so "VERSION" is unknown. Help and unknown
// words print the same usage on standard output and leave standard error empty; the exit code
// alone tells them apart, 0 or 2.
TEST(Commands, UsageForHelpAndForEveryUnknownWord) {
  PelkarEnv env;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {{"help"}, 0},   {{"/?"}, 0}, {{"--help"}, 0},        {{"VERSION"}, 2},
      {{"Server"}, 2}, {{""}, 2},   {{"gibt-es-nicht"}, 2},
  };
  for (const Case& c : cases) {
    CommandResult r = env.run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_TRUE(r.out.starts_with(kUsageFirstLine)) << c.args[0] << ": " << r.out;
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  // One line per command the program has, in their fixed order, each naming the executable
  // as it was started, the remarks in one column.
  CommandResult r = env.run({"help"});
  // PELKAR_BIN must be set in the environment. Taking the name from it lets the test pass under
  // another file name of the executable.
  const std::string exe = std::filesystem::path(std::getenv("PELKAR_BIN")).filename();
  const std::string x = "  " + exe + " ";
  // The remark column starts two blanks after the longest command that has a remark
  // ("import-mails …", 47 characters).
  const auto row = [&](const std::string& cmd, size_t chars, const std::string& remark) {
    return x + cmd + std::string(49 - chars, ' ') + remark + "\n";
  };
  // The first row has no command, so its 50 blanks are the one after the executable plus the 49
  // that row() would fill.
  EXPECT_EQ(
      r.out.substr(kUsageFirstLine.size()),
      "  " + exe + std::string(50, ' ') +
          "Konsole öffnen (startet bei Bedarf den lokalen Server)\n" +
          row("console --server URL", 20, "Konsole mit einem entfernten Server verbinden") + x +
          "server [--listen :8080] [--data ORDNER] [--demo]\n" +
          row("agent install --server URL --key SCHLÜSSEL", 42, "(als root)") + x +
          "agent uninstall\n" + x + "agent run --server URL [--key SCHLÜSSEL] [--once]\n" + x +
          "reset-password --user BENUTZERNAME [--data ORDNER]\n" +
          row("import-mails --file IMPORT.json [--data ORDNER]", 47, "(Server vorher beenden)") +
          row("server --tls auto ...", 21, "HTTPS mit selbst erzeugtem Zertifikat") + x +
          "sicherung-wiederherstellen --von SICHERUNGSSTAND [--data ORDNER]\n" +
          row("fernwartung-gateway [OPTIONEN]", 30,
              "Fernwartungs-Gateway (Optionen: fernwartung-gateway -h)") +
          x + "m365-backup [dienst|lauf|statistik|notfall-export|archiv-export] …\n" + x +
          "version\n" + x + "push-relay [--listen ADRESSE] [--mock-listen ADRESSE]\n" + x +
          "mac-paket bundle|pkg|profile --out ZIEL ...\n" + x +
          "fernwartung-host --config DATEI | --port 5900 --allow NETZ --password KENNWORT "
          "[--consent]\n" +
          x + "anthropic-sim [--listen 127.0.0.1:8097]\n" + x +
          "yeastar-sim [--listen 127.0.0.1:8098] [--client-id ID] [--client-secret GEHEIMNIS]\n");
}

// A leading hyphen sends the whole line to the server command, so the refusal comes from its own
// flag parser on standard error and not as the general usage text.
TEST(Commands, AFlagAsFirstWordStartsTheServerRole) {
  PelkarEnv env;
  CommandResult r = env.run({"-gibt-es-nicht"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Verwendung von server:"), std::string::npos) << r.err;
}

// Before each test a new directory gets one user without a password and with login disabled, so
// both effects of the command can be seen.
class ResetPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.useKeysHere();
    auto store = OpenStore(DataDir(env_.dataDir(), MasterKeys::fromEnvironment()));
    store->Write([&](Tx& tx) {
      Obj u;
      u.Class = "User";
      u.P["userName"] = "Admin";
      u.P["loginEnabled"] = false;
      // No id was set, so the one to look up later is read from the object that Add() returns.
      userId_ = tx.Add(std::move(u))->ID;
    });
    store->Save();
  }

  PelkarEnv env_;
  std::string userId_;
};

TEST_F(ResetPassword, SetsANewPasswordAndEnablesTheLogin) {
  // The stored name is "Admin": blanks around the argument and its letter case must not matter.
  CommandResult r = env_.run({"reset-password", "--user", "  admin ", "--data", env_.dataDir()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(r.out.starts_with("Neues Kennwort: ")) << r.out;
  // The label is 16 characters long; the password runs from there to the end of the line.
  const std::string password = r.out.substr(16, r.out.find('\n') - 16);
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(password.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  auto store = OpenStore(DataDir(env_.dataDir(), MasterKeys::fromEnvironment()));
  store->Read([&](const Tx& tx) {
    EXPECT_TRUE(tx.Get(userId_)->B("loginEnabled"));
    const std::string& hash = tx.D().Secrets.at("pw:" + userId_);
    // The stored form is "p2$600000$salt$hash". The hash is worked out again from the printed
    // password, with the salt used as the text it is, which proves that the two belong together.
    std::vector<std::string> parts = split(hash, "$");
    ASSERT_EQ(parts.size(), 4u) << hash;
    EXPECT_EQ(parts[0], "p2");
    EXPECT_EQ(parts[1], "600000");
    EXPECT_EQ(parts[2].size(), 22u);
    EXPECT_EQ(parts[3], hexEncode(pbkdf2Sha256(password, parts[2], 600000, 32)));
  });
}

TEST_F(ResetPassword, Refusals) {
  const std::string fresh = env_.root() + "/unberuehrt";
  CommandResult noUser = env_.run({"reset-password", "--data", fresh});
  EXPECT_EQ(noUser.exitCode, 2);
  EXPECT_EQ(noUser.out, "--user angeben\n");
  // A usage error must end the command before it creates the data directory.
  EXPECT_FALSE(std::filesystem::exists(fresh));

  CommandResult unknown =
      env_.run({"reset-password", "--user", "niemand", "--data", env_.dataDir()});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "Benutzer nicht gefunden\n");

  // Started after the other refusals, since a running server on the directory makes the command
  // refuse for that reason.
  ServerProcess server(env_);
  CommandResult busy = env_.run({"reset-password", "--user", "Admin", "--data", env_.dataDir()});
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_NE(busy.out.find("läuft gerade ein Server"), std::string::npos) << busy.out;
}

}  // namespace
}  // namespace pelkar::testing
