#pragma once
// The emergency stop: its three signed routes, and the lookups that other handlers ask before
// they let anything in (the standing stop that covers a customer, and the throttle of the
// refusals' log lines).

#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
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

// GET "/api/lockdown": {"locks": the standing stops by scope, null without any}.
void hLockdownGet(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
// POST "/api/lockdown" {"scope","reason","by","RevokeTokens"}: stores the stop (a standing one
// keeps its time, author and reason), revokes the covered devices when asked, then ends the
// covered sessions with "not-aus" and sends {"t":"locked"} on the covered links, closing them.
void hLockdown(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
// POST "/api/lockdown/lift" {"scope","reason","by"}: removes exactly that scope's stop; 404
// when none stands. Revoked devices stay revoked.
void hLockdownLift(rgw& g, ResponseWriter& w, Request& r, const std::string& body);

}  // namespace pelkar
