/*
 * Exercises the backup service's HTTP API in process: Api builds a signed request, hands it to the
 * service's handler and captures status, headers and body as an Answer. No socket lies between
 * test and service, though the S3 test runs a separate storage server. Each test owns its Api and
 * thus its own service, clock and data directory. Within a test the steps build on one another,
 * mostly on the record, history and repository of customer 4711, so reordering calls changes what
 * later ones see. State the API does not show is read or planted through the fixture's service.
 */
#include "m365backup/service/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/text.h"
#include "base/x509.h"
#include "m365backup/service/maintenance.h"
#include "m365backup/service/process.h"
#include "mb_api_support.h"
#include "mb_service_fixture.h"
#include "support/fault_fs.h"
#include "support/s3_peer.h"

namespace pelkar {
namespace {

using testing::Gate;
using testing::ServiceFixture;

// Shared by both sides of the signature: it is the default secret given to the service and the key
// sign() uses. sign() uses it even when the service was built with another secret, which is how a
// mismatch is produced.
const std::string kApiSecret(40, 's');

using Answer = testing::MbAnswer;

// Describes how a signature departs from a valid one. Left at its defaults it gives a request the
// service accepts, so a test names just the one field it wants to spoil.
struct Signing {
  // Seconds added to the service's clock for the time stamp; negative values lie in the past.
  int64_t skew = 0;
  std::string nonce;  // a fresh one when empty
  bool upper = false;
  std::string signedBody;  // the body the signature covers when not the sent one
  // Needed as a separate flag because an empty signedBody is itself a legitimate body to sign, so
  // emptiness cannot mean "no override".
  bool useSignedBody = false;
};

// One service with its handler and the means to sign for it. The members are public because tests
// also reach past the HTTP layer into f.svc, for instance to write history files or swap
// workloads.
class Api {
 public:
  // The secret goes to the service alone. The handler is fetched once here, and no method fetches
  // it again after f.reopen(); the one test that reopens then reads through f.svc.
  explicit Api(FileSystem* fs = nullptr, std::string secret = kApiSecret)
      : f(fs, std::move(secret)), h(f.svc->handler()) {}

  // Returns the three headers a signed request carries. The target must be the exact path with its
  // query, as both are covered; the X-TOLVI-View header is not.
  Headers sign(const std::string& method, const std::string& target, const std::string& body,
               const Signing& s = {}) {
    // Taken from the service's clock, not the wall clock, so that a skew of 60 is exactly 60
    // seconds and cases on the edge of the window do not depend on timing.
    const std::string ts = std::to_string(f.svc->clock().sec + s.skew);
    const std::string nonce = s.nonce.empty() ? randHexN(16) : s.nonce;
    const std::string covered = s.useSignedBody ? s.signedBody : body;
    // The signed text is five lines joined by newlines with none at the end: time stamp, nonce,
    // method, target, and the hex SHA-256 of the body. An empty body still contributes the digest
    // of the empty string.
    std::string sig = hexEncode(hmacSha256(
        kApiSecret, ts + "\n" + nonce + "\n" + method + "\n" + target + "\n" + sha256Hex(covered)));
    // Changes the case of the finished signature; the body digest inside the signed text stays as
    // it was.
    if (s.upper) sig = toUpper(sig);
    Headers hd;
    hd.set("X-TOLVI-TS", ts);
    hd.set("X-TOLVI-Nonce", nonce);
    hd.set("X-TOLVI-Sig", sig);
    return hd;
  }
  // Sends a request exactly as built, which suits unsigned calls and headers signed for something
  // else. The recorder lives for this one call, so its contents are copied into the Answer.
  Answer raw(Request& r) {
    ResponseRecorder w;
    h(w, r);
    return {w.code(), w.headers(), w.body()};
  }
  // Signs and sends in one step. With a fresh nonce by default, the same call can be repeated
  // without being taken for a replay.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const Signing& s = {}, const std::string& view = "") {
    Headers hd = sign(method, target, body, s);
    if (!view.empty()) hd.set("X-TOLVI-View", view);
    Request r(method, target, hd, body);
    return raw(r);
  }
  // Serialises once and passes the text on, so the bytes signed and the bytes sent are the same
  // string.
  Answer call(const std::string& method, const std::string& target, const Json& body) {
    return call(method, target, toJson(body));
  }
  // Builds a view token: the JSON as unpadded base64url, a dot, and a hex HMAC. The HMAC key is
  // itself an HMAC of the label under the API secret, and it covers the encoded text, not the
  // JSON, so a checker can verify it before decoding.
  std::string viewToken(const Json& v) {
    const std::string p = base64RawUrlEncode(toJson(v));
    return p + "." + hexEncode(hmacSha256(hmacSha256(kApiSecret, kMbViewLabel), p));
  }
  // Gives the same path on each call, so a repeated set-up within one test meets whatever
  // repository the earlier one left there.
  Json localStorage() { return {{"kind", "local"}, {"path", f.dir.file("speicher")}}; }

  // Must stay declared before h: members are initialised in declaration order, and h is obtained
  // from f.svc.
  ServiceFixture f;
  std::function<void(ResponseWriter&, Request&)> h;
};

TEST(MbApi, HealthzRoutesAndAnswerForm) {
  Api a;
  // Sent without any signature headers, since the health check is answered without them.
  Request health("GET", "/healthz");
  Answer r = a.raw(health);
  EXPECT_EQ(r.code, 200);
  // Compared as a whole string to pin the order of the keys and the closing newline as well as the
  // values.
  EXPECT_EQ(r.body, R"({"dienst":"Pelkar m365-backup","ok":true,"tenants":0,"version":"1.3.1"})"
                    "\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");

  r = a.call("GET", "/api/other");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, "{\"error\":\"unbekannt\"}\n");
  // Outside /api/ an unsigned request gets a plain 404 instead of 401, and the body is not the
  // JSON error form.
  Request x("GET", "/x");
  r = a.raw(x);
  EXPECT_EQ(r.code, 404);
  EXPECT_FALSE(r.body.starts_with("{"));

