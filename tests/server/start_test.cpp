// startServer in this process: what a start refuses, and the final save on stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "server/routes.h"
#include "server_support.h"
#include "support/server_fixture.h"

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

  // The own certificate: made at the first start, its fingerprint kept, secure cookies on.
  ServerConfig own = config(dir);
  own.tlsCert = "auto";
  {
    std::unique_ptr<App> tls = startServer(std::stop_token(), own, serverModules());
    EXPECT_EQ(tls->tlsFingerprint.size(), 64u);
    EXPECT_TRUE(tls->secureCookies);
    tls->requestStop();
    EXPECT_TRUE(tls->waitStopped());
  }

  // Neither refused start kept the directory: a regular start works, and a second one on
  // the same directory is refused while it runs.
  std::unique_ptr<App> running = startServer(std::stop_token(), config(dir), serverModules());
  EXPECT_NE(startError(config(dir)).find("läuft bereits ein Server"), std::string::npos);
}

// A request that is still running when the server stops: its handler notices the stop,
// finishes with the store, and only then does the App go.
TEST(StartServer, AHandlerBlockingAcrossTheStopEndsBeforeTheApp) {
  ServerTestDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, left = false;
  Module waiting;
  waiting.routes = [&](Routes& r) {
    App& app = r.app();
    r.open("GET /warten", [&](ResponseWriter& w, Request& q) {
      {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        std::condition_variable_any stopped;
        stopped.wait_for(lock, q.stopToken(), std::chrono::seconds(120), [] { return false; });
      }
      // The App is still whole: the store answers.
      app.store().Read([](const Tx& tx) { return tx.All().size(); });
      w.write("fertig");
      std::lock_guard lock(mu);
      left = true;
    });
  };
  const Module* modules[] = {&modelModule(), &serverModule(), &waiting};
  std::unique_ptr<App> app = startServer(std::stop_token(), config(dir), modules);
  std::thread client([addr = app->listenAddr] {
    try {
      httpRequest(addr, "GET", "/warten");
    } catch (const std::exception&) {
      // The stop may cut the answer off; the test is about the handler.
    }
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  app->requestStop();
  EXPECT_TRUE(app->waitStopped());
  app.reset();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(left);
  }
  client.join();
}

}  // namespace
}  // namespace pelkar::testing
