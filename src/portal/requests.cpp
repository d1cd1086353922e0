#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/actors.h"
#include "model/comments.h"
#include "model/status.h"
#include "portal/handlers.h"
#include "portal/rules.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kRequestNotFound = "Anfrage nicht gefunden";

// The request view after a change, read in a transaction of its own.
void answerRequest(App& app, ResponseWriter& w, const std::string& id, const Perm& p) {
  const Json ans = app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    if (!visibleTo(o, p.UserID)) throw ApiError(404, std::string(kRequestNotFound));
    return portalView(tx, *o, true);
  });
  writeJSON(w, ans);
}

// Runs a change of one visible request in a write transaction; its refusals answer 400.
template <typename Change>
void changeRequest(App& app, const std::string& id, const Perm& p, Change&& change) {
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* o = tx.Get(id);
      if (!visibleTo(o, p.UserID)) throw Error(std::string(kObjectNotFound));
      change(tx, *o);
    });
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
}

}  // namespace

void hPortalRequests(App& app, ResponseWriter& w, Request&, const Perm& p) {
  struct Row {
    Time created;
    Json view;
  };
  std::vector<Row> rows = app.store().Read([&](const Tx& tx) {
    std::vector<Row> out;
    // In id order, as a walk of the document meets them.
    for (const Obj* o : ownRequests(tx, p.UserID))
      out.push_back({o->Created, portalView(tx, *o, false)});
    return out;
  });
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.created > b.created; });
  Json ans = Json::array();
  for (Row& row : rows) ans.push_back(std::move(row.view));
  writeJSON(w, ans);
}

void hPortalRequest(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  answerRequest(app, w, r.pathValue("id"), p);
}

void hPortalComment(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const Json body = readBodyObject(r);
  std::string text;
  if (!readMember(body, "text", text)) throw ApiError(400, std::string(kBadRequest));
  const std::string id = r.pathValue("id");
  changeRequest(app, id, p, [&](Tx& tx, const Obj& o) {
    // Finished requests other than closed ones still take a word from the user.
    if (o.S("status") == "Closed") throw Error("Die Anfrage ist geschlossen");
    addComment(tx, o, Actor{p.UserID, p.Name}, text, false, 0, true);
  });
  answerRequest(app, w, id, p);
}

void hPortalCancel(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  changeRequest(app, id, p, [&](Tx& tx, const Obj& o) {
    if (!requestOpen(o.S("status"))) throw Error("Die Anfrage ist bereits abgeschlossen");
    const Actor actor{p.UserID, p.Name};
    if (o.Class == "Incident") {
      Props args;
      args["resolutionCategory"] = "res.cancel";
      args["resolutionDescription"] = "Vom Benutzer im Portal zurückgezogen";
      setStatus(tx, o, "Closed", actor, args);
    } else {
      setStatus(tx, o, "Cancelled", actor);
    }
    // The user's own word for it: the request shows "Zurückgezogen", not what the status
    // flow calls the end.
    tx.Mut(&o)->SetT(kPortalWithdrawn, tx.now());
  });
  answerRequest(app, w, id, p);
}

}  // namespace pelkar
