#pragma once
// The administrator's view of how the installation is protected: the security log's month
// views, CSV download and chain check, the 23 installation checks, the recovery code and
// the security report, and the wrapper that records every export in the security log.
//
//   GET  /api/security/log          admin  one month, newest first ("month", "q")
//   GET  /api/security/log.csv      admin  one month as CSV ("month")
//   POST /api/security/log/verify   admin  the whole hash chain
//   GET  /api/security/status       admin  the checks and the settings they read
//   POST /api/security/recovery     admin  a new recovery code (re-authentication needed)
//   GET  /api/security/report.pdf   admin  the security report (server/security_report.h)
//
// What the checks need of subsystems above the server (the vault key, the customers'
// remote-control policies) they reach through SecurityHooks, which the program fills when
// its modules attach; an unset hook counts as nothing to report. Handlers are safe from
// any number of request threads. The module also carries the settings administration
// (server/settings.h).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/security_checks.h"
#include "base/http/http.h"
#include "base/module.h"
#include "base/timeutil.h"
#include "server/perm.h"

namespace pelkar {

class App;
class Tx;

// A customer's remote-control facts as the checks read them.
struct RcOrgFacts {
  bool requireMFA = true;
  bool idleLimit = true;  // an idle limit above 0
  bool record = false;
  bool unattendedValid = false;
};

struct SecurityHooks {
  // The vault key (32 bytes when loaded); unset: empty.
  std::function<std::string(App&)> vaultKey;
  // The policy facts of customer `orgID` at `now`, inside the caller's transaction; unset:
  // the defaults above.
  std::function<RcOrgFacts(const Tx&, std::string_view orgID, const Time& now)> rcFacts;
  // Sends one plain-text mail over the SMTP settings now, outside every transaction; throws
  // Error with the sender's message. Unset: "SMTP ist nicht eingerichtet".
  std::function<void(App&, const std::string& to, std::string_view subject, std::string_view body)>
      sendMail;
};

// The App's hooks; Error when the security module is not attached.
SecurityHooks& securityHooks(App& app);

const Module& securityModule();

// Records the event "export" with `label` (": " and the display name of the path value
// "id", or of the portal caller's own customer) before `h` runs, whatever `h` then does.
PermHandler auditedExport(App& app, std::string label, PermHandler h);

// The month file a "month" parameter names: only its last path element (after "/" or
// "\"), so no parameter reads outside the log folder.
std::string secLogMonthName(std::string_view month);

// The 23 checks of the installation as it stands now. Never throws.
std::vector<SecCheck> securityChecks(App& app);

}  // namespace pelkar
