// The network transport against a python3 stub of the services on loopback.

#include <gtest/gtest.h>

#include "m365/client/client.h"
#include "m365/fixtures.h"

namespace pelkar {
namespace {

using testing::M365Stub;

// Builds a client in mode "live" whose requests go to the given endpoint. Tests that provoke
// waiting pass a fake clock; the others run on the system's.
std::unique_ptr<MSClient> liveClient(const std::string& endpoint,
                                     std::shared_ptr<MsClock> clock = systemMsClock()) {
  auto c = std::make_unique<MSClient>(
      [endpoint](const msConfig&) { return netTransport(endpoint); }, std::move(clock));
  // The "&" in the secret would split the form field if it were sent unescaped; the first test
  // checks that it arrives whole.
  c->configure({"live", "app-id", "geheim&1"}, {});
  return c;
}

// Returns a fixed text when nothing is thrown, so a comparison with an expected message fails
// visibly instead of passing.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(kein Fehler)";
}

TEST(NetTransport, TokenFormHeadersAndPagingThroughTheEndpoint) {
  M365Stub stub({"--users", "2500"});
  auto c = liveClient(stub.endpoint());
  // The blank in the tenant name must arrive as %20 in the token path.
  MsList l = c->List(CancelCtx(), "tenant 1", "https://graph.microsoft.com/v1.0/users?$top=999");
  l.rethrow();
  EXPECT_EQ(l.items.size(), 2500u);
  c->Do(CancelCtx(), "tenant 1", "GET", "https://graph.microsoft.com/v1.0/users?$count=true");
  const auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 5u);  // one token, three pages, one more call
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/login.microsoftonline.com/tenant%201/oauth2/v2.0/token");
  EXPECT_EQ(reqs[0]["form"], Json::parse(R"({"client_id":["app-id"],"client_secret":["geheim&1"],
      "grant_type":["client_credentials"],"scope":["https://graph.microsoft.com/.default"]})"));
  // Starts at 1 because request 0 fetches the token. Only request 4, the one with $count=true, may
  // carry ConsistencyLevel.
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i]["headers"]["Authorization"], "Bearer stub-token");
    EXPECT_EQ(reqs[i]["headers"]["Accept"], "application/json");
    EXPECT_EQ(reqs[i]["headers"].contains("ConsistencyLevel"), i == 4) << i;
  }
  // The third page starts after two full ones: 2 × 999 = 1998.
  EXPECT_EQ(reqs[3]["query"], "$top=999&$skiptoken=1998");
}

// The first page links to a host outside the known services. The listing keeps its 999 items and
// records the error, and the bearer token is not sent there.
TEST(NetTransport, ShortLivedTokensAndForeignNextLinks) {
  M365Stub stub({"--users", "1500", "--expires", "120", "--next-host", "evil.example"});
  auto c = liveClient(stub.endpoint());
  MsList l = c->List(CancelCtx(), "t1", "https://graph.microsoft.com/v1.0/users?$top=999");
  EXPECT_EQ(l.items.size(), 999u);
  EXPECT_EQ(errorOf([&] { l.rethrow(); }), "Unbekannte Microsoft-Adresse: evil.example");
  c->Do(CancelCtx(), "t1", "GET", "https://graph.microsoft.com/v1.0/users?$top=1");
  size_t tokens = 0;
  for (const Json& r : stub.requests()) {
    // The stub sees the target host as part of the path, so a request meant for the foreign host
    // would show up here.
    EXPECT_EQ(r["path"].get<std::string>().find("evil"), std::string::npos);
    tokens += r["path"].get<std::string>().ends_with("/token");
  }
  EXPECT_EQ(tokens, 2u);  // "expires_in" 120 is never served from the cache
}

