/*
 * Handles the two requests that record compliance evidence: a person's statement on one check, and
 * a snapshot of a whole evaluation. Both check the caller's profile first, then look up the
 * customer inside the write transaction, change it there and add a history entry. The manual route
 * merges one entry into the customer's "compliance" property, while the audit route stores a new
 * object related to the customer. The answer is written after the transaction has returned.
 */
#include "compliance/routes_evidence.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "compliance/api_support.h"
#include "compliance/catalog.h"
#include "compliance/evaluate.h"
#include "compliance/scores.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The statuses a person may record; "pass" and "fail" are only ever measured or derived.
constexpr std::array<std::string_view, 4> kManualStatuses{"manual_done", "manual_open", "manual_na",
                                                          "customer"};

void requireEvidenceProfile(const Perm& p) {
  if (!holdsProfile(p, {"admin", "advop", "author"})) throw ApiError(403, std::string(kForbidden));
}

struct EvidenceBody {
  std::string check;
  std::string status;
  std::string note;
};

// The body as an object of three texts. A null body decodes to nothing, as into an empty
// record; another kind, or a member of another kind, is no such record.
EvidenceBody readEvidenceBody(const Request& r) {
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  EvidenceBody b;
  // A null body passes with three empty texts. The manual handler still refuses it, because an
  // empty status is not among kManualStatuses.
  if ((!body.is_object() && !body.is_null()) || !readMember(body, "check", b.check) ||
      !readMember(body, "status", b.status) || !readMember(body, "note", b.note)) {
    throw ApiError(400, std::string(kBadRequest));
  }
  return b;
}

// A result as the snapshot keeps it: the affected objects only counted, since their names
// and ids would go stale with the objects.
Json snapshotResult(const CheckResult& r) {
  return Json{{"id", r.ID},       {"title", r.Title},      {"category", r.Cat},
              {"kind", r.Kind},   {"responsible", r.Resp}, {"status", r.Status},
              {"value", r.Value}, {"note", r.Note},        {"affected", r.Affected.size()}};
}

}  // namespace

void hComplianceManual(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  requireEvidenceProfile(p);
  const EvidenceBody body = readEvidenceBody(r);
  const auto check = catalogByID().find(body.check);
  // Both values are checked before the transaction starts. This also makes the dereference of
  // check below valid and keeps unknown check ids from becoming keys in the stored evidence.
  if (check == catalogByID().end() || std::find(kManualStatuses.begin(), kManualStatuses.end(),
                                                body.status) == kManualStatuses.end()) {
    throw ApiError(400, "unbekannter Prüfpunkt oder Status");
  }
  const std::string id = r.pathValue("id");
  const std::string note(trimSpace(body.note));
  const std::string what = "Compliance-Nachweis aktualisiert: " + check->second->Title + " → " +
                           std::string(statusLabelDE(body.status));
  app.store().Write([&](Tx& tx) {
    const Obj* found = visibleCustomer(tx, id, p);
    if (found == nullptr) throw ApiError(400, std::string(kObjectNotFound));
    // The lookup yields a const object; changes have to go through the pointer that Mut returns.
    Obj* org = tx.Mut(found);
    Json& evidence = org->P["compliance"];
    // A missing or non-object value becomes an empty object so that it can take keys. An existing
    // object is kept, and with it the entries of the other checks.
    if (!evidence.is_object()) evidence = Json::object();
    // The entry is replaced as a whole, so an empty note clears an earlier one.
    evidence[body.check] = Json{
        {"status", body.status}, {"note", note}, {"by", p.Name}, {"at", formatRFC3339(tx.now())}};
    addHist(tx, *org, Actor{p.UserID, p.Name}, what, {});
  });
  writeJSON(w, Json{{"ok", true}});
}

void hComplianceAudit(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  requireEvidenceProfile(p);
  const std::string id = r.pathValue("id");
  const std::string snapshotID = app.store().Write([&](Tx& tx) {
    const Obj* org = visibleCustomer(tx, id, p);
    if (org == nullptr) throw ApiError(400, std::string(kObjectNotFound));
    // One time serves the display name, the customer's "lastComplianceAudit" and the snapshot's
    // "auditDate", so the three cannot disagree.
    const Time now = tx.now();
    // The evaluation runs before anything is changed, so the snapshot shows the customer as it was
    // before this audit was noted on it.
    const std::vector<CheckResult> results = evalCompliance(tx, *org);
    const std::string name = org->S("displayName");
    Json rows = Json::array();
    for (const CheckResult& res : results) rows.push_back(snapshotResult(res));

    Obj snap;
    snap.Class = "ComplianceAudit";
    snap.Rel["org"] = {org->ID};
    snap.P["displayName"] = "Compliance-Audit " + name + " – " + localDateISO(now);
    snap.P["customerName"] = name;
    snap.P["auditor"] = p.Name;
    snap.P["checksTotal"] = int64_t(results.size());
    snap.P["scores"] = Json(scoreFrameworks(results));
    snap.P["results"] = std::move(rows);
    // The customer's id and name were taken above; org is not read again after this change.
    tx.Mut(org)->SetT("lastComplianceAudit", now);
    // snap is moved from here on. The history entry, the date and the returned id all use the
    // stored object that Add hands back.
    Obj* made = tx.Add(std::move(snap));
    made->SetT("auditDate", now);
    addHist(tx, *made, Actor{p.UserID, p.Name}, "Audit-Snapshot erstellt", {});
    return made->ID;
  });
  writeJSON(w, Json{{"ok", true}, {"id", snapshotID}});
}

}  // namespace pelkar
