// Delivery of the batches of "/api/send": allow-list, rate limits, the VAPID token cache and
// the tries against one push service.
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_exchange.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "standalone/push_relay.h"
#include "standalone/webpush.h"

namespace pelkar {

namespace {

using namespace std::chrono_literals;

constexpr size_t kAnswerCap = 4096;  // bytes of a push service's answer that are read
constexpr size_t kDetailMax = 200;   // of which the detail keeps these
// Counts every request for one message, the first one included.
constexpr int kTries = 3;
// A token is reused for only the first of its 12 hours, so a header taken from the cache still has
// about 11 hours to run when it is sent.
constexpr auto kTokenLife = 12h;  // how long a token is valid
constexpr auto kTokenReuse = 1h;  // how long it is reused
constexpr auto kRateWindow = 60s;
constexpr size_t kPerEPSweep = 5000;  // endpoints remembered before the stale ones are swept

const RE2& pushTopicRE() {
  static const RE2 re("^[A-Za-z0-9_-]{1,32}$");
  return re;
}

bool topicOK(std::string_view topic) {
  return RE2::FullMatch(re2::StringPiece(topic.data(), topic.size()), pushTopicRE());
}

std::string urgencyOf(const std::string& u) {
  return u == "very-low" || u == "low" || u == "normal" || u == "high" ? u : "normal";
}

// Zero and negative values count as not given and become an hour; anything above 604800 seconds (7
// days) is cut to that.
int64_t ttlOf(int64_t ttl) {
  if (ttl <= 0) return 3600;
  return std::min<int64_t>(ttl, 604800);
}

// "Retry-After" as whole seconds when it is 1 to 10; the date form and everything else give
// nothing, so that the ordinary wait applies.
std::optional<int> retryAfter(std::string_view v) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole text: "5" gives 5, while "5s" stops short of the end, and "0"
  // and "11" are out of range.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 10) {
    return std::nullopt;
  }
  return n;
}

// 1 second after the first try and 3 after the second; sendOne does not sleep after the third.
std::chrono::seconds backoff(int triesBefore) {
  return std::chrono::seconds(2 * triesBefore + 1);
}

pushResult pushOutcome(std::string status, int code, std::string detail) {
  return pushResult{{}, std::move(status), code, std::move(detail)};
}

pushMsg decodeMsg(const Json& v) {
  if (!v.is_object() && !v.is_null()) throw Error("Nachricht ist kein Objekt");
  pushMsg m;
  // A further text field needs just one more row here. A member of the wrong type throws, and
  // since parsePushBatch does not catch it, the whole batch is refused.
  const struct {
    std::string_view key;
    std::string* out;
  } texts[] = {{"id", &m.ID},      {"endpoint", &m.Endpoint}, {"p256dh", &m.P256dh},
               {"auth", &m.Auth},  {"payload", &m.Payload},   {"urgency", &m.Urgency},
               {"topic", &m.Topic}};
  for (const auto& t : texts) {
    if (!readMember(v, t.key, *t.out)) throw Error("falscher Typ");
  }
  if (const Json* ttl = memberValue(v, "ttl"); ttl && !jsonWhole(*ttl, m.TTL)) {
    throw Error("falscher Typ");
  }
  return m;
}

}  // namespace

std::vector<pushMsg> parsePushBatch(std::string_view body) {
  const Json doc = parseJson(body);
  if (!doc.is_object() && !doc.is_null()) throw Error("kein Objekt");
  std::vector<pushMsg> msgs;
  const Json* list = memberValue(doc, "messages");
  if (!list) return msgs;
  if (!list->is_array()) throw Error("falscher Typ");
  msgs.reserve(list->size());
  for (const Json& v : *list) msgs.push_back(decodeMsg(v));
  return msgs;
}

Json pushResultsJSON(const std::vector<pushResult>& results) {
  Json list = Json::array();
  for (const pushResult& r : results) {
    Json o = Json::object();
    o["id"] = r.ID;
    o["status"] = r.Status;
    if (r.Code != 0) o["code"] = r.Code;
    if (!r.Detail.empty()) o["detail"] = r.Detail;
    list.push_back(std::move(o));
  }
  return Json{{"results", std::move(list)}};
}

// With scheme https, the rest "me@host:8443/send/abc?x=1" gives the host "host:8443", the path
// "/send/abc" and an origin of scheme and host with port.
std::optional<std::pair<std::string, pushURL>> endpointOrigin(std::string_view endpoint) {
  const std::optional<UrlParts> parts = parseUrl(std::string(endpoint));
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) return std::nullopt;
  // The host and port as written, for the audience and the allow-list: the text between
  // "://" (after any user information) and the path.
  const size_t start = endpoint.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = endpoint.substr(start + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  pushURL u{parts->scheme, std::string(authority), {}};
  if (end != std::string_view::npos) {
    std::string_view path = rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
    u.path = std::string(path);
  }
  std::string origin = u.scheme + "://" + u.host;
  return std::make_pair(std::move(origin), std::move(u));
}

