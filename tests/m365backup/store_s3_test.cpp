/*
 * Checks the S3 store and the cleanup of old object versions built on it. Where exact requests,
 * failures or odd answers matter, the store talks to Stub, a scripted server that records what it
 * was asked. Where real bucket behaviour matters, such as versions, Object Lock and paging, the
 * MbS3Moto tests use a moto server with new buckets. Clock and retry wait of a store can be
 * replaced, so time limits are tested without waiting for them. The cleanup runs both directly and
 * inside a service job, where its counters, warnings and audit entry are checked too.
 */
#include "m365backup/backend/s3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http_exchange.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/jobs.h"
#include "mb_service_fixture.h"
#include "mb_test.h"
#include "support/eventually.h"
#include "support/python_peer.h"
#include "support/s3_peer.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using std::chrono::seconds;
using testing::errorOf;
using testing::MotoServer;
using testing::PythonPeer;
using testing::readJsonLines;
using testing::runTool;
using testing::ServiceFixture;
using testing::TempDir;

// A target without lock mode or days, so tests add those as they need them. With path style the
// bucket stands in the URL path, and the area "sicherung" goes in front of each object key.
mbStorageCfg s3Cfg(const std::string& endpoint, const std::string& bucket) {
  mbStorageCfg c;
  c.Kind = "s3";
  c.Endpoint = endpoint;
  c.Bucket = bucket;
  c.AccessKey = "test";
  c.SecretKey = "test";
  c.PathStyle = true;
  c.area = "sicherung";
  return c;
}

// Meant for values without a single quote, such as the JSON of a lock rule.
std::string shell(const std::string& s) {
  return "'" + s + "'";
}

// The scripted answerer of tests/support/s3_stub.py with its rules and its request record.
class Stub {
 public:
  // The temporary stream is closed at the end of its statement, so the rules are complete on disk
  // before the peer starts and reads them.
  explicit Stub(const nlohmann::json& rules) {
    std::ofstream(dir_.file("rules.json")) << rules.dump();
    peer_ = std::make_unique<PythonPeer>(
        "s3_stub.py", std::vector<std::string>{dir_.file("rules.json"), record()});
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(peer_->port()); }
  std::string record() const { return dir_.file("record.jsonl"); }
  // Reads the record file again on each call, so the result shows the requests made up to that
  // moment.
  std::vector<nlohmann::json> requests() const { return readJsonLines(record()); }
  // Counts the requests whose query contains the given part. An empty part is found in each query
  // and so counts all requests.
  size_t count(const std::string& queryPart) const {
    size_t n = 0;
    for (const auto& r : requests())
      n += r["query"].get<std::string>().find(queryPart) != std::string::npos;
    return n;
  }
  // A store on this stub whose retry waits are recorded, not slept.
  std::unique_ptr<mbS3Store> store(mbStorageCfg c = {}) {
    // A configuration without an endpoint stands for the default target on this stub.
    if (c.Endpoint.empty()) c = s3Cfg(endpoint(), "bkt");
    auto s = std::make_unique<mbS3Store>(c);
    // The function keeps a pointer to this stub, so the stub must outlive the store and must not
    // be moved.
    s->wait = [this](const CancelCtx&, seconds d) { waits.push_back(int(d.count())); };
    return s;
  }
  // The waits asked for, in seconds and in order, over all stores made by this stub.
  std::vector<int> waits;

 private:
  // Declared before the peer, so the peer goes away first and the folder with its rules and record
  // after it.
  TempDir dir_;
  std::unique_ptr<PythonPeer> peer_;
};

nlohmann::json answer(int status, const std::string& body = "") {
  return {{"status", status}, {"body", body}};
}