  r = a.call("GET", "/api/tenants");
  EXPECT_EQ(r.body, "{\"tenants\":[]}\n");

  // Without a secret no request is ever accepted, but the health check answers.
  Api none(nullptr, "");
  // The request is signed properly with kApiSecret, but the service has an empty secret. The
  // second path would answer 200 for an unknown customer if signed acceptably, so 401 shows the
  // signature is checked before the customer is looked up.
  EXPECT_EQ(none.call("GET", "/api/tenants").code, 401);
  EXPECT_EQ(none.call("GET", "/api/tenants/x/status").error(), "Signatur ungültig");
  Request h2("GET", "/healthz");
  EXPECT_EQ(none.raw(h2).code, 200);

  // mbJSON escapes what a browser could take for markup.
  ResponseRecorder w;
  // The keys go in as b, a and come out sorted as a, b. Besides the markup characters, U+2028 is
  // escaped too, as older JavaScript treats it as a line end inside string literals.
  mbJSON(w, 201, Json{{"b", "<a&b>\u2028"}, {"a", 1}});
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.body(), "{\"a\":1,\"b\":\"\\u003ca\\u0026b\\u003e\\u2028\"}\n");
}

// Both limits are inclusive: 60 seconds of skew pass and 61 fail in either direction, and nonces
// of 16 to 64 characters pass while 15 and 65 fail. The fixed nonces in the table all differ, so
// no case fails merely as a replay of an earlier one.
TEST(MbApi, SignatureChecks) {
  Api a;
  struct Case {
    const char* name;
    Signing s;
    int want;
  } cases[] = {
      {"60 s early", {.skew = -60}, 200},
      {"60 s late", {.skew = 60}, 200},
      {"61 s early", {.skew = -61}, 401},
      {"61 s late", {.skew = 61}, 401},
      {"nonce of 16", {.nonce = std::string(16, 'a')}, 200},
      {"nonce of 64", {.nonce = std::string(64, 'b')}, 200},
      {"nonce of 15", {.nonce = std::string(15, 'c')}, 401},
      {"nonce of 65", {.nonce = std::string(65, 'd')}, 401},
      {"upper-case signature", {.upper = true}, 200},
      {"other body signed", {.signedBody = "{}", .useSignedBody = true}, 401},
  };
  // The case name is attached to the check, since the loop would otherwise report the same line
  // for each failure.
  for (const Case& c : cases) {
    EXPECT_EQ(a.call("GET", "/api/tenants", "", c.s).code, c.want) << c.name;
  }
  // A replay is refused; a nonce first sent with a wrong signature is not used up.
  const std::string n = randHexN(20);
  // Both calls are signed correctly in their own right; the repeated nonce is what turns the
  // second answer into 401.
  EXPECT_EQ(a.call("GET", "/api/tenants", "", {.nonce = n}).code, 200);
  EXPECT_EQ(a.call("GET", "/api/tenants", "", {.nonce = n}).code, 401);
  const std::string m = randHexN(20);
  // The body sent is empty while the signature covers "x". The nonce must stay usable afterwards,
  // which holds only if it is recorded after the signature has been verified.
  EXPECT_EQ(
      a.call("GET", "/api/tenants", "", {.nonce = m, .signedBody = "x", .useSignedBody = true})
          .code,
      401);
  EXPECT_EQ(a.call("GET", "/api/tenants", "", {.nonce = m}).code, 200);

  // The query is part of what is signed.
  Headers hd = a.sign("GET", "/api/tenants?x=1", "");
  Request q("GET", "/api/tenants?x=2", hd);
  EXPECT_EQ(a.raw(q).code, 401);

  // A body beyond 8 MiB is cut before its digest, so a signature over all of it fails.
  const std::string big(9u << 20, 'a');
  EXPECT_EQ(a.call("POST", "/api/tenants", big).code, 401);
  // Exactly 8,388,608 bytes, the largest body that still arrives whole. It is not JSON either, so
  // the 200 also shows that this route does not reject a body it has no use for.
  const std::string fits(8u << 20, 'a');
  EXPECT_EQ(a.call("POST", "/api/tenants", fits).code, 200);

  // A stale time stamp is refused before the body is read.
  for (int64_t skew : {int64_t(-61), int64_t(0)}) {
    Headers sh = a.sign("POST", "/api/tenants", "", {.skew = skew});
    Request r("POST", "/api/tenants", sh);
    bool read = false;
    // Reports the end of the body at once, which matches the empty body that was signed.
    r.setBodySource([&read](char*, size_t) -> size_t {
      read = true;
      return 0;
    });
    const Answer ans = a.raw(r);
    EXPECT_EQ(ans.code, skew == 0 ? 200 : 401);
    EXPECT_EQ(read, skew == 0) << skew;
  }
}

