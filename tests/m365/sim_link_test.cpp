// The App's in-process simulator: made once, shared by every caller.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "m365/client/sim_link.h"
#include "m365/module.h"
#include "m365sim/core/sim.h"
#include "server/module.h"
#include "server/server_support.h"

namespace pelkar {
namespace {

// Checks that simHandler and simulator lead each caller to one simulator per App, even when the
// first calls come from several threads at once, and that the App's own routes do not lead to it.
Modules simModules() {
  static const Module* const kModules[] = {&serverModule(), &m365Module()};
  return kModules;
}

TEST(SimHandler, ConcurrentFirstCallsShareOneSimulator) {
  testing::ServerTestDir dir;
  auto app = dir.app(simModules());
  // Sized beforehand, so each thread writes only its own slot and needs no lock; the slots are
  // read after the join.
  std::vector<msSim*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Handler h = simHandler(*app);
      seen[i] = &simulator(*app);
      seen[i]->latency = std::chrono::milliseconds(0);
      for (int k = 0; k < 25; ++k) {
        Headers auth;
        auth.add("Authorization", "x.3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10");
        // Different for each thread and round, for example 307 for thread 3 in round 7. The error
        // message repeats the path, so an answer that reached the wrong thread would show.
        const std::string path = "/p" + std::to_string(i * 100 + k);
        Request token("POST", "/sim/login.microsoftonline.com/brandt", {}, "scope=x");
        Request store("GET", "/sim/storeedgefd.dsx.mp.microsoft.com/x");
        Request graph("GET", "/sim/graph.microsoft.com/v1.0" + path, auth);
        // Rotates through three services, so different handlers of the shared simulator run at the
        // same time.
        Request& r = k % 3 == 0 ? token : k % 3 == 1 ? store : graph;
        ResponseRecorder w;
        h(w, r);
        const Json out = Json::parse(w.body());
        if (k % 3 == 0) {
          EXPECT_EQ(out["access_token"], "sim.3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10.eA");
        } else if (k % 3 == 1) {
          EXPECT_EQ(out["Data"].size(), 14u);
        } else {
          EXPECT_EQ(out["error"]["message"], "Nicht simuliert: GET " + path);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<msSim*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->tenants.size(), 4u);
}

TEST(SimHandler, IsNoRouteOfTheServer) {
  testing::ServerTestDir dir;
  auto app = dir.app();
  Handler routes = app->routes();
  auto a = testing::record([&](ResponseWriter& w) {
    Request r = testing::makeRequest("GET", "/sim/login.microsoftonline.com/brandt");
    routes(w, r);
  });
  // Looks for a token and not at the status, so the check does not depend on how the server
  // answers an unknown path.
  EXPECT_EQ(a.body.find("access_token"), std::string::npos);
}

}  // namespace
}  // namespace pelkar
