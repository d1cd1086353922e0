#include "remote/gateway/link_msg.h"

#include <utility>

#include "base/json.h"
#include "remote/gateway/link_json.h"

namespace pelkar {

std::optional<rgwWorkerMsg> decodeWorkerMsg(std::string_view text) {
  const std::optional<Json> obj = decodeLinkObject(text);
  if (!obj) return std::nullopt;
  const Json& v = *obj;
  rgwWorkerMsg m;
  if (!readMembers<std::string>(v, {{"t", &m.t},
                                    {"by", &m.by},
                                    {"reason", &m.reason},
                                    {"text", &m.text},
                                    {"name", &m.name},
                                    {"id", &m.id},
                                    {"data", &m.data},
                                    {"logon", &m.logon},
                                    {"sha256", &m.sha256}}))
    return std::nullopt;
  if (!readMembers<bool>(
          v,
          {{"allow", &m.allow}, {"control", &m.control}, {"clip", &m.clip}, {"files", &m.files}}))
    return std::nullopt;
  if (const Json* sz = memberValue(v, "size"); sz && !jsonWhole(*sz, m.size)) return std::nullopt;
  return m;
}

std::optional<rgwBrowserMsg> decodeBrowserMsg(std::string_view text) {
  const std::optional<Json> obj = decodeLinkObject(text);
  if (!obj) return std::nullopt;
  const Json& v = *obj;
  rgwBrowserMsg m;
  if (!readMembers<std::string>(v, {{"t", &m.t},
                                    {"data", &m.data},
                                    {"text", &m.text},
                                    {"mode", &m.mode},
                                    {"perm", &m.perm}}))
    return std::nullopt;
  if (!readMember(v, "on", m.on)) return std::nullopt;
  for (const auto& [k, out] : {std::pair{"n", &m.n}, std::pair{"fps", &m.fps}}) {
    if (const Json* x = memberValue(v, k); x && !jsonWhole(*x, *out)) return std::nullopt;
  }
  if (const Json* ts = memberValue(v, "ts")) {
    if (!ts->is_number()) return std::nullopt;
    m.ts = toJson(*ts);
  }
  if (const Json* ev = memberValue(v, "events")) m.events = toJson(*ev);
  return m;
}

}  // namespace pelkar