std::string shortEP(std::string_view endpoint) {
  const auto parsed = endpointOrigin(endpoint);
  if (!parsed) return "?";
  const std::string& path = parsed->second.path;
  return parsed->second.host + "/…" + (path.size() <= 6 ? path : path.substr(path.size() - 6));
}

// An entry of `insecure` must match host and port together and ends the check. Every other host
// has to use port 443 or none, must not be an IP address, and must match an entry of `allowed`.
// The text is lowered first, so entries must be in lower case to match.
bool pushRelay::hostAllowed(std::string_view hostport) const {
  const std::string text = toLower(hostport);
  if (insecure.contains(text)) return true;
  std::string host = text;
  const size_t close = text.rfind(']');
  const size_t colon = text.rfind(':');
  // A colon inside brackets belongs to the address: "[::1]" has no port, "[::1]:443" has one.
  const bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (hasPort) {
    try {
      auto [h, port] = splitHostPort(text);
      if (port != "443") return false;
      host = std::move(h);
    } catch (const Error&) {
      return false;
    }
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || parseIP(host)) return false;
  for (const std::string& entry : allowed) {
    if (entry.starts_with("*.")) {
      // The suffix keeps its dot, so "*.example.com" admits "a.example.com" but neither
      // "example.com" nor "badexample.com".
      const std::string_view suffix = std::string_view(entry).substr(1);
      if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
    } else if (entry == host) {
      return true;
    }
  }
  return false;
}

// Charges one message against two limits: a bucket shared by all endpoints, refilled continuously,
// and a 60-second sliding window for this endpoint. A refusal charges neither. Both are tested and
// changed under one lock, so that parallel workers cannot take the same last unit.
bool pushRelay::takeRate(const std::string& endpoint) {
  const Time t = now();
  std::lock_guard lock(mu);
  const double minutes = std::chrono::duration<double>(since(bucketAt, t)).count() / 60.0;
  // The refill follows the time passed: with perMin at 60, half a second adds 0.5. The cap at
  // perMin limits a burst after a quiet spell, and a clock that went back adds nothing.
  if (minutes > 0) bucket = std::min(perMin, bucket + minutes * perMin);
  bucketAt = t;

  std::vector<Time>& times = perEP[endpoint];
  const Time cutoff = t.add(-kRateWindow);
  std::erase_if(times, [&](const Time& at) { return !(at > cutoff); });
  if (bucket < 1 || times.size() >= size_t(perEPMax)) return false;
  bucket -= 1;
  times.push_back(t);

  if (perEP.size() > kPerEPSweep) {
    std::erase_if(perEP, [&](const auto& entry) {
      return entry.second.empty() || !(entry.second.back() > cutoff);
    });
  }
  return true;
}

// Finds the header for an audience or signs a new one. The lock is not held while signing, so
// lookups by other workers go on. Two workers may then sign for the same audience at once; each
// uses its own header, and the one stored last stays in the cache.
std::string pushRelay::vapidHeader(const vapidKey& key, const std::string& audience) {
  Time t = now();
  {
    std::lock_guard lock(mu);
    auto it = jwtCache.find(audience);
    if (it != jwtCache.end() && t < it->second.until) return it->second.header;
  }
  std::string header = key.authorization(key.jwt(audience, t, kTokenLife));
  std::lock_guard lock(mu);
  jwtCache[audience] = pushJWT{header, t.add(kTokenReuse)};
  return header;
}

