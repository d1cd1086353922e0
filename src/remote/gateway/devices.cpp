#include "remote/gateway/devices.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/http/websocket.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "remote/common/logon.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/http.h"
#include "remote/gateway/log.h"
#include "remote/gateway/state.h"

namespace pelkar {

std::string deviceText(std::string_view s, size_t n) {
  return std::string(cutRunes(trimSpace(s), n));
}

bool readTextBody(const Request& r,
                  std::initializer_list<std::pair<std::string_view, std::string*>> fields,
                  bool nullIsEmpty) {
  std::string text;
  try {
    text = r.body();
    if (r.bodyTruncated()) return false;
  } catch (const std::exception&) {
    return false;
  }
  Json v;
  try {
    v = parseJson(text);
  } catch (const std::exception&) {
    return false;
  }
  if (v.is_null() && nullIsEmpty) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, out] : fields) {
    if (!readMember(v, key, *out)) return false;
  }
  return true;
}

namespace {

constexpr size_t kMaxMatchIDs = 200;
constexpr size_t kMaxMatchNames = 20;

Json logonsJson(const std::vector<rcLogon>& list) {
  Json out = Json::array();
  for (const rcLogon& l : list) out.push_back(parseJson(logonJson(l)));
  return out;
}

Json viewLocked(const rgw& g, const rgwDevice& d, bool busy) {
  return Json{{"id", d.ID},
              {"customer", d.Customer},
              {"hostname", d.Hostname},
              {"entraId", d.EntraID},
              {"os", d.OS},
              {"user", d.User},
              {"version", d.Version},
              {"mode", d.Mode},
              {"hint", d.Hint},
              {"online", g.agents.count(d.ID) > 0},
              {"busy", busy},
              {"enrolled", fmtT(d.Enrolled)},
              {"lastSeen", fmtT(d.LastSeen)},
              {"logonAt", fmtT(d.LogonAt)},
              {"logons", logonsJson(d.Logons)},
              {"logonKnown", d.LogonKnown}};
}

std::unordered_set<std::string> busyDevicesLocked(const rgw& g) {
  std::unordered_set<std::string> out;
  for (const auto& [id, s] : g.sessions) {
    if (s->State != "ended") out.insert(s->Device);
  }
  return out;
}

// The body as a JSON object; nothing when it does not parse or is no object.
std::optional<Json> bodyObject(const std::string& body) {
  try {
    Json v = parseJson(body);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

Json deviceViewLocked(const rgw& g, const rgwDevice& d) {
  bool busy = false;
  for (const auto& [id, s] : g.sessions) {
    if (s->Device == d.ID && s->State != "ended") {
      busy = true;
      break;
    }
  }
  return viewLocked(g, d, busy);
}

std::vector<Json> deviceList(rgw& g, const std::string& customer) {
  std::vector<std::pair<std::string, Json>> keyed;
  {
    std::lock_guard lock(g.mu);
    const std::unordered_set<std::string> busy = busyDevicesLocked(g);
    for (const auto& [id, d] : g.devices) {
      if (d->Quick) continue;
      if (!customer.empty() && d->Customer != customer) continue;
      keyed.emplace_back(toLower(d->Hostname), viewLocked(g, *d, busy.count(d->ID) > 0));
    }
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  out.reserve(keyed.size());
  for (auto& [k, v] : keyed) out.push_back(std::move(v));
  return out;
}

void hDevices(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  Json list = Json::array();
  for (Json& v : deviceList(g, r.query("customer"))) list.push_back(std::move(v));
  jsonOut(w, 200, Json{{"devices", std::move(list)}});
}

void hDevicesMatch(rgw& g, ResponseWriter& w, Request&, const std::string& body) {
  const std::optional<Json> v = bodyObject(body);
  std::string customer;
  std::optional<rcIdent> ident;
  if (v && readMember(*v, "customer", customer)) ident = decodeIdent(*v);
  if (!ident || customer.empty()) return jsonOut(w, 400, Json{{"error", "Kunde fehlt"}});
  if (ident->IDs.size() > kMaxMatchIDs) ident->IDs.resize(kMaxMatchIDs);
  if (ident->Names.size() > kMaxMatchNames) ident->Names.resize(kMaxMatchNames);

  std::vector<Json> views = deviceList(g, customer);
  std::vector<rcCand> cands;
  cands.reserve(views.size());
  Json list = Json::array();
  for (Json& view : views) {
    const bool online = view.value("online", false);
    const bool known = view.value("logonKnown", false);
    std::vector<rcLogon> logons = decodeLogons(view["logons"]).value_or(std::vector<rcLogon>{});
    rcDevMatch m = rcClassify(online, known, logons, *ident);
    std::string match;
    JsonWriter jw(match);
    writeDevMatch(jw, m);
    view["match"] = parseJson(match);
    cands.push_back(rcCand{view.value("id", ""), view.value("busy", false), std::move(m)});
    list.push_back(std::move(view));
  }
  jsonOut(w, 200, Json{{"devices", std::move(list)}, {"preferred", rcPickPreferred(cands)}});
}

void hDeviceDelete(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  const std::string id = r.pathValue("id");
  std::string hostname;
  {
    std::lock_guard lock(g.mu);
    auto it = g.devices.find(id);
    if (it == g.devices.end()) return jsonOut(w, 404, Json{{"error", "Gerät unbekannt"}});
    hostname = it->second->Hostname;
    g.devices.erase(it);
    // The link ends without a message; its own thread finds the entry gone.
    if (auto a = g.agents.find(id); a != g.agents.end() && a->second && a->second->ws) {
      a->second->ws->Close();
    }
    g.saveLocked();
  }
  gwLog(g, "device.removed", hostname + " (" + id + ")");
  jsonOut(w, 200, Json{{"ok", true}});
}

void hRevokeToken(rgw& g, ResponseWriter& w, Request&, const std::string& body) {
  const std::optional<Json> v = bodyObject(body);
  std::string serial;
  if (!v || !readMember(*v, "serial", serial) || serial.empty()) {
    return jsonOut(w, 400, Json{{"error", "Seriennummer fehlt"}});
  }
  {
    std::lock_guard lock(g.mu);
    g.revoked.insert(serial);
    g.saveLocked();
  }
  gwLog(g, "token.revoked", serial);
  jsonOut(w, 200, Json{{"ok", true}});
}

}  // namespace pelkar
