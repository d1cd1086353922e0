// Reading a computer's local administrator password and its BitLocker recovery keys from Entra
// ID. Both show a customer's secrets, so they ask for a fresh confirmation of the caller's
// identity like the vault does, and leave a security-log entry; the secrets themselves go only
// into the answer.

#include <string>

#include <fmt/format.h>

#include "auth/seclog.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "m365/client/client.h"
#include "m365/ops/actions.h"
#include "server/access.h"
#include "server/app.h"
#include "server/reauth.h"
#include "store/store.h"

namespace pelkar {

namespace {

// True when the caller must confirm first; the 401 is then already written.
bool staleConfirmation(m365Run& run) {
  const Time now = run.app.store().Read([](const Tx& tx) { return tx.now(); });
  if (!needReauth(run.w, run.perm, now)) return false;
  run.answered = true;
  return true;
}

void record(m365Run& run, std::string_view event) {
  const AuditCaller who{run.perm.Name, run.perm.UserID};
  const std::string customer = run.ref.orgName.empty() ? run.ref.orgID : run.ref.orgName;
  audit(secLog(run.app), &run.req, &who, event, fmt::format("{} ({})", run.ref.name, customer),
        true);
}

std::string volumeLabel(const Json& key) {
  const std::string t = js(key, "volumeType");
  if (t == "1") return "Betriebssystemlaufwerk";
  if (t == "2") return "Festes Datenlaufwerk";
  if (t == "3") return "Wechseldatenträger";
  return {};
}

}  // namespace

void actLaps(m365Run& run) {
  if (staleConfirmation(run)) return;
  Json reply;
  run.client.Do(run.ctx, run.ref.tenant, "GET",
                graphUrl("/v1.0/directory/deviceLocalCredentials/" +
                         pathEscape(run.ref.obj.S("entraDeviceId")) + "?$select=credentials"),
                nullptr, &reply);
  const Json* creds =
      reply.is_object() && reply.contains("credentials") ? &reply["credentials"] : nullptr;
  if (!creds || !creds->is_array() || creds->empty()) {
    throw Error("Kein lokales Administratorkennwort (LAPS) gesichert");
  }
  const Json& c = (*creds)[0];
  const std::optional<std::string> password = base64Decode(js(c, "passwordBase64"));
  if (!password) throw Error("Antwort von Microsoft nicht lesbar: Kennwort nicht in Base64");
  run.answer["account"] = js(c, "accountName");
  run.answer["password"] = *password;
  run.answer["backup"] = jtime(c, "backupDateTime");
  m365Log(run.app, run.perm, run.ref.obj.ID, run.workItem,
          "Lokales Administratorkennwort (LAPS) angezeigt");
  record(run, "m365.laps");
}

void actBitlocker(m365Run& run) {
  if (staleConfirmation(run)) return;
  const std::string filter = "deviceId eq '" + run.ref.obj.S("entraDeviceId") + "'";
  const MsList listed =
      run.client.List(run.ctx, run.ref.tenant,
                      graphUrl("/v1.0/informationProtection/bitlocker/recoveryKeys?$filter=" +
                               queryEscape(filter)));
  listed.rethrow();
  Json rows = Json::array();
  if (listed.items.is_array()) {
    for (const Json& k : listed.items) {
      Json reply;
      run.client.Do(run.ctx, run.ref.tenant, "GET",
                    graphUrl("/v1.0/informationProtection/bitlocker/recoveryKeys/" +
                             pathEscape(js(k, "id")) + "?$select=key"),
                    nullptr, &reply);
      rows.push_back(Json{{"id", js(k, "id")},
                          {"key", js(reply, "key")},
                          {"created", jtime(k, "createdDateTime")},
                          {"volume", volumeLabel(k)}});
    }
  }
  if (rows.empty()) {
    throw Error(
        "Für dieses Gerät ist kein BitLocker-Wiederherstellungsschlüssel in Entra ID gesichert");
  }
  run.answer["keys"] = std::move(rows);
  m365Log(run.app, run.perm, run.ref.obj.ID, run.workItem,
          "BitLocker-Wiederherstellungsschlüssel angezeigt");
  record(run, "m365.bitlocker");
}

}  // namespace pelkar
