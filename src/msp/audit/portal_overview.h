#pragma once
// The organisation portal overview's action blocks for one customer: the traffic lights
// ("Auf einen Blick"), what the customer should do, the contract card, the next
// appointments, the audit-readiness count and the quarters offered as report links. The
// portal's overview route merges them into its answer through the slot orgPortalExtras.
//
// Reads only, inside the caller's transaction; never fails.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

class App;
class Tx;
struct Obj;

// {"lights", "todos", "contract", "appointments", "auditReady", "quarters"}; "todos" and
// "appointments" are null when empty. The light and to-do records keep their capitalised
// keys ("Key", "Title" … and "Text", "Detail", "Link", "Sev").
nlohmann::json orgPortalExtras(App& app, const Tx& tx, const Obj& org);

// The colour of the security light for a baseline score: "ok" from 80, "warn" from 50, else
// "bad".
std::string_view secLightStatus(int64_t pct);

}  // namespace pelkar
