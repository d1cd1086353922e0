// The client in mode "live" against the stand-alone simulator, the live services' stand-in:
// curl and a python3 urllib client see the same tenant from outside.

#include <gtest/gtest.h>

#include <mutex>

#include "m365/client/client.h"
#include "m365/fixtures.h"
#include "support/run_tool.h"

namespace pelkar {
namespace {

// Starts the simulator as a process of its own and compares what three clients read from it. Users
// added through curl push the list past one page; MSClient and the Python script then each walk
// the pages and must find the same ids. A counting transport between MSClient and the network
// shows which requests that took.
constexpr std::string_view kBakery = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";

// The network transport, counting the requests it sends.
struct Counting : MsTransport {
  std::shared_ptr<MsTransport> inner;
  std::mutex mu;
  std::vector<std::string> urls;
  MsResponse roundTrip(const CancelCtx& ctx, const MsRequest& req) override {
    {
      // Guards the list alone; the request itself runs outside the lock, so parallel calls do not
      // wait for each other.
      std::lock_guard lock(mu);
      urls.push_back(req.url);
    }
    return inner->roundTrip(ctx, req);
  }
};

std::string curlOut(const std::string& args) {
  // With this option curl exits with an error on an HTTP failure but still prints the body, which
  // then ends up in the exception.
  const testing::ToolResult r = testing::runTool("curl -sS --fail-with-body " + args, false);
  if (r.status != 0) throw std::runtime_error("curl " + args + ": " + r.out);
  return r.out;
}

TEST(SimulatorPeer, LiveClientSeesWhatOutsideClientsSee) {
  testing::SimProcess sim;
  const std::string tenant(kBakery);
  const Json token = Json::parse(
      curlOut("-d client_id=simulator -d client_secret= -d grant_type=client_credentials "
              "--data-urlencode scope=https://graph.microsoft.com/.default " +
              sim.base() + "/login.microsoftonline.com/" + tenant + "/oauth2/v2.0/token"));
  const std::string bearer = token["access_token"];
  ASSERT_FALSE(bearer.empty());
  // 30 new users and the 7 already there make the 37 expected below, enough for a second page.
  for (int i = 0; i < 30; ++i) {
    const Json user = {{"userPrincipalName", "neu" + std::to_string(i) + "@brandt.onmicrosoft.com"},
                       {"displayName", "Neu " + std::to_string(i)}};
    curlOut("-H 'Authorization: Bearer " + bearer + "' -H 'Content-Type: application/json' -d '" +
            user.dump() + "' " + sim.base() + "/graph.microsoft.com/v1.0/users");
  }

  auto net = std::make_shared<Counting>();
  net->inner = netTransport(sim.base());
  MSClient client([net](const msConfig&) { return net; });
  client.configure({"live", "app-id", "geheim"}, {});
  const std::string users = "https://graph.microsoft.com/v1.0/users";
  MsList list = client.List(CancelCtx(), tenant, users);
  list.rethrow();
  ASSERT_EQ(list.items.size(), 37u);
  ASSERT_EQ(net->urls.size(), 3u);  // one token, two pages
  // The URLs are noted before the inner transport sends them, so they name the real service
  // although the requests go to sim.base().
  EXPECT_EQ(net->urls[1], users);
  EXPECT_TRUE(net->urls[2].starts_with(users + "?")) << net->urls[2];

  const testing::ToolResult walk =
      testing::runTool(std::string("/usr/bin/python3 ") + PELKAR_SOURCE_DIR +
                           "/tests/m365/graph_walk.py " + sim.base() + " " + bearer + " " + users,
                       false);
  ASSERT_EQ(walk.status, 0) << walk.out;
  const Json seen = Json::parse(walk.out);
  EXPECT_EQ(seen["pages"], 2);
  Json ids = Json::array();
  for (const Json& u : list.items) ids.push_back(u["id"]);
  // Compares arrays, so the order across the page break has to agree as well as the set of ids.
  EXPECT_EQ(ids, seen["ids"]);

  const Json params = {{"ResultSize", "Unlimited"}};
  const Json boxes = client.EXO(CancelCtx(), tenant, "Get-Mailbox", &params);
  ASSERT_EQ(boxes.size(), 6u);
  EXPECT_EQ(boxes[0].contains("PrimarySmtpAddress"), true);
}

}  // namespace
}  // namespace pelkar