TEST(MbS3Store, EndpointsNeedHttpsOffThisMachine) {
  struct Case {
    const char* endpoint;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:9000", true},          {"http://[::1]:9000", true},
      {"http://localhost:9000", true},          {"http://minio:9000", true},
      {"https://s3.example/pfad/", true},       {"http://localhost.evil.example", false},
      {"http://minio.example.com", false},      {"http://10.0.0.5:9000", false},
      {"http://127.0.0.1.evil.example", false}, {"ftp://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const std::string err = errorOf([&] { mbS3Store s(s3Cfg(c.endpoint, "bkt")); });
    if (c.ok) {
      EXPECT_EQ(err, "") << c.endpoint;
    } else {
      EXPECT_EQ(err, "S3-Endpunkt muss https:// verwenden (Transportverschlüsselung)")
          << c.endpoint;
    }
  }
  mbS3Store s(s3Cfg("https://s3.example/pfad/", "bkt"));
  // The URL is built from host, bucket, area and key; the path of the endpoint is dropped. An
  // empty key means the bucket itself, without the area.
  EXPECT_EQ(s.objectURL("4711/a", nullptr), "https://s3.example/bkt/sicherung/4711/a");
  EXPECT_EQ(s.objectURL("", nullptr), "https://s3.example/bkt");
  EXPECT_EQ(s.Name(), "S3 s3.example/bkt");
  mbStorageCfg vh = s3Cfg("https://s3.example:8443", "bkt");
  vh.PathStyle = false;
  // In virtual-host style the bucket becomes the first label of the host, and the port stays.
  EXPECT_EQ(mbS3Store(vh).objectURL("", nullptr), "https://bkt.s3.example:8443/");

  mbStorageCfg partial = s3Cfg("https://s3.example", "bkt");
  partial.SecretKey.clear();
  // Missing access data is refused when the store is opened, before a request is made.
  EXPECT_EQ(errorOf([&] { mbOpenStore("/tmp", partial); }),
            "S3-Ziel unvollständig (Endpunkt, Bucket, Zugangsschlüssel, Geheimnis)");
  EXPECT_EQ(errorOf([&] { mbS3Store(s3Cfg("https://", "bkt")); }), "S3-Endpunkt ungültig");
  // With true the "/" stays as it is. A space becomes %20 and not "+", and "ä" is encoded as its
  // two UTF-8 bytes, as the signature is computed over this form.
  EXPECT_EQ(mbS3URIEncode("a b+c/ä~", true), "a%20b%2Bc/%C3%A4~");
  // Parameters are sorted by name, and one without a value keeps its "=". The signature needs
  // both.
  EXPECT_EQ(mbS3Query(Values{{"versionId", {"x/y"}}, {"retention", {""}}}),
            "retention=&versionId=x%2Fy");
}

// botocore's signer, from Debian, computes the same header for the request the store sent.
TEST(MbS3Store, SignatureMatchesBotocore) {
  // The second round has no region and must be signed for us-east-1.
  for (const char* region : {"eu-central-1", ""}) {
    Stub stub(nlohmann::json::array({{{"method", "PUT"}, {"answers", {answer(200)}}}}));
    mbStorageCfg c = s3Cfg(stub.endpoint(), "bkt");
    c.Region = region;
    // Without a lock mode Extend would send nothing, and there would be no signature to compare.
    c.LockMode = "governance";
    auto s = stub.store(c);
    // A fixed clock makes the date in the signature known in advance: 1,797,000,000 is 2026-12-11
    // 14:40:00 UTC.
    s->now = [] { return Time::fromUnix(1'797'000'000); };
    s->Extend(CancelCtx(), "a b+c", Time::fromUnix(1'798'000'000));
    const auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r["path"], "/bkt/sicherung/a%20b%2Bc");
    EXPECT_EQ(r["query"], "retention=");
    const std::string auth = r["headers"]["authorization"];
    const std::string signedRegion = *region ? region : "us-east-1";
    EXPECT_NE(auth.find("/" + signedRegion + "/s3/aws4_request"), std::string::npos) << auth;

    TempDir dir;
    // The check gets the request as the server received it, not as the store meant it, so an
    // encoding changed on the way would show as a different signature.
    nlohmann::json check = {{"method", "PUT"},
                            {"url", stub.endpoint() + r["path"].get<std::string>() + "?" +
                                        r["query"].get<std::string>()},
                            {"headers",
                             {{"Content-Type", r["headers"]["content-type"]},
                              {"Content-MD5", r["headers"]["content-md5"]}}},
                            {"body", r["body"]},
                            {"access", "test"},
                            {"secret", "test"},
                            {"region", signedRegion},
                            {"time", r["headers"]["x-amz-date"]}};
    EXPECT_EQ(r["headers"]["x-amz-date"], "20261211T144000Z");
    std::ofstream(dir.file("req.json")) << check.dump();
    const auto out =
        runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/support/s3_sigv4_check.py " +
                dir.file("req.json"));
    ASSERT_EQ(out.status, 0) << out.out;
    // The newline comes from the script's own output.
    EXPECT_EQ(out.out, auth + "\n") << region;
  }
}

TEST(MbS3Store, RetriesCacheAndRanges) {
  // The cache outlives a single store, so entries left by earlier tests could answer reads that
  // are meant to be counted.
  mbImmutClear();
  const std::string big(8 * 1024 * 1024, 'x');
  // The two special index paths stand before "/4711/index/", which would match them as well. A
  // rule with several answers gives them in order, and one with a single answer repeats it.
  Stub stub(nlohmann::json::array({
      {{"path", "/immer503"}, {"answers", {answer(503)}}},
      {{"path", "/fehlt"}, {"answers", {answer(404)}}},
      {{"path", "/4711/index/gross"},
       {"answers", {{{"status", 200}, {"body", "x"}, {"repeat", big.size()}}}}},
      {{"path", "/4711/index/ersetzt"}, {"answers", {answer(200, "alt"), answer(200, "neu")}}},
      {{"path", "/4711/index/"}, {"answers", {answer(200, "index-bytes")}}},
      {{"path", "/kurz"}, {"answers", {answer(206, "abc")}}},
      {{"path", "/dann-gut"}, {"answers", {answer(500), answer(429), answer(200, "gut")}}},
  }));
  auto s = stub.store();
  const CancelCtx ctx;

  // Five requests are made, and the wait doubles from 1 to 16 seconds. The fifth failure also asks
  // for a wait before the error is passed on.
  EXPECT_EQ(errorOf([&] { s->Get(ctx, "immer503"); }), "S3 503");
  EXPECT_EQ(stub.waits, (std::vector<int>{1, 2, 4, 8, 16}));
  EXPECT_EQ(stub.count(""), 5u);

  stub.waits.clear();
  // A missing object is a final answer: one request, no wait.
  EXPECT_THROW(s->Get(ctx, "fehlt"), mbNotFoundError);
  EXPECT_TRUE(stub.waits.empty());
  EXPECT_EQ(stub.count(""), 6u);

  // 500 and 429 are both worth another try. The good third answer ends the series, so two waits
  // are recorded.
  EXPECT_EQ(s->Get(ctx, "dann-gut"), "gut");
  EXPECT_EQ(stub.waits, (std::vector<int>{1, 2}));
  EXPECT_EQ(stub.count(""), 9u);

  EXPECT_EQ(s->Get(ctx, "4711/index/a"), "index-bytes");
  EXPECT_EQ(s->Get(ctx, "4711/index/a"), "index-bytes");
  EXPECT_EQ(stub.count(""), 10u);  // the second read came from the cache
  EXPECT_EQ(s->Get(ctx, "4711/index/gross").size(), big.size());
  EXPECT_EQ(s->Get(ctx, "4711/index/gross").size(), big.size());
  EXPECT_EQ(stub.count(""), 12u);  // 8 MiB is never cached

  // A store opened for what the storage holds reads past the cache (here an index file
  // replaced in the storage), and what it read takes the cached copy's place.
  EXPECT_EQ(s->Get(ctx, "4711/index/ersetzt"), "alt");
  EXPECT_EQ(s->Get(ctx, "4711/index/ersetzt"), "alt");
  mbStorageCfg stored = s3Cfg(stub.endpoint(), "bkt");
  stored.stored = true;
  // Of these four reads two reach the server: the first "alt" and this one. That takes the count
  // from 12 to 14; the other two are answered from the cache.
  EXPECT_EQ(stub.store(stored)->Get(ctx, "4711/index/ersetzt"), "neu");
  EXPECT_EQ(s->Get(ctx, "4711/index/ersetzt"), "neu");
  EXPECT_EQ(stub.count(""), 14u);

  // An answer shorter than the range asked for is an error, not a short result. Offset 10 and
  // length 5 become bytes 10 to 14, as both ends of an HTTP range are included.
  EXPECT_EQ(errorOf([&] { s->GetRange(ctx, "kurz", 10, 5); }), "S3 lieferte 3 statt 5 Bytes");
  EXPECT_EQ(stub.requests().back()["headers"]["range"], "bytes=10-14");

  // A cancelled job ends the retry wait at once, with the cancellation: the wait here would
  // last an hour, the stop comes once the first answer is on its way, and nothing is asked
  // after it.
  auto held = std::make_unique<mbS3Store>(s3Cfg(stub.endpoint(), "bkt"));
  held->wait = [](const CancelCtx& c, seconds) { c.sleepFor(std::chrono::hours(1)); };
  // Counts the requests for this one path, as the record already holds those from the start of the
  // test.
  const auto asked = [&] {
    size_t n = 0;
    for (const auto& r : stub.requests()) n += r["path"].get<std::string>().ends_with("/immer503");
    return n;
  };
  const size_t before = asked();
  std::stop_source stop;
  // Stopping before the first request is recorded would test a job cancelled in advance, not one
  // cancelled during its wait.
  std::jthread canceller([&] {
    testing::eventually([&] { return asked() > before; });
    stop.request_stop();
  });
  EXPECT_EQ(errorOf([&] { held->Get(CancelCtx(stop.get_token()), "immer503"); }),
            "Vorgang abgebrochen");
  // Exactly one more request: the cancelled wait must not be followed by another attempt.
  EXPECT_EQ(asked(), before + 1);
}

// The write guard's reuse of an allowing answer, counted on the stub.
TEST(MbS3Store, GuardAsksTheBucketAgainAfterFiveMinutes) {
  Stub stub(nlohmann::json::array({
      {{"query", "object-lock"},
       {"answers",
        {answer(404, "<Error><Code>ObjectLockConfigurationNotFoundError</Code></Error>")}}},
      {{"method", "PUT"}, {"answers", {answer(200)}}},
  }));
  mbStorageCfg c = s3Cfg(stub.endpoint(), "bkt");
  c.LockMode = "GOVERNANCE";  // but no days: the write carries no retention of its own
  auto s = stub.store(c);
  // The store reads this variable through the reference, so the test moves time forward by
  // changing it.
  Time now = Time::fromUnix(1'800'000'000);
  s->now = [&] { return now; };
  s->Put(CancelCtx(), "4711/a", "x");
  now = now.add(std::chrono::minutes(4));
  // The first write asks the bucket. This one, 4 minutes later, uses the same answer; the one
  // after it comes at 6 minutes and asks again.
  s->Put(CancelCtx(), "4711/b", "x");
  EXPECT_EQ(stub.count("object-lock"), 1u);
  now = now.add(std::chrono::minutes(2));
  s->Put(CancelCtx(), "4711/c", "x");
  EXPECT_EQ(stub.count("object-lock"), 2u);
  for (const auto& r : stub.requests()) {
    if (r["method"] == "PUT") {
      EXPECT_FALSE(r["headers"].contains("x-amz-object-lock-mode"));
      // The checksum is sent even though the write carries no lock headers.
      EXPECT_TRUE(r["headers"].contains("content-md5"));
    }
  }

  // A bucket that cannot be asked refuses, and is asked again at the next write.
  Stub denied(nlohmann::json::array({{{"query", "object-lock"}, {"answers", {answer(403)}}}}));
  auto d = denied.store();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorOf([&] { d->Put(CancelCtx(), "4711/a", "x"); }),
              "Schreiben verweigert: Standardfrist des Buckets nicht lesbar (S3 403) – ohne "
              "Gewissheit wird nichts geschrieben, das unlöschbar werden könnte");
  }
  EXPECT_EQ(denied.count("object-lock"), 2u);
  EXPECT_EQ(denied.count(""), 2u);  // nothing was written
}

// One moto server serves the whole suite, as starting it for each test would be slow. Tests keep
// apart by using buckets of their own.
class MbS3Moto : public ::testing::Test {
 protected:
  // A missing peer fails every test of the suite with its message; it never skips them.
  static void SetUpTestSuite() {
    try {
      moto_ = new MotoServer();
    } catch (const std::exception& e) {
      missing_ = e.what();
    }
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so moto_ is not used while it is
    // null.
    if (!moto_) GTEST_FAIL() << missing_;
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  // A new bucket; with lock also Object Lock (and so versions), and a default retention when
  // `defaultRule` is a JSON DefaultRetention.
  std::string bucket(bool lock, const std::string& defaultRule = "") {
    // The counter lives as long as the process, like the server, so no bucket name comes up twice.
    static int n = 0;
    const std::string name = "eimer" + std::to_string(++n);
    auto r = moto_->s3api("create-bucket --bucket " + name +
                          (lock ? " --object-lock-enabled-for-bucket" : ""));
    EXPECT_EQ(r.status, 0) << r.out;
    if (!defaultRule.empty()) {
      r = moto_->s3api("put-object-lock-configuration --bucket " + name +
                       " --object-lock-configuration " +
                       shell(R"({"ObjectLockEnabled":"Enabled","Rule":{"DefaultRetention":)" +
                             defaultRule + "}}"));
      EXPECT_EQ(r.status, 0) << r.out;
    }
    return name;
  }
  // Runs a command that has to succeed and returns its JSON. Some commands print nothing, which
  // gives an empty object instead of a parse error.
  nlohmann::json s3api(const std::string& args) {
    const auto r = moto_->s3api(args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.out.empty() ? nlohmann::json::object() : nlohmann::json::parse(r.out);
  }
  static MotoServer* moto_;
  static std::string missing_;
};
MotoServer* MbS3Moto::moto_ = nullptr;
std::string MbS3Moto::missing_;

TEST_F(MbS3Moto, RepositoryRoundTripAndPagedList) {
  const std::string b = bucket(false);
  auto st = mbOpenStore("/tmp", s3Cfg(moto_->endpoint(), b));
  const CancelCtx ctx;
  // The prefix "4711/" is relative to the area, so the objects land below "sicherung/4711/" in the
  // bucket.
  mbRepoInit(ctx, st, "4711/", "4711", std::string(32, 'k'));
  const auto objs = s3api("list-objects-v2 --bucket " + b);
  ASSERT_FALSE(objs["Contents"].empty());
  for (const auto& o : objs["Contents"]) {
    EXPECT_TRUE(o["Key"].get<std::string>().starts_with("sicherung/4711/")) << o["Key"];
  }
  EXPECT_NO_THROW(mbRepoOpen(ctx, st, "4711/", std::string(32, 'k'), ""));

  // 2,500 keys: three of the server's pages of 1,000.
  const auto repoKeys = st->List(ctx, "");
  std::vector<std::jthread> writers;
  // Writer w takes the numbers w, w + 8, w + 16 and so on, so each key is written exactly once.
  // With 10000 added all numbers have five digits, and their order as text is their order as
  // numbers.
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < 2500; i += 8) st->Put(ctx, "viele/" + std::to_string(10000 + i), "v");
    });
  }
  // Destroying the threads joins them, so all keys are written before the list is read.
  writers.clear();
  // Both keys lie outside the area. "sicherungX/y" shares its first letters and would be found if
  // the prefix were asked for without its "/".
  for (const char* outside : {"andere/x", "sicherungX/y"}) {
    s3api("put-object --bucket " + b + " --key " + outside);
  }
  const auto keys = st->List(ctx, "");
  // The keys already there from the repository are part of the list, so they are added to the
  // 2,500.
  ASSERT_EQ(keys.size(), 2500u + repoKeys.size());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.back(), "viele/12499");
  EXPECT_EQ(keys.front(), repoKeys.front());

  // Virtual-host style: the bucket as the first label of the host.
  mbStorageCfg vh = s3Cfg("http://localhost:" + std::to_string(moto_->port()), b);
  // The endpoint is given as localhost because a bucket label cannot stand in front of an IP
  // address.
  vh.PathStyle = false;
  mbS3Store v(vh);
  v.Put(ctx, "vh/a", "hallo");
  EXPECT_EQ(v.Get(ctx, "vh/a"), "hallo");
  // Offset 1 and length 3 of "hallo".
  EXPECT_EQ(v.GetRange(ctx, "vh/a", 1, 3), "all");
  EXPECT_EQ(v.List(ctx, "vh/"), std::vector<std::string>{"vh/a"});
  v.Delete(ctx, "vh/a");
  v.Delete(ctx, "vh/a");  // missing: no error
  EXPECT_THROW(v.Get(ctx, "vh/a"), mbNotFoundError);
}

