#include "remote/gateway/agents.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "remote/gateway/link_json.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

bool readLogons(const Json& obj, std::vector<rcLogon>& out) {
  const Json* v = memberValue(obj, "logons");
  if (!v) return true;
  std::optional<std::vector<rcLogon>> list = decodeLogons(*v);
  if (!list) return false;
  out = std::move(*list);
  return true;
}

}  // namespace

std::string mustJSON(const Json& v) {
  try {
    return toJson(v);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<rgwAgentMsg> decodeAgentMsg(std::string_view text) {
  const std::optional<Json> obj = decodeLinkObject(text);
  if (!obj) return std::nullopt;
  const Json& v = *obj;
  rgwAgentMsg m;
  if (!readMembers<std::string>(v, {{"t", &m.t},
                                    {"deviceId", &m.deviceId},
                                    {"sig", &m.sig},
                                    {"user", &m.user},
                                    {"mode", &m.mode},
                                    {"hint", &m.hint},
                                    {"sid", &m.sid},
                                    {"text", &m.text}})) {
    return std::nullopt;
  }
  if (!readLogons(v, m.logons)) return std::nullopt;
  if (const Json* lv = memberValue(v, "lv"); lv && !jsonWhole(*lv, m.lv)) return std::nullopt;
  if (const Json* info = memberValue(v, "info")) {
    if (!info->is_object()) return std::nullopt;
    if (!readMembers<std::string>(*info, {{"hostname", &m.hostname},
                                          {"entraId", &m.entraId},
                                          {"os", &m.os},
                                          {"user", &m.user},
                                          {"version", &m.version},
                                          {"mode", &m.mode},
                                          {"hint", &m.hint}})) {
      return std::nullopt;
    }
    if (!readLogons(*info, m.logons)) return std::nullopt;
    if (const Json* lv = memberValue(*info, "lv"); lv && !jsonWhole(*lv, m.lv)) {
      return std::nullopt;
    }
  }
  return m;
}

void setLogonsLocked(rgw& g, rgwDevice& d, int64_t lv, std::vector<rcLogon>& list) {
  if (lv > 0) {
    rcSortLogons(list);
    d.Logons = rcMergeLogons(d.Logons, list, g.now());
    d.LogonKnown = true;
    d.LogonAt = g.now();
  } else {
    d.Logons.clear();
    d.LogonKnown = false;
  }
}

}  // namespace pelkar
