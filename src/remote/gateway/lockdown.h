#pragma once
// The lookups of the emergency stop that other handlers ask before they let anything in: the
// standing stop that covers a customer, and the throttle of the refusals' log lines.

#include <optional>
#include <string>
#include <string_view>

#include "remote/gateway/state.h"

namespace pelkar {

// The stop covering `customer`: the global one ("*") when it stands, else the customer's own
// (ids compared exactly), else none. lockFor takes `mu`; lockForLocked is called with it held.
std::optional<rgwLock> lockFor(rgw& g, const std::string& customer);
std::optional<rgwLock> lockForLocked(const rgw& g, const std::string& customer);

// Whether a refusal under `key` is to be logged now: true (and now remembered) when the key
// was not remembered or was remembered more than 10 minutes before `now`. Caller holds `mu`.
bool lockLogThrottle(rgw& g, const std::string& key, const Time& now = Time::now());

// "GLOBAL" for the scope "*", else "Kunde " + scope, as the log lines and answers name a stop.
std::string lockScopeText(std::string_view scope);

}  // namespace pelkar
