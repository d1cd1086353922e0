/*
 * Runs a named action on one synced object for a console caller. hM365Action reads name and
 * arguments, has m365Lookup resolve the target into a snapshot, finds the name in a fixed table,
 * checks profile and class, and calls the table's function with an m365Run. That function fills
 * the run's answer or writes the response itself. Results are recorded through m365Log, which
 * opens its own write transaction, so it must not be called from inside another one.
 */
#include "m365/ops/actions.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/ms.h"
#include "model/classes.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr auto kM365ActionLimit = std::chrono::seconds(120);
constexpr std::string_view kReadOnly =
    "Infrastruktur ist schreibgeschützt – an Objekten aus Microsoft 365 ist nur der "
    "Offboarding-Standardprozess erlaubt";
constexpr std::string_view kObjectNotConnected =
    "Der Kunde dieses Objekts ist nicht mit Microsoft 365 verbunden";

// Changes the incident in the store only and makes no Microsoft call. The callback runs inside
// m365Log's transaction, so the new status and its history entry are written together.
void actSecStatus(m365Run& run, const std::string& status, std::string_view label) {
  const Time now = run.app.store().Read([](const Tx& tx) { return tx.now(); });
  m365Log(run.app, run.perm, run.ref.obj.ID, run.workItem,
          fmt::format("Sicherheitsvorfall-Status: {}", label), [&](Tx&, Obj& o) {
            // The old value is taken before the assignment below overwrites it; a status that was
            // never set is recorded as null.
            std::vector<Change> ch{
                {"secStatus", o.P.contains("secStatus") ? o.P["secStatus"] : Json(), status}};
            o.P["secStatus"] = status;
            if (status == "resolved") {
              // Copied first, because SetT replaces the value that the history entry shows as the
              // old one.
              Json old = o.P.contains("resolvedAt") ? o.P["resolvedAt"] : Json();
              o.SetT("resolvedAt", now);
              ch.push_back({"resolvedAt", std::move(old), o.P["resolvedAt"]});
            }
            return ch;
          });
  run.answer["status"] = status;
}

// One permitted action: its name in the request, the one class it applies to, the profiles of
// which the caller needs at least one, and the function to run. The views point at string
// literals, so the static table can keep them.
struct ActionRow {
  std::string_view name;
  std::string_view cls;
  std::vector<std::string_view> profiles;
  std::function<void(m365Run&)> fn;
};

// The allow list: no other name reaches a synced object through this route.
const std::vector<ActionRow>& actionTable() {
  static const std::vector<ActionRow> table = [] {
    const std::vector<std::string_view> ops{"admin", "advop"};
    // The "incident" profile opens the three SecurityIncident actions and no others.
    const std::vector<std::string_view> sec{"admin", "advop", "incident"};
    return std::vector<ActionRow>{
        {"offboard", "User", ops, actOffboard},
        {"laps", "WindowsComputer", ops, actLaps},
        {"bitlocker", "WindowsComputer", ops, actBitlocker},
        {"approveMedia", "RemovableMedia", ops, actApproveMedia},
        {"blockMedia", "RemovableMedia", ops, actBlockMedia},
        {"secInvestigate", "SecurityIncident", sec,
         [](m365Run& r) { actSecStatus(r, "investigating", "In Bearbeitung"); }},
        {"secResolve", "SecurityIncident", sec,
         [](m365Run& r) { actSecStatus(r, "resolved", "Gelöst"); }},
        {"incidentToTicket", "SecurityIncident", sec, actIncidentToTicket},
    };
  }();
  return table;
}

// Text properties only; a number or a boolean under an id key is no id.
std::string entraOf(const Obj& o, const std::string& tenant) {
  // An empty result makes m365Lookup refuse the object as not coming from Microsoft 365, which is
  // also what happens to classes not named here.
  const std::string& c = o.Class;
  if (c == "User" || c == "EntraGroup") return o.S("entraId");
  if (c == "Mailbox") return o.S("address");
  if (c == "WindowsComputer" || c == "MobileDevice" || c == "IntuneApp" || c == "IntunePolicy") {
    return o.S("intuneId");
  }
  if (c == "Organisation") return tenant;
  // Media and incidents fall back to the object's own ID, so they are not refused for lack of an
  // external one. A medium without "hardwareId" but with "serialNumber" "S1" gives "S1".
  if (c == "RemovableMedia") {
    for (const char* k : {"hardwareId", "serialNumber"}) {
      if (std::string v = o.S(k); !v.empty()) return v;
    }
    return o.ID;
  }
  if (c == "SecurityIncident") {
    std::string v = o.S("externalId");
    return v.empty() ? o.ID : v;
  }
  return {};
}

bool mayRun(const Perm& p, const ActionRow& row) {
  return std::any_of(row.profiles.begin(), row.profiles.end(),
                     [&](std::string_view pr) { return p.Profiles.contains(pr); });
}

