#pragma once
// Every customer a caller sees set against the checks of one framework: a row per check, a
// column per customer with its status for every check and its score for the framework. The
// console's matrix page reads it as JSON, the matrix PDF prints it.

#include <string_view>

#include "base/http/http.h"
#include "base/json.h"

namespace pelkar {

class App;
struct Perm;

// The matrix of `framework` ("" for all checks) over the live customers `p` sees, only the
// one with the id `org` when that is given. Evaluates every such customer once, all in one
// read transaction; the columns are sorted by name (UTF-8 bytes) afterwards. The answer:
//   "framework"     the id as given;
//   "frameworkName" its name, "" when it names no framework;
//   "checks"        the catalogue checks that map the framework (all without one), in
//                   catalogue order, each with "controls" (its control ids of the framework,
//                   joined with ", "); null when none is left;
//   "customers"     [] when none is left; each {"id", "name", "tenant", "cells" (every
//                   catalogue check's {"status", "value", "affected"}), "score" (the
//                   framework's score, all zero with "id" "" when it names none)};
//   "generated"     the store's time, RFC 3339 in UTC with the fraction it has.
// Never fails; keeps no state.
Json complianceMatrix(App& app, const Perm& p, std::string_view framework, std::string_view org);

// GET /api/compliance/matrix?framework=&org=: complianceMatrix with the caller's rights.
void hComplianceMatrix(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
