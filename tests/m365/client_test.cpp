// The Microsoft 365 client over scripted answers: tokens, retries, errors, paging, cmdlets.

#include "m365/client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/msgraph.h"
#include "m365/fixtures.h"
#include "m365/sync/sku.h"
#include "support/eventually.h"

namespace pelkar {
namespace {

// Answers from a script (a function of the request) and records every request.
class FakeTransport : public MsTransport {
 public:
  // Must be set before a call reaches the transport, because calling an empty std::function throws
  // std::bad_function_call. A test may replace it between two calls.
  std::function<MsResponse(const MsRequest&)> answer;
  // In order of arrival, token requests included. A request is recorded before its script runs, so
  // one whose script throws is counted too.
  std::vector<MsRequest> seen;

  // The answer is made outside the lock, so that a script may hold one request back while
  // others pass.
  MsResponse roundTrip(const CancelCtx&, const MsRequest& req) override {
    std::function<MsResponse(const MsRequest&)> fn;
    {
      std::lock_guard lock(mu_);
      seen.push_back(req);
      // The script is copied under the lock, so the call after it does not touch the member again.
      fn = answer;
    }
    return fn(req);
  }
  size_t tokenRequests() const {
    size_t n = 0;
    for (const auto& r : seen) n += r.url.find("/oauth2/v2.0/token") != std::string::npos;
    return n;
  }
  // Returns copies in order of arrival, so the result stays valid when later calls make `seen`
  // grow.
  std::vector<MsRequest> serviceRequests() const {
    std::vector<MsRequest> out;
    for (const auto& r : seen) {
      if (r.url.find("/oauth2/v2.0/token") == std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
};

using FakeClock = testing::FakeMsClock;

MsResponse reply(int status, std::string body, Headers h = {}) {
  return MsResponse{status, std::move(h), std::move(body)};
}

// The token text is fixed: the header test expects it after "Bearer", and the error test expects
// it masked when an answer echoes it.
MsResponse tokenReply(int expiresIn = 3600) {
  return reply(200, Json{{"access_token", "tok-123"}, {"expires_in", expiresIn}}.dump());
}

// Tests for the same piece of the URL as FakeTransport's counters, so a script and the counts
// agree on what a token request is.
bool isToken(const MsRequest& r) {
  return r.url.find("/oauth2/v2.0/token") != std::string::npos;
}

// Members are initialised in the order written: `client` takes `clock`, and its factory hands out
// `net`, so both stand before it. The factory captures `this`, so a Fixture must stay where it was
// built.
struct Fixture {
  std::shared_ptr<FakeTransport> net = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The factory ignores the configuration it is given. Whatever a test configures, the requests
  // end up in the same `net` and can be counted across changes.
  MSClient client{[this](const msConfig&) { return net; }, clock};
  CancelCtx ctx;

  // By default the client is in live mode with one global app registration and no registrations of
  // single tenants.
  explicit Fixture(msConfig cfg = {"live", "app-id", "geheim-1"}, msCreds tenants = {}) {
    client.configure(cfg, std::move(tenants));
  }
  // Every service request gets `service`; token requests a fresh token.
  void serve(std::function<MsResponse(const MsRequest&)> service) {
    // Token requests are answered here, so a counter inside `service` sees service requests only.
    // `service` is captured by value because the stored function outlives this call.
    net->answer = [service](const MsRequest& r) { return isToken(r) ? tokenReply() : service(r); };
  }
  // Runs `fn` and returns the text of its exception. When nothing is thrown, a fixed text comes
  // back that matches no expected message, so the comparison fails visibly.
  std::string errorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(kein Fehler)";
  }
};

constexpr std::string_view kUsers = "https://graph.microsoft.com/v1.0/users";

TEST(MSClient, RequestHeadersAndScopes) {
  Fixture f;
  f.serve([](const MsRequest&) { return reply(200, R"({"ok":1})"); });
  Json out;
  const Json body = {{"a", 1}};
  // `$count=true` in this query and `$search` in the next are what bring the ConsistencyLevel
  // header; the third call has only `$top` and must go without it.
  f.client.Do(f.ctx, "t1", "POST", "https://graph.microsoft.com/v1.0/users?$count=true", &body,
              &out);
  // The host in capitals and the written default port still have to count as Graph, and must share
  // the token of the other two calls.
  f.client.Do(f.ctx, "t1", "GET", "https://GRAPH.microsoft.com:443/v1.0/users?$search=x");
  f.client.Do(f.ctx, "t1", "GET", "https://graph.microsoft.com/v1.0/users?$top=5");
  EXPECT_EQ(out["ok"], 1);
  const auto reqs = f.net->serviceRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.get("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].headers.get("ConsistencyLevel"), "eventual");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].headers.get("ConsistencyLevel"), "eventual");
  EXPECT_FALSE(reqs[2].headers.has("ConsistencyLevel"));
  EXPECT_FALSE(reqs[2].headers.has("Content-Type"));
  EXPECT_EQ(f.net->tokenRequests(), 1u);  // one token for all three

  // The token request: the tenant as one path segment, the form with the Graph scope.
  const MsRequest& tok = f.net->seen[0];
  // `tok` refers into `seen`, so it is read before the next Do: another request may make the
  // vector move its elements.
  EXPECT_EQ(tok.url, "https://login.microsoftonline.com/t1/oauth2/v2.0/token");
  EXPECT_EQ(tok.method, "POST");
  EXPECT_EQ(tok.answerCap, kMsTokenAnswerCap);
  EXPECT_EQ(tok.body,
            "client_id=app-id&client_secret=geheim-1&grant_type=client_credentials&scope=https%3A%"
            "2F%2Fgraph.microsoft.com%2F.default");

  // Each service its own scope; the Store catalogue none at all.
  const std::pair<const char*, const char*> cases[] = {
      {"https://outlook.office365.com/adminapi/beta/t1/InvokeCommand",
       "https%3A%2F%2Foutlook.office365.com%2F.default"},
      {"https://api.securitycenter.microsoft.com/api/machines",
       "https%3A%2F%2Fapi.securitycenter.microsoft.com%2F.default"},
  };
  for (const auto& [url, scope] : cases) {
    f.client.Do(f.ctx, "t1", "GET", url);
    // A scope used for the first time costs a token request just before the service request, so
    // the token request is the last but one. The scope is the last form field, hence ends_with.
    EXPECT_TRUE(f.net->seen[f.net->seen.size() - 2].body.ends_with(scope)) << url;
  }
  const size_t before = f.net->seen.size();
  f.client.Do(f.ctx, "t1", "GET", "https://storeedgefd.dsx.mp.microsoft.com/v9.0/packages/x");
  // Exactly one more request means that no token was fetched for this address.
  ASSERT_EQ(f.net->seen.size(), before + 1);
  EXPECT_FALSE(f.net->seen.back().headers.has("Authorization"));
}

TEST(MSClient, TokenCacheHonoursTheMargin) {
  for (int expires : {3600, 120}) {
    Fixture f;
    // The script is set directly because serve() would hand out tokens of 3600 seconds every time.
    f.net->answer = [expires](const MsRequest& r) {
      return isToken(r) ? tokenReply(expires) : reply(200, "{}");
    };
    for (int i = 0; i < 3; ++i) f.client.Do(f.ctx, "t1", "GET", kUsers);
    // A token of 3600 seconds serves all three calls. One of 120 seconds already lies within the
    // margin, so it is not reused and each call fetches its own.
    EXPECT_EQ(f.net->tokenRequests(), expires == 3600 ? 1u : 3u) << expires;
  }
}

TEST(MSClient, RetriesWaitAsThrottlingAsks) {
  struct Case {
    std::string retryAfter;
    int failures;
    std::vector<int> waits;
  };
  // Only "30" is taken as given. Zero, 61, a negative number and a date all fall back to doubling
  // waits that start at 2 seconds. Four failures show the whole series: 2, 4, 8 and 16, then the
  // fifth attempt succeeds.
  const Case cases[] = {
      {"30", 1, {30}},
      {"0", 4, {2, 4, 8, 16}},
      {"61", 4, {2, 4, 8, 16}},
      {"-5", 2, {2, 4}},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 4, {2, 4, 8, 16}},
  };
  for (const Case& c : cases) {
    Fixture f;
    int n = 0;
    f.serve([&](const MsRequest&) {
      Headers h;
      h.set("Retry-After", c.retryAfter);
      // `n` counts attempts: with one failure, attempt 0 gets the 429 and attempt 1 the success.
      return n++ < c.failures ? reply(429, "", h) : reply(200, "{}");
    });
    f.client.Do(f.ctx, "t1", "GET", kUsers);
    EXPECT_EQ(f.clock->waits, c.waits) << c.retryAfter;
  }
  for (int status : {429, 503}) {
    Fixture f;
    f.serve([&](const MsRequest&) { return reply(status, ""); });
    const std::string err = f.errorOf([&] { f.client.Do(f.ctx, "t1", "GET", kUsers); });
    // With an empty body there is no error code, which leaves the blank before the colon, and the
    // message is the standard text of the status.
    EXPECT_EQ(err, status == 429 ? "Microsoft 429 : Too Many Requests"
                                 : "Microsoft 503 : Service Unavailable");
    // The first attempt and one after each of the four waits; the fifth failing answer becomes the
    // error.
    EXPECT_EQ(f.net->serviceRequests().size(), 5u);
  }
}

TEST(MSClient, StopDuringAWaitEndsAtOnce) {
  Fixture f;
  std::stop_source stop;
  f.ctx = CancelCtx(stop.get_token());
  f.clock->stopInWait = &stop;
  // The first wait passes and the second is stopped. That makes request, wait, request, stopped
  // wait, so two requests are expected below and not the five of a full series.
  f.clock->stopAtWait = 2;
  f.serve([](const MsRequest&) { return reply(503, ""); });
  EXPECT_EQ(f.errorOf([&] { f.client.Do(f.ctx, "t1", "GET", kUsers); }), "Vorgang abgebrochen");
  EXPECT_EQ(f.net->serviceRequests().size(), 2u);
  // An expired deadline ends the call before anything is sent.
  Fixture g;
  g.serve([](const MsRequest&) { return reply(200, "{}"); });
  // A negative timeout puts the deadline in the past from the start.
  const CancelCtx expired = CancelCtx().withTimeout(std::chrono::seconds(-1));
  EXPECT_EQ(g.errorOf([&] { g.client.Do(expired, "t1", "GET", kUsers); }),
            "Zeitlimit überschritten");
  // `seen` holds token requests as well, so the deadline is checked even before a token is
  // fetched.
  EXPECT_TRUE(g.net->seen.empty());
}

// A clock whose waits last until the test moves it on, so that a test sees who waits.
class HeldClock : public MsClock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  // Ignores the cancel context and always returns true, so only advance() ends a wait. The end is
  // fixed from the held time at the start: a wait of 30 ends once the clock has moved by 30 in
  // total.
  bool sleep(const CancelCtx&, std::chrono::seconds d) override {
    std::unique_lock lock(mu_);
    // Recorded before blocking, so that waits() can report a wait that is still going on.
    waits_.push_back(int(d.count()));
    const auto until = t_ + d;
    // Sleepers and callers of waits() share one condition variable with different conditions, so
    // notify_one could wake the wrong one.
    cv_.notify_all();
    cv_.wait(lock, [&] { return t_ >= until; });
    return true;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
    cv_.notify_all();
  }
  // The waits begun so far, once there are at least `n` of them (or, when they never come,
  // after the patience for things that have to happen eventually).
  std::vector<int> waits(size_t n = 0) {
    std::unique_lock lock(mu_);
    // The wait gives up the lock, which lets sleep() add its entry meanwhile. With `n` at 0 the
    // condition holds at once and the current list is returned.
    cv_.wait_for(lock, testing::kEventually, [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // A fixed start, so the test does not depend on the machine's clock.
  std::chrono::system_clock::time_point t_{std::chrono::hours(24 * 365 * 50)};
  std::vector<int> waits_;
};

TEST(MSClient, ThrottlingPausesEveryCallToTheTenant) {
  auto net = std::make_shared<FakeTransport>();
  // Fixture always brings a FakeClock, so this test builds its client by hand around the held one.
  auto clock = std::make_shared<HeldClock>();
  MSClient client([net](const msConfig&) { return net; }, clock);
  client.configure({"live", "app-id", "geheim-1"}, {});
  const CancelCtx ctx;
  const std::string graph = "https://graph.microsoft.com/v1.0";
  std::atomic<int> aAsked{0};
  std::atomic<bool> cAsked{false};
  net->answer = [&](const MsRequest& r) {
    if (isToken(r)) return tokenReply();
    // Only the first request for /a is throttled; its retry falls through to the ordinary answer.
    // The counter moves for /a alone, because the URL is tested first.
    if (r.url.ends_with("/a") && aAsked++ == 0) {
      Headers h;
      h.set("Retry-After", "30");
      return reply(429, "", h);
    }
    // The first page of the list is under way when the throttling answer comes and is
    // answered after it.
    if (r.url.ends_with("/c")) {
      cAsked = true;
      // Holds this answer back until the throttled call has begun its wait. This works only
      // because FakeTransport runs the script outside its lock; otherwise /a could not get
      // through.
      clock->waits(1);
      return reply(200, Json{{"value", {1}}, {"@odata.nextLink", graph + "/c2"}}.dump());
    }
    // Serves /b, /d, the retry of /a and the list's second page alike. It has no next link, so the
    // list ends there.
    return reply(200, R"({"value":[2]})");
  };
  // The futures stand before `release` because locals are destroyed in reverse order. A future
  // from std::async blocks in its destructor until its task ends, which would hang if the clock
  // were still held.
  std::future<MsList> listed;
  std::vector<std::future<void>> calls;
  // Whatever fails below, the held waits end before the calls are joined.
  struct Release {
    HeldClock& c;
    // One hour is more than the 30 seconds anyone waits for, so every held wait ends.
    ~Release() { c.advance(std::chrono::hours(1)); }
  } release{*clock};
  // Tenant and path are captured by value because the task outlives this call. Client, context and
  // base address live in the test body, which waits for the tasks.
  auto call = [&](std::string tenant, std::string path) {
    calls.push_back(std::async(std::launch::async,
                               [&, tenant, path] { client.Do(ctx, tenant, "GET", graph + path); }));
  };
  listed = std::async(std::launch::async, [&] { return client.List(ctx, "t1", graph + "/c"); });
  // The throttled call goes out only once the list's first page is on the wire; before, the
  // pause would hold the list back before it asked anything.
  while (!cAsked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  call("t1", "/a");
  ASSERT_EQ(clock->waits(2).size(), 2u);  // the throttled call and the list's next page
  // Starts when the pause is already running and never gets a 429 itself, so its wait can come
  // only from the tenant's pause.
  call("t1", "/b");
  // The held clock has not moved since the throttling answer, so each call still has the full 30
  // seconds ahead of it.
  ASSERT_EQ(clock->waits(3), (std::vector<int>{30, 30, 30}));
  // Another tenant is not held up by the pause.
  call("t2", "/d");
  // This call finishes, its token request included, while the three calls of the other tenant are
  // still held.
  ASSERT_EQ(calls.back().wait_for(testing::kEventually), std::future_status::ready);
  auto asked = [&] {
    std::vector<std::string> out;
    for (const MsRequest& r : net->serviceRequests()) out.push_back(r.url.substr(graph.size()));
    return out;
  };
  std::vector<std::string> before = asked();
  // /b and the list's second page are missing here: both wait before they send, not after.
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before.back(), "/d");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(before, (std::vector<std::string>{"/a", "/c", "/d"}));

  // Exactly the length of the pause: a wait ends when its time is reached, not only when it is
  // passed.
  clock->advance(std::chrono::seconds(30));
  // get() rethrows what a call threw, so a failed call fails the test here.
  for (auto& c : calls) c.get();
  const MsList l = listed.get();
  EXPECT_FALSE(l.error);
  EXPECT_EQ(l.items, Json::array({1, 2}));
  EXPECT_EQ(clock->waits().size(), 3u);  // nobody waited twice, the other tenant not at all
  std::vector<std::string> after = asked();
  // Drops the three requests from before the pause. The rest is sorted because three threads wake
  // at once and may send in any order.
  after.erase(after.begin(), after.begin() + 3);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"/a", "/b", "/c2"}));
}

TEST(MSClient, ErrorAnswers) {
  const std::string plain(500, 'x');
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A JSON error gives code and message; other text serves as the message itself. The statuses
  // 401, 403 and 404 add a hint. The last row echoes the token that tokenReply() issued and
  // expects it masked.
  const Case cases[] = {
      {403,
       R"({"error":{"code":"Authorization_RequestDenied","message":"Insufficient privileges to complete the operation."}})",
       "Microsoft 403 Authorization_RequestDenied: Insufficient privileges to complete the "
       "operation. – fehlende Berechtigung: Administratorzustimmung bzw. Rolle der App im "
       "Mandanten prüfen"},
      {500, "  " + plain + "\n", "Microsoft 500 : " + plain.substr(0, 300)},
      {404, "", "Microsoft 404 : Not Found – Objekt nicht gefunden"},
      {401, "",
       "Microsoft 401 : Unauthorized – Anmeldung der App fehlgeschlagen (App-ID/Geheimnis prüfen)"},
      {400, R"({"error":{"message":"echo Bearer tok-123"}})", "Microsoft 400 : echo Bearer ***"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.serve([&](const MsRequest&) { return reply(c.status, c.body); });
    try {
      f.client.Do(f.ctx, "t1", "GET", kUsers);
      // Reached only when Do returns although the answer was an error.
      ADD_FAILURE() << c.status;
    } catch (const MSError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.Status, c.status);
      // The padding goes before the cut. Cutting first would keep two blanks and 298 letters, so
      // the 300 here shows the order.
      if (c.status == 500) {
        EXPECT_EQ(e.Code, "");
        EXPECT_EQ(e.Msg.size(), 300u);
      }
    }
  }
  // A 401 leaves the cached token in use.
  Fixture f;
  // The first service request gets the 401, the second a success.
  int n = 0;
  f.serve([&](const MsRequest&) { return reply(n++ == 0 ? 401 : 200, "{}"); });
  // The 401 goes straight to the caller; there is no second attempt with a new token.
  EXPECT_THROW(f.client.Do(f.ctx, "t1", "GET", kUsers), MSError);
  f.client.Do(f.ctx, "t1", "GET", kUsers);
  EXPECT_EQ(f.net->tokenRequests(), 1u);
  // Undecodable success, failed transport.
  f.serve([](const MsRequest&) { return reply(200, "{kaputt"); });
  // An out parameter is passed so that the answer has to be decoded.
  Json out;
  EXPECT_TRUE(f.errorOf([&] {
                 f.client.Do(f.ctx, "t1", "GET", kUsers, nullptr, &out);
               }).starts_with("Antwort von Microsoft nicht lesbar: "));
  // The return type is written out because a lambda that only throws would be deduced as void and
  // would not fit the script's type.
  f.serve([](const MsRequest&) -> MsResponse { throw Error("Verbindung abgelehnt"); });
  EXPECT_EQ(f.errorOf([&] { f.client.Do(f.ctx, "t1", "GET", kUsers); }),
            "Microsoft nicht erreichbar: Verbindung abgelehnt");
}

TEST(MSClient, TokenFailures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The description is cut at its first line break, as in the first row. In the second row the
  // break comes first, so the text stays whole and only the secret is masked. A 200 without an
  // access token and a body that is no JSON both fail with code and description empty.
  const Case cases[] = {
      {400,
       R"({"error":"unauthorized_client","error_description":"AADSTS700016: App nicht gefunden.\r\nTrace ID: 1"})",
       "Anmeldung bei Microsoft fehlgeschlagen (unauthorized_client): AADSTS700016: App nicht "
       "gefunden. – die Administratorzustimmung für diesen Mandanten fehlt"},
      {400, R"({"error":"invalid_client","error_description":"\r\nAADSTS7000215 geheim-1"})",
       "Anmeldung bei Microsoft fehlgeschlagen (invalid_client): \r\nAADSTS7000215 ***"},
      {200, R"({"expires_in":3600})", "Anmeldung bei Microsoft fehlgeschlagen (): "},
      {500, "<html>", "Anmeldung bei Microsoft fehlgeschlagen (): "},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Set directly, since serve() would answer the token request with a good token.
    f.net->answer = [&](const MsRequest&) { return reply(c.status, c.body); };
    EXPECT_EQ(f.errorOf([&] { f.client.Do(f.ctx, "t1", "GET", kUsers); }), c.want);
    // Without a token the service is not asked at all.
    EXPECT_TRUE(f.net->serviceRequests().empty());
  }
  Fixture f;
  f.net->answer = [](const MsRequest&) -> MsResponse { throw Error("Zeitüberschreitung"); };
  EXPECT_EQ(f.errorOf([&] { f.client.token(f.ctx, "t1", "s"); }),
            "Anmeldung bei Microsoft nicht möglich: Zeitüberschreitung");
}

TEST(MSClient, ModesAndRegistrations) {
  // Off: only the Store catalogue is reached.
  Fixture off(msConfig{"off", "app-id", "geheim-1"});
  off.serve([](const MsRequest&) { return reply(200, "{}"); });
  off.client.Do(off.ctx, "t1", "GET", "https://storeedgefd.dsx.mp.microsoft.com/v9.0/x");
  EXPECT_EQ(off.errorOf([&] { off.client.Do(off.ctx, "t1", "GET", kUsers); }),
            "Microsoft-365-Anbindung ist ausgeschaltet (Verwaltung › Microsoft 365)");
  // Only the Store request was sent; the refused one did not even fetch a token.
  EXPECT_EQ(off.net->seen.size(), 1u);
  // With the tenant missing as well, the mode is what gets reported, so it is checked first.
  EXPECT_EQ(off.errorOf([&] { off.client.Do(off.ctx, "", "GET", kUsers); }),
            "Microsoft-365-Anbindung ist ausgeschaltet (Verwaltung › Microsoft 365)");

  // The tenant has a registration of its own, but its secret is empty.
  const msCreds noSecret = {{"t2", msCred{"own-app", ""}}};
  const std::string missing =
      "Für diesen Kunden ist keine App-Registrierung hinterlegt (Kunde › Mit Microsoft 365 "
      "verbinden)";
  Fixture live(msConfig{"live", "app-id", "geheim-1"}, noSecret);
  live.serve([](const MsRequest&) { return reply(200, "{}"); });
  // An incomplete registration does not fall back on the global one, although that is complete
  // here.
  EXPECT_EQ(live.errorOf([&] { live.client.Do(live.ctx, "t2", "GET", kUsers); }), missing);
  EXPECT_EQ(live.errorOf([&] { live.client.Do(live.ctx, "", "GET", kUsers); }),
            "Für diesen Kunden ist keine Mandanten-ID hinterlegt");
  Fixture bare(msConfig{"live", "", ""});
  // No script is set on this fixture, so an attempt to send would end in a different error text.
  EXPECT_EQ(bare.errorOf([&] { bare.client.Do(bare.ctx, "t1", "GET", kUsers); }), missing);

  Fixture sim(msConfig{"sim", "", ""}, noSecret);
  sim.serve([](const MsRequest&) { return reply(200, "{}"); });
  sim.client.Do(sim.ctx, "t2", "GET", kUsers);
  // The simulator needs no registration: it signs in with a fixed client id and an empty secret,
  // and the tenant's own client id is not used.
  EXPECT_TRUE(sim.net->seen[0].body.starts_with("client_id=simulator&client_secret=&"));
}

TEST(MSClient, ConfigurationChangesEmptyTheRightTokens) {
  Fixture f(msConfig{"live", "app-id", "geheim-1"},
            {{"t1", msCred{"a1", "s1"}}, {"t2", msCred{"a2", "s2"}}});
  f.serve([](const MsRequest&) { return reply(200, "{}"); });
  // Calls three tenants: t1 and t2 start with a registration of their own, t3 uses the global one.
  // A count that grows therefore shows how many of the three lost their token.
  const auto callBoth = [&] {
    f.client.Do(f.ctx, "t1", "GET", kUsers);
    f.client.Do(f.ctx, "t2", "GET", kUsers);
    f.client.Do(f.ctx, "t3", "GET", kUsers);
  };
  callBoth();
  EXPECT_EQ(f.net->tokenRequests(), 3u);
  // One customer's secret: only that tenant fetches anew.
  f.client.configure({"live", "app-id", "geheim-1"},
                     {{"t1", msCred{"a1", "s1-neu"}}, {"t2", msCred{"a2", "s2"}}});
  callBoth();
  // Three from before and one for t1.
  EXPECT_EQ(f.net->tokenRequests(), 4u);
  // A registration that disappears keeps its tokens.
  f.client.configure({"live", "app-id", "geheim-1"}, {{"t1", msCred{"a1", "s1-neu"}}});
  callBoth();
  // t2 now falls under the global registration but still uses the token it has, so the count stays
  // at four.
  EXPECT_EQ(f.net->tokenRequests(), 4u);
  // The global secret: everything anew.
  f.client.configure({"live", "app-id", "geheim-2"}, {{"t1", msCred{"a1", "s1-neu"}}});
  callBoth();
  // Four and three more: t1 fetches anew too, although its own registration has not changed.
  EXPECT_EQ(f.net->tokenRequests(), 7u);
}

TEST(MSClient, TokensGoToMicrosoftOnly) {
  Fixture f;
  f.serve([](const MsRequest&) { return reply(200, "{}"); });
  // The second column is what the message names: the host without user data, with the port when it
  // is not the default one. An address without a host is named whole.
  const std::pair<const char*, const char*> refused[] = {
      {"https://evil.example/v1.0/users", "evil.example"},
      {"http://graph.microsoft.com/v1.0/users", "graph.microsoft.com"},
      {"https://user:pw@graph.microsoft.com/v1.0/users", "graph.microsoft.com"},
      {"https://graph.microsoft.com:8443/v1.0/users", "graph.microsoft.com:8443"},
      {"https://graph.microsoft.com.evil.example/v1.0", "graph.microsoft.com.evil.example"},
      {"/v1.0/users", "/v1.0/users"},
  };
  for (const auto& [url, host] : refused) {
    EXPECT_EQ(f.errorOf([&] { f.client.Do(f.ctx, "t1", "GET", url); }),
              std::string("Unbekannte Microsoft-Adresse: ") + host)
        << url;
  }
  // The address is checked before the token is fetched, so not even a token request went out.
  EXPECT_TRUE(f.net->seen.empty());
  // A body that cannot be encoded sends nothing.
  const Json bad = {{"x", std::nan("")}};
  EXPECT_TRUE(f.errorOf([&] {
                 f.client.Do(f.ctx, "t1", "POST", kUsers, &bad);
               }).starts_with("Anfrage an Microsoft nicht kodierbar: "));
  EXPECT_TRUE(f.net->seen.empty());
}

// A collection of `total` users served in pages of `top`, with absolute next links.
MsResponse usersPage(const MsRequest& r, int total, int top, const std::string& nextHost) {
  int skip = 0;
  if (size_t at = r.url.find("$skiptoken="); at != std::string::npos) {
    // 11 is the length of "$skiptoken=". The number is read from there on; the links built below
    // put it last.
    skip = std::stoi(r.url.substr(at + 11));
  }
  Json page = {{"value", Json::array()}};
  // With 2500 users in pages of 999, the third page starts at 1998 and ends at 2500, so it holds
  // 502 users.
  for (int i = skip; i < std::min(total, skip + top); ++i) {
    page["value"].push_back({{"id", "u" + std::to_string(i)}});
  }
  // Strictly less, so a total that fills its last page exactly gets no link to an empty one.
  if (skip + top < total) {
    page["@odata.nextLink"] = "https://" + nextHost + "/v1.0/users?$top=" + std::to_string(top) +
                              "&$skiptoken=" + std::to_string(skip + top);
  }
  return reply(200, page.dump());
}

TEST(MSClient, ListFollowsPages) {
  {
    Fixture f;
    f.serve([](const MsRequest& r) { return usersPage(r, 2500, 999, "graph.microsoft.com"); });
    MsList l = f.client.List(f.ctx, "t1", "https://graph.microsoft.com/v1.0/users?$top=999");
    EXPECT_FALSE(l.error);
    ASSERT_EQ(l.items.size(), 2500u);
    EXPECT_EQ(l.items[2499]["id"], "u2499");
    // 999, 999 and 502 users make three requests, the last of them for a page without a next link.
    EXPECT_EQ(f.net->serviceRequests().size(), 3u);
  }
  {
    Fixture f;
    f.serve([](const MsRequest& r) {
      if (r.url.find("$skiptoken=1998") != std::string::npos) return reply(500, "kaputt");
      return usersPage(r, 2500, 999, "graph.microsoft.com");
    });
    MsList l = f.client.List(f.ctx, "t1", "https://graph.microsoft.com/v1.0/users?$top=999");
    // The two good pages stay in the result beside the error, so a caller must look at the error
    // to know that a list is incomplete.
    EXPECT_EQ(l.items.size(), 1998u);
    EXPECT_THROW(l.rethrow(), MSError);
  }
  {
    Fixture f;
    f.serve([](const MsRequest& r) { return usersPage(r, 2500, 999, "evil.example"); });
    MsList l = f.client.List(f.ctx, "t1", "https://graph.microsoft.com/v1.0/users?$top=999");
    // The first page is kept; its next link is refused before anything is sent, which leaves one
    // service request.
    EXPECT_EQ(l.items.size(), 999u);
    EXPECT_EQ(f.errorOf([&] { l.rethrow(); }), "Unbekannte Microsoft-Adresse: evil.example");
    EXPECT_EQ(f.net->serviceRequests().size(), 1u);
  }
  {
    Fixture f;
    f.serve([](const MsRequest& r) { return usersPage(r, 300000, 999, "graph.microsoft.com"); });
    MsList l = f.client.List(f.ctx, "t1", "https://graph.microsoft.com/v1.0/users?$top=999");
    // Stopping at the ceiling is not an error. After 100 pages there are 99,900 users, so one more
    // page is fetched and nothing after it.
    EXPECT_FALSE(l.error);
    EXPECT_EQ(l.items.size(), 100899u);  // 101 pages: the one that passes 100,000 is the last
  }
  {
    Fixture f;
    f.serve([](const MsRequest&) { return reply(200, R"({"Value":[]})"); });
    MsList l = f.client.List(f.ctx, "t1", std::string(kUsers));
    // The member name is matched by case, so "Value" is not found. The items then stay null, not
    // an empty array, and no error is set.
    EXPECT_TRUE(l.items.is_null());
    EXPECT_FALSE(l.error);
  }
}

TEST(MSClient, ExchangeCmdlets) {
  Fixture f;
  f.serve([](const MsRequest& r) {
    const Json in = Json::parse(r.body);
    if (in["CmdletInput"]["CmdletName"] == "Get-Verboten") {
      return reply(403, R"({"error":{"code":"Forbidden","message":"Zugriff verweigert"}})");
    }
    // Sends the cmdlet input back as the only row, so the result shows what the client put into
    // the request.
    return reply(200, Json{{"value", Json::array({in["CmdletInput"]})}}.dump());
  });
  const Json params = {{"ResultSize", "Unlimited"}};
  // The blank in the tenant shows that it is encoded in the path, as %20 below.
  const Json rows = f.client.EXO(f.ctx, "t 1", "Get-Mailbox", &params);
  EXPECT_EQ(rows, Json::parse(
                      R"([{"CmdletName":"Get-Mailbox","Parameters":{"ResultSize":"Unlimited"}}])"));
  EXPECT_EQ(f.net->seen.back().url,
            "https://outlook.office365.com/adminapi/beta/t%201/InvokeCommand");
  // Holds for a null member as well as for an absent one, since both compare equal to null.
  EXPECT_EQ(f.client.EXO(f.ctx, "t1", "Get-OrganizationConfig")[0]["Parameters"], nullptr);
  try {
    f.client.EXO(f.ctx, "t1", "Get-Verboten");
    ADD_FAILURE();
  } catch (const MSError& e) {
    EXPECT_EQ(e.Status, 403);
    // For Exchange the hint on the missing role is part of Msg itself, after the service's own
    // message.
    EXPECT_EQ(e.Msg,
              "Zugriff verweigert (die App braucht „Exchange.ManageAsApp“ und die Rolle "
              "„Exchange-Administrator“ im Kundenmandanten)");
  }
}

TEST(SkuName, TableAndFallback) {
  buildSkuNames();
  EXPECT_EQ(skuName("SPE_E3"), "Microsoft 365 E3");
  EXPECT_EQ(skuName("Microsoft_365_Business_Premium_(no_Teams)"),
            "Microsoft 365 Business Premium (ohne Teams)");
  // A name that is not in the table is shown with blanks for underscores.
  EXPECT_EQ(skuName("ONE_TWO_THREE"), "ONE TWO THREE");
}

}  // namespace
}  // namespace pelkar