// The target is resolved before the action name is checked, so an unreadable object answers 400
// even when the name is unknown too.
void hM365Action(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  Json body = readBodyObject(q);
  const Json* nameV = findKeyFold(body, "action");
  const std::string name = nameV && nameV->is_string() ? nameV->get<std::string>() : "";
  Json args = Json::object();
  if (const Json* a = findKeyFold(body, "args"); a && a->is_object()) args = *a;

  const m365Ref ref = m365Lookup(app, q.pathValue("id"), p);
  const auto& table = actionTable();
  const auto row =
      std::find_if(table.begin(), table.end(), [&](const ActionRow& r) { return r.name == name; });
  // A name outside the table is answered as an attempt to write to a read-only object.
  if (row == table.end()) throw ApiError(403, std::string(kReadOnly));
  if (!mayRun(p, *row)) throw ApiError(403, std::string(kForbidden));

  const CancelCtx ctx = CancelCtx(q.stopToken()).withTimeout(kM365ActionLimit);
  // The run holds references to the locals above, which live until this function returns; an
  // action must not keep the run for later work. Values are matched to m365Run's fields by
  // position, so a field inserted there needs its value at the same place here.
  m365Run run{app,
              q,
              w,
              p,
              ref,
              args,
              ctx,
              ms(app),
              Actor{p.UserID, p.Name},
              argText(args, "workItem"),
              "/v1.0/users/" + pathEscape(ref.entra),
              Json{{"ok", true}}};
  try {
    // Thrown inside the try block, so that a wrong class reaches the caller as status 400 like an
    // action's own failure.
    if (ref.cls != row->cls) {
      throw Error(fmt::format("Aktion {} ist für {} nicht möglich", name, ref.name));
    }
    if (!row->fn) throw Error("unbekannte Aktion");
    row->fn(run);
  } catch (const ApiError&) {
    // An ApiError keeps the status it was thrown with; other exceptions become 400 with their
    // text.
    throw;
  } catch (const std::exception& e) {
    throw ApiError(400, e.what());
  }
  // An action that wrote the response itself sets `answered`; a second body must not follow.
  if (!run.answered) writeJSON(w, run.answer);
}

}  // namespace

std::string argText(const Json& args, std::string_view key) {
  const Json* v = findKeyFold(args, key);
  if (!v || !v->is_string()) return {};
  return std::string(trimSpace(v->get_ref<const std::string&>()));
}

// Missing, deleted and unreadable objects give the same error, and that check comes before the
// connection check, so a caller learns nothing about objects they may not read.
m365Ref m365Lookup(App& app, const std::string& id, const Perm& p) {
  return app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    if (!o || o->Deleted || !p.CanRead(*o)) throw ApiError(400, std::string(kObjectNotFound));
    const Obj* org = o->Class == "Organisation" ? o : tx.Get(o->R1("org"));
    if (!org || org->Deleted || org->S("tenantId").empty()) {
      throw ApiError(400, std::string(kObjectNotConnected));
    }
    m365Ref r;
    r.obj = *o;
    r.cls = o->Class;
    r.tenant = org->S("tenantId");
    r.orgID = org->ID;
    r.orgName = org->S("displayName");
    // Name and tenant are set before the ID: entraOf returns the tenant for an organisation, and
    // the error below names the object.
    r.name = displayName(o);
    r.entra = entraOf(*o, r.tenant);
    if (r.entra.empty())
      throw ApiError(400, fmt::format("{} stammt nicht aus Microsoft 365", r.name));
    return r;
  });
}

// The label "Sicherheitsvorfall-Status: Gelöst" is recorded as "Microsoft 365:
// Sicherheitsvorfall-Status: Gelöst", in the object's history and in the work item alike.
void m365Log(App& app, const Perm& p, const std::string& objID, const std::string& workItem,
             std::string_view what, const m365Mutate& mutate) {
  const Actor actor{p.UserID, p.Name};
  const std::string text = fmt::format("Microsoft 365: {}", what);
  try {
    app.store().Write([&](Tx& tx) {
      if (!objID.empty()) {
        if (const Obj* o = tx.Get(objID)) {
          Obj* m = tx.Mut(o);
          std::vector<Change> changes;
          // The change runs before the history entry is added, since the entry lists what the
          // change returned. Without a callback the entry has no changes.
          if (mutate) changes = mutate(tx, *m);
          addHist(tx, *m, actor, text, std::move(changes));
          m->Modified = tx.now();
        }
      }
      if (!workItem.empty()) {
        // The ticket named by the console is only a hint: another customer's ticket or a
        // class the caller may not change stays untouched.
        const Obj* t = tx.Get(workItem);
        if (t && isWorkItem(t->Class) && p.CanRead(*t) && p.CanWrite(t->Class)) {
          addLog(tx, *tx.Mut(t), actor, "system", text, true, 0);
        }
      }
    });
  } catch (const std::exception& e) {
    // The exception ends here, so a record that could not be written does not turn a finished
    // action into an error for the caller.
    logf("Microsoft 365-Aktion nicht protokolliert ({}): {}", objID, e.what());
  }
}

// The handler captures the App by reference, so the App must outlive the routes.
void addM365ActionRoutes(Routes& r) {
  App& app = r.app();
  r.console("POST /api/m365/{id}/action",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hM365Action(app, w, q, p); });
}

}  // namespace pelkar