TEST_F(MbS3Moto, GuardAndObjectLock) {
  const CancelCtx ctx;
  mbStorageCfg c = s3Cfg(moto_->endpoint(), bucket(true, R"({"Mode":"GOVERNANCE","Days":30})"));
  // A mode without days gives the object no retention of its own, so the bucket's default would
  // apply to it. That is the case the guard refuses.
  c.LockMode = "governance";
  EXPECT_EQ(errorOf([&] { mbS3Store(c).Put(ctx, "4711/a", "x"); }),
            "Schreiben verweigert: Der Bucket hat eine Standard-Aufbewahrung (GOVERNANCE 30 "
            "Tage). Ohne eigene Frist wäre dieses Objekt so lange unlöschbar. Im Speicherziel "
            "Object-Lock-Modus und Frist (Tage) setzen");

  c.Bucket = bucket(true, R"({"Mode":"COMPLIANCE","Years":1})");
  mbS3Store year(c);
  // A rule in years is converted at 365 days each, while the message still names the year.
  EXPECT_EQ(year.lockDefault(ctx).Days, 365);
  EXPECT_NE(errorOf([&] { year.Put(ctx, "4711/a", "x"); }).find("(COMPLIANCE 1 Jahre)"),
            std::string::npos);
  EXPECT_NE(year.LockStatus(ctx).find("; WARNUNG: im Speicherziel ist keine Frist gesetzt"),
            std::string::npos);

  EXPECT_EQ(mbS3Store(s3Cfg(moto_->endpoint(), bucket(false))).LockStatus(ctx),
            "Object Lock am Bucket NICHT aktiviert");

  // The same target on a bucket without default writes without retention.
  c.Bucket = bucket(true);
  mbS3Store plain(c);
  plain.Put(ctx, "4711/ohne", "x");
  EXPECT_FALSE(s3api("head-object --bucket " + c.Bucket + " --key sicherung/4711/ohne")
                   .contains("ObjectLockMode"));

  mbStorageCfg lc = c;
  // The mode is given in lower case and has to arrive at the bucket in upper case.
  lc.LockMode = "compliance";
  lc.LockDays = 2;
  mbS3Store locked(lc);
  // The write happens between these two moments, so its end date must lie between both plus 48
  // hours.
  const Time before = Time::now();
  locked.Put(ctx, "4711/gesperrt", "x");
  const Time after = Time::now();
  auto h = s3api("head-object --bucket " + c.Bucket + " --key sicherung/4711/gesperrt");
  EXPECT_EQ(h["ObjectLockMode"], "COMPLIANCE");
  // Two days from the moment of the write, in whole seconds.
  const Time until = *parseRFC3339(h["ObjectLockRetainUntilDate"].get<std::string>());
  // The lower bound is cut to whole seconds because the stored date is: a write at 10.7 seconds
  // may carry an end at 10.
  EXPECT_GE(until, before.add(std::chrono::hours(48)).truncateToSeconds());
  EXPECT_LE(until, after.add(std::chrono::hours(48)));

  // The moment taken before the last write has passed by now, so as an end date it would protect
  // nothing.
  EXPECT_EQ(errorOf([&] { locked.PutLocked(ctx, "4711/alt", "x", false, before); }),
            "Schreiben verweigert: Aufbewahrungsfrist liegt nicht in der Zukunft");

  mbStorageCfg gc = c;
  gc.LockMode = "GOVERNANCE";
  mbS3Store gov(gc);
  gov.PutLocked(ctx, "4711/arch", "mail", false, before.add(std::chrono::hours(24)));
  gov.SetLegalHold(ctx, "4711/arch", true);
  EXPECT_EQ(s3api("get-object-legal-hold --bucket " + c.Bucket +
                  " --key sicherung/4711/arch")["LegalHold"]["Status"],
            "ON");
  // Cut to whole seconds so that the date read back can be compared for equality.
  const Time later = before.add(std::chrono::hours(24 * 10)).truncateToSeconds();
  gov.Extend(ctx, "4711/arch", later);
  h = s3api("head-object --bucket " + c.Bucket + " --key sicherung/4711/arch");
  EXPECT_EQ(*parseRFC3339(h["ObjectLockRetainUntilDate"].get<std::string>()), later);

  // Without a lock mode these send nothing and succeed, and PutLocked drops the hold.
  mbS3Store none(s3Cfg(moto_->endpoint(), c.Bucket));
  // The object does not exist, so a request that was really sent would come back as an error.
  none.SetLegalHold(ctx, "4711/fehlt", true);
  none.Extend(ctx, "4711/fehlt", later);
  // Neither the hold nor the past date matters without a lock mode. The object is written without
  // protection, as the two checks below show.
  none.PutLocked(ctx, "4711/frei", "x", true, before);
  h = s3api("head-object --bucket " + c.Bucket + " --key sicherung/4711/frei");
  EXPECT_FALSE(h.contains("ObjectLockMode"));
  EXPECT_FALSE(h.contains("ObjectLockLegalHoldStatus"));
}

