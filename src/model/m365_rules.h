#pragma once
// Read-only rules for objects synchronised from Microsoft 365. For those objects the tenant is
// the master: an update may change only a few local bookkeeping fields and deletion is
// refused. The decisions read only the class, the property map and fixed tables that
// initTables builds once; they change nothing and are safe from any thread afterwards.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pelkar {

// The answer to every refusal of these rules (update 403, delete 400, action 403).
inline constexpr std::string_view kM365ReadOnlyMessage =
    "Infrastruktur ist schreibgeschützt – an Objekten aus Microsoft 365 ist nur der "
    "Offboarding-Standardprozess erlaubt";

// Whether an object of class `cls` with the property map `props` is locked: a Printer whose
// "source" starts with "Intune", every PersonalDevice, and any other synchronised class once
// one of its identifying properties ("entraId", "intuneId", "exoId", "skuId", "siteId",
// "entraDeviceId") is non-empty text.
bool m365Locked(std::string_view cls, const Json::object_t& props);

// Whether an update with the property changes `changes` (the request's map of key to value;
// null, or any value other than an object, means no keys) may proceed on that object. Only
// the keys count: a key sent with its stored value is still a change.
bool m365UpdateAllowed(std::string_view cls, const Json::object_t& props, const Json* changes);

// The Microsoft 365 actions that may run on any object, compared exactly.
const std::set<std::string, std::less<>>& m365Allowed();

// Builds the four tables of these rules. Called once by initTables and by nothing else.
void buildM365Tables();

}  // namespace pelkar
