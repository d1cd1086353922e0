#pragma once
// The one route that acts on objects synced from a customer's tenant: POST
// "/api/m365/{id}/action" with {"action", "args"}. Synced objects are read-only everywhere
// else, so every change of them in the tenant, and the handling of a connected customer's
// removable media and security incidents, goes through here.
//
// A request resolves its target in one read transaction into a snapshot (m365Ref), makes
// every Microsoft call outside the store lock on that snapshot with one 120 s context, and
// writes its results afterwards in separate write transactions. Any number of requests may
// run at once; the only shared state is the App's client and the per-tenant lock of the
// removable-media allow list.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/http/http.h"
#include "base/json.h"
#include "model/actors.h"
#include "server/perm.h"
#include "store/obj.h"

namespace pelkar {

class App;
class MSClient;
class Routes;
class Tx;

// POST "/api/m365/{id}/action", for console callers; the profiles of each action are
// checked inside.
void addM365ActionRoutes(Routes& r);

// The resolved target of one request. `obj` is a copy taken inside the read transaction and
// shares nothing with the stored object.
struct m365Ref {
  Obj obj;
  std::string cls;
  std::string tenant;   // the organisation's "tenantId"
  std::string orgID;    // the first "org", or the object's own id for an organisation
  std::string orgName;  // for security-log details
  std::string entra;    // the object's id in Microsoft 365, by class
  std::string name;     // displayName of the object
};

// The target of `id` for the caller. Throws ApiError 400: "Objekt nicht gefunden" (missing,
// deleted or not readable), "Der Kunde dieses Objekts ist nicht mit Microsoft 365 verbunden",
// "<name> stammt nicht aus Microsoft 365". Opens its own read transaction.
m365Ref m365Lookup(App& app, const std::string& id, const Perm& p);

// A change of the target made in m365Log's transaction; its result is listed in the history
// entry.
using m365Mutate = std::function<std::vector<Change>(Tx&, Obj&)>;

// Records a finished action in one write transaction: on `objID` (deleted objects too) the
// change, the history entry "Microsoft 365: " + what and a new modification time; in the work
// item `workItem` the private "system" log entry with the same text, but only when the caller
// may see that work item's customer and write its class. An empty id skips its step. Never
// throws: the action is done, and a failed record is logged.
void m365Log(App& app, const Perm& p, const std::string& objID, const std::string& workItem,
             std::string_view what, const m365Mutate& mutate = {});

// One action run, as the frame hands it to the action.
struct m365Run {
  App& app;
  Request& req;
  ResponseWriter& w;
  const Perm& perm;
  const m365Ref& ref;
  const Json& args;  // always an object
  const CancelCtx& ctx;
  MSClient& client;
  Actor actor;
  std::string workItem;
  std::string userAddr;   // "/v1.0/users/" + the escaped `entra`
  Json answer;            // starts as {"ok": true}
  bool answered = false;  // the action wrote the response itself (re-authentication)
};

// A text argument: a JSON string, trimmed; anything else "".
std::string argText(const Json& args, std::string_view key);

// The actions; each throws Error with the text the caller reads.
void actLaps(m365Run& run);
void actBitlocker(m365Run& run);
void actOffboard(m365Run& run);
void actApproveMedia(m365Run& run);
void actBlockMedia(m365Run& run);
void actIncidentToTicket(m365Run& run);

// The allow-list entry of a medium: "hardwareId", else "serialNumber", else "instancePath".
std::string mediaHardwareId(const Obj& medium);

// What pushMediaPolicy did: the configuration written (empty when none) and a warning for
// the technician (empty when all went well).
struct MediaPush {
  std::string configId;
  std::string warning;
};
// Writes the medium's hardware id into (approve) or out of the description list of the
// tenant's configuration "Pelkar – Wechseldatenträger (Allow-Liste)". Changes of one tenant's
// list run one at a time, since each reads the whole list and writes it back. Never throws.
MediaPush pushMediaPolicy(App& app, const CancelCtx& ctx, MSClient& client,
                          const std::string& tenant, const Obj& medium, bool approve);

}  // namespace pelkar
