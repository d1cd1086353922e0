// The front door in process: host routing, the token endpoint, the bearer check, the Store
// search and the body limit, exactly as clients see them.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "m365sim/core/sim.h"
#include "m365sim/sim_support.h"
#include "support/eventually.h"

namespace pelkar {
namespace {

using testing::kBakeryId;
using testing::quickSim;
using testing::simCall;

// The login rows must return exactly this for kForm, whether the tenant is named by id, by domain,
// by its onmicrosoft name or by its bare label. The adjacent literals join into one string, so the
// dot that ends the first belongs to the token.
constexpr char kToken[] =
    "sim.3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10."
    "aHR0cHM6Ly9ncmFwaC5taWNyb3NvZnQuY29tLy5kZWZhdWx0";
// The scope is percent-encoded here and must decode to the same text as in the JSON login row,
// because both expect a body built from kToken.
constexpr char kForm[] =
    "client_id=simulator&client_secret=&grant_type=client_credentials&"
    "scope=https%3A%2F%2Fgraph.microsoft.com%2F.default";
// Ends in a slash so a tenant can be appended directly. It is a std::string because adding two
// character arrays with + would not compile.
const std::string kLogin = "/sim/login.microsoftonline.com/";

// GoogleTest builds a new fixture object for each test, so the latency, delay hook and stored body
// that one test changes are gone before the next starts.
class FrontDoor : public ::testing::Test {
 protected:
  std::unique_ptr<msSim> sim = quickSim();
};

struct DoorCase {
  const char* name;
  const char* method;
  std::string target;
  std::string auth;
  std::string body;
  int status;
  std::string answer;  // exact body without the final line feed
};

// Whole bodies are compared, so key order, escaping and the German texts are part of the contract.
// The rows run in order against one simulator, with no reset between them.
TEST_F(FrontDoor, AnswersEachRouteExactly) {
  const std::string tokenBody = std::string(R"({"access_token":")") + kToken +
                                R"(","expires_in":3599,"token_type":"Bearer"})";
  const std::string bare = std::string("Bearer ") + kToken;
  // The token's tenant is the part after the first dot: "Bearer sim.nix.x" fails on "nix", while
  // "x." plus a known id passes without any "Bearer". The check comes before host lookup, so
  // example.org without a token gets 401 and only with one 404.
  const std::string invalid =
      R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token is empty or invalid."}})";
  const DoorCase cases[] = {
      {"label with onmicrosoft", "POST", kLogin + "brandt.onmicrosoft.com/oauth2/v2.0/token", "",
       kForm, 200, tokenBody},
      {"tenant id", "POST", kLogin + kBakeryId + "/oauth2/v2.0/token", "", kForm, 200, tokenBody},
      {"domain", "POST", kLogin + "brandt.example/oauth2/v2.0/token", "", kForm, 200, tokenBody},
      {"bare label", "POST", kLogin + "brandt/oauth2/v2.0/token", "", kForm, 200, tokenBody},
      {"scope from JSON", "POST", kLogin + "brandt", "",
       R"({"scope":"https://graph.microsoft.com/.default"})", 200, tokenBody},
      {"no scope", "POST", kLogin + "brandt/oauth2/v2.0/token", "", "grant_type=x", 200,
       std::string(R"({"access_token":"sim.)") + kBakeryId +
           R"(.","expires_in":3599,"token_type":"Bearer"})"},
      {"unknown tenant", "POST", kLogin + "nix/oauth2/v2.0/token", "", kForm, 400,
       R"({"error":"invalid_request","error_description":"AADSTS90002: Tenant 'nix' not found. Check to make sure you have the correct tenant ID."})"},
      {"escaped tenant", "POST", kLogin + "a%3Cb%3E%26c/oauth2/v2.0/token", "", "", 400,
       R"({"error":"invalid_request","error_description":"AADSTS90002: Tenant 'a\u003cb\u003e\u0026c' not found. Check to make sure you have the correct tenant ID."})"},
      {"host alone", "GET", "/sim/graph.microsoft.com", bare, "", 404,
       R"({"error":{"code":"NotFound","message":"unbekannt"}})"},
      {"no token", "GET", "/sim/graph.microsoft.com/v1.0/users", "", "", 401, invalid},
      {"token without dot", "GET", "/sim/graph.microsoft.com/v1.0/users", "Bearer abc", "", 401,
       invalid},
      {"foreign tenant", "GET", "/sim/graph.microsoft.com/v1.0/users", "Bearer sim.nix.x", "", 401,
       invalid},
      {"lower-case prefix is part of the first word", "GET", "/sim/graph.microsoft.com/v1.0/u",
       std::string("bearer sim.") + kBakeryId, "", 400,
       R"({"error":{"code":"BadRequest","message":"Nicht simuliert: GET /u"}})"},
      {"header without prefix", "GET", "/sim/graph.microsoft.com/v1.0/beta/gibtsnicht",
       std::string("x.") + kBakeryId, "", 400,
       R"({"error":{"code":"BadRequest","message":"Nicht simuliert: GET /gibtsnicht"}})"},
      {"beta alone", "DELETE", "/sim/graph.microsoft.com/beta/gibtsnicht", bare, "", 400,
       R"({"error":{"code":"BadRequest","message":"Nicht simuliert: DELETE /gibtsnicht"}})"},
      {"no version", "GET", "/sim/graph.microsoft.com/gibtsnicht/", bare, "", 400,
       R"({"error":{"code":"BadRequest","message":"Nicht simuliert: GET /gibtsnicht/"}})"},
      {"other host", "GET", "/sim/example.org/x", bare, "", 404,
       R"({"error":{"code":"NotFound","message":"Dienst nicht simuliert: example.org"}})"},
      {"other host without token", "GET", "/sim/example.org/x", "", "", 401, invalid},
      {"import host", "POST", "/sim/mailimport.sim.invalid/x", "", "", 404,
       R"({"error":{"code":"NotFound","message":"Import-Sitzung unbekannt"}})"},
      {"upload host", "PUT", "/sim/outlook.office.com/api/v2.0/sim-upload/x", "", "", 404,
       R"({"error":{"code":"NotFound","message":"Upload-Sitzung unbekannt"}})"},
      {"cmdlet", "POST", "/sim/outlook.office365.com/adminapi/beta/x/InvokeCommand", bare,
       R"({"CmdletInput":{"CmdletName":"get-mailbox"}})", 400,
       R"({"error":{"code":"BadRequest","message":"Cmdlet im Simulator nicht verfügbar: get-mailbox"}})"},
      {"no cmdlet", "GET", "/sim/outlook.office365.com/", bare, "[1]", 400,
       R"({"error":{"code":"BadRequest","message":"Cmdlet im Simulator nicht verfügbar: "}})"},
      {"defender", "GET", "/sim/api.securitycenter.microsoft.com/api/Machines", bare, "", 404,
       R"({"error":{"code":"ResourceNotFound","message":"Nicht simuliert: /Machines"}})"},
      {"defender without api", "GET", "/sim/api.securitycenter.microsoft.com/Machines", bare, "",
       404, R"({"error":{"code":"ResourceNotFound","message":"Nicht simuliert: /Machines"}})"},
  };
  for (const DoorCase& c : cases) {
    const auto a = simCall(*sim, c.method, c.target, c.auth, c.body);
    EXPECT_EQ(a.code, c.status) << c.name;
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8") << c.name;
    // Each answer ends in a single line feed, which is added here to keep the table readable.
    EXPECT_EQ(a.body, c.answer + "\n") << c.name;
  }
}