TEST_F(MbS3Moto, StorageTest) {
  const CancelCtx ctx;
  mbStorageCfg c = s3Cfg(moto_->endpoint(), bucket(true));
  c.LockMode = "GOVERNANCE";
  c.LockDays = 1;
  mbS3Store s(c);
  // The test object gets a retention of one day and so cannot be removed after the check. The
  // message says so, and the one object left in the bucket confirms it.
  EXPECT_EQ(mbStoreTest(ctx, s, "4711/"),
            "Schreiben/Lesen in Ordnung (S3 127.0.0.1:" + std::to_string(moto_->port()) + "/" +
                c.Bucket + "); Object Lock aktiviert; Prüfobjekt bleibt bis Fristende gesperrt");
  const auto objs = s3api("list-objects-v2 --bucket " + c.Bucket);
  ASSERT_EQ(objs["Contents"].size(), 1u);
  EXPECT_TRUE(
      objs["Contents"][0]["Key"].get<std::string>().starts_with("sicherung/4711/pruefung/"));

  TempDir dir;
  mbLocalStore local(dir.path());
  EXPECT_EQ(mbStoreTest(ctx, local, "4711/"),
            "Schreiben/Lesen in Ordnung (Verzeichnis " + dir.path() + ")");
  // In a local folder the test object is removed again.
  EXPECT_TRUE(local.List(ctx, "").empty());
}

