#pragma once
// What the console writes about a customer's compliance: manual evidence for one check, and
// dated audit snapshots that freeze the whole evaluation. Both need the profile "admin",
// "advop" or "author" and run in one write transaction; every refusal is found before the
// first change, so a refused request leaves the store as it was.

#include "base/http/http.h"

namespace pelkar {

class App;
struct Perm;

// POST /api/compliance/{id}/manual with {"check", "status", "note"}: replaces the customer's
// evidence entry for the check with the status (one of "manual_done", "manual_open",
// "manual_na", "customer"), the trimmed note, the caller's name and the time, and notes the
// change in the customer's history. 403 without the profile, 400 "ungültige Anfrage" for a
// body that does not decode, 400 "unbekannter Prüfpunkt oder Status", 400 "Objekt nicht
// gefunden" for a customer that is missing, no Organisation or not seen by the caller.
void hComplianceManual(App& app, ResponseWriter& w, Request& r, const Perm& p);

// POST /api/compliance/{id}/audit: a new ComplianceAudit object holding the customer's
// scores and results as they are now; the customer's "lastComplianceAudit" becomes its
// "auditDate". Answers {"ok": true, "id": the snapshot's id}. Refusals as the manual route.
void hComplianceAudit(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
