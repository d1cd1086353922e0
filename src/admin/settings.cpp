/*
 * Lets an administrator read and change the settings. Both handlers answer through settingsAnswer,
 * so a change is answered with what the store now holds, not with what the client sent. A change
 * goes through one write transaction, then the security log, then the save to disk.
 */
#include "admin/settings.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "auth/seclog.h"
#include "base/log.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "server/settings.h"
#include "store/store.h"

namespace pelkar {
namespace {

// What GET and PUT answer: every key, a stored secret only as the mask.
Json settingsAnswer(App& app) {
  // Until the second loop has run, this object holds the stored secrets in the clear, so it must
  // not be returned or logged before then.
  Json out = Json::object();
  app.store().Read([&](const Tx& tx) {
    const auto& stored = tx.D().Settings;
    for (const auto& [key, kind] : settingKeys()) {
      auto it = stored.find(key);
      out[std::string(key)] = it == stored.end() ? Json() : it->second;
    }
  });
  for (const auto& [key, kind] : settingKeys()) {
    if (!secretSetting(key)) continue;
    Json& v = out[std::string(key)];
    // Whatever the stored type: only "nothing stored" may show as such.
    if (!v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty()))
      v = std::string(kSecretMask);
  }
  return out;
}

}  // namespace

void hSettings(App& app, ResponseWriter& w, Request&, const Perm&) {
  writeJSON(w, settingsAnswer(app));
}

void hSaveSettings(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const Json body = readBodyObject(r);
  const std::string ip = clientIP(r);
  std::vector<std::string> named;
  app.store().Write([&](Tx& tx) {
    std::vector<std::pair<std::string_view, Json>> changes;
    for (const auto& [key, kind] : settingKeys()) {
      // The loop walks the known keys, not the body: an unknown key in the body is ignored, and a
      // known key that is absent keeps its value.
      auto it = body.find(std::string(key));
      if (it == body.end()) continue;
      // Noted before the conversion, so a key whose conversion yields no value appears in the log
      // although its stored value stays.
      named.emplace_back(key);
      if (std::optional<Json> v = convertSetting(key, kind, *it, ip))
        changes.emplace_back(key, std::move(*v));
    }
    // Every key is checked before the first one is stored: all or none.
    for (auto& [key, v] : changes) tx.Settings()[std::string(key)] = std::move(v);
  });
  std::sort(named.begin(), named.end());
  std::string detail;
  // Names only, such as "a, b": a value could be a secret and must not reach the log.
  for (size_t i = 0; i < named.size(); ++i) detail += (i ? ", " : "") + named[i];
  const AuditCaller who{p.Name, p.UserID};
  audit(secLog(app), &r, &who, "settings.change", detail, true);
  try {
    // The change is already in the store here, so a failed save is logged and the client still
    // gets the new settings.
    app.store().Save();
  } catch (const std::exception& e) {
    logf("Einstellungen speichern: {}", e.what());
  }
  writeJSON(w, settingsAnswer(app));
}

void addSettingsRoutes(Routes& r) {
  App& app = r.app();
  r.admin("GET /api/settings",
          [&app](ResponseWriter& w, Request& q, const Perm& p) { hSettings(app, w, q, p); });
  r.admin("PUT /api/settings",
          [&app](ResponseWriter& w, Request& q, const Perm& p) { hSaveSettings(app, w, q, p); });
}

}  // namespace pelkar
