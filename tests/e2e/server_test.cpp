// `pelkar server` driven from outside over loopback: its answers, its ways of stopping
// and the downloads it serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

// Starts the server as a child process on a temporary data directory and judges it by its HTTP
// answers, log, exit code and the files it leaves. Tests that need a running server with default
// settings take it from the fixture; those that alter the start or the end build their own. The
// stop tests share one pattern: remove the database file while the server runs, stop it, wait for
// the exit code, then look at the file and the log. The log may only be taken as complete after
// the wait.
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'; frame-ancestors 'none'";

class ServerTest : public ::testing::Test {
 protected:
  // The order of these two members matters: the server is built from env_, and as members are
  // destroyed in reverse, it goes before the directory it works on.
  PelkarEnv env_;
  ServerProcess server_{env_};
};

TEST_F(ServerTest, AnswersCarryTheSecurityHeaders) {
  HttpReply health = server_.get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  HttpReply portal = server_.get("/portal");
  EXPECT_EQ(portal.status, 302);
  EXPECT_EQ(portal.header("Location"), "/portal/");

  // Sent without the X-Requested-With header that the other POST tests pass, so the request is
  // refused with 403 whatever its body says.
  HttpReply login = server_.request("POST", "/api/login", {}, "{}");
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(login.body, "{\"error\":\"fehlender Header\"}\n");

  HttpReply wrongMethod = server_.request("POST", "/healthz", {});
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("Allow"), "GET, HEAD");

  HttpReply missing = server_.get("/api/gibt-es-nicht");
  EXPECT_EQ(missing.status, 404);

  // Covers a plain answer, a redirect, a refusal, a wrong method and an unknown path, so the
  // headers can't depend on a handler having succeeded.
  for (const HttpReply* r : {&health, &portal, &login, &wrongMethod, &missing}) {
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r->header("Content-Security-Policy"), kCsp);
    EXPECT_EQ(r->header("Permissions-Policy"),
              "camera=(), microphone=(), geolocation=(), payment=()");
    EXPECT_FALSE(r->has("Strict-Transport-Security"));
  }
  // Both paths under /api forbid caching, even for errors, while the health answer sets no rule.
  EXPECT_EQ(login.header("Cache-Control"), "no-store");
  EXPECT_EQ(missing.header("Cache-Control"), "no-store");
  EXPECT_FALSE(health.has("Cache-Control"));
}

TEST_F(ServerTest, LocalShutdownWithTheTokenSavesAndEnds) {
  const std::string path = env_.dataDir() + "/.local-token";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits; 0600 lets only
  // the owner read and write the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  const std::string token((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(token.size(), 32u);

  const std::vector<std::pair<std::string, std::string>> front{{"X-Requested-With", "Pelkar"}};
  // The right token with one character appended must fail, so comparing just the first 32
  // characters would not do. The server has to keep running after this refusal for the second
  // request.
  HttpReply wrong =
      server_.request("POST", "/api/local/shutdown", front, "{\"token\":\"" + token + "x\"}");
  EXPECT_EQ(wrong.status, 403);

  // With the file gone, its presence after the exit proves that the shutdown itself wrote it.
  std::filesystem::remove(env_.dataDir() + "/data.enc");
  HttpReply ok =
      server_.request("POST", "/api/local/shutdown", front, "{\"token\":\"" + token + "\"}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(server_.wait(), 0);
  EXPECT_NE(server_.log().find("Beendet, Daten gespeichert."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(env_.dataDir() + "/data.enc"));
}

TEST_F(ServerTest, AgentDownloadServesTheRunningProgramWithRanges) {
  const std::string bin = std::getenv("PELKAR_BIN");
  std::ifstream in(bin, std::ios::binary);
  std::string head(10, '\0');
  in.read(head.data(), 10);

  // Both ends of a byte range count, so 0-9 asks for ten bytes, the same ten read from the
  // executable above.
  HttpReply part = server_.get("/download/agent", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, head);
  EXPECT_EQ(part.header("Content-Disposition"),
            "attachment; filename=\"" + std::filesystem::path(bin).filename().string() + "\"");

  HttpReply headOnly = server_.request("HEAD", "/download/agent");
  EXPECT_EQ(headOnly.status, 200);
  // HEAD reports the length of the whole file though no body follows.
  EXPECT_EQ(headOnly.header("Content-Length"), std::to_string(std::filesystem::file_size(bin)));
  EXPECT_EQ(headOnly.body, "");
}

// Both signals end the server in order: the store is written once more before the end.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsWithAFinalSave) {
  PelkarEnv env;
  ServerProcess server(env);
  // The backup goes too, so that neither an earlier save nor a copy of it can pass for the final
  // one.
  for (const char* f : {"/data.enc", "/data.enc.bak"}) std::filesystem::remove(env.dataDir() + f);
  server.signal(GetParam());
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.log().find("Beendet, Daten gespeichert."), std::string::npos) << server.log();
  // This process opens the store itself below and needs the same keys as the server had.
  env.useKeysHere();
  EXPECT_TRUE(std::filesystem::exists(env.dataDir() + "/data.enc"));
  // Opening the file shows that it can be read with those keys, which its mere existence wouldn't.
  EXPECT_NO_THROW(OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment())));
}

// The lambda names the instances, so a failure reads Signals/StopSignal.EndsWithAFinalSave/SIGTERM
// instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(ServerStop, AFailedFinalSaveIsLoggedAndEndsWithExitCode1) {
  PelkarEnv env;
  ServerProcess server(env);
  // A folder in the database file's place makes every save fail.
  std::filesystem::remove(env.dataDir() + "/data.enc");
  // The inner folder keeps data.enc from being empty, so a plain remove can't clear it, and a file
  // can't be renamed over a directory.
  std::filesystem::create_directories(env.dataDir() + "/data.enc/belegt");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 1);
  EXPECT_NE(server.log().find("Speichern beim Beenden fehlgeschlagen: "), std::string::npos)
      << server.log();
  EXPECT_EQ(server.log().find("Beendet, Daten gespeichert."), std::string::npos);
}

TEST(ServerStart, RefusedStartsEndWithExitCode1) {
  PelkarEnv env;
  // Neither PEM file exists, so the start fails while loading them. Port 0 lets the system pick a
  // free port.
  CommandResult badCert =
      env.run({"server", "--listen", "127.0.0.1:0", "--data", env.dataDir(), "--tls-cert",
               env.root() + "/fehlt.pem", "--tls-key", env.root() + "/fehlt.key"});
  EXPECT_EQ(badCert.exitCode, 1);
  EXPECT_NE(badCert.err.find("Start fehlgeschlagen: "), std::string::npos) << badCert.err;

  ServerProcess first(env);
  // As port 0 rules out a clash of ports, the shared data directory is what stops the second
  // server. The first must still answer afterwards.
  CommandResult second = env.run({"server", "--listen", "127.0.0.1:0", "--data", env.dataDir()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("läuft bereits ein Server"), std::string::npos) << second.err;
  EXPECT_EQ(first.get("/healthz").body, "ok");
}

}  // namespace
}  // namespace pelkar::testing
