// startServer in this process: what a start refuses, and the final save on stopping.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "server_support.h"

namespace pelkar::testing {
namespace {

ServerConfig config(const ServerTestDir& dir) {
  ServerConfig c;
  c.listen = "127.0.0.1:0";
  c.dataDir = dir.dataDir();
  c.keys = dir.data().keys();
  return c;
}

std::string startError(const ServerConfig& c) {
  try {
    startServer(std::stop_token(), c, serverModules());
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(StartServer, StoppingSavesWhatChangedJustBefore) {
  ServerTestDir dir;
  std::stop_source stop;
  std::unique_ptr<App> app = startServer(stop.get_token(), config(dir), serverModules());
  EXPECT_NE(app->listenAddr.find("127.0.0.1:"), std::string::npos);
  EXPECT_EQ(app->localToken.size(), 32u);

  std::string id = app->store().Write([](Tx& tx) {
    Obj o;
    o.Class = "Organisation";
    return tx.Add(std::move(o))->ID;
  });
  stop.request_stop();
  EXPECT_TRUE(app->waitStopped());
  app.reset();
  EXPECT_TRUE(OpenStore(dir.data())->Read([&](const Tx& tx) { return tx.Get(id) != nullptr; }));
}

TEST(StartServer, RefusedStartsLeaveNothingRunning) {
  ServerTestDir dir;
  ServerConfig badCert = config(dir);
  badCert.tlsCert = dir.dataDir() + "/fehlt.pem";
  badCert.tlsKey = dir.dataDir() + "/fehlt.key";
  EXPECT_TRUE(startError(badCert).starts_with("TLS: Zertifikat " + badCert.tlsCert +
                                             " kann nicht geladen werden: "))
      << startError(badCert);

  ServerConfig own = config(dir);
  own.tlsCert = "auto";
  EXPECT_NE(startError(own).find("TLS-Zertifikat: "), std::string::npos);

  // Neither refused start kept the directory: a regular start works, and a second one on
  // the same directory is refused while it runs.
  std::unique_ptr<App> running = startServer(std::stop_token(), config(dir), serverModules());
  EXPECT_NE(startError(config(dir)).find("läuft bereits ein Server"), std::string::npos);
}

}  // namespace
}  // namespace pelkar::testing