TEST(NetTransport, PagingEndsAtAFailingPageAndPastTheCap) {
  const std::string users = "https://graph.microsoft.com/v1.0/users?$top=999";
  {
    // Only the page after 1998 users fails, so the two pages before it stay in the list next to
    // the error.
    const Json script = Json::parse(R"([{"path": "/graph.microsoft.com/v1.0/users",
        "query": "$skiptoken=1998", "status": 500, "json": {"error": {"code": "X", "message": "Y"}}}])");
    M365Stub stub({"--users", "2500"}, script);
    MsList l = liveClient(stub.endpoint())->List(CancelCtx(), "t1", users);
    EXPECT_EQ(l.items.size(), 1998u);
    EXPECT_EQ(errorOf([&] { l.rethrow(); }), "Microsoft 500 X: Y");
  }
  {
    // After 100 pages the list holds 99,900 items, still below the cap, so page 101 is fetched and
    // gives 100,899. Reaching the cap is no error: rethrow stays silent.
    M365Stub stub({"--users", "150000"});
    MsList l = liveClient(stub.endpoint())->List(CancelCtx(), "t1", users);
    l.rethrow();
    EXPECT_EQ(l.items.size(), 100899u);  // the page that passes 100,000 is the last one asked for
    EXPECT_EQ(stub.requestsTo("/v1.0/users").size(), 101u);
    // The id equals the index, so no page was skipped or read twice on the way.
    EXPECT_EQ(l.items[100898]["id"], "u100898");
  }
}

// Answers the stub gives from its script, as the services send them over the wire.
TEST(NetTransport, ScriptedRefusalsAndThrottling) {
  // Longer than the 300 characters an error message keeps of a plain body.
  const std::string plain(500, 'p');
  // Entries for the same path are used in order: "throttled" is refused once and then succeeds,
  // "denied" likewise, and "busy" refuses five times.
  const Json script = Json::parse(R"([
    {"path": "/graph.microsoft.com/v1.0/throttled", "status": 429,
     "headers": {"Retry-After": "30"}},
    {"path": "/graph.microsoft.com/v1.0/throttled", "status": 200, "json": {"ok": true}},
    {"path": "/graph.microsoft.com/v1.0/busy", "status": 503, "times": 5},
    {"path": "/graph.microsoft.com/v1.0/denied", "status": 401, "json": {"error":
      {"code": "InvalidAuthenticationToken", "message": "Access token validation failure."}}},
    {"path": "/graph.microsoft.com/v1.0/denied", "status": 200, "json": {}},
    {"path": "/graph.microsoft.com/v1.0/forbidden", "status": 403, "json": {"error":
      {"code": "Authorization_RequestDenied",
       "message": "Insufficient privileges to complete the operation."}}},
    {"path": "/login.microsoftonline.com/refused/oauth2/v2.0/token", "status": 400, "json": {
      "error": "unauthorized_client",
      "error_description": "AADSTS700016: Application with identifier 'app-id' was not found.\r\nTrace ID: 7"}}
  ])");
  // Added in code because the body is built from plain; the blanks and the line break around it
  // must not reach the message.
  Json withPlain = script;
  withPlain.push_back({{"path", "/graph.microsoft.com/v1.0/plain"},
                       {"status", 500},
                       {"body", "  " + plain + "\n"}});
  M365Stub stub({}, withPlain);
  auto clock = std::make_shared<testing::FakeMsClock>();
  auto c = liveClient(stub.endpoint(), clock);
  const std::string graph = "https://graph.microsoft.com/v1.0/";
  const CancelCtx ctx;

  Json out;
  c->Do(ctx, "t1", "GET", graph + "throttled", nullptr, &out);
  EXPECT_EQ(out["ok"], true);
  // The wait is the one named in Retry-After.
  EXPECT_EQ(clock->waits, std::vector<int>{30});
  EXPECT_EQ(stub.requestsTo("/throttled").size(), 2u);

  EXPECT_EQ(errorOf([&] { c->Do(ctx, "t1", "GET", graph + "busy"); }),
            "Microsoft 503 : Service Unavailable");
  EXPECT_EQ(stub.requestsTo("/busy").size(), 5u);
  // Without Retry-After the wait doubles: 2, 4, 8, 16 seconds between five attempts, then the
  // error is passed on. The 30 is left from the call before.
  EXPECT_EQ(clock->waits, (std::vector<int>{30, 2, 4, 8, 16}));

  // A 401 is not retried. A second attempt would have met the scripted 200 and hidden the error.
  const std::string denied = errorOf([&] { c->Do(ctx, "t1", "GET", graph + "denied"); });
  EXPECT_TRUE(denied.ends_with(" – Anmeldung der App fehlgeschlagen (App-ID/Geheimnis prüfen)"))
      << denied;
  c->Do(ctx, "t1", "GET", graph + "denied");
  EXPECT_EQ(stub.requestsTo("/token").size(), 1u);  // the refused token stays in use

  try {
    c->Do(ctx, "t1", "GET", graph + "forbidden");
    ADD_FAILURE();
  } catch (const MSError& e) {
    EXPECT_EQ(e.Status, 403);
    EXPECT_EQ(e.Code, "Authorization_RequestDenied");
    EXPECT_EQ(std::string(e.what()),
              "Microsoft 403 Authorization_RequestDenied: Insufficient privileges to complete the "
              "operation. – fehlende Berechtigung: Administratorzustimmung bzw. Rolle der App im "
              "Mandanten prüfen");
  }
  try {
    c->Do(ctx, "t1", "GET", graph + "plain");
    ADD_FAILURE();
  } catch (const MSError& e) {
    // A body that is not JSON has no code. It is trimmed before it is cut, so the 300 characters
    // are all from plain.
    EXPECT_EQ(e.Code, "");
    EXPECT_EQ(e.Msg, plain.substr(0, 300));
  }

  // Only the first line of the description is shown; the trace ID after the line break is dropped
  // and a hint on the consent is added.
  EXPECT_EQ(errorOf([&] { c->Do(ctx, "refused", "GET", graph + "me"); }),
            "Anmeldung bei Microsoft fehlgeschlagen (unauthorized_client): AADSTS700016: "
            "Application with identifier 'app-id' was not found. – die Administratorzustimmung "
            "für diesen Mandanten fehlt");
  // Without a token the call itself is not sent.
  EXPECT_TRUE(stub.requestsTo("/me").empty());
  for (const Json& r : stub.requests()) {
    EXPECT_EQ(r["headers"].dump().find("geheim"),
              std::string::npos);  // the secret in the form only
  }
}