// The cleanup against moto, with the shim answering "?retention" from the object's headers.
TEST_F(MbS3Moto, CleanupRemovesOnlyExpiredVersionsOfDeletedKeys) {
  PythonPeer shim("s3_retention_shim.py",
                  {"--upstream", moto_->endpoint(), "--listen", "127.0.0.1:0"});
  const std::string b = bucket(true);
  const std::string ep = "http://127.0.0.1:" + std::to_string(shim.port());
  const CancelCtx ctx;
  mbS3Store plain(s3Cfg(ep, b));
  // Two stores on one bucket: this configuration writes with a retention, the plain one without
  // and so also makes the deletions.
  mbStorageCfg gc = s3Cfg(ep, b);
  gc.LockMode = "GOVERNANCE";
  mbS3Store gov(gc);

  // The store refuses a retention that is not in the future by its own clock, held at the
  // start here however long the writes take; the server only compares when asked to delete.
  const Time start = Time::now();
  gov.now = [start] { return start; };
  // Builds three situations for customer 4711. Key a has an expired and a locked version below a
  // delete marker, b has one free version below a marker, and c has two versions and is not
  // deleted.
  gov.PutLocked(ctx, "4711/data/a", "abgelaufen", false, start.add(seconds(2)));
  gov.PutLocked(ctx, "4711/data/a", "gesperrt", false, start.add(std::chrono::hours(24 * 30)));
  plain.Delete(ctx, "4711/data/a");
  plain.Put(ctx, "4711/data/b", "frei");
  plain.Delete(ctx, "4711/data/b");
  plain.Put(ctx, "4711/data/c", "1");
  plain.Put(ctx, "4711/data/c", "2");
  plain.Put(ctx, "4712/data/x", "anderer Kunde");
  plain.Delete(ctx, "4712/data/x");
  // The object's own lock state, as the mail archive reads it before a deletion.
  const Time holdUntil = start.add(std::chrono::hours(24)).truncateToSeconds();
  // Lies under another customer number, so it does not enter the counters of the cleanup below.
  gov.PutLocked(ctx, "4799/gehalten", "x", true, holdUntil);
  const mbObjectRetention held = gov.objectRetention(ctx, "4799/gehalten");
  EXPECT_EQ(held.mode, "GOVERNANCE");
  EXPECT_EQ(held.until, holdUntil);
  EXPECT_TRUE(held.hold);
  const mbObjectRetention free = plain.objectRetention(ctx, "4711/data/c");
  EXPECT_TRUE(free.until.isZero());
  EXPECT_EQ(free.mode, "");
  EXPECT_FALSE(free.hold);

  // The server compares with the real time, so the 2-second retention has to be over before the
  // cleanup starts.
  while (Time::now() < start.add(seconds(3)))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ServiceFixture f;
  f.addCustomer("4711");
  auto job =
      f.svc->startJob("4711", "maintenance", Json::object(), [&](mbJob& j, const CancelCtx& c) {
        auto st = mbOpenStore("/tmp", s3Cfg(ep, b));
        j.cleanupVersions(c, *st, {}, "sicherung");
      });
  f.svc->waitJobs();
  const Json snap = job->snapshot();
  const Json& r = snap["result"]["cleanup"];
  // a and b are scanned because a delete marker is their newest entry. c still has a current
  // version and is left alone, its older version included.
  EXPECT_EQ(r["scanned"], 2);
  EXPECT_EQ(r["current"], 1);
  EXPECT_EQ(r["versionsRemoved"], 2);
  // "abgelaufen" has 10 bytes and "frei" has 4.
  EXPECT_EQ(r["bytes"], 10 + 4);
  EXPECT_EQ(r["locked"], 1);
  // This is the marker of b, which has no version left. The marker of a stays: without it the
  // locked version would become the current one and the deleted object would be back.
  EXPECT_EQ(r["markersRemoved"], 1);
  EXPECT_EQ(r["unknown"], 0);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_FALSE(r.contains("error"));

  const auto vers = s3api("list-object-versions --bucket " + b);
  std::map<std::string, int> versions, markers;
  for (const auto& v : vers.value("Versions", Json::array())) ++versions[v["Key"]];
  for (const auto& m : vers.value("DeleteMarkers", Json::array())) ++markers[m["Key"]];
  EXPECT_EQ(versions["sicherung/4711/data/a"], 1);  // the locked one
  EXPECT_EQ(markers["sicherung/4711/data/a"], 1);
  // Asked with count, as reading through [] would add an entry to the map.
  EXPECT_EQ(versions.count("sicherung/4711/data/b") + markers.count("sicherung/4711/data/b"), 0u);
  EXPECT_EQ(versions["sicherung/4711/data/c"], 2);
  EXPECT_EQ(markers["sicherung/4712/data/x"], 1);  // another customer's prefix is not touched

  const Json chain = f.svc->readEncJson("4711", "protokoll.enc");
  bool found = false;
  for (const auto& e : chain) {
    if (e["event"] != "cleanup.versions") continue;
    found = true;
    // The entry comes from the job itself, so no acting user is named.
    EXPECT_EQ(e["actor"], "");
    EXPECT_EQ(e["detail"],
              "sicherung: 2 Versionen (14 Bytes) und 1 Löschmarken entfernt, 1 noch gesperrt, 0 "
              "unlesbar, 0 verweigert, 0 Fehler");
  }
  EXPECT_TRUE(found);
}