// Walks one customer through a chain of PUTs. Each expectation depends on what the earlier ones
// stored, and refused requests must leave the record as it was.
TEST(MbApi, FirstSetUpUpdatesAndTheFixedTarget) {
  Api a;
  Json put = {{"name", "Muster GmbH"},
              {"TenantID", "t-1"},
              {"domain", "muster.de"},
              {"domains", {"b.de"}},
              {"read", {{"clientId", "app-r"}, {"secret", "geheim-r"}}},
              {"write", {{"clientId", "app-w"}, {"secret", "geheim-w"}}},
              {"storage", a.localStorage()}};
  Answer r = a.call("PUT", "/api/tenants/4711", put);
  ASSERT_EQ(r.code, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["ok"], true);
  // The first set-up is the one answer that carries the recovery code here; later updates must not
  // repeat it.
  ASSERT_TRUE(j.contains("recoveryCode"));
  const Json t = j["tenant"];
  EXPECT_EQ(t["tenantId"], "t-1") << "keys match without regard to case";
  // The secret itself is replaced by a flag. The certificate has its own flag, as an app may have
  // either.
  EXPECT_EQ(t["read"], Json({{"clientId", "app-r"}, {"hasSecret", true}, {"hasCert", false}}));
  // No policy was sent, so these are the defaults for a new customer.
  EXPECT_EQ(t["policy"]["fileTimes"], Json::array({"02:00", "13:00"}));
  EXPECT_EQ(t["storage"]["kind"], "local");
  EXPECT_FALSE(t.contains("domains"));
  EXPECT_FALSE(t.contains("sim"));
  // The common prefix of both app secrets is searched for in the raw body, so a leak under any key
  // would be noticed.
  EXPECT_EQ(r.body.find("geheim"), std::string::npos);
  const std::string repoId = t["repoId"];
  ASSERT_EQ(repoId.size(), 32u) << repoId;

  // The set-up writes exactly one entry. The PUT named no actor, hence the empty one.
  Json proto = a.call("GET", "/api/tenants/4711/protocol").json()["entries"];
  ASSERT_EQ(proto.size(), 1u);
  EXPECT_EQ(proto[0]["event"], "repo.init");
  EXPECT_EQ(proto[0]["actor"], "");
  EXPECT_EQ(proto[0]["detail"],
            "Repository " + repoId + " angelegt (Verzeichnis " + a.f.dir.file("speicher") + ")");

  // An update: no code again; merge rules for names, lists, apps and the policy.
  Json upd = {{"domain", "neu.de"},
              {"write", {{"secret", "-"}}},
              {"read", {{"secret", "neu"}}},
              {"policy", {{"configTimes", Json::array()}, {"excludeUsers", {" a@b.de ", "", "c"}}}},
              {"sim", "http://127.0.0.1:9999/sim"}};
  r = a.call("PUT", "/api/tenants/4711", upd);
  ASSERT_EQ(r.code, 200) << r.body;
  j = r.json();
  EXPECT_FALSE(j.contains("recoveryCode"));
  EXPECT_EQ(j["tenant"]["name"], "Muster GmbH");
  EXPECT_EQ(j["tenant"]["repoId"], repoId);
  EXPECT_EQ(j["tenant"]["storage"]["path"], a.f.dir.file("speicher"));
  EXPECT_EQ(j["tenant"]["write"]["clientId"], "");
  EXPECT_EQ(j["tenant"]["write"]["hasSecret"], false);
  EXPECT_EQ(j["tenant"]["read"]["clientId"], "app-r");
  EXPECT_EQ(j["tenant"]["policy"]["configTimes"], Json::array());
  EXPECT_EQ(j["tenant"]["policy"]["fileTimes"], Json::array());
  EXPECT_EQ(j["tenant"]["policy"]["excludeUsers"], Json::array({"a@b.de", "c"}));
  // Read from the service, because the answer does not reveal the secret. The domain list, not
  // sent with this update, ends up empty, whereas the name, also not sent, was kept.
  auto stored = a.f.svc->tenant("4711");
  EXPECT_EQ(stored->Read.Secret, "neu");
  EXPECT_TRUE(stored->Domains.empty());
  EXPECT_EQ(stored->Sim, "http://127.0.0.1:9999/sim");

  // A policy without either time list leaves the stored one (replaced whole above).
  r = a.call("PUT", "/api/tenants/4711",
             Json{{"policy", {{"enabled", true}, {"config", true}, {"fileTimes", nullptr}}}});
  EXPECT_EQ(r.json()["tenant"]["policy"]["config"], false);
  EXPECT_EQ(r.json()["tenant"]["policy"]["enabled"], false);

  const Json fixed = {{"storage", {{"kind", "local"}, {"path", a.f.dir.file("anders")}}}};
  // The same kind of store with another path already counts as a change of target.
  r = a.call("PUT", "/api/tenants/4711", fixed);
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(r.error(),
            "Das Hauptspeicherziel kann nach der Ersteinrichtung nicht gewechselt werden (Daten "
            "liegen dort). Zugangsdaten/Object-Lock-Frist sind änderbar.");
  // A storage record without kind keeps the target instead of pointing at the default store.
  r = a.call("PUT", "/api/tenants/4711", Json{{"storage", {{"path", ""}}}});
  EXPECT_EQ(r.json()["tenant"]["storage"]["path"], a.f.dir.file("speicher"));
  EXPECT_EQ(a.f.svc->tenant("4711")->Storage.Kind, "local");

  for (const char* sim :
       {"http://evil.example/", "file:///etc/passwd", "http://127.0.0.1.evil:80/"}) {
    r = a.call("PUT", "/api/tenants/4711", Json{{"sim", sim}});
    EXPECT_EQ(r.code, 400) << sim;
    EXPECT_EQ(r.error(), "sim muss auf diesen Rechner zeigen (127.0.0.1, ::1 oder localhost)");
  }
  EXPECT_EQ(a.f.svc->tenant("4711")->Sim, "http://127.0.0.1:9999/sim");
  // As with the app secrets, "-" removes the stored value; an absent key would keep it.
  r = a.call("PUT", "/api/tenants/4711", Json{{"sim", "-"}});
  EXPECT_EQ(a.f.svc->tenant("4711")->Sim, "");

  // Four ways to be malformed with one answer: no body, an array instead of an object, a number
  // where text belongs, and a fraction where a whole number is needed.
  for (const char* bad : {"", "[1]", "{\"name\":5}", "{\"policy\":{\"keep\":{\"last\":1.5}}}"}) {
    // The explicit std::string selects the overload that sends the bytes untouched; as Json the
    // text would be serialised again and arrive as a quoted string.
    r = a.call("PUT", "/api/tenants/4711", std::string(bad));
    EXPECT_EQ(r.code, 400) << bad;
    EXPECT_EQ(r.error(), "ungültige Daten") << bad;
  }
  // %20 decodes to a space, which a customer number may not contain. The rest of the request is a
  // valid first set-up, so the number is the sole reason for refusal.
  r = a.call("PUT", "/api/tenants/a%20b", Json{{"storage", a.localStorage()}});
  EXPECT_EQ(r.code, 400);
  EXPECT_TRUE(r.error().starts_with("ungültige Kundennummer")) << r.body;

  // After a restart the record is read back from "kunde.enc".
  a.f.reopen();
  EXPECT_EQ(a.f.svc->tenant("4711")->RepoID, repoId);
}

