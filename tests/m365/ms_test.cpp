// The App's client: its settings, its registrations and mode "sim" through the simulator.

#include "m365/client/ms.h"

#include <gtest/gtest.h>

#include <mutex>

#include "m365/client/sim_link.h"
#include "m365/fixtures.h"
#include "m365/module.h"
#include "m365sim/core/sim.h"
#include "server/module.h"
#include "server/server_support.h"
#include "store/store.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

// The array is static, so a Modules that merely refers to it stays valid after the return.
Modules m365Modules() {
  static const Module* const kModules[] = {&serverModule(), &m365Module()};
  return kModules;
}

// Passes every request on and keeps a copy.
struct Recorder : MsTransport {
  // Null until the transport factory of a test sets it; roundTrip dereferences it without a check.
  std::shared_ptr<MsTransport> inner;
  // Guards the appends to seen. The tests read seen without it, after their calls have returned.
  std::mutex mu;
  std::vector<MsRequest> seen;
  MsResponse roundTrip(const CancelCtx& ctx, const MsRequest& req) override {
    {
      // The lock ends before the request is forwarded, so a slow inner transport does not hold up
      // other callers.
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    return inner->roundTrip(ctx, req);
  }
  // Counts token requests since the recorder was made. Nothing resets it, so the tests compare
  // running totals.
  size_t tokens() {
    size_t n = 0;
    for (const auto& r : seen) n += r.url.find("/oauth2/") != std::string::npos;
    return n;
  }
};

void setting(App& app, const char* key, Json value) {
  app.store().Write([&](Tx& tx) { tx.Settings()[key] = std::move(value); });
}

TEST(MsOfApp, SimModeReachesTheSimulatorInProcess) {
  testing::ServerTestDir dir;
  auto app = dir.app(m365Modules());
  auto rec = std::make_shared<Recorder>();
  App& a = *app;
  // A further call of the factory would replace inner but hand out the same recorder, so the
  // copies in seen survive a change of configuration.
  setMsTransports(a, [&a, rec](const msConfig&) -> std::shared_ptr<MsTransport> {
    rec->inner = simTransport(simHandler(a));
    return rec;
  });
  simulator(a).latency = std::chrono::milliseconds(0);
  // The client is used once before the setting is written, so the switch to "sim" must reach a
  // client that already exists.
  EXPECT_EQ(ms(a).config().Mode, "off");
  setting(a, "m365Mode", "sim");
  MsList users = ms(a).List(CancelCtx(), std::string(testing::kBakeryTenant),
                            "https://graph.microsoft.com/v1.0/users");
  // A failed listing carries its error in the list; rethrowing it first shows the cause instead of
  // a wrong count.
  users.rethrow();
  EXPECT_EQ(users.items.size(), 7u);
  ASSERT_FALSE(rec->seen.empty());
  EXPECT_TRUE(rec->seen[0].body.starts_with("client_id=simulator&")) << rec->seen[0].body;
  const Json rows = ms(a).EXO(CancelCtx(), std::string(testing::kBakeryTenant), "Get-Mailbox");
  EXPECT_EQ(rows.size(), 6u);
}

// Two tenants with registrations of their own are called three times, with a secret changed in
// between. The running total of token requests, 2, 3 and 5, shows which cached tokens each change
// discards.
TEST(MsOfApp, SettingsAndRegistrationsDecideTheTokens) {
  testing::ServerTestDir dir;
  auto app = dir.app(m365Modules());
  App& a = *app;
  auto rec = std::make_shared<Recorder>();
  setMsTransports(a, [rec](const msConfig&) {
    struct Tokens : MsTransport {
      MsResponse roundTrip(const CancelCtx&, const MsRequest& r) override {
        if (r.url.find("/oauth2/") != std::string::npos) {
          return {200, {}, R"({"access_token":"t","expires_in":3600})"};
        }
        return {200, {}, "{}"};
      }
    };
    rec->inner = std::make_shared<Tokens>();
    return rec;
  });
  app->store().Write([](Tx& tx) {
    tx.Settings()["m365Mode"] = "live";
    tx.Settings()["m365ClientId"] = "global-app";
    tx.Settings()["m365ClientSecret"] = "global-secret";
    // Each organisation gets its own tenant and app id; the secret lies apart from the object,
    // under "m365cs:" and the organisation's ID.
    for (const char* id : {"org.a", "org.b", "org.c"}) {
      Obj o;
      o.ID = id;
      o.Class = "Organisation";
      o.P["tenantId"] = std::string("tenant-") + id;
      o.P["appClientId"] = std::string("app-") + id;
      tx.Add(std::move(o));
      tx.Secrets()[std::string("m365cs:") + id] = "s1";
    }
    tx.Secrets().erase("m365cs:org.c");  // an app id without a secret
  });
  const auto callAll = [&] {
    for (const char* t : {"tenant-org.a", "tenant-org.b"}) {
      ms(a).Do(CancelCtx(), t, "GET", "https://graph.microsoft.com/v1.0/users");
    }
  };
  callAll();
  EXPECT_EQ(rec->tokens(), 2u);
  // The organisation's own app id and secret are sent, although a global registration is set too.
  EXPECT_TRUE(rec->seen[0].body.starts_with("client_id=app-org.a&client_secret=s1&"));
  try {
    // Half a registration is refused; the call does not fall back on the global app.
    ms(a).Do(CancelCtx(), "tenant-org.c", "GET", "https://graph.microsoft.com/v1.0/users");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Für diesen Kunden ist keine App-Registrierung hinterlegt (Kunde › Mit Microsoft 365 "
              "verbinden)");
  }
  app->store().Write([](Tx& tx) { tx.Secrets()["m365cs:org.b"] = "s2"; });
  callAll();
  // Only org.b has a new secret, so org.a keeps its token: 2 + 1 = 3.
  EXPECT_EQ(rec->tokens(), 3u);
  setting(a, "m365ClientSecret", "global-secret-2");
  callAll();
  // A new global secret discards both tokens, even though both tenants use their own registration:
  // 3 + 2 = 5.
  EXPECT_EQ(rec->tokens(), 5u);
}

// Mode "live" as a server runs it: the network transport, sent to the stub through the
// endpoint the App read when it started.
TEST(MsOfApp, LiveModeThroughTheLoopbackEndpoint) {
  testing::M365Stub stub({"--users", "2500"});
  testing::ServerTestDir dir;
  std::unique_ptr<App> app;
  {
    // env lives only while the App is built; every request below comes after it is gone.
    testing::EndpointEnv env(stub.endpoint());
    app = dir.app(m365Modules());
  }
  App& a = *app;
  app->store().Write([](Tx& tx) {
    tx.Settings()["m365Mode"] = "live";
    tx.Settings()["m365ClientId"] = "global-app";
    tx.Settings()["m365ClientSecret"] = "global-secret";
  });
  const std::string users = "https://graph.microsoft.com/v1.0/users?$top=999";
  MsList l = ms(a).List(CancelCtx(), "t1", users);
  l.rethrow();
  EXPECT_EQ(l.items.size(), 2500u);
  ms(a).Do(CancelCtx(), "t1", "GET", users);
  const auto tokens = stub.requestsTo("/token");
  ASSERT_EQ(tokens.size(), 1u);  // the second call within validity fetches none
  // The endpoint receives the original host as the first part of the path, so one stub can stand
  // for several services.
  EXPECT_EQ(tokens[0]["path"], "/login.microsoftonline.com/t1/oauth2/v2.0/token");
  EXPECT_EQ(tokens[0]["form"]["client_id"], Json::array({"global-app"}));
  // 2500 users at 999 a page make three requests (999, 999, 502); the single call is the fourth.
  EXPECT_EQ(stub.requestsTo("/v1.0/users").size(), 4u);

  // Off: the Store catalogue is still asked, without a token; nothing else leaves.
  setting(a, "m365Mode", "off");
  Json found;
  ms(a).Do(CancelCtx(), "t1", "GET", "https://storeedgefd.dsx.mp.microsoft.com/v9.0/manifestSearch",
           nullptr, &found);
  EXPECT_EQ(found["Data"][0]["PackageIdentifier"], "9WZDNCRFJ3TJ");
  const auto store = stub.requestsTo("/v9.0/manifestSearch");
  ASSERT_EQ(store.size(), 1u);
  EXPECT_FALSE(store[0]["headers"].contains("Authorization"));
  try {
    ms(a).Do(CancelCtx(), "t1", "GET", users);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Microsoft-365-Anbindung ist ausgeschaltet (Verwaltung › Microsoft 365)");
  }
  // One token, four user requests and one catalogue request; the call refused in mode "off" added
  // none.
  EXPECT_EQ(stub.requests().size(), 6u);
}

// The address is not a loopback one, so building the App already throws, before any client is
// asked for.
TEST(MsOfApp, AnEndpointOffThisMachineStopsTheStart) {
  testing::ServerTestDir dir;
  testing::EndpointEnv env("http://192.0.2.1:8443/sim");
  try {
    dir.app(m365Modules());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "PELKAR_M365_ENDPOINT muss auf diesen Rechner zeigen (127.0.0.1, ::1 oder localhost)");
  }
}

TEST(MsOfApp, TwoAppsHaveTwoClients) {
  testing::ServerTestDir one, two;
  auto a = one.app(m365Modules());
  auto b = two.app(m365Modules());
  // Addresses are compared: each App has its own client, and repeated calls return the same one.
  EXPECT_NE(&ms(*a), &ms(*b));
  EXPECT_EQ(&ms(*a), &ms(*a));
}

}  // namespace
}  // namespace pelkar
