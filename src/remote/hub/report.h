#pragma once
// The customer's evidence of remote support: the monthly report "Fernwartungsprotokoll" as PDF
// for the console and the organisation portal, and the portal's list of sessions.

#include <string>
#include <utility>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "server/perm.h"

namespace pelkar {

class App;

// The month of the query parameter "month" ("2026-03") in the server's local zone as the
// half-open interval [first day 00:00, first day of the next month 00:00); the current local
// month when it is missing or does not read.
std::pair<Time, Time> reportRange(const Request& r, const Time& now = Time::now());

// The PDF of customer `orgID`'s sessions that started in [from, to), and its file name.
std::pair<std::string, std::string> rcReport(App& app, const std::string& orgID, const Time& from,
                                             const Time& to);

// GET "/api/rc/report.pdf" (console), "/api/portal/org/remote" and
// "/api/portal/org/remote.pdf" (organisation portal).
void hRCReport(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgRemote(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgRemotePDF(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