// A first set-up creates the repository before it stores the customer record. If the record fails,
// the error must still carry the recovery code, because the next attempt finds the repository in
// place and issues none.
TEST(MbApi, RecoveryCodeSurvivesAFailedRecordWrite) {
  // Declared before the Api so that it is destroyed after the service that is given its address.
  testing::FileFailFS fs("kunde.enc");
  Api a(&fs);
  fs.failing = true;
  Answer r = a.call("PUT", "/api/tenants/4711", Json{{"storage", a.localStorage()}});
  EXPECT_EQ(r.code, 500);
  Json j = r.json();
  EXPECT_NE(j["error"].get<std::string>().find("kein Platz"), std::string::npos) << r.body;
  ASSERT_TRUE(j.contains("recoveryCode"));
  // The failed write must not leave a customer known in memory without a record on disk.
  EXPECT_EQ(a.f.svc->tenant("4711"), nullptr);

  fs.failing = false;
  r = a.call("PUT", "/api/tenants/4711", Json{{"storage", a.localStorage()}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(r.json().contains("recoveryCode")) << "the repository was taken over";
  const Json proto = a.call("GET", "/api/tenants/4711/protocol").json()["entries"];
  // Two attempts made one repository, so there must be one entry, and it must name the repository
  // the customer ended up with.
  ASSERT_EQ(proto.size(), 1u);
  EXPECT_EQ(proto[0]["event"], "repo.init");
  EXPECT_NE(
      proto[0]["detail"].get<std::string>().find(r.json()["tenant"]["repoId"].get<std::string>()),
      std::string::npos);
}

TEST(MbApi, ConcurrentFirstSetUpsMakeOneRepository) {
  Api a;
  // Each answer is written by one thread and read after both joins, so no lock is needed.
  Answer r1, r2;
  const std::string body = toJson(Json{{"storage", a.localStorage()}});
  // Signed before, so that both threads only run the handler.
  Headers h1 = a.sign("PUT", "/api/tenants/4711", body);
  Headers h2 = a.sign("PUT", "/api/tenants/4711", body);
  std::thread t1([&] {
    Request r("PUT", "/api/tenants/4711", h1, body);
    r1 = a.raw(r);
  });
  std::thread t2([&] {
    Request r("PUT", "/api/tenants/4711", h2, body);
    r2 = a.raw(r);
  });
  t1.join();
  t2.join();
  ASSERT_EQ(r1.code, 200) << r1.body;
  ASSERT_EQ(r2.code, 200) << r2.body;
  // The two flags add up to 1 when exactly one request created the repository, whichever thread
  // came first. The other must still succeed and report the same repository.
  EXPECT_EQ(int(r1.json().contains("recoveryCode")) + int(r2.json().contains("recoveryCode")), 1);
  EXPECT_EQ(r1.json()["tenant"]["repoId"], r2.json()["tenant"]["repoId"]);
}

// Builds a record as it stands in the run history, with the finishing time in UTC.
Json runRecord(const std::string& id, const std::string& kind, const std::string& status,
               const Time& finished, Json extra = Json::object()) {
  Json r = {{"id", id},
            {"kind", kind},
            {"status", status},
            {"finished", formatRFC3339Nano(finished.utc())}};
  // Applied last, so a key in extra replaces the standard field of the same name.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

TEST(MbApi, StatusAndTrafficLight) {
  Api a;
  // Asking for the status of an unknown customer is not an error, unlike the bare customer path
  // below, which answers 404.
  Answer r = a.call("GET", "/api/tenants/x/status");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "{\"configured\":false}\n");
  r = a.call("GET", "/api/tenants/x");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.error(), "Kunde im Sicherungsdienst nicht eingerichtet");

  ASSERT_EQ(a.call("PUT", "/api/tenants/4711", Json{{"storage", a.localStorage()}}).code, 200);
  // For a customer that is set up, the bare path answers with the status as well.
  Json s = a.call("GET", "/api/tenants/4711").json();
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["ampel"], "rot");
  // A fresh customer gathers all four reasons at once. The schedule is named because the default
  // policy is switched off.
  EXPECT_EQ(s["ampelGruende"],
            Json::array({"Konfiguration noch nie erfolgreich gesichert",
                         "Dateien noch nie erfolgreich gesichert",
                         "keine erfolgreiche Prüf-Rücksicherung in den letzten 35 Tagen",
                         "Zeitplan ausgeschaltet"}));
  EXPECT_EQ(s["drives"], 0);
  EXPECT_EQ(s["storedObjects"], 1) << "the repository head";
  EXPECT_GT(s["storedBytes"].get<int64_t>(), 0);
  EXPECT_FALSE(s.contains("storageStats"));
  EXPECT_EQ(a.call("POST", "/api/tenants/4711/status").json()["ampel"], "rot");

  // Ages are counted from the service's clock, so the hours below are those the traffic light
  // works out.
  const Time now = a.f.svc->clock();
  const auto ago = [&](int hours) { return now.add(-std::chrono::hours(hours)); };
  // Each case replaces the run history and gives the light and the exact list of reasons, in
  // order. The last case sits just past two limits: 49 hours against 48 for the configuration, and
  // 841 hours against 35 days, which are 840. Its runs ended as "warning" and "partial", yet no
  // reason says "noch nie", so both still count as successes when the age is judged.
  struct Case {
    const char* name;
    Json runs;
    bool enabled;
    const char* light;
    Json reasons;
  } cases[] = {
      {"recent successes, schedule off",
       {runRecord("1", "config", "ok", ago(1)), runRecord("2", "files", "ok", ago(2)),
        runRecord("3", "testrestore", "ok", ago(3))},
       false,
       "gelb",
       {"Zeitplan ausgeschaltet"}},
      {"all well",
       {runRecord("1", "config", "ok", ago(1)), runRecord("2", "files", "ok", ago(2)),
        runRecord("3", "testrestore", "ok", ago(3))},
       true,
       "gruen",
       Json::array()},
      {"newer files run failed",
       {runRecord("1", "config", "ok", ago(1)), runRecord("2", "files", "ok", ago(5)),
        runRecord("3", "files", "failed", ago(1), {{"error", "Microsoft 503: weg"}}),
        runRecord("4", "testrestore", "ok", ago(3))},
       true,
       "rot",
       {"letzter Lauf files fehlgeschlagen: Microsoft 503: weg"}},
      {"old and partial",
       {runRecord("1", "config", "warning", ago(49)), runRecord("2", "files", "partial", ago(2)),
        runRecord("4", "testrestore", "ok", ago(841))},
       true,
       "rot",
       {"Konfiguration seit über 48 Stunden nicht gesichert", "letzter Lauf config: mit Warnungen",
        "letzter Lauf files: unvollständig (Volumengrenze/ausstehende Dateien)",
        "keine erfolgreiche Prüf-Rücksicherung in den letzten 35 Tagen"}},
  };
  for (const Case& c : cases) {
    // Planted through the service so that the file is encrypted as the service expects; no job has
    // to run.
    a.f.svc->writeEnc("4711", "laeufe.enc", toJson(c.runs));
    // fileTimes has to be sent along, because a policy without either time list would be ignored
    // and the enabled flag with it.
    ASSERT_EQ(a.call("PUT", "/api/tenants/4711",
                     Json{{"policy",
                           {{"enabled", c.enabled},
                            {"config", true},
                            {"oneDrive", true},
                            {"fileTimes", {"02:00"}}}}})
                  .code,
              200);
    s = a.call("GET", "/api/tenants/4711/status").json();
    EXPECT_EQ(s["ampel"], c.light) << c.name;
    EXPECT_EQ(s["ampelGruende"], c.reasons) << c.name;
  }
  // The last case's files: the newest record is "last", the older success "lastSuccess".
  a.f.svc->writeEnc("4711", "laeufe.enc", toJson(cases[2].runs));
  // In this history the files run "3" failed one hour ago and "2" succeeded five hours ago, which
  // separates the newest record from the newest success.
  s = a.call("GET", "/api/tenants/4711/status").json();
  EXPECT_EQ(s["last"]["files"]["id"], "3");
  EXPECT_EQ(s["lastSuccess"]["files"], formatRFC3339Nano(ago(5).utc()));

  // Drives, cached statistics and the hooks, which see the records unmasked and may change
  // the light.
  a.f.svc->writeEnc("4711", "laufwerke.enc", R"([{"id":"d1"},{"id":"d2"}])");
  a.f.svc->writeEnc("4711", "speicherstatistik.enc", R"({"bytes":7})");
  // The hook stays registered for the rest of the test. It gets the light and reasons by
  // reference, after the built-in rules have filled them.
  a.f.svc->reg.statusHooks.push_back([](mbService&, const mbTenant& t, Json& status,
                                        const std::map<std::string, Json>& last,
                                        const std::function<double(const std::string&)>& hours,
                                        std::string& light, std::vector<std::string>& reasons) {
    status["hook"] = t.CustomerID;
    status["hookSawFiles"] = last.at("files")["id"];
    // Counts from the last success five hours ago, not from the failure one hour ago. A range is
    // used because the value is a double.
    status["hookHours"] = hours("files") > 4.9 && hours("files") < 5.1;
    // The history alone gives "rot", so a final "gelb" proves that the hook has the last word.
    light = "gelb";
    reasons.push_back("Haken");
  });
  s = a.call("GET", "/api/tenants/4711/status").json();
  EXPECT_EQ(s["drives"], 2);
  EXPECT_EQ(s["storageStats"], Json({{"bytes", 7}}));
  EXPECT_EQ(a.call("GET", "/api/tenants/4711/stats").json(), Json({{"bytes", 7}}));
  EXPECT_EQ(s["hook"], "4711");
  EXPECT_EQ(s["hookSawFiles"], "3");
  EXPECT_EQ(s["hookHours"], true);
  EXPECT_EQ(s["ampel"], "gelb");
  EXPECT_EQ(s["ampelGruende"].back(), "Haken");
}

