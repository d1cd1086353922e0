// The relay's deliveries against a python3 push service on loopback, with the relay's clock
// and sleep replaced, so that tries, waits and rate windows take no real time.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "standalone/push_mock.h"
#include "standalone/push_relay.h"
#include "standalone/webpush.h"
#include "support/ports.h"
#include "support/python_peer.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;
using testing::PythonPeer;
using testing::TempDir;

// A relay whose time passes only when it sleeps or a test moves it.
struct SendFixture {
  std::unique_ptr<pushRelay> relay;
  std::shared_ptr<const vapidKey> key;
  // Guards clock and waits, which the two hooks below and advance() touch, so that the relay can
  // call the hooks from several threads.
  std::mutex mu;
  Time clock = Time::fromUnix(1'900'000'000);
  std::vector<int64_t> waits;  // seconds

  // `allowed` lists hosts reached over https, `insecure` lists host:port pairs reached over plain
  // http. The hooks capture this, so the fixture has to stay where it was built.
  SendFixture(std::string_view allowed, std::string_view insecure) {
    relay = newPushRelay(std::string(32, 's'), allowed, insecure);
    key = std::make_shared<const vapidKey>(
        vapidParse(base64RawUrlEncode(std::string(32, '\x05')), "", "mailto:ops@tolvi.example"));
    relay->now = [this] {
      std::lock_guard lock(mu);
      return clock;
    };
    relay->sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      // Parts of a second are cut off in the record, but the clock moves by the full duration.
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      clock = clock.add(d);
    };
    // The rate bucket refills by the time passed since bucketAt, so that stamp has to be on the
    // fake clock as well.
    relay->bucketAt = clock;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    clock = clock.add(d);
  }
};

// A message with a usable subscription.
pushMsg subscribed(std::string endpoint, std::string id = "m") {
  // The key and the auth secret are made once and shared by all messages. The private half is
  // dropped at once, so nothing here can decrypt a payload; the tests look at headers and length
  // instead.
  static const std::string ua = base64RawUrlEncode(P256Key::generate().publicPoint());
  static const std::string auth = base64RawUrlEncode(randomBytes(16));
  pushMsg m;
  m.ID = std::move(id);
  m.Endpoint = std::move(endpoint);
  m.P256dh = ua;
  m.Auth = auth;
  m.Payload = "Neue Nachricht";
  return m;
}

