#pragma once
// The quarterly customer report: one PDF per customer and quarter for the review meeting,
// made only of what the store already holds (tickets, working time, security score, users
// without MFA, device life cycle, licences, expiry dates, the last restore test, the survey
// results). The console downloads it; the organisation portal and the handbook use the same
// producer.

#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "render/pdf.h"

namespace pelkar {

class App;
class Routes;
struct Perm;

// A quarter as [start, end) in the server's local zone, with its label "Q3/2025".
struct Quarter {
  Time start;
  Time end;
  std::string label;
  int year = 0;
  int q = 0;
};

// "YYYY-QN" ("q" too) names that quarter. A text of another shape, a year that is not four
// digits or a quarter outside 1..4 is replaced by the year or quarter of `now`, each alone.
Quarter parseQuarter(std::string_view key, const Time& now);

struct OrgReport {
  std::string bytes;
  std::string name;  // "Kundenbericht-<name>-Q3-2025", without date and extension
};

// The report of the customer `orgID` for the quarter key ("" or a malformed key: the current
// quarter). Gathers in one read transaction of its own and draws after it, so it must be
// called outside any transaction, from any thread. Throws ApiError 404 "Objekt nicht
// gefunden" when the id names no Organisation (deleted ones still get their report); it
// does not judge who asks.
OrgReport orgReportPDF(App& app, std::string_view orgID, std::string_view quarterKey);

// GET /api/orgreport/{id}/pdf?quarter=: the report as a download; 404 "Kunde nicht
// gefunden" for a customer the caller does not see.
void hOrgReportPDF(App& app, ResponseWriter& w, Request& q, const Perm& p);
void orgReportRoutes(Routes& r);

// The pieces the document is made of, for the tests.
//
// Hours as the report writes a duration: "–" for none, "5,5 Std." below a day, else days
// ("1,2 Tage").
std::string durTxt(double hours);
// The local date as "01.07.2025"; "" for the zero time.
std::string fmtDateDE(const Time& t);
// The build of a Windows version text: "10.0.19045.4529" gives 19045; 0 for fewer than three
// parts or a third part that is no number.
int winBuild(std::string_view version);
// The "Sicherheitswert" cell: green from 70 %, else amber.
pdfCell scoreCell(int pct, int ok, int total);
// The "Rücksicherung getestet" cell: red when unset or older than six months before `now`.
pdfCell restoreCell(const Time& tested, const Time& now);
// One decimal with a decimal comma, correctly rounded: 4.55 gives "4,5" or "4,6" as the
// binary value lies, never a cut.
std::string oneDecimalDE(double v);

}  // namespace pelkar
