// The backup service's Graph client against the python3 stub of the Microsoft services
// (tests/support/m365_stub.py: scripted answers, every request recorded), with a clock that
// only moves when the client waits, and its JWT assertion checked by python3-jwt.

#include "m365backup/service/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/cancel.h"
#include "base/http/url.h"
#include "base/http_exchange.h"
#include "base/json.h"
#include "m365backup/mb_test.h"
#include "support/python_peer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks mbGraph with real HTTP requests to a local peer but without real waiting. Stub writes the
// script and starts the peer, and clientFor() builds a client whose three base addresses lead
// there. The client takes its time from a FakeClock, which a test may also move by hand to let
// tokens, penalties and budgets run on. The tests then compare two records: the requests in the
// peer's log and the waits in the clock. The client uses the clock it was given, so the clock is
// declared first and outlives it.
constexpr const char* kTenant = "contoso-id";

// sleep() returns at once and moves the time forward by the whole wait, so minutes of backing off
// cost nothing and can be checked exactly.
class FakeClock : public mbClock {
 public:
  // Starts at the real time, because python3-jwt checks the assertion's validity against the
  // system clock. Whole seconds keep differences exact.
  TimePoint t =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<int64_t> waits;  // milliseconds
  TimePoint now() override { return t; }
  bool sleep(const CancelCtx& ctx, std::chrono::milliseconds d) override {
    // The wait is noted even if the context has already ended; in that case the time stands still
    // and false tells the caller to stop.
    waits.push_back(d.count());
    if (ctx.done()) return false;
    t += d;
    return true;
  }
  // The waits of whole seconds or more, in seconds (the budget's short ones left out).
  std::vector<int64_t> longWaits() const {
    std::vector<int64_t> out;
    for (int64_t w : waits) {
      // Milliseconds are cut to whole seconds: 1500 gives 1, while 999 is left out.
      if (w >= 1000) out.push_back(w / 1000);
    }
    return out;
  }
};