// Builds one page of a version listing. The entries go in as they are, and an empty marker leaves
// its element out, which is how a truncated page without markers is made.
std::string versionsPage(const std::string& entries, bool truncated, const std::string& key,
                         const std::string& vid) {
  std::string s = "<ListVersionsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  s += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  if (!key.empty()) s += "<NextKeyMarker>" + key + "</NextKeyMarker>";
  if (!vid.empty()) s += "<NextVersionIdMarker>" + vid + "</NextVersionIdMarker>";
  return s + entries + "</ListVersionsResult>";
}

TEST(MbS3Cleanup, BrokenListingsRefusalsAndBadPrefixes) {
  const std::string marker =
      "<DeleteMarker><Key>sicherung/4711/k</Key><VersionId>m1</VersionId><IsLatest>true</IsLatest>"
      "</DeleteMarker>";
  // Two old versions of the same key, v1 and v2, with 5 bytes each. Together with the marker they
  // form a deleted object.
  const std::string version =
      [](int i) {
        return "<Version><Key>sicherung/4711/k</Key><VersionId>v" + std::to_string(i) +
               "</VersionId><IsLatest>false</IsLatest><Size>5</Size></Version>";
      }(1) +
      "<Version><Key>sicherung/4711/k</Key><VersionId>v2</VersionId><IsLatest>false</IsLatest>"
      "<Size>5</Size></Version>";
  const CancelCtx ctx;
  const Time now = Time::now();

  struct Case {
    // The stub gives the same page to each request. In the first case the second page therefore
    // ends at the same markers as the first, which would go on forever; in the next there is no
    // marker to continue from, and the third is cut off in the middle of the XML.
    std::string page;
    std::string error;
  } cases[] = {
      {versionsPage(marker, true, "sicherung/4711/k", "m1"),
       "Versionsliste: Seitenumbruch ohne Fortschritt"},
      {versionsPage(marker, true, "", ""), "Versionsliste abgeschnitten, aber ohne Marker"},
      {"<ListVersionsResult><IsTruncated>", ""},  // any decoding error
  };
  for (const auto& c : cases) {
    Stub stub(nlohmann::json::array({{{"query", "versions"}, {"answers", {answer(200, c.page)}}}}));
    auto s = stub.store();
    try {
      // The cleanup has to fail here: from an incomplete listing it cannot know which versions
      // belong to a key.
      s->CleanupVersions(ctx, "4711/", {}, now);
      ADD_FAILURE() << c.page;
    } catch (const mbCleanError& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // The error carries the counters reached so far, and nothing may have been removed.
      EXPECT_EQ(e.result.Versions, 0);
    }
  }

  // 403 on every version deletion: counted, the marker stays, one warning per job.
  Stub stub(nlohmann::json::array({
      {{"query", "versions"},
       {"answers", {answer(200, versionsPage(version + marker, false, "", ""))}}},
      {{"query", "retention"},
       {"answers", {answer(404, "<Error><Code>NoSuchObjectLockConfiguration</Code></Error>")}}},
      {{"query", "legal-hold"},
       {"answers", {answer(404, "<Error><Code>NoSuchObjectLockConfiguration</Code></Error>")}}},
      {{"method", "DELETE"},
       {"answers", {answer(403, "<Error><Code>AccessDenied</Code></Error>")}}},
  }));
  ServiceFixture f;
  f.addCustomer("4711");
  auto job =
      f.svc->startJob("4711", "maintenance", Json::object(), [&](mbJob& j, const CancelCtx& c) {
        auto s = stub.store();
        // The same cleanup runs twice in one job, to show that the warning about the refusal is
        // not repeated.
        j.cleanupVersions(c, *s, {}, "sicherung");
        j.cleanupVersions(c, *s, {}, "sicherung");
        // A local store: no phase and no result.
        TempDir dir;
        mbLocalStore local(dir.path());
        // The phase is set so that a change by the cleanup of a local store would be seen.
        j.setPhase("vorher", 0);
        j.cleanupVersions(c, local, {}, "archiv");
        EXPECT_EQ(j.Phase, "vorher");
      });
  f.svc->waitJobs();
  const Json snap = job->snapshot();
  EXPECT_EQ(snap["result"]["cleanup"]["forbidden"], 2);
  EXPECT_EQ(snap["result"]["cleanup"]["markersRemoved"], 0);
  EXPECT_FALSE(snap["result"].contains("archiveCleanup"));
  int warned = 0;
  for (const auto& w : snap["warnings"]) {
    warned += w ==
              "Aufräumen (sicherung): Der Speicheranbieter verweigert das Entfernen "
              "einzelner Versionen (403) – sie bleiben erhalten";
  }
  EXPECT_EQ(warned, 1);
  // With the versions still in place, removing the marker would bring the deleted object back, so
  // that request must not even be tried.
  size_t markerDeletes = 0;
  for (const auto& r : stub.requests()) {
    markerDeletes += r["method"] == "DELETE" && r["query"] == "versionId=m1";
  }
  EXPECT_EQ(markerDeletes, 0u);

  // Prefixes: the archive's sub-prefixes need their "/", the area and customer prefix must hold.
  auto s = stub.store();
  auto errOf = [&](const std::string& cp, std::vector<std::string> subs) {
    try {
      s->CleanupVersions(ctx, cp, std::move(subs), now);
    } catch (const mbCleanError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Without its "/" the prefix "mail" would also match keys such as "mailx/1".
  EXPECT_EQ(errOf("4711/", {"index/", "mail"}), "Aufräumen: ungültiger Unterpräfix");
  // The customer prefix has to be a plain number or name with a "/" at the end and none in front.
  // "4711" alone would also cover the keys of 47110.
  for (const char* bad : {"", "/", "4711", "/4711/", "../4711/"}) {
    EXPECT_EQ(errOf(bad, {}), "Aufräumen: ungültiger Kundenpräfix") << bad;
  }
  mbStorageCfg noArea = s3Cfg(stub.endpoint(), "bkt");
  // Without an area the cleanup would work from the root of the bucket, beyond the keys this store
  // writes.
  noArea.area.clear();
  EXPECT_EQ(errorOf([&] { mbS3Store(noArea).CleanupVersions(ctx, "4711/", {}, now); }),
            "Aufräumen ohne Bereich verweigert");
}

// A key whose entries span two pages is handed over once, with all of them.
TEST(MbS3Cleanup, ListVersionsJoinsAKeyAcrossPages) {
  // Builds one old version for a key below the customer's prefix.
  auto v = [](const std::string& k, const std::string& id) {
    return "<Version><Key>sicherung/4711/" + k + "</Key><VersionId>" + id +
           "</VersionId><IsLatest>false</IsLatest><Size>1</Size></Version>";
  };
  // The rule for "key-marker" has to come first, as the query for the second page contains
  // "versions" too. The first page also holds a key outside the prefix, which must not be handed
  // over.
  Stub stub(nlohmann::json::array({
      {{"query", "key-marker"},
       {"answers", {answer(200, versionsPage(v("b", "2") + v("c", "1"), false, "", ""))}}},
      {{"query", "versions"},
       {"answers",
        {answer(200,
                versionsPage(v("a", "1") + v("b", "1") + "<Version><Key>fremd/x</Key></Version>",
                             true, "sicherung/4711/b", "1"))}}},
  }));
  auto s = stub.store();
  std::vector<std::pair<std::string, size_t>> got;
  // Entries arrive grouped by key. b has one version at the end of the first page and one at the
  // start of the second, so it may be handed over only after the second page has been read.
  s->listVersions(CancelCtx(), "sicherung/4711/",
                  [&](std::vector<mbVer> l) { got.emplace_back(l.front().Key, l.size()); });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{
                     {"sicherung/4711/a", 1}, {"sicherung/4711/b", 2}, {"sicherung/4711/c", 1}}));
  // The second request continues from the markers of the first page, with the "/" of the key
  // encoded.
  EXPECT_EQ(stub.requests()[1]["query"],
            "key-marker=sicherung%2F4711%2Fb&prefix=sicherung%2F4711%2F&version-id-marker=1&"
            "versions=");
}

}  // namespace
}  // namespace pelkar