TEST(MbApi, CustomerOperations) {
  Api a;
  mbRegistry& reg = a.f.svc->reg;
  reg.graphKinds.clear();  // no Graph client here
  // Holds the config job so that it is still running while the calls below expect conflicts; the
  // cancel further down ends it.
  Gate gate;
  reg.workloads["config"] = gate.workload();
  reg.workloads["files"] = [](mbJob& job, const CancelCtx&) {
    std::lock_guard lock(job.mu);
    job.Result["dateien"] = 3;
  };
  ASSERT_EQ(a.call("PUT", "/api/tenants/4711", Json{{"storage", a.localStorage()}}).code, 200);

  Answer r = a.call("POST", "/api/tenants/4711/run", Json::object());
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error(), "unbekannte Art");
  // The word is known, but not with GET, so it is treated like an unknown function.
  r = a.call("GET", "/api/tenants/4711/run");
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.error(), "unbekannte Funktion");
  EXPECT_EQ(a.call("GET", "/api/tenants/nix/jobs").error(),
            "Kunde im Sicherungsdienst nicht eingerichtet");

  r = a.call("POST", "/api/tenants/4711/run", Json{{"kind", "config"}, {"actor", "Anna"}});
  ASSERT_EQ(r.code, 200) << r.body;
  const std::string jobID = r.json()["job"];
  // One job at a time per customer: the second request is refused, not queued.
  r = a.call("POST", "/api/tenants/4711/run", Json{{"kind", "config"}});
  EXPECT_EQ(r.code, 409);
  EXPECT_TRUE(r.error().starts_with("es läuft bereits ein Auftrag")) << r.body;
  EXPECT_EQ(a.call("GET", "/api/tenants").json()["tenants"][0]["running"], true);
  EXPECT_TRUE(a.call("GET", "/api/tenants/4711/status").json().contains("running"));

  // The confirmation is compared exactly, so a trailing space is enough to fail it. It is also
  // checked before the running job: this answers 400 although a job is active, and only the
  // correct number gets as far as 409.
  r = a.call("POST", "/api/tenants/4711/crypto-erase", Json{{"confirm", "4711 "}});
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.error(), "Bestätigung fehlt (Kundennummer)");
  r = a.call("POST", "/api/tenants/4711/crypto-erase", Json{{"confirm", "4711"}});
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(r.error(), "Auftrag läuft");

  EXPECT_EQ(a.call("POST", "/api/tenants/4711/cancel").json()["ok"], true);
  // Waits for the job to end, since cancelling merely asks for it. After that there is nothing to
  // cancel and ok becomes false.
  a.f.svc->waitJobs();
  EXPECT_EQ(a.call("POST", "/api/tenants/4711/cancel").json()["ok"], false);
  r = a.call("GET", "/api/tenants/4711/job?id=" + jobID);
  EXPECT_EQ(r.json()["status"], "cancelled");
  EXPECT_EQ(r.json()["actor"], "Anna");
  EXPECT_EQ(r.json()["trigger"], "manuell");
  EXPECT_EQ(a.call("GET", "/api/tenants/4711/job?id=nix").error(), "Lauf nicht gefunden");

  // "all": the configuration's failure is a warning, the files' result is the job's.
  reg.workloads["config"] = [](mbJob&, const CancelCtx&) { throw Error("Graph weg"); };
  r = a.call("POST", "/api/tenants/4711/run", Json{{"kind", "all"}});
  ASSERT_EQ(r.code, 200) << r.body;
  a.f.svc->waitJobs();
  Json all = a.call("GET", "/api/tenants/4711/job?id=" + r.json()["job"].get<std::string>()).json();
  EXPECT_EQ(all["status"], "warning");
  EXPECT_EQ(all["warnings"], Json::array({"Konfiguration: Graph weg"}));
  EXPECT_EQ(all["result"]["dateien"], 3);

  // 60 records: the limit's default is 50, and a kind filters.
  Json runs = Json::array();
  for (int i = 0; i < 60; ++i) {
    runs.push_back({{"id", "r" + std::to_string(i)}, {"kind", i % 2 ? "files" : "config"}});
  }
  runs.push_back({{"id", "rs"},
                  {"kind", "restore"},
                  {"warnings", {"Plan.docx", "b"}},
                  {"result", {{"files", {{{"path", "/Projekte/Plan.docx"}}}}}}});
  a.f.svc->writeEnc("4711", "laeufe.enc", toJson(runs));
  // Zero, negative, non-numeric and empty limits all fall back to the default.
  for (const char* limit : {"0", "-1", "x", ""}) {
    Json jobs = a.call("GET", std::string("/api/tenants/4711/jobs?limit=") + limit).json()["jobs"];
    ASSERT_EQ(jobs.size(), 50u) << limit;
    EXPECT_EQ(jobs[0]["id"], "rs");
    EXPECT_EQ(jobs[49]["id"], "r11");
  }
  // The kind is filtered before the limit applies. Files have odd numbers, giving r59, r57, r55;
  // cutting to three first would leave just r59 from rs, r59, r58.
  Json three = a.call("GET", "/api/tenants/4711/jobs?limit=3&kind=files").json()["jobs"];
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["id"], "r59");
  EXPECT_EQ(three[2]["id"], "r55");

  // Restore records are masked unless a view covers every unit at level 1.
  const auto restoreVia = [&](const std::string& view) {
    return a.call("GET", "/api/tenants/4711/jobs?kind=restore", "", {}, view).json()["jobs"][0];
  };
  const int64_t now = a.f.svc->clock().sec;
  Json masked = restoreVia("");
  // Masking turns the two warnings into one entry, so the count alone tells masked from open in
  // the checks below.
  EXPECT_EQ(masked["warnings"].size(), 1u);
  EXPECT_EQ(masked["result"]["files"][0]["path"], mbMaskPath("/Projekte/Plan.docx"));
  Json open = restoreVia(a.viewToken({{"c", "4711"}, {"l", 1}, {"u", {"*"}}, {"e", now + 60}}));
  EXPECT_EQ(open["warnings"].size(), 2u);
  EXPECT_EQ(open["result"]["files"][0]["path"], "/Projekte/Plan.docx");
  // Each token departs from the accepted one in a single field, and all are correctly signed. That
  // one difference must be enough to keep the record masked.
  for (const Json& v : {Json{{"c", "4711"}, {"l", 1}, {"u", {"*"}}, {"x", {"A"}}, {"e", now + 60}},
                        Json{{"c", "4711"}, {"l", 0}, {"u", {"*"}}, {"e", now + 60}},
                        Json{{"c", "4712"}, {"l", 1}, {"u", {"*"}}, {"e", now + 60}}}) {
    EXPECT_EQ(restoreVia(a.viewToken(v))["warnings"].size(), 1u) << v;
  }
  // The lookup of a single job must mask as well, or it would be a way round the masked list.
  EXPECT_EQ(a.call("GET", "/api/tenants/4711/job?id=rs").json()["warnings"].size(), 1u);

  // Other first words go to the registered extension, with the whole operation and query.
  reg.apiExt["mail"] = [](mbService&, ResponseWriter& w, Request& req, const mbTenant& t,
                          const std::string& op, const Json& body, const Values& query) {
    mbJSON(w, 202,
           Json{{"op", op},
                {"cid", t.CustomerID},
                {"body", body},
                {"q", query.at("q").at(0)},
                {"method", req.method()}});
  };
  r = a.call("GET", "/api/tenants/4711/mail/folders/x?q=1", std::string(R"({"a":1})"));
  EXPECT_EQ(r.code, 202);
  EXPECT_EQ(r.json(), Json({{"op", "mail/folders/x"},
                            {"cid", "4711"},
                            {"body", {{"a", 1}}},
                            {"q", "1"},
                            {"method", "GET"}}));

  // Storage tests answer 200 either way.
  r = a.call("POST", "/api/tenants/4711/storage-test", Json::object());
  // Without "which" the customer's main store is tested.
  EXPECT_EQ(r.json(), Json({{"ok", true},
                            {"message", "Schreiben/Lesen in Ordnung (Verzeichnis " +
                                            a.f.dir.file("speicher") + ")"}}));
  r = a.call("POST", "/api/tenants/4711/storage-test", Json{{"which", "archive"}});
  EXPECT_EQ(r.json(), Json({{"ok", false},
                            {"message", "Zusatzmodul E-Mail-Sicherung/Archiv nicht gebucht"}}));
  // A local copy target without a path is tested where maintenance writes the copy.
  r = a.call("POST", "/api/tenants/4711/storage-test", Json{{"which", "copy"}});
  EXPECT_EQ(r.json()["message"],
            "Schreiben/Lesen in Ordnung (Verzeichnis " + mbCopyBase(a.f.dir.path()) + "/repo)");
  // The test creates the customer's directory below the copy target, and no "repo" directory may
  // appear in the data directory itself.
  EXPECT_TRUE(std::filesystem::is_directory(mbCopyBase(a.f.dir.path()) + "/repo/4711"));
  EXPECT_FALSE(std::filesystem::exists(a.f.dir.file("repo")));
  std::filesystem::remove_all(mbCopyBase(a.f.dir.path()));
  // Statistics: POST computes and stores them, GET answers what is stored, and an unreadable
  // file is computed anew.
  r = a.call("POST", "/api/tenants/4711/stats");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json()["workloads"], Json::object());
  EXPECT_EQ(r.json()["compression"], "best");
  // Byte equality with the POST answer shows that GET returns the stored text.
  EXPECT_EQ(a.call("GET", "/api/tenants/4711/stats").body, r.body);
  // A marker that no computation would produce proves that GET reads the file.
  a.f.svc->writeEnc("4711", "speicherstatistik.enc", R"({"merker":1})");
  EXPECT_EQ(a.call("GET", "/api/tenants/4711/stats").json()["merker"], 1);
  // Written past the encryption, so it cannot be decrypted. GET must then compute instead of
  // failing, which the blob size in the answer shows.
  writeFileAtomic(a.f.svc->tdir("4711") + "/speicherstatistik.enc", "kaputt");
  r = a.call("GET", "/api/tenants/4711/stats");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.json().contains("repoBlobBytes")) << r.body;

  // Crypto-erase: the proof, the state gone, the customer unknown again.
  const std::string repoId = a.f.svc->tenant("4711")->RepoID;
  r = a.call("POST", "/api/tenants/4711/crypto-erase",
             Json{{"confirm", "4711"}, {"actor", "Anna"}, {"reason", "Kündigung"}});
  ASSERT_EQ(r.code, 200) << r.body;
  Json proof = r.json();
  EXPECT_EQ(proof["customer"], "4711");
  EXPECT_EQ(proof["repoId"], repoId);
  EXPECT_EQ(proof["actor"], "Anna");
  EXPECT_EQ(proof["reason"], "Kündigung");
  EXPECT_TRUE(proof["verfahren"].get<std::string>().starts_with("Kryptolöschung: "));
  EXPECT_FALSE(std::filesystem::exists(a.f.dir.file("kunden/4711")));
  EXPECT_EQ(a.call("GET", "/api/tenants/4711/status").body, "{\"configured\":false}\n");
  // The old repository stays in the store and the new key cannot open it.
  r = a.call("PUT", "/api/tenants/4711", Json{{"storage", a.localStorage()}});
  EXPECT_EQ(r.code, 409);
  EXPECT_TRUE(
      r.error().ends_with(" – mit Wiederherstellungsschlüssel übernehmen (README, Notfall)"))
      << r.body;
}