// Checks what can be judged locally, then encrypts, and takes from the rate limit only after that,
// so a message that cannot be sent uses up no allowance. The limit is charged once per message,
// not per try. The same encrypted body serves all tries; only the headers are rebuilt.
pushResult pushRelay::sendOne(std::stop_token stop, const vapidKey& key, const pushMsg& m) {
  const auto parsed = endpointOrigin(m.Endpoint);
  if (!parsed) return pushOutcome("invalid", 0, "Endpunkt ungültig");
  const auto& [origin, url] = *parsed;
  const std::string refusedHost = "Push-Dienst nicht zugelassen: " + url.host;
  if (!hostAllowed(url.host)) return pushOutcome("invalid", 0, refusedHost);
  // Plain http is left to the hosts listed in `insecure`; a host admitted through `allowed` must
  // be reached by https.
  if (url.scheme == "http" && !insecure.contains(toLower(url.host))) {
    return pushOutcome("invalid", 0, refusedHost);
  }

  std::string uaPublic, auth;
  try {
    uaPublic = b64uDecode(m.P256dh);
    auth = b64uDecode(m.Auth);
  } catch (const Error&) {
    return pushOutcome("invalid", 0, "Schlüssel des Abos ungültig");
  }
  HttpExchange req;
  try {
    req.body = wpEncrypt(m.Payload, uaPublic, auth);
  } catch (const Error& e) {
    return pushOutcome("invalid", 0, e.what());
  }
  if (!takeRate(m.Endpoint)) return pushOutcome("ratelimited", 0, "Ratenbegrenzung");

  req.method = "POST";
  req.url = m.Endpoint;
  req.timeout = kPushDeliveryTimeout;
  req.answerCap = kAnswerCap;
  req.cancelled = [&stop] { return stop.stop_requested(); };
  const std::string urgency = urgencyOf(m.Urgency);

  pushResult last;
  bool had403 = false;
  for (int tryNo = 0; tryNo < kTries; ++tryNo) {
    std::string authorization;
    try {
      authorization = vapidHeader(key, origin);
    } catch (const Error& e) {
      return pushOutcome("error", 0, e.what());
    }
    req.headers = Headers();
    req.headers.set("Authorization", authorization);
    req.headers.set("Content-Encoding", "aes128gcm");
    req.headers.set("Content-Type", "application/octet-stream");
    req.headers.set("TTL", std::to_string(ttlOf(m.TTL)));
    req.headers.set("Urgency", urgency);
    if (topicOK(m.Topic)) req.headers.set("Topic", m.Topic);

    std::optional<std::chrono::seconds> wait;
    HttpReply reply;
    try {
      reply = client->exchange(req);
    } catch (const Error& e) {
      last = pushOutcome("error", 0, std::string("Verbindung: ") + e.what());
      fail(last.Detail);
      wait = backoff(tryNo);
    }
    if (!wait) {
      std::string detail(trimSpace(reply.body));
      if (detail.size() > kDetailMax) detail.resize(kDetailMax);
      const int status = reply.status;
      if (status >= 200 && status <= 299) return pushOutcome("sent", status, "");
      if (status == 404 || status == 410) {
        return pushOutcome("gone", status, "Abo abgelaufen oder abgemeldet");
      }
      if (status == 413) return pushOutcome("invalid", 413, "Nachricht zu groß");
      // Only the first 403 gets this second chance, at once and without a wait; another one falls
      // through to the final answer below. It still uses up a try: after 500, 500 and 403 the loop
      // ends and returns the 403.
      if (status == 403 && !had403) {
        // Perhaps the token the push service holds against us: the next try signs anew.
        had403 = true;
        {
          std::lock_guard lock(mu);
          jwtCache.erase(origin);
        }
        last = pushOutcome("error", 403, detail);
        continue;
      }
      fail(fmt::format("{}: {} {}", url.host, status, detail));
      // 429 and the codes from 500 up may pass, so they are tried again; any other status that
      // gets here is final.
      if (status != 429 && status < 500) return pushOutcome("error", status, detail);
      last = pushOutcome("error", status, detail);
      const std::optional<int> asked = retryAfter(reply.headers.get("Retry-After"));
      wait = asked ? std::chrono::seconds(*asked) : backoff(tryNo);
    }
    // After the last try nothing follows that a wait would serve.
    if (tryNo + 1 < kTries) sleep(*wait);
  }
  return last;
}

// Blocks until every message has its result; results[i] belongs to msgs[i], whatever order the
// workers finish in.
std::vector<pushResult> pushRelay::sendAll(std::stop_token stop,
                                           std::shared_ptr<const vapidKey> key,
                                           const std::vector<pushMsg>& msgs) {
  std::vector<pushResult> results(msgs.size());
  // Workers take the messages in order, so that no more than kPushWorkers deliveries of the
  // batch run at once and each starts as soon as a place is free.
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic step hands each index to one worker, which alone writes that slot of `results`,
    // so the vector needs no lock.
    for (size_t i = next++; i < msgs.size(); i = next++) {
      const pushMsg& m = msgs[i];
      pushResult r;
      try {
        // An exception leaving a thread's function would end the process, so it becomes this
        // message's outcome.
        r = sendOne(stop, *key, m);
      } catch (const std::exception& e) {
        r = pushOutcome("error", 0, e.what());
      }
      r.ID = m.ID;
      count(r.Status);
      if (r.Status != "sent") {
        logf("push-relay: {} {} → {} {} {}", r.ID, shortEP(m.Endpoint), r.Status, r.Code, r.Detail);
      }
      results[i] = std::move(r);
    }
  };
  {
    // The jthreads join when this block ends, before `results` is returned and while the locals
    // that `work` refers to still exist.
    std::vector<std::jthread> workers;
    const size_t n = std::min(kPushWorkers, msgs.size());
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
  }
  return results;
}

}  // namespace pelkar
