#pragma once
// The compliance results as the console and the self-service portal read them. Every route
// evaluates its customers afresh inside one read transaction of the store; nothing is kept
// between requests. Safe from any number of request threads at once.

#include "base/http/http.h"

namespace pelkar {

class App;
struct Perm;

// GET /api/compliance?org=ID[&framework=FW]: one customer's results (only those whose check
// maps FW when given; null when none does), the scores over all of its results, the
// categories of the kept results, the framework list and the time of the answer. A customer
// that is missing, no Organisation or not seen by the caller gives 404 "Kunde nicht
// gefunden"; a deleted one is still answered.
void hCompliance(App& app, ResponseWriter& w, Request& r, const Perm& p);

// GET /api/compliance/overview[?org=ID]: one row per live customer the caller sees (only the
// one named by "org" when given) with its failed and open checks, its scores and its last
// audit, sorted by name in byte order; beside them the framework list and the whole check
// catalogue. "customers" is [] when the caller sees none.
void hComplianceOverview(App& app, ResponseWriter& w, Request& r, const Perm& p);

// GET /api/portal/compliance: the reduced view of the caller's own customer (the first "org"
// relation of the caller's user) for any signed-in session: per check only its id, title,
// category, kind, responsibility, status, value and the number of affected objects. 404
// "Keine Daten" when the user has no customer or the customer is not a live Organisation.
void hPortalCompliance(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
