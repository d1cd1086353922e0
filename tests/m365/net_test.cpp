// The network transport against a python3 stub of the services on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "m365/client.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// The stub started on a free port; stopped when the test ends.
class Stub {
 public:
  explicit Stub(const std::string& args) {
    const std::string cmd = std::string("/usr/bin/python3 ") + PELKAR_SOURCE_DIR +
                            "/tests/support/m365_stub.py --log " + log() + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p || fscanf(p, "%d %d", &port, &pid) != 2) throw std::runtime_error("stub did not start");
    pipe_ = p;
  }
  ~Stub() {
    kill(pid, SIGTERM);
    pclose(pipe_);
  }
  std::string log() const { return tmp_.file("requests.jsonl"); }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0, pid = 0;

 private:
  testing::TempDir tmp_;
  FILE* pipe_ = nullptr;
};

std::unique_ptr<MSClient> liveClient(const std::string& endpoint) {
  auto c =
      std::make_unique<MSClient>([endpoint](const msConfig&) { return netTransport(endpoint); });
  c->configure({"live", "app-id", "geheim&1"}, {});
  return c;
}

TEST(NetTransport, TokenFormHeadersAndPagingThroughTheEndpoint) {
  Stub stub("--users 2500");
  auto c = liveClient(stub.endpoint());
  MsList l = c->List(CancelCtx(), "tenant 1", "https://graph.microsoft.com/v1.0/users?$top=999");
  l.rethrow();
  EXPECT_EQ(l.items.size(), 2500u);
  c->Do(CancelCtx(), "tenant 1", "GET", "https://graph.microsoft.com/v1.0/users?$count=true");
  const auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 5u);  // one token, three pages, one more call
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/login.microsoftonline.com/tenant%201/oauth2/v2.0/token");
  EXPECT_EQ(reqs[0]["body"],
            "client_id=app-id&client_secret=geheim%261&grant_type=client_credentials&scope=https%"
            "3A%2F%2Fgraph.microsoft.com%2F.default");
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i]["headers"]["Authorization"], "Bearer stub-token");
    EXPECT_EQ(reqs[i]["headers"]["Accept"], "application/json");
    EXPECT_EQ(reqs[i]["headers"].contains("ConsistencyLevel"), i == 4) << i;
  }
}

TEST(NetTransport, ShortLivedTokensAndForeignNextLinks) {
  Stub stub("--users 1500 --expires 120 --next-host evil.example");
  auto c = liveClient(stub.endpoint());
  MsList l = c->List(CancelCtx(), "t1", "https://graph.microsoft.com/v1.0/users?$top=999");
  EXPECT_EQ(l.items.size(), 999u);
  try {
    l.rethrow();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unbekannte Microsoft-Adresse: evil.example");
  }
  c->Do(CancelCtx(), "t1", "GET", "https://graph.microsoft.com/v1.0/users?$top=1");
  size_t tokens = 0;
  for (const Json& r : stub.requests()) {
    EXPECT_EQ(r["path"].get<std::string>().find("evil"), std::string::npos);
    tokens += r["path"].get<std::string>().ends_with("/token");
  }
  EXPECT_EQ(tokens, 2u);  // "expires_in" 120 is never served from the cache
}

TEST(NetTransport, ClosedPortIsUnreachable) {
  int port = 0;
  {
    Stub stub("");
    port = stub.port;
  }
  auto c = liveClient("http://127.0.0.1:" + std::to_string(port));
  try {
    c->Do(CancelCtx(), "t1", "GET", "https://storeedgefd.dsx.mp.microsoft.com/v9.0/x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Microsoft nicht erreichbar: ")) << e.what();
  }
}

TEST(M365Endpoint, OnlyThisMachine) {
  EXPECT_EQ(checkM365Endpoint(""), "");
  EXPECT_EQ(checkM365Endpoint("http://127.0.0.1:8443/sim/"), "http://127.0.0.1:8443/sim");
  EXPECT_EQ(checkM365Endpoint("https://[::1]:1"), "https://[::1]:1");
  EXPECT_EQ(checkM365Endpoint("http://localhost:80"), "http://localhost:80");
  for (const char* bad : {"http://127.0.0.1", "http://10.0.0.1:80", "ftp://localhost:21",
                          "http://localhost.evil.example:80", "http://u@localhost:80",
                          "http://localhost:0", "http://localhost:80?x=1", "127.0.0.1:80"}) {
    EXPECT_THROW(checkM365Endpoint(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace pelkar
