#pragma once
// The re-authentication rule of sensitive actions: a session's identity confirmation (set at
// login and by "/api/auth/reauth") counts for 10 minutes. Handlers of such actions ask
// needReauth first and stop when it answered.

#include <chrono>
#include <string_view>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "server/perm.h"

namespace pelkar {

inline constexpr auto kReauthWindow = std::chrono::minutes(10);
inline constexpr std::string_view kReauthBody =
    "{\"error\":\"Bitte bestätigen Sie Ihre Identität\",\"reauth\":true}\n";

// False while `p`'s confirmation is younger than 10 minutes at `now`; otherwise answers 401
// with kReauthBody and returns true. A session never confirmed (an e-mail-code session)
// always needs it.
bool needReauth(ResponseWriter& w, const Perm& p, const Time& now = Time::now());

}  // namespace pelkar