TEST_F(FrontDoor, StoreSearchNeedsNoTokenAndKeepsCatalogueOrder) {
  auto a = simCall(*sim, "POST", "/sim/storeedgefd.dsx.mp.microsoft.com/v9.0/manifestSearch", "",
                   R"({"Query":{"KeyWord":"MicroSoft"},"MatchType":"Substring"})");
  // Stops the test before an error body is parsed as a result.
  ASSERT_EQ(a.code, 200);
  Json out = Json::parse(a.body);
  EXPECT_EQ(out["$type"],
            "Microsoft.Marketplace.Storefront.StoreEdgeFD.BusinessLogic.Response.ManifestSearch."
            "ManifestSearchResponse");
  // Must be an ASSERT because index 7 is read below. The mixed-case keyword also shows that the
  // search ignores case.
  ASSERT_EQ(out["Data"].size(), 8u);
  EXPECT_EQ(out["Data"][0]["PackageIdentifier"], "9WZDNCRFJ3PZ");
  EXPECT_EQ(out["Data"][7]["PackageIdentifier"], "9WZDNCRFHVJL");

  // Without a keyword the whole catalogue of 14 comes back, which shows that the 8 above were
  // really filtered.
  a = simCall(*sim, "GET", "/sim/storeedgefd.dsx.mp.microsoft.com/x");
  EXPECT_EQ(Json::parse(a.body)["Data"].size(), 14u);
  // The keyword also matches across name and publisher.
  a = simCall(*sim, "POST", "/sim/storeedgefd.dsx.mp.microsoft.com/x", "",
              R"({"Query":{"KeyWord":"dc adobe"}})");
  EXPECT_EQ(Json::parse(a.body)["Data"].size(), 1u);
  a = simCall(*sim, "POST", "/sim/storeedgefd.dsx.mp.microsoft.com/x", "",
              R"({"Query":{"KeyWord":"gibt es nicht"}})");
  EXPECT_EQ(Json::parse(a.body)["Data"].size(), 0u);
  // Starts with a capital outside ASCII, so ignoring case is tried on more than the letters A to
  // Z.
  a = simCall(*sim, "POST", "/sim/storeedgefd.dsx.mp.microsoft.com/x", "",
              R"({"Query":{"KeyWord":"ÜR WINDOWS"}})");
  ASSERT_EQ(Json::parse(a.body)["Data"].size(), 1u);
}

