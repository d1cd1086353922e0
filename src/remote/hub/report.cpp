/*
 * Lists a customer's remote-support sessions, as a monthly PDF protocol and as JSON. For the PDF,
 * reportRange turns the requested month into two instants, rcReport collects the sessions between
 * them and lays out the document, and sendReport delivers it. hRCReport takes the customer from
 * the request and checks access to it, while the two hOrgRemote handlers use the caller's own
 * organisation. The policy shown is the one in force when the request is made, not the one that
 * applied to each session.
 */
#include "remote/hub/report.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "auth/seclog.h"
#include "base/error.h"
#include "base/http/files.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "model/history.h"
#include "remote/hub/policy.h"
#include "render/pdf.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr auto kPortalDays = std::chrono::hours(24 * 400);

// Accepts exactly "YYYY-MM": "2024-03" gives 2024 and 3, while "2024-3" and "2024-13" give false.
// `year` may already be overwritten when false is returned.
bool readMonth(std::string_view m, int& year, unsigned& month) {
  if (m.size() != 7 || m[4] != '-') return false;
  auto digits = [](std::string_view s, int& out) {
    // std::from_chars alone would accept a leading minus sign, as in "-123-05".
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  int mm = 0;
  if (!digits(m.substr(0, 4), year) || !digits(m.substr(5, 2), mm) || mm < 1 || mm > 12) {
    return false;
  }
  month = unsigned(mm);
  return true;
}

std::string orEmpty(const Obj& o, std::string_view key) {
  return o.S(key);
}

std::string orDash(std::string s) {
  return s.empty() ? "–" : s;
}

void sendReport(ResponseWriter& w, const std::pair<std::string, std::string>& pdf) {
  w.header().set("Content-Type", "application/pdf");
  // The name goes into the quoted header value as it is, so it must contain no quote or line
  // break; rcReport passes the customer's name through safeFile for it.
  w.header().set("Content-Disposition", "attachment; filename=\"" + pdf.second + "\"");
  w.write(pdf.first);
}

}  // namespace

// The month as a half-open range, `from` included and `to` not. A missing or unreadable "month"
// gives the current month by the server's local calendar, not by UTC.
std::pair<Time, Time> reportRange(const Request& r, const Time& now) {
  int year = 0;
  unsigned month = 0;
  if (!readMonth(r.query("month"), year, month)) {
    const date::year_month_day today{date::floor<date::days>(toLocal(now))};
    year = int(today.year());
    month = unsigned(today.month());
  }
  const date::year_month first{date::year(year), date::month(month)};
  // Adding to a year_month carries over the year: December 2024 becomes January 2025.
  const date::year_month next = first + date::months(1);
  // Both borders are local midnights converted separately, so a month with a clock change gets its
  // true length, an hour more or less than its days would give.
  const Time from = fromLocal(date::local_days(first / 1));
  const Time to = fromLocal(date::local_days(next / 1));
  return {from, to};
}