struct StubPeer {
  // Declared before the peer, whose arguments name a file in it, and so destroyed after the peer.
  TempDir tmp;
  PythonPeer peer{"push_stub.py", {"--record", tmp.file("record.jsonl")}};
  std::string hostport() const { return "127.0.0.1:" + std::to_string(peer.port()); }
  std::string url(const std::string& path) const { return "http://" + hostport() + path; }
  // Reads the record afresh at each call and picks requests by their exact path, so a test tells
  // its deliveries apart by giving each its own path.
  std::vector<Json> requests(const std::string& path) const {
    std::vector<Json> out;
    for (Json& r : testing::readJsonLines(tmp.file("record.jsonl"))) {
      if (r["path"] == path) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST(PushSend, HostsOfTheAllowList) {
  // The wildcard covers subdomains of any depth, but neither the bare name nor "xpush". For a
  // listed name port 443 equals no port, while an empty port or a trailing dot is refused. The
  // insecure entry matches only with its port.
  SendFixture f("push.example.org,*.push.example.net", "127.0.0.1:8198");
  const struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"push.example.org", true},     {"PUSH.Example.org", true},
      {"a.push.example.net", true},   {"b.a.push.example.net", true},
      {"push.example.net", false},    {"xpush.example.net", false},
      {"push.example.org:443", true}, {"push.example.org:8443", false},
      {"push.example.org:", false},   {"example.org", false},
      {"192.0.2.1", false},           {"[2001:db8::1]", false},
      {"[2001:db8::1]:443", false},   {"127.0.0.1:8198", true},
      {"127.0.0.1", false},           {"push.example.org.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.relay->hostAllowed(c.host), c.ok) << c.host;

  // Empty list items are skipped, so a list of commas allows nothing.
  SendFixture none(",,", "");
  EXPECT_FALSE(none.relay->hostAllowed("push.example.org"));

  // Refused before anything is sent or counted against the limits.
  const struct {
    const char* endpoint;
    const char* detail;
  } refused[] = {
      {"https://push.example.org:8443/p/1", "Push-Dienst nicht zugelassen: push.example.org:8443"},
      {"https://192.0.2.1/p/1", "Push-Dienst nicht zugelassen: 192.0.2.1"},
      {"https://[2001:db8::1]/p/1", "Push-Dienst nicht zugelassen: [2001:db8::1]"},
      {"http://push.example.org/p/1", "Push-Dienst nicht zugelassen: push.example.org"},
      {"ftp://push.example.org/p/1", "Endpunkt ungültig"},
      {"https:///p/1", "Endpunkt ungültig"},
      {"kein Endpunkt", "Endpunkt ungültig"},
  };
  // Two kinds of refusal: a well-formed endpoint whose host is not allowed, named with its port,
  // and one that is no usable http or https address. A host from the https list is refused over
  // http.
  for (const auto& c : refused) {
    const pushResult r = f.relay->sendOne({}, *f.key, subscribed(c.endpoint));
    EXPECT_EQ(r.Status, "invalid") << c.endpoint;
    EXPECT_EQ(r.Detail, c.detail) << c.endpoint;
    EXPECT_EQ(r.Code, 0);
  }
  EXPECT_TRUE(f.relay->perEP.empty());
}

TEST(PushSend, ShortEndpointsForTheLog) {
  // What remains is the host and the last six characters of the path, without the query. A shorter
  // path such as "/abc" is kept whole, and text that is no address becomes "?".
  EXPECT_EQ(shortEP("https://fcm.googleapis.com/fcm/send/abcdefghijkl?x=1"),
            "fcm.googleapis.com/…ghijkl");
  EXPECT_EQ(shortEP("https://a.example:443/abc"), "a.example:443/…/abc");
  EXPECT_EQ(shortEP("https://a.example"), "a.example/…");
  EXPECT_EQ(shortEP("nichts"), "?");
  // The origin has a lower-case scheme and no user part, path or query, but keeps the host's
  // spelling and the port as given.
  const auto o = endpointOrigin("HTTPS://User@Push.Example.org:443/p?q");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, "https://Push.Example.org:443");
}

TEST(PushSend, RateLimitsWithoutRealTime) {
  SendFixture f("push.example.org", "");
  // perMin is both the refill per minute and the ceiling, bucket is what is left now. Both are
  // set, so the test starts with exactly two tokens.
  f.relay->perMin = f.relay->bucket = 2;
  EXPECT_TRUE(f.relay->takeRate("https://push.example.org/a"));
  EXPECT_TRUE(f.relay->takeRate("https://push.example.org/b"));
  EXPECT_FALSE(f.relay->takeRate("https://push.example.org/c"));
  f.advance(30s);  // half a minute gives one token back
  EXPECT_TRUE(f.relay->takeRate("https://push.example.org/c"));
  EXPECT_FALSE(f.relay->takeRate("https://push.example.org/d"));
  // Ten minutes at two a minute would give 20 tokens; the ceiling leaves 2, so the third call is
  // refused.
  f.advance(10min);  // a long pause does not save up more than a minute's worth
  EXPECT_TRUE(f.relay->takeRate("https://push.example.org/d"));
  EXPECT_TRUE(f.relay->takeRate("https://push.example.org/e"));
  EXPECT_FALSE(f.relay->takeRate("https://push.example.org/f"));

  SendFixture g("push.example.org", "");
  const std::string one = "https://push.example.org/one";
  // The deliveries fall at seconds 0 to 29 and the clock ends at 30. The limit of 30 belongs to
  // the endpoint, which is why another one still passes.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(g.relay->takeRate(one)) << i;
    g.advance(1s);
  }
  EXPECT_FALSE(g.relay->takeRate(one));  // the 31st within the minute
  EXPECT_TRUE(g.relay->takeRate("https://push.example.org/two"));
  g.advance(30s);  // the first delivery to it is now a minute old
  // At second 60 the delivery from second 0 drops out and the one from second 1 is 59 s old, so
  // exactly one place is free. The refused attempt at second 30 was not counted, or there would be
  // none.
  EXPECT_TRUE(g.relay->takeRate(one));
  EXPECT_FALSE(g.relay->takeRate(one));

  // A message refused for its keys or its size takes nothing.
  SendFixture h("push.example.org", "");
  // With a single token and a clock that stands still, the last call passes only if neither
  // refused message took it.
  h.relay->perMin = h.relay->bucket = 1;
  pushMsg badKey = subscribed("https://push.example.org/k");
  badKey.P256dh = "%%%";
  pushMsg tooLong = subscribed("https://push.example.org/k");
  tooLong.Payload.assign(kWpMaxPlain + 1, 'x');
  EXPECT_EQ(h.relay->sendOne({}, *h.key, badKey).Detail, "Schlüssel des Abos ungültig");
  EXPECT_EQ(h.relay->sendOne({}, *h.key, tooLong).Detail,
            "Nachricht zu groß (3994 Byte, höchstens 3993)");
  EXPECT_TRUE(h.relay->takeRate("https://push.example.org/k"));
}

TEST(PushSend, TriesAgainstAPushService) {
  StubPeer stub;
  SendFixture f("", stub.hostport());
  // The last part of the path scripts the answers, and the last answer repeats. There are three
  // tries at most, with waits of 1 and 3 s by default; "~2" makes both 2 s, while "~0", "~11" and
  // "~date" leave the defaults. A 403 is tried again once, without a wait, and counts as a try:
  // "500,403,500" makes three tries with one wait.
  const struct {
    const char* script;
    const char* status;
    int code;
    const char* detail;
    size_t tries;
    std::vector<int64_t> waits;
  } cases[] = {
      {"403,201", "sent", 201, "", 2, {}},
      {"403,403,201", "error", 403, "Dienst sagt 403", 2, {}},
      {"201,500", "sent", 201, "", 1, {}},
      {"429,202", "sent", 202, "", 2, {1}},
      {"500~2", "error", 500, "Dienst sagt 500", 3, {2, 2}},
      {"503~0", "error", 503, "Dienst sagt 503", 3, {1, 3}},
      {"500~11", "error", 500, "Dienst sagt 500", 3, {1, 3}},
      {"500~date", "error", 500, "Dienst sagt 500", 3, {1, 3}},
      {"500,403,500", "error", 500, "Dienst sagt 500", 3, {1}},
      {"301", "error", 301, "Dienst sagt 301", 1, {}},
      {"413", "invalid", 413, "Nachricht zu groß", 1, {}},
      {"410", "gone", 410, "Abo abgelaufen oder abgemeldet", 1, {}},
      {"404", "gone", 404, "Abo abgelaufen oder abgemeldet", 1, {}},
      {"400", "error", 400, "Dienst sagt 400", 1, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number keeps the paths distinct, so the count of requests below covers this case
    // alone.
    const std::string path = "/s/" + std::to_string(n++) + "/" + c.script;
    // The fixture is shared by all cases, so the waits of the one before have to go. The clock is
    // not set back.
    f.waits.clear();
    const pushResult r = f.relay->sendOne({}, *f.key, subscribed(stub.url(path)));
    EXPECT_EQ(r.Status, c.status) << c.script;
    EXPECT_EQ(r.Code, c.code) << c.script;
    EXPECT_EQ(r.Detail, c.detail) << c.script;
    EXPECT_EQ(f.waits, c.waits) << c.script;
    const std::vector<Json> seen = stub.requests(path);
    EXPECT_EQ(seen.size(), c.tries) << c.script;
    if (std::string_view(c.script).starts_with("403,") && seen.size() == 2) {
      // The 403 drops the cached token: the next try is signed anew.
      EXPECT_NE(seen[0]["authorization"], seen[1]["authorization"]);
      const std::optional<Json> claims = pushMockClaims(std::string(seen[1]["authorization"]));
      ASSERT_TRUE(claims);
      EXPECT_EQ((*claims)["aud"], "http://" + stub.hostport());
      // No wait happens between a 403 and the next try, so the clock read here is still the time
      // of signing. The token is valid for 12 hours from then.
      EXPECT_EQ((*claims)["exp"], f.clock.sec + 12 * 3600);
    }
  }
  EXPECT_TRUE(stub.requests("/followed").empty());  // the redirect was handed back

  // A closed port: three tries, waits of 1 and 3 s, the library's reason. It stays held, so
  // that no test beside listens there meanwhile.
  const testing::HeldPort held;
  const int closed = held.port();
  SendFixture g("", "127.0.0.1:" + std::to_string(closed));
  const pushResult r =
      g.relay->sendOne({}, *g.key, subscribed("http://127.0.0.1:" + std::to_string(closed) + "/p"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Detail.starts_with("Verbindung: ")) << r.Detail;
  EXPECT_EQ(g.waits, (std::vector<int64_t>{1, 3}));
  const Json st = g.relay->status();
  EXPECT_EQ(st["lastError"], r.Detail);
  // The fixture's clock starts at 17:46:40, and the waits of 1 and 3 s bring it to 17:46:44.
  EXPECT_EQ(st["lastErrorAt"], "2030-03-17T17:46:44Z");  // the relay's clock, two waits on

  // The failures of a push service become the last failure too, with its host.
  const Json fst = f.relay->status();
  // The failure left standing is that of the table's last case, the 400.
  EXPECT_EQ(fst["lastError"], stub.hostport() + ": 400 Dienst sagt 400");
}

TEST(PushSend, HeadersOfADelivery) {
  StubPeer stub;
  SendFixture f("", stub.hostport());
  // A TTL of zero or less becomes 3600, and one above 604800 is cut to that. Urgency is compared
  // with its letter case, so "HIGH" falls back to "normal". A topic of 33 characters or with a
  // space in it is left out, which the record shows as null.
  const struct {
    int64_t ttl;
    const char* urgency;
    const char* topic;
    const char* wantTTL;
    const char* wantUrgency;
    Json wantTopic;
  } cases[] = {
      {0, "HIGH", "abcdefghijklmnopqrstuvwxyz0123456", "3600", "normal", nullptr},
      {700000, "very-low", "mit Leerzeichen", "604800", "very-low", nullptr},
      {-5, "", "Abc_-9", "3600", "normal", "Abc_-9"},
      {604800, "high", "x", "604800", "high", "x"},
      {60, "low", "", "60", "low", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/s/h" + std::to_string(n++) + "/201";
    pushMsg m = subscribed(stub.url(path));
    m.TTL = c.ttl;
    m.Urgency = c.urgency;
    m.Topic = c.topic;
    EXPECT_EQ(f.relay->sendOne({}, *f.key, m).Status, "sent");
    const std::vector<Json> seen = stub.requests(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["ttl"], c.wantTTL) << path;
    EXPECT_EQ(seen[0]["urgency"], c.wantUrgency) << path;
    EXPECT_EQ(seen[0]["topic"], c.wantTopic) << path;
    EXPECT_EQ(seen[0]["contentEncoding"], "aes128gcm");
    // The payload has 14 bytes. The aes128gcm format adds 103: a header of 86 with the sender's
    // 65-byte public key in it, one delimiter byte and a tag of 16.
    EXPECT_EQ(seen[0]["len"], 103 + 14);
  }
  // One token for the origin while the hour lasts, a fresh one after it.
  std::vector<Json> seen = stub.requests("/s/h0/201");
  const Json first = seen[0]["authorization"];
  EXPECT_EQ(stub.requests("/s/h4/201")[0]["authorization"], first);
  // Exactly one hour is enough to end the reuse, long before the token itself would expire.
  f.advance(3600s);
  ASSERT_EQ(f.relay->sendOne({}, *f.key, subscribed(stub.url("/s/h5/201"))).Status, "sent");
  EXPECT_NE(stub.requests("/s/h5/201")[0]["authorization"], first);
}

TEST(PushSend, ABatchKeepsTheOrderOfItsMessages) {
  StubPeer stub;
  SendFixture f("", stub.hostport());
  std::vector<pushMsg> msgs{subscribed(stub.url("/late/7"), "erste")};
  for (int i = 0; i < 7; ++i) {
    msgs.push_back(subscribed(stub.url("/early/" + std::to_string(i)), "m" + std::to_string(i)));
  }
  // The ninth message, at index 8, goes to a host that is not allowed. It still gets a result in
  // its place, and the counters come to 8 sent and 1 invalid.
  msgs.push_back(subscribed("https://nicht.zugelassen/x", "letzte"));
  const std::vector<pushResult> out = f.relay->sendAll({}, f.key, msgs);
  ASSERT_EQ(out.size(), msgs.size());
  // Results are matched to messages by index, whichever delivery finishes first.
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(out[i].ID, msgs[i].ID);
  EXPECT_EQ(out[0].Status, "sent");
  EXPECT_EQ(out[8].Status, "invalid");
  EXPECT_EQ(toJson(f.relay->status()["stats"]), R"({"invalid":1,"sent":8})");
  EXPECT_TRUE(f.relay->sendAll({}, f.key, {}).empty());
}

TEST(PushSend, BatchBodies) {
  // Field names match in any letter case, and a null topic is accepted. A null message is not
  // skipped but yields an entry of its own, so the results still line up with the input.
  const std::vector<pushMsg> msgs = parsePushBatch(
      R"({"Messages":[{"id":"a","ENDPOINT":"https://x/y","ttl":5,"topic":null},null]})");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Endpoint, "https://x/y");
  EXPECT_EQ(msgs[0].TTL, 5);
  // A body without a message list is an empty batch, not an error.
  EXPECT_TRUE(parsePushBatch("{}").empty());
  // Wrong types are refused, not converted: a list given as an object, a fractional or quoted ttl,
  // a numeric id, a body that is no object, and JSON that breaks off.
  for (const char* bad :
       {R"({"messages":{}})", R"({"messages":[{"ttl":1.5}]})", R"({"messages":[{"ttl":"60"}]})",
        R"({"messages":[{"id":1}]})", "[]", "{"}) {
    EXPECT_THROW(parsePushBatch(bad), Error) << bad;
  }
  // A code of 0 and an empty detail are left out of the output, so the first result has no detail
  // and the second no code.
  EXPECT_EQ(toJson(pushResultsJSON({{"a", "sent", 201, ""}, {"b", "invalid", 0, "x"}})),
            R"({"results":[{"code":201,"id":"a","status":"sent"},)"
            R"({"detail":"x","id":"b","status":"invalid"}]})");
}

}  // namespace
}  // namespace pelkar
