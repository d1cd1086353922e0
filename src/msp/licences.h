#pragma once
// The licence reconciliation: for every Microsoft 365 licence product of the customers, what
// was bought and assigned against what the provider bills, with hints before the renewal and
// the sums of revenue and unbilled amounts. Only reads; nothing is kept.

#include <string_view>

#include "base/json.h"

namespace pelkar {

class App;
class Request;
class ResponseWriter;
class Routes;
class Tx;
struct Perm;

// {"rows": rows sorted by customer name then product (null for none), "sum": sums} over
// the licences `p` sees, only those of `only` when it is not empty. Runs in the caller's
// transaction; the caller sorts nothing.
Json licenseRecon(const Tx& tx, const Perm& p, std::string_view only);

// GET /api/licenses/recon?org=.
void hLicenseRecon(App& app, ResponseWriter& w, Request& q, const Perm& p);
void licenceRoutes(Routes& r);

}  // namespace pelkar