// Returns the PDF's bytes and its file name. All that comes from the store is copied into strings
// and rows inside one Read, so header, totals and table show the same state and no object pointer
// is used after it.
std::pair<std::string, std::string> rcReport(App& app, const std::string& orgID, const Time& from,
                                             const Time& to) {
  std::string company, customer, policy;
  bool mfa = false;
  std::vector<std::vector<pdfCell>> rows;
  int64_t count = 0, minutes = 0;
  app.store().Read([&](const Tx& tx) {
    company = tx.SettingStr("companyName", "Pelkar");
    const Obj* org = tx.Get(orgID);
    customer = org ? displayName(org) : "";
    const rcPolicy pol = orgRCPolicy(tx, orgID);
    policy = rcPolicySummary(pol);
    mfa = pol.RequireMFA;
    std::vector<const Obj*> sessions = tx.LiveWhere("RemoteSession", [&](const Obj& o) {
      // Without the check for an empty id, sessions that have no customer would match it.
      if (orgID.empty() || o.R1("org") != orgID) return false;
      const Time start = o.T("start");
      // A session belongs to the month in which it starts, even if it runs past the end. One
      // starting exactly at `to` falls into the next month, so no session appears in two monthly
      // reports.
      return !(start < from) && start < to;
    });
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Obj* a, const Obj* b) { return a->T("start") < b->T("start"); });
    for (const Obj* o : sessions) {
      ++count;
      const int64_t dur = o->I("durationMin");
      minutes += dur;
      std::string reason = orDash(o->S("reason"));
      // The ticket line is left out when the work item is missing or deleted; the session itself
      // stays in the report.
      if (const Obj* wi = tx.Get(o->R1("workItem")); wi && !wi->Deleted) {
        reason += "\nTicket " + displayID(*wi);
      }
      if (o->B("emergency")) reason += "\nNOTFALL außerhalb der Servicezeiten";
      const std::string result = o->S("result");
      // Seven cells in the order of the headings passed to d.table below; a column has to be added
      // or moved in both places.
      rows.push_back({
          {localMinuteDE(o->T("start")), {}, false},
          {orEmpty(*o, "technician"), {}, false},
          {o->S("computerName") + "\n" + o->S("remoteUser"), {}, false},
          {reason, {}, false},
          {orDash(o->S("mode")) + "\n" + orDash(o->S("consent")), {}, false},
          {fmt::format("{} Min.", dur), {}, false},
          {result, result.starts_with("Durchgeführt") ? pdfBlack : pdfGray, false},
      });
    }
  });
  pdfDoc d(company + " – Fernwartungsprotokoll " + customer);
  d.newPage();
  d.heading("Fernwartungsprotokoll", 16);
  // As `to` is exclusive, one second is taken off to print the last day covered: 1 January 00:00
  // becomes 31 December. Count and minutes come from the loop that fills the rows, so they agree
  // with the table.
  d.infoBox(
      {{"Kunde", customer},
       {"IT-Dienstleister", company},
       {"Zeitraum", localDateDE(from) + " – " + localDateDE(to.add(-std::chrono::seconds(1)))},
       {"Sitzungen", fmt::format("{} (zusammen {} Minuten)", count, minutes)},
       {"Richtlinie", policy},
       {"Grundlage",
        "BSI IT-Grundschutz OPS.1.2.5, ISO/IEC 27001:2022 A.5.19–A.5.22, A.8.15, DSGVO "
        "Art. 28/32"}},
      9);
  if (!rows.empty()) {
    d.table({{"Beginn", 1.3},
             {"Techniker", 1.3},
             {"Gerät / Benutzer", 1.6},
             {"Grund", 2.6},
             {"Modus / Zustimmung", 1.8},
             {"Dauer", 0.8},
             {"Ergebnis", 1.8}},
            rows, 7.5);
  } else {
    d.para("Im Zeitraum fanden keine Fernwartungen statt.", 10, false, pdfBlack);
  }
  d.para(std::string("Jede Sitzung erfordert die Zustimmung des Benutzers am Gerät (Ausnahme: "
                     "schriftlich freigegebener unbeaufsichtigter Zugriff). Der Benutzer kann "
                     "jederzeit beenden. ") +
             (mfa ? "Techniker melden sich mit zweitem Faktor an; " : "") +
             "Verbindungen laufen verschlüsselt über das VPN bzw. HTTPS.",
         8.5, false, pdfGray);
  // The month is taken in local time. East of Greenwich, local midnight on 1 March is still
  // February in UTC, which would put the wrong month into the name.
  const date::year_month_day ymd{date::floor<date::days>(toLocal(from))};
  const std::string name = fmt::format("Fernwartungsprotokoll-{}-{:04d}-{:02d}.pdf",
                                       safeFile(customer), int(ymd.year()), unsigned(ymd.month()));
  return {d.bytes("Fernwartungsprotokoll"), name};
}

void hRCReport(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string org = r.query("org");
  // A customer the caller may not see gets the same answer as a missing one.
  if (org.empty() || !p.SeesOrg(org)) throw ApiError(400, "Kunde wählen");
  const auto [from, to] = reportRange(r);
  const auto pdf = rcReport(app, org, from, to);
  const AuditCaller who = callerOf(p);
  // Logged once the report is built and before it is sent, so a report that fails leaves no entry.
  audit(secLog(app), &r, &who, "export", "Fernwartungsprotokoll " + pdf.second, true);
  sendReport(w, pdf);
}

void hOrgRemotePDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const auto [from, to] = reportRange(r);
  // An "org" parameter in the request has no effect here; only "month" is read.
  sendReport(w, rcReport(app, p.OwnOrg, from, to));
}

void hOrgRemote(App& app, ResponseWriter& w, Request&, const Perm& p) {
  Json out = app.store().Read([&](const Tx& tx) {
    const Time now = tx.now();
    std::vector<const Obj*> sessions = tx.LiveWhere("RemoteSession", [&](const Obj& o) {
      if (o.R1("org") != p.OwnOrg) return false;
      const Time start = o.T("start");
      // Sessions without a start time are left out, as are those that began more than 400 days
      // ago.
      return !start.isZero() && since(start, now) <= kPortalDays;
    });
    // The comparison is swapped to put the newest first, the reverse of the PDF.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Obj* a, const Obj* b) { return b->T("start") < a->T("start"); });
    Json list = Json::array();
    for (const Obj* o : sessions) {
      const Obj* wi = tx.Get(o->R1("workItem"));
      list.push_back(Json{{"start", formatRFC3339(o->T("start"))},
                          {"technician", o->S("technician")},
                          {"computer", o->S("computerName")},
                          {"user", o->S("remoteUser")},
                          {"reason", o->S("reason")},
                          {"mode", o->S("mode")},
                          {"consent", o->S("consent")},
                          {"duration", o->I("durationMin")},
                          {"result", o->S("result")},
                          {"ticket", wi ? displayID(*wi) : std::string()},
                          {"recording", o->B("recording")},
                          {"emergency", o->B("emergency")}});
    }
    // The answer is assembled inside the Read because the session pointers belong to this
    // transaction; only finished JSON leaves it.
    return Json{{"policy", rcPolicySummary(orgRCPolicy(tx, p.OwnOrg))},
                {"sessions", std::move(list)}};
  });
  writeJSON(w, out);
}

}  // namespace pelkar