namespace pelkar {
namespace {

// A legal hold keeps a version whose retention has passed; an unreadable lock state keeps
// the version too, counted as unknown and warned about once.
TEST(MbS3Cleanup, HoldsAndUnreadableLocksKeepVersions) {
  // Each key gets one old version and a delete marker as its newest entry, so all three are
  // candidates for the cleanup.
  auto ver = [](const std::string& k) {
    return "<Version><Key>archiv/4711/mail/" + k + "</Key><VersionId>v</VersionId><IsLatest>false" +
           "</IsLatest><Size>3</Size></Version><DeleteMarker><Key>archiv/4711/mail/" + k +
           "</Key><VersionId>m</VersionId><IsLatest>true</IsLatest></DeleteMarker>";
  };
  const std::string past =
      "<Retention><Mode>GOVERNANCE</Mode><RetainUntilDate>2020-01-01T00:00:00Z</RetainUntilDate>"
      "</Retention>";
  // The three keys differ in their lock state alone. "gehalten" has an expired retention but a
  // hold, "kaputt" has an end date that cannot be parsed, and "weg" is expired and not held. A
  // deletion is answered for "weg" only.
  Stub stub(nlohmann::json::array({
      {{"query", "versions"},
       {"answers",
        {answer(200, versionsPage(ver("gehalten") + ver("kaputt") + ver("weg"), false, "", ""))}}},
      {{"path", "/gehalten"}, {"query", "retention"}, {"answers", {answer(200, past)}}},
      {{"path", "/gehalten"},
       {"query", "legal-hold"},
       {"answers", {answer(200, "<LegalHold><Status>on</Status></LegalHold>")}}},
      {{"path", "/kaputt"},
       {"query", "retention"},
       {"answers",
        {answer(200,
                "<Retention><Mode>GOVERNANCE</Mode><RetainUntilDate>morgen"
                "</RetainUntilDate></Retention>")}}},
      {{"path", "/weg"}, {"query", "retention"}, {"answers", {answer(200, past)}}},
      {{"path", "/weg"},
       {"query", "legal-hold"},
       {"answers", {answer(200, "<LegalHold><Status>OFF</Status></LegalHold>")}}},
      {{"path", "/weg"}, {"method", "DELETE"}, {"answers", {answer(204)}}},
  }));
  mbStorageCfg c = s3Cfg(stub.endpoint(), "bkt");
  c.area = "archiv";
  auto s = stub.store(c);
  // A date that cannot be read is an error and not treated as no retention, which would allow the
  // deletion.
  EXPECT_EQ(errorOf([&] { s->versionLock(CancelCtx(), "archiv/4711/mail/kaputt", "v"); }),
            "Fristende nicht lesbar");
  const mbVersionLock held = s->versionLock(CancelCtx(), "archiv/4711/mail/gehalten", "v");
  // The status is given as "on" in lower case and still counts as a hold.
  EXPECT_TRUE(held.hold);
  EXPECT_EQ(held.until, *parseRFC3339("2020-01-01T00:00:00Z"));

  ServiceFixture f;
  f.addCustomer("4711");
  auto job =
      f.svc->startJob("4711", "maintenance", Json::object(), [&](mbJob& j, const CancelCtx& c) {
        // The stub answers the listing for "index/" with the same page, whose keys all lie under
        // "mail/". They do not belong to that prefix, so scanned is 3 and not 6.
        j.cleanupVersions(c, *s, {"index/", "mail/"}, "archiv");
      });
  f.svc->waitJobs();
  const Json snap = job->snapshot();
  const Json& r = snap["result"]["archiveCleanup"];
  // A hold counts as locked even though the retention date has passed.
  EXPECT_EQ(r["locked"], 1);
  EXPECT_EQ(r["unknown"], 1);
  EXPECT_EQ(r["versionsRemoved"], 1);
  EXPECT_EQ(r["scanned"], 3);
  EXPECT_EQ(r["failed"], 0);
  // The held version gives no warning, as it is a normal state; the unreadable one does.
  EXPECT_EQ(snap["warnings"],
            Json::array({"Aufräumen (archiv): Sperrstatus einzelner Versionen nicht lesbar – sie "
                         "bleiben erhalten"}));
  // The phase names the area, and the area "archiv" also puts its counters under "archiveCleanup"
  // instead of "cleanup".
  EXPECT_EQ(snap["phase"], "Abgelaufene Versionen aufräumen (archiv)");
}

}  // namespace
}  // namespace pelkar
