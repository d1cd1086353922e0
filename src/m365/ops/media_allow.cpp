// Releasing and blocking removable media: the medium's status is the console's own and is set
// in every case; the tenant's Intune allow list follows as far as it can, and whatever kept it
// from following becomes a warning for the technician.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/health.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/ops/actions.h"
#include "model/history.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kConfigName = "Pelkar – Wechseldatenträger (Allow-Liste)";

// Each change reads the whole list and writes it back, so two changes of one tenant at once
// would lose one of them.
std::shared_ptr<std::mutex> tenantLock(const std::string& tenant) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard g(mu);
  auto& l = locks[tenant];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

// The list is the description split at ","; an id holding a comma or a control character
// would add entries nobody approved.
bool listSafe(std::string_view id) {
  for (unsigned char ch : id) {
    if (ch == ',' || ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

std::string errText(const std::exception& e) {
  std::string t = e.what();
  return t.empty() ? "Fehler" : t;
}

void mediaAction(m365Run& run, bool approve) {
  const MediaPush push =
      pushMediaPolicy(run.app, run.ctx, run.client, run.ref.tenant, run.ref.obj, approve);
  const std::string status = approve ? "approved" : "blocked";
  const std::string label = approve ? "freigegeben" : "gesperrt";
  const std::string id = run.ref.obj.ID;

  run.app.store().Write([&](Tx& tx) {
    const Obj* cur = tx.Get(id);
    if (!cur) return;
    const Time now = tx.now();
    Obj* o = tx.Mut(cur);
    std::vector<Change> changes;
    auto set = [&](const char* key, Json v) {
      Json old = o->P.contains(key) ? o->P[key] : Json();
      if (old != v) changes.push_back({key, old, v});
      o->P[key] = std::move(v);
    };
    set("mediaStatus", status);
    if (!push.configId.empty()) set("intuneConfigId", push.configId);
    if (approve) {
      set("approvedBy", run.actor.Name);
      Obj t;
      t.SetT("approvedAt", now);
      set("approvedAt", t.P["approvedAt"]);
    } else {
      set("approvedBy", "");
      set("approvedAt", nullptr);
    }
    addHist(tx, *o, run.actor, "Wechseldatenträger " + label + " (Intune)", std::move(changes));
    o->Modified = now;

    const std::string suffix = "|mon.media|" + id;
    for (const Obj* a : tx.Live("Alert")) {
      if (!std::string_view(a->S("key")).ends_with(suffix)) continue;
      if (a->S("resolutionState") == "255") continue;
      closeAlert(tx, *a, run.actor, now, false);
    }
  });

  if (!run.workItem.empty()) {
    m365Log(run.app, run.perm, "", run.workItem,
            "Wechseldatenträger " + run.ref.name + " " + label);
  }
  run.answer["status"] = status;
  run.answer["label"] = label;
  if (!push.warning.empty()) run.answer["warning"] = push.warning;
}

}  // namespace

std::string mediaHardwareId(const Obj& medium) {
  for (const char* k : {"hardwareId", "serialNumber", "instancePath"}) {
    if (std::string v = medium.S(k); !v.empty()) return v;
  }
  return {};
}

MediaPush pushMediaPolicy(App& app, const CancelCtx& ctx, MSClient& client,
                          const std::string& tenant, const Obj& medium, bool approve) {
  const std::string hw = mediaHardwareId(medium);
  if (app.demo) return {"plk-removable-" + tenant, ""};
  if (hw.empty()) {
    return {"",
            "Keine Hardware-ID/Seriennummer bekannt – Status gesetzt, aber keine "
            "Intune-Ausnahme geschrieben."};
  }
  if (!listSafe(hw)) {
    return {"",
            "Hardware-ID enthält unzulässige Zeichen – Status gesetzt, aber keine "
            "Intune-Ausnahme geschrieben."};
  }

  const std::shared_ptr<std::mutex> lock = tenantLock(tenant);
  std::lock_guard g(*lock);
  Json reply;
  try {
    const std::string filter = "displayName eq '" + std::string(kConfigName) + "'";
    client.Do(
        ctx, tenant, "GET",
        graphUrl("/v1.0/deviceManagement/deviceConfigurations?$filter=" + queryEscape(filter)),
        nullptr, &reply);
  } catch (const std::exception& e) {
    return {"",
            "Status gesetzt. Intune-Allow-Liste nicht automatisch aktualisiert (Richtlinie konnte "
            "nicht gelesen werden): " +
                errText(e)};
  }
  // The name is checked here as well: a service that ignores the filter must not make us
  // rewrite the description of some other configuration.
  const Json* config = nullptr;
  if (reply.is_object() && reply.contains("value") && reply["value"].is_array()) {
    for (const Json& c : reply["value"]) {
      if (js(c, "displayName") == kConfigName) {
        config = &c;
        break;
      }
    }
  }
  if (!config) {
    return {"",
            "Status in Pelkar gesetzt. Hinweis: In Intune existiert noch keine von Pelkar "
            "verwaltete Gerätesteuerungs-Richtlinie (" +
                std::string(kConfigName) +
                "). Diese richten wir einmalig an deinem Tenant ein, danach schreibt die "
                "Freigabe die Hardware-ID automatisch in die Allow-Liste."};
  }
  const std::string id = js(*config, "id");
  std::set<std::string> ids;
  for (const std::string& part : split(js(*config, "description"), ",")) {
    std::string_view t = trimSpace(part);
    if (!t.empty()) ids.emplace(t);
  }
  if (approve) {
    ids.insert(hw);
  } else {
    ids.erase(hw);
  }
  std::string joined;
  for (const std::string& s : ids) joined += (joined.empty() ? "" : ",") + s;
  try {
    const Json body{{"description", joined}};
    client.Do(ctx, tenant, "PATCH",
              graphUrl("/v1.0/deviceManagement/deviceConfigurations/" + pathEscape(id)), &body);
  } catch (const std::exception& e) {
    return {id,
            "Status gesetzt. Intune-Allow-Liste konnte nicht geschrieben werden: " + errText(e)};
  }
  return {id, ""};
}

void actApproveMedia(m365Run& run) {
  mediaAction(run, true);
}
void actBlockMedia(m365Run& run) {
  mediaAction(run, false);
}

}  // namespace pelkar
