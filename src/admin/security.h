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
//   GET  /api/security/report.pdf   admin  the security report (admin/security_report.h)
//
// The checks read the vault key (identity), the customers' remote-control policies (remote)
// and send the test mail through the notifier (mail); a server without the vault counts as
// no key loaded. Handlers are safe from any number of request threads. The module also
// carries the settings administration (admin/settings.h) and the outbox and full export
// (admin/outbox_export.h).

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

const Module& securityModule();

// The month file a "month" parameter names: only its last path element (after "/" or
// "\"), so no parameter reads outside the log folder.
std::string secLogMonthName(std::string_view month);

// The 23 checks of the installation as it stands now. Never throws.
std::vector<SecCheck> securityChecks(App& app);

}  // namespace pelkar