// A customer on S3 with Object Lock: the target stays fixed, its secret key never leaves and
// is kept when a PUT sends none, and the access key may change.
TEST(MbApiS3, FixedTargetWithChangeableCredentials) {
  // Held by pointer because the constructor throws when the server cannot start; the catch block
  // turns that into a test failure with its message.
  std::unique_ptr<testing::MotoServer> moto;
  try {
    moto = std::make_unique<testing::MotoServer>();
  } catch (const std::exception& e) {
    GTEST_FAIL() << e.what();
  }
  // Object Lock is switched on at creation because the target asks for a retention. The second
  // bucket exists too, so the later 409 cannot come from a missing bucket.
  for (const char* b : {"api-eimer", "api-anders"}) {
    ASSERT_EQ(moto->s3api(std::string("create-bucket --bucket ") + b +
                          " --object-lock-enabled-for-bucket")
                  .status,
              0);
  }
  Api a;
  const Json target = {{"kind", "s3"},
                       {"endpoint", moto->endpoint()},
                       {"bucket", "api-eimer"},
                       {"accessKey", "test"},
                       {"secretKey", "geheim-s3"},
                       {"pathStyle", true},
                       {"lockMode", "GOVERNANCE"},
                       {"lockDays", 1}};
  Answer r = a.call("PUT", "/api/tenants/4711", Json{{"storage", target}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(r.json().contains("recoveryCode"));
  EXPECT_EQ(r.body.find("geheim-s3"), std::string::npos);
  EXPECT_EQ(r.json()["tenant"]["storage"]["hasSecret"], true);
  // Asks the server directly, independent of the service, and so pins the key under which the
  // repository head is stored.
  const auto head = moto->s3api("head-object --bucket api-eimer --key sicherung/4711/repo.json");
  EXPECT_EQ(head.status, 0) << head.out;

  // Everything that may change does so at once: a new access key, a longer lock, and an empty
  // secret that stands for "keep the stored one".
  Json changed = target;
  changed["accessKey"] = "neu";
  changed["secretKey"] = "";
  changed["lockDays"] = 3;
  r = a.call("PUT", "/api/tenants/4711", Json{{"storage", changed}});
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(r.json().contains("recoveryCode"));
  auto t = a.f.svc->tenant("4711");
  EXPECT_EQ(t->Storage.AccessKey, "neu");
  EXPECT_EQ(t->Storage.SecretKey, "geheim-s3");
  EXPECT_EQ(t->Storage.LockDays, 3);

  // A PUT without any storage record must leave the target alone.
  ASSERT_EQ(a.call("PUT", "/api/tenants/4711", Json{{"name", "ohne Speicher"}}).code, 200);
  EXPECT_EQ(a.f.svc->tenant("4711")->Storage.Bucket, "api-eimer");
  Json other = target;
  other["bucket"] = "api-anders";
  EXPECT_EQ(a.call("PUT", "/api/tenants/4711", Json{{"storage", other}}).code, 409);
  EXPECT_EQ(a.f.svc->tenant("4711")->Storage.Bucket, "api-eimer");

  r = a.call("POST", "/api/tenants/4711/storage-test", Json::object());
  EXPECT_EQ(r.json()["ok"], true) << r.body;
  // Compared by prefix, since the server's port follows the address.
  EXPECT_TRUE(r.json()["message"].get<std::string>().starts_with(
      "Schreiben/Lesen in Ordnung (S3 127.0.0.1:"))
      << r.body;
  const Json st = a.call("GET", "/api/tenants/4711/status").json();
  EXPECT_FALSE(st.contains("storedBytes")) << "sizes are known for local stores only";
}

TEST(MbApi, SmallHelpers) {
  // Entries are trimmed first and then tested for emptiness, so the lone tab disappears as well.
  EXPECT_EQ(mbCleanList({" a ", "", "\t", "b"}), (std::vector<std::string>{"a", "b"}));

  CertSpec spec;
  spec.commonName = "app";
  spec.notBefore = Time::fromUnix(1'700'000'000);
  // In UTC this second is 2027-01-15 08:00:00, the text expected for certNotAfter below.
  spec.notAfter = Time::fromUnix(1'800'000'000);
  const CertAndKey ck = makeCert(spec);
  mbCreds c{"id", "", ck.certPem, ck.keyPem};
  // The thumbprint is the SHA-1 of the DER form in upper-case hex, not of the PEM text. Neither
  // the key nor the PEM appears in the result.
  EXPECT_EQ(mbCredsPublic(c), Json({{"clientId", "id"},
                                    {"hasSecret", false},
                                    {"hasCert", true},
                                    {"certThumbprint", toUpper(hexEncode(sha1(ck.certDer)))},
                                    {"certNotAfter", "2027-01-15T08:00:00Z"}}));
  // hasCert reports that something is stored, not that it can be read. Unreadable text therefore
  // keeps the flag and merely loses the thumbprint and expiry date.
  c.CertPEM = "kein Zertifikat";
  EXPECT_EQ(mbCredsPublic(c), Json({{"clientId", "id"}, {"hasSecret", false}, {"hasCert", true}}));

  mbTenant t;
  t.Sim = "http://evil.example:80/";
  ::setenv("M365B_ALLOW_SIM", "1", 1);
  // The variable alone is not enough: the address must also point at this machine, even when it is
  // already in the record.
  EXPECT_EQ(mbSimEndpoint(t), "");
  t.Sim = "http://127.0.0.1:8443/sim/";
  // The trailing slash is removed, so that paths can be appended.
  EXPECT_EQ(mbSimEndpoint(t), "http://127.0.0.1:8443/sim");
  ::unsetenv("M365B_ALLOW_SIM");
  // Same record as in the line above the unset; without the variable a stored address has no
  // effect.
  EXPECT_EQ(mbSimEndpoint(t), "");
}

}  // namespace
}  // namespace pelkar