class Stub {
 public:
  // "extra" carries further arguments for the peer, such as the token lifetime with --expires.
  explicit Stub(const Json& script, std::vector<std::string> extra = {}) {
    std::ofstream(dir.file("script.json")) << script.dump();
    std::vector<std::string> args = {"--port-line", "--log", dir.file("log.jsonl"), "--script",
                                     dir.file("script.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    peer = std::make_unique<testing::PythonPeer>("m365_stub.py", args);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer->port()); }
  std::vector<Json> log() const { return testing::readJsonLines(dir.file("log.jsonl")); }
  // The recorded requests whose path contains the given text, in the order of the log. The query
  // is not searched.
  std::vector<Json> to(std::string_view part) const {
    std::vector<Json> out;
    for (Json& r : log()) {
      if (r["path"].get<std::string>().find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Declared before the peer and so destroyed after it: the directory has to exist as long as the
  // peer writes its log there.
  testing::TempDir dir;
  std::unique_ptr<testing::PythonPeer> peer;
};

mbCreds secretCreds() {
  mbCreds c;
  c.ClientID = "app-1";
  c.Secret = "geheim-123";
  return c;
}

// The bases are replaced after construction and before the first request. The default of 0 per
// minute selects the client's standard rate of 1250.
std::unique_ptr<mbGraph> clientFor(const Stub& s, FakeClock& clock, const mbCreds& c,
                                   double perMin = 0) {
  std::unique_ptr<mbGraph> g = mbNewGraph(kTenant, perMin, c, clock);
  g->GraphBase = s.base() + "/graph.microsoft.com";
  g->LoginBase = s.base() + "/login.microsoftonline.com";
  g->EXOBase = s.base() + "/outlook.office365.com/adminapi/beta";
  return g;
}

// A string is sent as it stands, any other value as JSON; this lets a script also give error
// answers that are not JSON.
Json answer(const std::string& path, int status, Json body, Json extra = Json::object()) {
  Json e = {{"path", path}, {"status", status}};
  if (body.is_string()) {
    e["body"] = body;
  } else {
    e["json"] = body;
  }
  e.update(extra);
  return e;
}

const std::string kUsers = "/graph.microsoft.com/v1.0/users";

TEST(MbGraph, SecretLoginFormTokenReuseAndRefusal) {
  // The refusal is there for two calls, as a failed login is asked again.
  Stub s(Json::array({answer("/login.microsoftonline.com/bad-tenant/oauth2/v2.0/token", 400,
                             {{"error", "unauthorized_client"},
                              {"error_description", "AADSTS700016: App nicht gefunden\r\nTrace"}},
                             {{"times", 2}})}),
         {"--expires", "3599"});
  FakeClock clock;
  auto g = clientFor(s, clock, secretCreds());
  const CancelCtx ctx;
  EXPECT_EQ(g->token(ctx, "https://graph.microsoft.com/.default"), "stub-token");
  const std::vector<Json> tok = s.to("/oauth2/v2.0/token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0]["path"], "/login.microsoftonline.com/contoso-id/oauth2/v2.0/token");
  EXPECT_EQ(tok[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  // The form's names in sorted order, the secret only in the form.
  EXPECT_EQ(tok[0]["body"],
            "client_id=app-1&client_secret=geheim-123&grant_type=client_credentials"
            "&scope=https%3A%2F%2Fgraph.microsoft.com%2F.default");

  // 3599 s stated: used for 3299 s, then a new one.
  clock.t += 3298s;
  g->token(ctx, "https://graph.microsoft.com/.default");
  EXPECT_EQ(s.to("/oauth2/v2.0/token").size(), 1u);
  clock.t += 2s;
  g->token(ctx, "https://graph.microsoft.com/.default");
  EXPECT_EQ(s.to("/oauth2/v2.0/token").size(), 2u);
  // Another scope is another token.
  g->token(ctx, "https://outlook.office365.com/.default");
  EXPECT_EQ(s.to("/oauth2/v2.0/token").size(), 3u);

  // The refusal's first line only; nothing is cached, so the next call asks again.
  g->TenantID = "bad-tenant";
  for (int i = 0; i < 2; ++i) {
    // The scope "refused" was not used before, so no stored token can answer in place of the
    // refusal.
    EXPECT_EQ(errorOf([&] { g->token(ctx, "refused"); }),
              "Anmeldung bei Microsoft fehlgeschlagen (unauthorized_client): AADSTS700016: App "
              "nicht gefunden");
  }
  EXPECT_EQ(s.to("/bad-tenant/").size(), 2u);
}

// Taking 300 s off a lifetime of 200 s would leave less than nothing, so a minimum of 60 s
// applies: after 59 s the token is reused, after 60 s it is not.
TEST(MbGraph, ShortLivedTokenIsKeptSixtySeconds) {
  Stub s(Json::array(), {"--expires", "200"});
  FakeClock clock;
  auto g = clientFor(s, clock, secretCreds());
  const CancelCtx ctx;
  g->token(ctx, "s");
  clock.t += 59s;
  g->token(ctx, "s");
  EXPECT_EQ(s.to("/oauth2/v2.0/token").size(), 1u);
  clock.t += 1s;
  g->token(ctx, "s");
  EXPECT_EQ(s.to("/oauth2/v2.0/token").size(), 2u);
}

TEST(MbGraph, CertificateAssertionVerifiesWithTheCertificate) {
  testing::TempDir keys;
  const std::string cert = keys.file("c.pem"), key = keys.file("k.pem");
  ASSERT_EQ(testing::runTool("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                             cert + " -days 2 -subj /CN=pelkar-test")
                .status,
            0);
  // Writes the same key a second time in the older PEM form with its own "RSA PRIVATE KEY" header;
  // the client has to read both.
  ASSERT_EQ(testing::runTool("openssl rsa -in " + key + " -traditional -out " + key + "1").status,
            0);
  auto slurp = [](const std::string& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Makes sure that the second form really differs; otherwise both rounds of the loop would test
  // the same one.
  EXPECT_THAT(slurp(key + "1"), HasSubstr("BEGIN RSA PRIVATE KEY"));

  for (const std::string& keyFile : {key, key + "1"}) {
    SCOPED_TRACE(keyFile);
    // A new peer for each round, so its log holds the one token request of that round.
    Stub s(Json::array());
    FakeClock clock;
    mbCreds c = secretCreds();  // a secret beside the certificate is not sent
    c.CertPEM = slurp(cert);
    c.KeyPEM = slurp(keyFile);
    auto g = clientFor(s, clock, c);
    g->token(CancelCtx(), "https://graph.microsoft.com/.default");
    const std::vector<Json> tok = s.to("/oauth2/v2.0/token");
    ASSERT_EQ(tok.size(), 1u);
    const std::string body = tok[0]["body"];
    EXPECT_THAT(body, Not(HasSubstr("geheim")));
    // The form's names are sorted, and "client_assertion" comes before the rest.
    EXPECT_THAT(body, ::testing::StartsWith("client_assertion="));
    const Json& form = tok[0]["form"];
    EXPECT_EQ(form["client_assertion_type"][0],
              "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    std::ofstream(keys.file("a.jwt")) << form["client_assertion"][0].get<std::string>();
    // An independent check of the signature with the certificate's public key, and of the
    // audience. The assertion is valid for 600 s from its issue and starts 60 s earlier, which
    // leaves room for clocks that differ. The header names the certificate by its SHA-1
    // fingerprint in base64url without padding.
    const std::string check =
        "import base64,json,jwt,time\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "c=x509.load_pem_x509_certificate(open('" +
        cert +
        "','rb').read())\n"
        "t=open('" +
        keys.file("a.jwt") +
        "').read()\n"
        "aud='https://login.microsoftonline.com/contoso-id/oauth2/v2.0/token'\n"
        "cl=jwt.decode(t,c.public_key(),algorithms=['RS256'],audience=aud)\n"
        "h=jwt.get_unverified_header(t)\n"
        "x=base64.urlsafe_b64encode(c.fingerprint(hashes.SHA1())).rstrip(b'=').decode()\n"
        "assert h=={'alg':'RS256','typ':'JWT','x5t':x},h\n"
        "assert cl['iss']==cl['sub']=='app-1' and len(cl['jti'])==32,cl\n"
        "assert cl['exp']-cl['iat']==600 and cl['iat']-cl['nbf']==60,cl\n"
        "print('ok')\n";
    std::ofstream(keys.file("check.py")) << check;
    const testing::ToolResult r = testing::runTool("/usr/bin/python3 " + keys.file("check.py"));
    // A failed assert ends the script before it prints, so any other output than "ok" means that a
    // check did not hold.
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(g->x5t.find('='), std::string::npos);
  }

  mbCreds c = secretCreds();
  c.CertPEM = slurp(cert);
  c.KeyPEM = "nichts";
  EXPECT_EQ(errorOf([&] { mbNewGraph(kTenant, 0, c); }), "kein privater Schlüssel (PEM) gefunden");
  c.KeyPEM = slurp(key);
  // A private key in the certificate's place is proper PEM, but holds no certificate.
  c.CertPEM = c.KeyPEM;
  EXPECT_EQ(errorOf([&] { mbNewGraph(kTenant, 0, c); }), "kein Zertifikat (PEM) gefunden");
  ASSERT_EQ(
      testing::runTool("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                       keys.file("ec.pem"))
          .status,
      0);
  EXPECT_EQ(errorOf([&] { mbParseKey(slurp(keys.file("ec.pem"))); }),
            "nur RSA-Schlüssel werden unterstützt");
  // A client ID alone is not enough; a secret or a certificate must come with it.
  EXPECT_EQ(errorOf([&] {
              mbNewGraph(kTenant, 0, mbCreds{"app", "", "", ""});
            }),
            "keine App-Registrierung (Client-ID + Geheimnis oder Zertifikat) hinterlegt");
}

TEST(MbGraph, RetriesFollowThrottlingAndServerErrors) {
  const std::string plain(150, 'x');
  // Each query has its own sequence of answers, so the cases cannot use up one another's. The nine
  // repeats leave room for more attempts than expected, which the counts below would then show.
  Stub s(Json::array({
      answer(kUsers, 429, "langsam", {{"query", "a=1"}, {"headers", {{"Retry-After", "30"}}}}),
      answer(kUsers, 200, {{"value", Json::array()}}, {{"query", "a=1"}}),
      answer(kUsers, 429, "", {{"query", "a=2"}, {"headers", {{"Retry-After", "3600"}}}}),
      answer(kUsers, 200, {{"value", Json::array()}}, {{"query", "a=2"}}),
      answer(kUsers, 429, "", {{"query", "a=3"}, {"times", 2}}),
      answer(kUsers, 503, "", {{"query", "a=3"}, {"headers", {{"Retry-After", "soon"}}}}),
      answer(kUsers, 200, {{"value", Json::array()}}, {{"query", "a=3"}}),
      answer(kUsers, 500, {{"error", {{"code", "Boom"}, {"message", "kaputt"}}}},
             {{"query", "a=4"}, {"times", 9}}),
      answer(kUsers, 404, plain + "\r\nzeile zwei " + plain, {{"query", "a=5"}, {"times", 9}}),
      answer(kUsers, 401, {{"error", {{"code", "InvalidAuthenticationToken"}, {"message", "alt"}}}},
             {{"query", "a=6"}, {"times", 9}}),
  }));
  FakeClock clock;
  auto g = clientFor(s, clock, secretCreds());
  const CancelCtx ctx;
  auto count = [&](const std::string& q) {
    size_t n = 0;
    for (const Json& r : s.to("/v1.0/users")) n += r["query"] == q;
    return n;
  };

  // Retry-After 30: every request of the client waits 30 s, then half rate for 10 minutes.
  g->Do(ctx, "GET", "/users?a=1", nullptr, 1, nullptr);
  EXPECT_EQ(clock.longWaits(), std::vector<int64_t>({30}));
  EXPECT_EQ(g->Throttles.load(), 1);
  clock.t += 5min;  // inside the penalty rate and capacity are halved
  // The budget holds one minute's worth at most, 1250 units or 625 at half rate. Five minutes are
  // more than enough to fill it, so the limit itself shows here.
  EXPECT_NEAR(g->budget.available(), 625, 1e-6);
  clock.t += 20min;  // the penalty is over, full rate again
  EXPECT_NEAR(g->budget.available(), 1250, 1e-6);
  clock.waits.clear();

  g->Do(ctx, "GET", "/users?a=2", nullptr, 1, nullptr);
  EXPECT_EQ(clock.longWaits(), std::vector<int64_t>({600}));  // 3600 asked, 600 at most
  // Lets the ten minutes of half rate pass, so that one case does not slow down the next.
  clock.t += 20min;
  clock.waits.clear();

  // Without a usable Retry-After: 2, 4, then 8 s on the third attempt.
  g->Do(ctx, "GET", "/users?a=3", nullptr, 1, nullptr);
  // Two answers carry no Retry-After and the third says "soon", which is no number; all three fall
  // back to the doubling wait.
  EXPECT_EQ(clock.longWaits(), std::vector<int64_t>({2, 4, 8}));
  clock.t += 20min;
  clock.waits.clear();

  // 500: five attempts with 2, 4, 8, 16 s between them, then the error.
  EXPECT_EQ(errorOf([&] { g->Do(ctx, "GET", "/users?a=4", nullptr, 1, nullptr); }),
            "Microsoft 500 Boom: kaputt");
  // The fifth failure is final, so there are four waits between five requests.
  EXPECT_EQ(count("a=4"), 5u);
  EXPECT_EQ(clock.longWaits(), std::vector<int64_t>({2, 4, 8, 16}));
  clock.waits.clear();

  // 404 at once; a text body as one line of at most 200 bytes.
  try {
    g->Do(ctx, "GET", "/users?a=5", nullptr, 1, nullptr);
    ADD_FAILURE();
  } catch (const mbHTTPError& e) {
    EXPECT_EQ(e.Status, 404);
    // The body is not JSON, so there is no error code to take from it.
    EXPECT_EQ(e.Code, "");
    // Carriage return and line feed each become a space. That gives 150 bytes, 13 for the middle
    // with its spaces, and 37 of the second run of x before the cut at 200.
    EXPECT_EQ(e.Msg, plain + "  zeile zwei " + std::string(200 - 150 - 13, 'x'));
  }
  EXPECT_EQ(count("a=5"), 1u);
  EXPECT_TRUE(clock.longWaits().empty());

  // 401: a new token once, then the error.
  const size_t tokensBefore = s.to("/oauth2/v2.0/token").size();
  EXPECT_EQ(errorOf([&] { g->Do(ctx, "GET", "/users?a=6", nullptr, 1, nullptr); }),
            "Microsoft 401 InvalidAuthenticationToken: alt");
  // The first 401 may come from a token that is no longer accepted, so one more attempt with a
  // fresh one is worth it; the second 401 is final.
  EXPECT_EQ(count("a=6"), 2u);
  EXPECT_EQ(s.to("/oauth2/v2.0/token").size(), tokensBefore + 1);

  for (const Json& r : s.log()) {
    EXPECT_EQ(r["headers"]["User-Agent"], "ISV|TOLVI IT-Systemhaus|Pelkar-Sicherung/1.0");
  }
  // 2 + 2 + 4 + 5 + 1 + 2, so 16: each attempt counts, but requests for tokens do not.
  EXPECT_EQ(g->Requests.load(), int64_t(count("a=1") + count("a=2") + count("a=3") + 5 + 1 + 2));
}

// Zero and negative rates select the default of 1250 a minute, 3 is raised to the minimum of 10,
// and 600 is taken as given.
TEST(MbGraph, BudgetRatesAndTheLowestRate) {
  struct Case {
    double perMin;
    double rate;
  } cases[] = {{0, 1250}, {-5, 1250}, {3, 10}, {600, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perMin);
    FakeClock clock;
    auto g = mbNewGraph(kTenant, c.perMin, secretCreds(), clock);
    EXPECT_EQ(g->budget.perMinute(), c.rate);
    // A new budget starts with a quarter of a minute's units, not with a full minute.
    EXPECT_NEAR(g->budget.available(), c.rate / 4, 1e-9);
  }

  FakeClock clock;
  auto g = mbNewGraph(kTenant, 0, secretCreds(), clock);
  const CancelCtx ctx;
  // 1250 / 4 = 312.5, so this takes the whole starting amount and leaves nothing for the next
  // call.
  g->budget.Take(ctx, 312.5);  // a quarter of a minute at once
  EXPECT_TRUE(clock.waits.empty());
  clock.t += 1s;
  // One second brings 1250 / 60, about 20.8 units.
  EXPECT_NEAR(g->budget.available(), 1250.0 / 60, 1e-6);
  g->budget.Take(ctx, 1250.0 / 60);
  g->budget.Take(ctx, 1250.0 / 60);  // waits one second for it
  int64_t waited = 0;
  for (int64_t w : clock.waits) waited += w;
  // The wait may be made of several sleeps and is rounded to milliseconds, hence the sum and the
  // tolerance.
  EXPECT_NEAR(double(waited), 1000, 20);

  // 3 units become 10: a permission read (5) is paid, also while throttled at half rate.
  FakeClock slow;
  const mbClock::TimePoint start = slow.t;
  auto low = mbNewGraph(kTenant, 3, secretCreds(), slow);
  // The minimum rate of 10 gives 10 / 4 = 2.5 units at the start; the missing 2.5 take 15 s at 10
  // a minute.
  low->budget.Take(ctx, 5);  // 2.5 there, 15 s for the rest
  EXPECT_EQ(slow.t - start, 15s);
  low->budget.Throttled(1s);
  // At half rate a minute brings 5 units, which is also all that the budget can hold then. With a
  // lower minimum rate the 5 units could never come together and the call would wait forever.
  low->budget.Take(ctx, 5);  // a whole minute at half rate
  EXPECT_LE(slow.t - start, 15s + 1s + 61s);

  // An ended context ends the wait with its reason.
  std::stop_source stop;
  stop.request_stop();
  // The context has already ended before the call, so the budget must report that instead of
  // waiting for units.
  EXPECT_EQ(errorOf([&] { low->budget.Take(CancelCtx(stop.get_token()), 5); }),
            "Vorgang abgebrochen");
}

TEST(MbGraph, TokensStayWithMicrosoftAndCmdletsOnlyRead) {
  Stub s(Json::array({
      answer(kUsers, 200,
             {{"value", Json::array({Json{{"id", "u1"}}})},
              {"@odata.nextLink", "https://evil.example/x"}}),
      answer("/outlook.office365.com/adminapi/beta/contoso-id/InvokeCommand", 200,
             {{"value", Json::array({Json{{"Name", "a"}}})},
              {"@odata.nextLink", "{stub}/outlook.office365.com/adminapi/beta/next"}}),
      answer("/outlook.office365.com/adminapi/beta/next", 200,
             {{"value", Json::array({Json{{"Name", "b"}}})}}),
  }));
  FakeClock clock;
  auto g = clientFor(s, clock, secretCreds());
  const CancelCtx ctx;
  std::vector<std::string> seen;
  // The first page is handed on before its next link is followed, so "u1" arrives although the
  // listing then fails.
  EXPECT_EQ(errorOf([&] {
              g->List(ctx, "/users", 2, nullptr,
                      [&](Json& el) { seen.push_back(el["id"].get<std::string>()); });
            }),
            "Unbekannte Microsoft-Adresse: evil.example");
  EXPECT_EQ(seen, std::vector<std::string>({"u1"}));
  for (const Json& r : s.log()) EXPECT_THAT(r.dump(), Not(HasSubstr("evil")));

  // A base's look-alike is no base; with bases on the stub a real Microsoft host is refused.
  for (const std::string& url : {s.base() + "/graph.microsoft.com.evil/x",
                                 std::string("https://graph.microsoft.com/v1.0/me"),
                                 std::string("https://contoso.sharepoint.com/sites/a")}) {
    EXPECT_THAT(errorOf([&] { g->Do(ctx, "GET", url, nullptr, 1, nullptr); }),
                ::testing::StartsWith("Unbekannte Microsoft-Adresse: "));
  }
  const size_t before = s.log().size();
  EXPECT_EQ(errorOf([&] { g->EXO(ctx, "Set-Mailbox", Json::object()); }),
            "nur lesende Cmdlets erlaubt");
  // The comparison keeps to upper and lower case, so "get-" does not pass for "Get-".
  EXPECT_EQ(errorOf([&] { g->EXO(ctx, "get-Mailbox", Json::object()); }),
            "nur lesende Cmdlets erlaubt");
  // Both cmdlets are turned down before anything is sent, not even a request for a token.
  EXPECT_EQ(s.log().size(), before);

  // The cmdlet's next link gets the same body.
  const std::vector<Json> rows = g->EXO(ctx, "Get-Mailbox", {{"ResultSize", "Unlimited"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["Name"], "b");
  const std::vector<Json> calls = s.to("/adminapi/beta/");
  ASSERT_EQ(calls.size(), 2u);
  // Follow-up pages of a cmdlet are POSTs as well and need the cmdlet and its parameters again.
  EXPECT_EQ(calls[0]["body"], calls[1]["body"]);
  EXPECT_EQ(parseJson(calls[0]["body"].get<std::string>()),
            Json::parse(R"({"CmdletInput":{"CmdletName":"Get-Mailbox",
                           "Parameters":{"ResultSize":"Unlimited"}}})"));
  EXPECT_EQ(calls[0]["headers"]["Content-Type"], "application/json");

  // With the real bases: Microsoft's hosts and SharePoint sites pass the check.
  auto real = mbNewGraph(kTenant, 0, secretCreds(), clock);
  std::atomic<int> sent{0};
  // Takes the place of the network, so these addresses are judged without a connection to the real
  // hosts.
  real->transport = [&sent](const HttpExchange&) -> HttpReply {
    ++sent;
    throw Error("kein Netz im Test");
  };
  std::stop_source stop;
  // The ended context stops the calls early. They fail all the same, and what counts is that the
  // failure is not the one about an unknown address.
  stop.request_stop();
  for (const char* url :
       {"https://contoso.sharepoint.com/sites/a", "https://graph.microsoft.com/beta/x",
        "https://outlook.office365.com/adminapi/beta/t/InvokeCommand"}) {
    EXPECT_THAT(
        errorOf([&] { real->Do(CancelCtx(stop.get_token()), "GET", url, nullptr, 1, nullptr); }),
        Not(HasSubstr("Unbekannte")));
  }
  // Plain http, SharePoint's name in front of another domain, a user part before the host, and a
  // host that goes on after the known name; each must fail on the address.
  for (const char* url :
       {"http://contoso.sharepoint.com/a", "https://sharepoint.com.evil.example/",
        "https://a@contoso.sharepoint.com/", "https://login.microsoftonline.com.evil/"}) {
    EXPECT_THAT(errorOf([&] { real->Do(ctx, "GET", url, nullptr, 1, nullptr); }),
                ::testing::StartsWith("Unbekannte Microsoft-Adresse: "));
  }
}

TEST(MbGraph, StreamedBodiesReachTheSinkOnlyOnSuccess) {
  const std::string big(300000, 'a');
  Stub s(Json::array({
      answer(kUsers, 200, big, {{"query", "a=1"}}),
      answer(kUsers, 404, {{"error", {{"code", "NotFound"}, {"message", "weg"}}}},
             {{"query", "a=2"}}),
      answer(kUsers, 200, big, {{"query", "a=3"}, {"times", 9}}),
  }));
  FakeClock clock;
  auto g = clientFor(s, clock, secretCreds());
  const CancelCtx ctx;
  std::string got;
  // Appends, so the body may come in any number of pieces.
  const mbBodySink sink = [&got](std::string_view chunk) { got += chunk; };
  const mbResponse r = g->Do(ctx, "GET", "/users?a=1", nullptr, 1, nullptr, sink);
  EXPECT_EQ(r.status, 200);
  // With a sink the body goes there and is not kept in the response as well.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(got, big);
  got.clear();
  EXPECT_EQ(errorOf([&] { g->Do(ctx, "GET", "/users?a=2", nullptr, 1, nullptr, sink); }),
            "Microsoft 404 NotFound: weg");
  // The body of the 404 was read for its code and message, but must not reach the sink, which
  // would take it for content.
  EXPECT_TRUE(got.empty());
  // The caller's own failure while taking the body is no transport error to retry.
  EXPECT_EQ(errorOf([&] {
              g->Do(ctx, "GET", "/users?a=3", nullptr, 1, nullptr,
                    [](std::string_view) { throw Error("Platte voll"); });
            }),
            "Platte voll");
  size_t n = 0;
  for (const Json& q : s.to("/v1.0/users")) n += q["query"] == "a=3";
  // The script would answer nine times, so a retry would be seen here.
  EXPECT_EQ(n, 1u);
}

// The scope follows the service that an address belongs to. A bare path goes to Graph, each
// SharePoint host is a scope of its own, and an address on a local peer counts by the Microsoft
// host name in its path.
TEST(MbGraph, ScopesOfAddresses) {
  FakeClock clock;
  auto g = mbNewGraph(kTenant, 0, secretCreds(), clock);
  struct Case {
    std::string url, scope;
  } cases[] = {
      {"/users", "https://graph.microsoft.com/.default"},
      {"https://graph.microsoft.com/beta/x", "https://graph.microsoft.com/.default"},
      {g->EXOBase + "/t/InvokeCommand", "https://outlook.office365.com/.default"},
      {"http://127.0.0.1:1/sim/outlook.office365.com/x", "https://outlook.office365.com/.default"},
      {"https://contoso.sharepoint.com/sites/a/_api/x", "https://contoso.sharepoint.com/.default"},
  };
  for (const Case& c : cases) EXPECT_EQ(g->scopeFor(c.url), c.scope) << c.url;
}

}  // namespace
}  // namespace pelkar
