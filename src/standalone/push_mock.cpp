#include "standalone/push_mock.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "standalone/push_relay.h"
#include "standalone/webpush.h"

namespace pelkar {

namespace {

std::string claimText(const Json& claims, const char* name) {
  auto it = claims.find(name);
  return it == claims.end() ? std::string("null") : toJson(*it);
}

Json recordJSON(const pushMockRecord& m) {
  return Json{{"id", m.id},
              {"body", base64Encode(m.body)},
              {"aud", parseJson(m.aud)},
              {"sub", parseJson(m.sub)},
              {"ttl", m.ttl},
              {"urgency", m.urgency},
              {"topic", m.topic},
              {"at", m.at}};
}

}  // namespace

std::optional<Json> pushMockClaims(std::string_view authorization) {
  if (authorization.starts_with("vapid ")) authorization.remove_prefix(6);
  std::string token, keyText;
  for (const std::string& piece : split(authorization, ",")) {
    const std::string_view p = trimSpace(piece);
    if (p.starts_with("t=")) token = std::string(p.substr(2));
    if (p.starts_with("k=")) keyText = std::string(p.substr(2));
  }
  std::string key;
  try {
    key = b64uDecode(keyText);
  } catch (const Error&) {
    key.clear();  // refused by the verification below
  }
  try {
    return vapidVerify(token, key);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void pushMock::serveHTTP(ResponseWriter& w, Request& r) {
  const std::string& path = r.path();
  const std::string& method = r.method();
  if (path == "/mock/messages" && method == "GET") {
    Json list = Json::array();
    {
      std::lock_guard lock(mu);
      for (const pushMockRecord& m : msgs) list.push_back(recordJSON(m));
    }
    pushJSON(w, 200, Json{{"messages", std::move(list)}});
    return;
  }
  if (path == "/mock/messages" && method == "DELETE") {
    {
      std::lock_guard lock(mu);
      msgs.clear();
    }
    pushJSON(w, 200, Json{{"ok", true}});
    return;
  }
  if (!path.starts_with("/push/") || method != "POST") {
    notFound(w);
    return;
  }
  pushMockRecord rec;
  rec.id = path.substr(6);
  if (rec.id.starts_with("gone-")) {
    w.writeHeader(410);
    return;
  }
  const std::optional<Json> claims = pushMockClaims(r.header("Authorization"));
  rec.ttl = r.header("TTL");
  if (!claims || r.header("Content-Encoding") != "aes128gcm" || rec.ttl.empty()) {
    httpError(w, "VAPID/Kopf ungültig", 403);
    return;
  }
  rec.body = readLimited(r, kPushMockBody).value_or("");
  rec.aud = claimText(*claims, "aud");
  rec.sub = claimText(*claims, "sub");
  rec.urgency = r.header("Urgency");
  rec.topic = r.header("Topic");
  rec.at = formatRFC3339(Time::now().truncateToSeconds());
  {
    std::lock_guard lock(mu);
    msgs.push_back(std::move(rec));
    while (msgs.size() > kPushMockKeep) msgs.pop_front();
  }
  w.writeHeader(201);
}

}  // namespace pelkar