TEST(NetTransport, ClosedPortIsUnreachable) {
  int port = 0;
  {
    M365Stub stub;
    // The port is remembered beyond the stub's life, to have an address where nothing listens any
    // more.
    port = stub.port();
  }
  auto c = liveClient("http://127.0.0.1:" + std::to_string(port));
  // The Store catalogue needs no token, so the failure is that of the call. The Graph call below
  // already fails while fetching its token and is reported as a failed sign-in.
  EXPECT_TRUE(errorOf([&] {
                c->Do(CancelCtx(), "t1", "GET", "https://storeedgefd.dsx.mp.microsoft.com/v9.0/x");
              }).starts_with("Microsoft nicht erreichbar: "));
  EXPECT_TRUE(errorOf([&] {
                c->Do(CancelCtx(), "t1", "GET", "https://graph.microsoft.com/v1.0/me");
              }).starts_with("Anmeldung bei Microsoft nicht möglich: "));
}

TEST(M365Endpoint, OnlyThisMachine) {
  EXPECT_EQ(checkM365Endpoint(""), "");
  // A path is allowed, and its trailing slash is dropped.
  EXPECT_EQ(checkM365Endpoint("http://127.0.0.1:8443/sim/"), "http://127.0.0.1:8443/sim");
  EXPECT_EQ(checkM365Endpoint("https://[::1]:1"), "https://[::1]:1");
  EXPECT_EQ(checkM365Endpoint("http://localhost:80"), "http://localhost:80");
  // Refused are a missing port or scheme, port 0, another host or scheme, a user part, a query,
  // and a host that merely begins with "localhost".
  for (const char* bad : {"http://127.0.0.1", "http://10.0.0.1:80", "ftp://localhost:21",
                          "http://localhost.evil.example:80", "http://u@localhost:80",
                          "http://localhost:0", "http://localhost:80?x=1", "127.0.0.1:80"}) {
    EXPECT_THROW(checkM365Endpoint(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace pelkar