TEST_F(FrontDoor, RefusesBodiesOver8MiBAndKeepsExactly8MiB) {
  const std::string bare = std::string("Bearer ") + kToken;
  std::string body(kSimMaxBody, 'x');
  auto a = simCall(*sim, "PUT", "/sim/graph.microsoft.com/v1.0/x", bare, body);
  // 400 is the answer for a Graph path that is not simulated, so a body of exactly the limit has
  // passed both the size check and the token check.
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(sim->raw.size(), kSimMaxBody);
  body += 'x';
  a = simCall(*sim, "PUT", "/sim/graph.microsoft.com/v1.0/x", bare, body);
  EXPECT_EQ(a.code, 413);
  EXPECT_EQ(a.body,
            R"({"error":{"code":"RequestEntityTooLarge","message":"Anfrage größer als 8 MiB"}})"
            "\n");
  EXPECT_EQ(sim->raw.size(), kSimMaxBody);  // the refused body never reached the state
}

TEST_F(FrontDoor, ConcurrentClientsGetTheirOwnAnswers) {
  // Mixed requests from many threads; each answer must match its own request.
  const std::string bare = std::string("Bearer ") + kToken;
  // The threads only count mismatches, and the single expectation runs after they have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The other locals
    // can be captured by reference because all threads are joined before they go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Neighbouring threads are one step apart, so at the same i threads 0, 1 and 2 send a
        // login, a Store search and a Graph call. In total 8 times 25, or 200 requests, are sent.
        switch ((t + i) % 3) {
          case 0: {
            auto a = simCall(*sim, "POST", kLogin + "brandt", "", kForm);
            // The code is tested first, so a failed answer is counted without being parsed. An
            // exception that left the thread would end the whole test program.
            if (a.code != 200 || Json::parse(a.body)["access_token"] != kToken) ++wrong;
            break;
          }
          case 1: {
            auto a = simCall(*sim, "GET", "/sim/storeedgefd.dsx.mp.microsoft.com/x");
            if (a.code != 200 || Json::parse(a.body)["Data"].size() != 14) ++wrong;
            break;
          }
          default: {
            // Since i stays below 100, no two requests share a path: t = 3 and i = 8 give /n308.
            // The error text repeats the path, so an answer delivered to the wrong client shows
            // up.
            const std::string path = "/n" + std::to_string(t * 100 + i);
            auto a = simCall(*sim, "GET", "/sim/graph.microsoft.com/v1.0" + path, bare);
            if (a.code != 400 ||
                Json::parse(a.body)["error"]["message"] != "Nicht simuliert: GET " + path) {
              ++wrong;
            }
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FrontDoor, AuthenticatedRequestsWaitTheSimulatedDelay) {
  sim->latency = std::chrono::milliseconds(20);
  const auto start = std::chrono::steady_clock::now();
  simCall(*sim, "GET", "/sim/graph.microsoft.com/v1.0/x", std::string("x.") + kBakeryId);
  // Only a lower bound is checked, because a busy machine may take any amount longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(FrontDoor, TheDelayIsWaitedWithoutTheLock) {
  // Another thread takes the lock while the request is in its delay and sees its body taken
  // and no answer yet; with the lock held through the delay it would get the lock only after
  // the answer (the delay gives up on it after the patience for things that must happen).
  sim->latency = std::chrono::milliseconds(1);
  Headers h;
  h.add("Authorization", std::string("x.") + kBakeryId);
  Request r("PUT", "/sim/graph.microsoft.com/v1.0/x", std::move(h), "im Verzug");
  // The request goes straight to ServeHTTP with a recorder, so the test can look at the answer
  // while the request is still running.
  ResponseRecorder w;
  // Must live outside the hook: the destructor of a future from std::async waits for its task, so
  // a local one would block the hook for as long as the lock was held.
  std::future<bool> inDelay;
  std::chrono::milliseconds asked{0};
  sim->delay = [&](std::chrono::milliseconds d) {
    asked = d;
    // Without launch::async the task might be deferred until get(), which runs after the answer.
    inDelay = std::async(std::launch::async, [&] {
      std::lock_guard lock(sim->mu);
      return sim->raw == "im Verzug" && w.status() == 0;
    });
    inDelay.wait_for(testing::kEventually);
  };
  sim->ServeHTTP(w, r);
  // If the hook never ran, the future has no state and calling get() on it would be undefined.
  ASSERT_TRUE(inDelay.valid());
  EXPECT_TRUE(inDelay.get());
  // With a latency of 1 ms the requested wait must be at least 1 ms and less than 61 ms.
  EXPECT_GE(asked, std::chrono::milliseconds(1));
  EXPECT_LT(asked, std::chrono::milliseconds(61));
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(sim->raw, "im Verzug");
}

}  // namespace
}  // namespace pelkar
