#pragma once
// Login sessions: one record per signed-in browser in the store's "sessions" map, filed under
// the SHA-256 of the random token that the browser holds in the cookie "sid", so that the
// store never holds a usable token. The lookup of a request's session is App::currentPerm
// (server/app.h); this header opens and ends sessions.
//
// Every function here runs its own short transactions: never call one inside a transaction.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class App;

// Server-side lifetimes, fixed at creation; use does not extend them.
inline constexpr auto kSessionRemember = std::chrono::hours(24 * 7);
inline constexpr auto kSessionShort = std::chrono::hours(12);
// The cookie's Max-Age when the browser is to keep it (7 days).
inline constexpr int kSessionCookieMaxAge = 604800;
// The idle time-out when the setting "sessionIdleMinutes" is missing or no number.
inline constexpr int64_t kSessionIdleMinutes = 120;

// One stored session, with the JSON keys of the store ("user_id", "expires", "otp",
// "created", "last_seen", "confirmed", "mfa", "must_enroll", "ip"; the flags and "ip" left
// out when false or empty).
struct Session {
  std::string UserID;
  Time Expires;
  bool OTP = false;  // opened with an e-mail code of the organisation portal
  Time Created;
  Time LastSeen;
  Time Confirmed;           // last confirmation of the caller's identity
  bool MFA = false;         // passed a second factor
  bool MustEnroll = false;  // may only set up a second factor
  std::string IP;           // client address at creation, without the port

  Json toJson() const;
};

// Sets fields of a new session before it is stored (the login marks MFA and MustEnroll).
using SessionOption = std::function<void(Session&)>;

// Opens a session for `userID` and sets its cookie on `w`: sweeps every expired session,
// stores the new one (lifetime 7 days with `remember`, else 12 hours, from the store's
// clock) and sets "sid" with Path=/, HttpOnly, SameSite=Lax, Secure over TLS or with the
// App's secureCookies, and Max-Age only with `remember`.
void newSession(App& app, ResponseWriter& w, const Request& r, const std::string& userID,
                bool remember, const std::vector<SessionOption>& options = {});

// Deletes the session the request's cookie names (nothing without a "sid" cookie; an
// unknown or empty value is no error). The caller clears the cookie.
void dropSession(App& app, const Request& r);

// The "Set-Cookie" value that makes a browser forget its session cookie.
std::string clearSessionCookie();

}  // namespace pelkar
