#pragma once
// "Bereit fürs Audit?": how many of a customer's points — every applicable baseline variant
// and every applicable compliance check — are green, and what closes each open one, grouped
// by who or what closes it. Only reads.

#include <nlohmann/json_fwd.hpp>

#include "base/http/http.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct Obj;
struct Perm;

// {"total", "green", "percent", "groups"} for the organisation, inside the caller's
// transaction; "groups" is null when nothing is open.
nlohmann::json readiness(App& app, const Tx& tx, const Obj& org);

// GET "/api/policies/readiness?org=" behind the console wrapper.
void hPolicyReadiness(App& app, ResponseWriter& w, Request& q, const Perm& p);
void readinessRoutes(Routes& r);

}  // namespace pelkar
