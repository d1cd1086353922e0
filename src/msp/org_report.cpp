/*
 * Turns one customer's stored data into a quarterly PDF in two separate steps. gather runs inside
 * a read transaction and copies what the document needs into a Facts value; draw then lays the
 * pages out from that value alone, without touching the store. A request passes the visibility
 * check in hOrgReportPDF and goes on to orgReportPDF, which joins the two steps and builds the
 * file name. parseQuarter sets the half-open window for tickets, ratings and working time, while
 * users, devices, licences and expiry dates show the state at the moment of the call, even in a
 * report on a past quarter.
 */
#include "msp/org_report.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "m365/sync/sku.h"
#include "model/lists.h"
#include "msp/billing.h"
#include "msp/expiries.h"
#include "render/download.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Lets every organisation through, because the billing and expiry calls below are already narrowed
// by the orgID they receive. The caller's own rights are checked earlier, in hOrgReportPDF.
const SeesOrg kEveryone = [](std::string_view) { return true; };

constexpr std::array<std::string_view, 4> kWorkClasses = {"Incident", "ServiceRequest",
                                                          "ChangeRequest", "Problem"};

// Converts to local time before cutting to the day, as the order decides the date: at UTC+2, 30
// June 22:30 UTC is already 1 July.
date::year_month_day localDay(const Time& t) {
  return date::year_month_day{date::floor<date::days>(toLocal(t))};
}

// Midnight on the first of the month by the local clock, returned as an instant. At UTC+2, July
// 2025 starts on 30 June at 22:00 UTC.
Time monthStart(date::year_month ym) {
  return fromLocal(date::local_seconds{date::local_days{ym / 1}});
}

// The date as written in the value's own offset, which the warranty dates of the devices
// carry from the vendor's data.
std::string dateInOwnZone(const Time& t) {
  // Adding the offset moves the instant so that its UTC calendar day equals the written one.
  // 2026-03-01T00:00+02:00 is 28 February 22:00 UTC; plus 7200 seconds it reads as 1 March again.
  const date::sys_seconds s{std::chrono::seconds(t.sec + t.offset)};
  const date::year_month_day d{date::floor<date::days>(s)};
  return fmt::format("{:02}.{:02}.{:04}", unsigned(d.day()), unsigned(d.month()), int(d.year()));
}

// The last day of [.., end) by the calendar, not end minus 24 hours, which misses a day when
// the clocks changed in between.
std::string dayBeforeDE(const Time& end) {
  // For an end of 1 October 00:00 local this gives 30.09.; sys_days serves only as a day count
  // here, so no zone enters the subtraction.
  const date::year_month_day d{date::sys_days(localDay(end)) - date::days(1)};
  return fmt::format("{:02}.{:02}.{:04}", unsigned(d.day()), unsigned(d.month()), int(d.year()));
}

// The end is excluded, so an event at the exact start of a quarter counts in that quarter and not
// in the one before as well. A zero time means unset and never matches.
bool inRange(const Time& t, const Time& from, const Time& to) {
  return !t.isZero() && t >= from && t < to;
}

// Returns a pointer into the object's own property map, or nullptr when the key is absent. It is
// valid only as long as the object, so it must not leave the transaction.
const Json* prop(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  return it == o.P.end() ? nullptr : &it->second;
}

// Strips spaces only, not tabs or line breaks. It is needed where manufacturer and model are
// joined by a space and one of them may be empty.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

struct LifeRow {
  std::string name, model, note;
};

struct LicRow {
  std::string name;
  int64_t assigned = 0, total = 0;
  Time renewal;
};

// days picks the colour of the date in draw: below 14 is red, from 14 on amber.
struct ExpRow {
  Time date;
  int64_t days = 0;
  std::string kind, title;
};

// minutes leaves out the free minutes, unlike Facts::mins, so the month lines need not add up to
// the total at the top of the report.
struct BillMonth {
  std::string label;
  int64_t minutes = 0, over = 0;
};

// Everything the document shows, copied out of the read transaction.
struct Facts {
  // The one clock reading of the report: the default quarter, the warranty and renewal limits, the
  // age of the restore test and the creation date all derive from it.
  Time now;
  Quarter qt;
  std::string name, company;
  // A monthly quota. Zero or less means there is none, and draw then shows no quota.
  int64_t contractMinutes = 0;
  Time backupTested;
  // csatSum and solveHours are plain sums; draw divides them by csatN and solved, and only when
  // those are above zero.
  int64_t created = 0, solved = 0, csatN = 0, csatSum = 0;
  double solveHours = 0;
  // Ordered by label, which later decides the order of categories with equal counts.
  std::map<std::string, int64_t> categories;
  int64_t mins = 0;
  Json score;
  int64_t users = 0, noMFA = 0;
  // The counters overlap: one device can be non-compliant, unencrypted and on Windows 10 at once,
  // so they do not add up to devs.
  int64_t devs = 0, nonComp = 0, unenc = 0, win10 = 0;
  std::vector<LifeRow> life;
  std::vector<BillMonth> months;
  std::vector<LicRow> licences;
  std::vector<ExpRow> expiries;
};

// The three other classes have fixed labels; an incident takes the list label of its
// classification. Without a classification, or with one the list gives no label for, it falls
// under the general "Vorfälle", so no ticket is dropped from the table.
std::string category(const Tx& tx, const Obj& o) {
  if (o.Class == "ServiceRequest") return "Dienstanforderungen";
  if (o.Class == "ChangeRequest") return "Änderungen";
  if (o.Class == "Problem") return "Probleme";
  const std::string cls = o.S("classification");
  std::string label =
      cls.empty() ? std::string() : listLabel(tx.D().Lists, "IncidentClassification", cls);
  return label.empty() ? std::string("Vorfälle") : label;
}

// Creation, solution and rating are tested against the quarter independently. A ticket opened in
// June and solved in July counts as solved in Q3 but not as created there, and its whole duration,
// June included, goes into the Q3 average.
void gatherTickets(const Tx& tx, std::string_view orgID, Facts& f) {
  for (std::string_view cls : kWorkClasses) {
    for (const Obj* o : tx.Referrers(cls, "org", orgID)) {
      if (o->R1("org") != orgID) continue;
      if (inRange(o->Created, f.qt.start, f.qt.end)) {
        ++f.created;
        ++f.categories[category(tx, *o)];
      }
      // The first date that is set wins, even when it lies outside the quarter. A ticket resolved
      // on 30 June and closed on 2 July therefore belongs to Q2 and is not counted again in Q3.
      Time resolved = o->T("resolvedDate");
      if (resolved.isZero()) resolved = o->T("completedDate");
      if (resolved.isZero()) resolved = o->T("closedDate");
      if (inRange(resolved, f.qt.start, f.qt.end)) {
        ++f.solved;
        f.solveHours +=
            std::chrono::duration<double, std::ratio<3600>>(since(o->Created, resolved)).count();
      }
      // Only a score above zero counts as a rating, and the quarter is chosen by the csatSent
      // date, not by the dates of the ticket.
      const int64_t score = o->I("csatScore");
      if (score > 0 && inRange(o->T("csatSent"), f.qt.start, f.qt.end)) {
        ++f.csatN;
        f.csatSum += score;
      }
    }
  }
}

bool isTrue(const Obj& o, std::string_view key) {
  return o.B(key);
}

// Counts the managed devices and collects a row for those whose Windows version or warranty needs
// attention. The quarter plays no part here.
void gatherDevices(const Tx& tx, std::string_view orgID, Facts& f) {
  const Time soon = addMonths(f.now, 6);
  for (std::string_view cls :
       {std::string_view("WindowsComputer"), std::string_view("MobileDevice")}) {
    for (const Obj* o : tx.Referrers(cls, "org", orgID)) {
      // A device without an intuneId, or one marked as removed, enters neither the counters nor
      // the life cycle table.
      if (o->R1("org") != orgID || isTrue(*o, "m365Removed") || o->S("intuneId").empty()) continue;
      ++f.devs;
      if (o->S("compliance") == "noncompliant") ++f.nonComp;
      std::string note;
      if (o->Class == "WindowsComputer") {
        if (!isTrue(*o, "encrypted")) ++f.unenc;
        const int build = winBuild(o->S("osVersion"));
        // winBuild gives 0 for a version it cannot read, and the lower bound keeps such devices
        // out of the Windows 10 count. "10.0.19045.4529" counts, a build of 22000 or more does
        // not.
        if (build >= 1 && build <= 21999) {
          ++f.win10;
          note = "Windows 10 – Support seit 14.10.2025 beendet";
        }
      }
      const Time warranty = anyTime(prop(*o, "warrantyEnd"));
      // There is no lower limit, so a warranty that ended years ago is listed too, with the
      // wording for an expired one.
      if (!warranty.isZero() && warranty < soon) {
        note += " · Garantie ";
        note += warranty < f.now ? "abgelaufen am " : "endet am ";
        note += dateInOwnZone(warranty);
        // The separator is only wanted after the Windows 10 text. Its size comes from the literal
        // because the middle dot takes two bytes in UTF-8: four bytes go, not three.
        if (note.starts_with(" · ")) note.erase(0, std::string_view(" · ").size());
      }
      if (!note.empty()) {
        f.life.push_back({o->S("displayName"), trim(o->S("manufacturer") + " " + o->S("model")),
                          std::move(note)});
      }
    }
  }
}

// Fills Facts in an order that matters: now first, then the check of the organisation, then the
// quarter, which the ticket and billing steps read. Everything is copied, so the result stays
// usable after the transaction.
Facts gather(const Tx& tx, std::string_view orgID, std::string_view quarterKey) {
  Facts f;
  f.now = tx.now();
  const Obj* org = tx.Get(orgID);
  if (org == nullptr || org->Class != "Organisation") {
    throw ApiError(404, std::string(kObjectNotFound));
  }
  f.qt = parseQuarter(quarterKey, f.now);
  f.name = org->S("displayName");
  f.company = tx.SettingStr("companyName", "Pelkar");
  f.contractMinutes = org->I("contractMinutes");
  f.backupTested = anyTime(prop(*org, "backupLastTested"));

  gatherTickets(tx, orgID, f);

  // An empty result leaves mins at 0. Otherwise the first row is the customer's, as the call is
  // limited to orgID, and free minutes are added to show all the time worked.
  const auto quarterBill = computeBilling(tx, kEveryone, f.qt.start, f.qt.end, orgID, false);
  if (!quarterBill.empty()) f.mins = quarterBill.front().Minutes + quarterBill.front().FreeMin;
  // Walks the three months of the quarter: for Q3 the first is 3 * (3 - 1) + 1 = 7, so 07, 08 and
  // 09 follow.
  for (int i = 0; i < 3; ++i) {
    // By the local calendar: the start is a UTC instant, and a month added to it in UTC
    // would land on the last day of the local month before.
    const date::year_month ym =
        date::year(f.qt.year) / date::month(unsigned(3 * (f.qt.q - 1) + 1)) + date::months(i);
    const Time from = monthStart(ym);
    const Time to = monthStart(ym + date::months(1));
    BillMonth m;
    m.label = fmt::format("{:02}/{:04}", unsigned(ym.month()), int(ym.year()));
    const auto b = computeBilling(tx, kEveryone, from, to, orgID, false);
    // A month without billing data keeps its zeros and is still added, so the table has three
    // lines in any case.
    if (!b.empty()) {
      m.minutes = b.front().Minutes;
      m.over = b.front().OverMin;
    }
    f.months.push_back(std::move(m));
  }

  f.score = baselineScore(tx, *org);

  for (const Obj* u : tx.Referrers("User", "org", orgID)) {
    // Disabled and removed accounts are skipped, so a missing MFA registration is reported only
    // for accounts that can still be in use.
    if (u->R1("org") != orgID || u->S("entraId").empty() || !isTrue(*u, "accountEnabled") ||
        isTrue(*u, "m365Removed")) {
      continue;
    }
    ++f.users;
    if (!isTrue(*u, "mfaRegistered")) ++f.noMFA;
  }

  gatherDevices(tx, orgID, f);

  const Time renewSoon = addMonths(f.now, 3);
  for (const Obj* l : tx.Referrers("License", "org", orgID)) {
    if (l->R1("org") != orgID || isTrue(*l, "m365Removed") || freeSKU(l->S("skuPart"))) continue;
    LicRow row{l->S("displayName"), l->I("assigned"), l->I("total"), anyTime(prop(*l, "renewal"))};
    // Keeps licences with unused seats or a renewal less than three months away, past dates
    // included. 10 of 10 assigned with renewal in a year is left out; 8 of 10 is listed whatever
    // its date.
    if (row.total - row.assigned > 0 || (!row.renewal.isZero() && row.renewal < renewSoon)) {
      f.licences.push_back(std::move(row));
    }
  }

  for (const expItem& e : collectExpiries(tx, kEveryone, orgID)) {
    // Only the far end is limited; an entry with a negative number of days would stay in.
    if (e.Days > 90) continue;
    const auto label = expKindLabel().find(e.Kind);
    f.expiries.push_back(
        {e.Date, e.Days, label == expKindLabel().end() ? e.Kind : label->second, e.Title});
  }
  return f;
}

// A missing or non-numeric value becomes 0. Fractions are cut, not rounded: 69.9 becomes 69 and
// stays below the green limit of scoreCell.
int scoreInt(const Json& score, const char* key) {
  const auto it = score.find(key);
  if (it == score.end() || !it->is_number()) return 0;
  return int(it->get<double>());
}

std::string jsonText(const Json& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string hoursDE(int64_t minutes) {
  return deNum(double(minutes) / 60) + " Std.";
}

// The order of the calls is the order on the page. Ticket categories, licences and expiry dates
// vanish with their headings when empty, while the monthly working time is always printed.
std::string draw(const Facts& f) {
  pdfDoc d(f.company + " · Kundenbericht " + f.qt.label + " · " + f.name);
  d.newPage();
  d.para("Kundenbericht " + f.qt.label, 20, true, pdfBlue);
  d.para(f.name, 13, true, pdfBlack);
  d.para(fmt::format("Zeitraum {} – {} · erstellt am {} von {}", fmtDateDE(f.qt.start),
                     dayBeforeDE(f.qt.end), fmtDateDE(f.now), f.company),
         9, false, pdfGray);

  d.heading("Auf einen Blick", 13);
  std::string work = hoursDE(f.mins);
  if (f.contractMinutes > 0) {
    work += fmt::format(" (Kontingent {} Std. je Monat)", deNum(double(f.contractMinutes) / 60));
  }
  const std::string csat =
      f.csatN > 0 ? fmt::format("Ø {} von 5 ({} Bewertungen)",
                                oneDecimalDE(double(f.csatSum) / double(f.csatN)), f.csatN)
                  : std::string("keine Bewertungen im Zeitraum");
  const std::string tested = fmtDateDE(f.backupTested);
  // With no solved ticket the average is passed as 0, which durTxt writes as a dash; 60 hours over
  // 4 tickets give "15,0 Std.".
  const std::vector<std::vector<pdfCell>> glance = {
      {{"Sicherheitswert", {}, true},
       scoreCell(scoreInt(f.score, "pct"), scoreInt(f.score, "baseOK"),
                 scoreInt(f.score, "baseTotal"))},
      {{"Tickets", {}, true},
       {fmt::format("{} neu · {} gelöst · Ø Lösungszeit {}", f.created, f.solved,
                    durTxt(f.solved > 0 ? f.solveHours / double(f.solved) : 0))}},
      {{"Arbeitszeit", {}, true}, {work}},
      {{"Benutzer", {}, true},
       {fmt::format("{} aktiv · {} ohne MFA", f.users, f.noMFA), f.noMFA > 0 ? pdfRed : pdfBlack}},
      {{"Geräte", {}, true},
       {fmt::format("{} verwaltet · {} nicht konform · {} unverschlüsselt · {} mit Windows 10",
                    f.devs, f.nonComp, f.unenc, f.win10)}},
      {{"Kundenzufriedenheit", {}, true}, {csat}},
      {{"Rücksicherung getestet", {}, true}, restoreCell(f.backupTested, f.now)},
  };
  d.table({{"", 2}, {"", 6}}, glance, 9);

  if (!f.categories.empty()) {
    // A map cannot be ordered by count, so its pairs are copied first. The stable sort keeps equal
    // counts in label order, which makes repeated reports list them alike.
    std::vector<std::pair<std::string, int64_t>> cats(f.categories.begin(), f.categories.end());
    std::stable_sort(cats.begin(), cats.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::vector<pdfCell>> rows;
    for (const auto& [cat, n] : cats) rows.push_back({{cat}, {std::to_string(n)}});
    d.heading("Tickets nach Art", 12);
    d.table({{"Art / Kategorie", 6}, {"Anzahl", 1.2}}, rows, 9);
  }

  d.heading("Arbeitszeit je Monat", 12);
  {
    std::vector<std::vector<pdfCell>> rows;
    const std::string quota = f.contractMinutes > 0 ? hoursDE(f.contractMinutes) : "–";
    for (const BillMonth& m : f.months) {
      rows.push_back({{m.label},
                      {hoursDE(m.minutes)},
                      {quota},
                      {m.over > 0 ? hoursDE(m.over) : "–", pdfAmber}});
    }
    d.table({{"Monat", 2}, {"Geleistet", 2}, {"Kontingent", 2}, {"Mehraufwand", 2}}, rows, 9);
  }

  d.heading("Sicherheit – empfohlene nächste Schritte", 12);
  d.para(fmt::format("Der Sicherheitswert misst {} technische Einstellungen nach CIS Microsoft "
                     "365 v6, Microsoft-Sicherheitsbaselines, BSI, ISO 27001 und NIS2.",
                     baselineByVariant().size()),
         9, false, pdfGray);
  std::vector<std::vector<pdfCell>> steps;
  if (const auto next = f.score.find("next"); next != f.score.end() && next->is_array()) {
    for (const Json& s : *next) {
      // The limit looks at accepted rows, so an entry that is not an object does not use up one of
      // the six places.
      if (steps.size() == 6) break;
      if (!s.is_object()) continue;
      steps.push_back({{jsonText(s, "req")}, {jsonText(s, "platform")}, {jsonText(s, "title")}});
    }
  }
  if (!steps.empty()) {
    d.table({{"Maßnahme", 3}, {"Bereich", 1.4}, {"Einstellung", 4}}, steps, 8);
  } else {
    d.para("Alle Einstellungen der Sicherheits-Baseline sind umgesetzt.", 9, false, pdfGreen);
  }

  d.heading("Lebenszyklus der Geräte", 12);
  if (!f.life.empty()) {
    std::vector<std::vector<pdfCell>> rows;
    for (const LifeRow& l : f.life) rows.push_back({{l.name}, {l.model}, {l.note, pdfAmber}});
    d.table({{"Gerät", 2}, {"Modell", 2.4}, {"Hinweis", 4.4}}, rows, 8);
  } else {
    d.para("Keine Geräte mit abgelaufenem Support oder auslaufender Garantie (nächste 6 Monate).",
           9, false, pdfGreen);
  }

  if (!f.licences.empty()) {
    std::vector<std::vector<pdfCell>> rows;
    for (const LicRow& l : f.licences) {
      // Zero or negative when all seats are taken or more are assigned than bought; the cell then
      // shows a dash.
      const int64_t spare = l.total - l.assigned;
      rows.push_back({{l.name},
                      {fmt::format("{} / {}", l.assigned, l.total)},
                      {spare > 0 ? fmt::format("{} ungenutzt", spare) : "–", pdfAmber},
                      {l.renewal.isZero() ? "–" : fmtDateDE(l.renewal)}});
    }
    d.heading("Lizenzen", 12);
    d.table({{"Produkt", 4}, {"Zugewiesen / gekauft", 2}, {"Hinweis", 2}, {"Verlängerung", 1.6}},
            rows, 8);
  }

  if (!f.expiries.empty()) {
    std::vector<std::vector<pdfCell>> rows;
    for (const ExpRow& e : f.expiries) {
      rows.push_back({{localDateDE(e.date), e.days < 14 ? pdfRed : pdfAmber}, {e.kind}, {e.title}});
    }
    d.heading("Ablaufdaten der nächsten 90 Tage", 12);
    d.table({{"Datum", 1.3}, {"Art", 2.4}, {"Gegenstand", 5}}, rows, 8);
  }

  d.para(
      "Dieser Bericht wird aus den Daten von Microsoft 365, Intune, Defender und dem "
      "Ticketsystem automatisch erstellt und dient als Grundlage für das Quartalsgespräch.",
      8, false, pdfGray);
  return d.bytes("Kundenbericht " + f.qt.label + " " + f.name);
}

}  // namespace

// Starts from the current year and quarter and overwrites each part that is valid. In May 2026,
// "2025-Q7" gives Q2/2025, while "25-Q3" has the wrong length and gives Q2/2026.
Quarter parseQuarter(std::string_view key, const Time& now) {
  const auto today = localDay(now);
  int year = int(today.year());
  int q = int((unsigned(today.month()) - 1) / 3 + 1);
  // The length is tested first, which makes the fixed positions 4 to 6 safe to read.
  if (key.size() == 7 && key[4] == '-' && (key[5] == 'Q' || key[5] == 'q')) {
    int y = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + 4, y);
    // Reading must stop exactly after four characters, so "20x5" is refused; the lower bound also
    // refuses "0000" and a text with a minus sign such as "-123".
    if (ec == std::errc() && end == key.data() + 4 && y >= 1) year = y;
    if (key[6] >= '1' && key[6] <= '4') q = key[6] - '0';
  }
  Quarter out;
  out.year = year;
  out.q = q;
  const date::year_month first = date::year(year) / date::month(unsigned(3 * (q - 1) + 1));
  out.start = monthStart(first);
  // The start of the next quarter, taken by the calendar: for Q4, October plus three months is
  // January of the following year. Consecutive quarters thus meet without gap or overlap.
  out.end = monthStart(first + date::months(3));
  out.label = fmt::format("Q{}/{}", q, year);
  return out;
}

std::string oneDecimalDE(double v) {
  std::string s = fmt::format("{:.1f}", v);
  if (const auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

// The unit is chosen before rounding, so 23.96 hours appear as "24,0 Std." and not as one day;
// 28.8 hours become "1,2 Tage".
std::string durTxt(double hours) {
  if (hours <= 0) return "–";
  if (hours < 24) return oneDecimalDE(hours) + " Std.";
  return oneDecimalDE(hours / 24) + " Tage";
}

std::string fmtDateDE(const Time& t) {
  return t.isZero() ? std::string() : localDateDE(t);
}

int winBuild(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    const size_t dot = version.find('.', from);
    // The last part has no dot after it and runs to the end of the text. After a trailing dot,
    // from equals the length, which substr accepts and answers with an empty part.
    parts.push_back(version.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() < 3) return 0;
  int build = 0;
  const std::string_view p = parts[2];
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), build);
  // The whole part must be a number: "19045a" or a value too large for int gives 0.
  return ec == std::errc() && end == p.data() + p.size() ? build : 0;
}

pdfCell scoreCell(int pct, int ok, int total) {
  return {fmt::format("{} % (Basis: {} von {} umgesetzt)", pct, ok, total),
          pct >= 70 ? pdfGreen : pdfAmber};
}

// The comparison is strict, so a test exactly six months old is still shown in black.
pdfCell restoreCell(const Time& tested, const Time& now) {
  if (tested.isZero()) return {"nicht dokumentiert", pdfRed};
  return {fmtDateDE(tested), tested < addMonths(now, -6) ? pdfRed : pdfBlack};
}

OrgReport orgReportPDF(App& app, std::string_view orgID, std::string_view quarterKey) {
  // An ApiError thrown by gather leaves through here before any page is drawn.
  const Facts f = app.store().Read([&](const Tx& tx) { return gather(tx, orgID, quarterKey); });
  OrgReport out;
  out.bytes = draw(f);
  std::string label = f.qt.label;
  // The label "Q3/2025" holds a slash, which would act as a path separator in a file name. The
  // customer name goes through safeFile for the same purpose.
  std::replace(label.begin(), label.end(), '/', '-');
  out.name = "Kundenbericht-" + safeFile(f.name) + "-" + label;
  return out;
}

void hOrgReportPDF(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string id = q.pathValue("id");
  // This must come before the report is built, because orgReportPDF itself does not look at the
  // caller's rights.
  if (!p.SeesOrg(id)) {
    jsonErr(w, 404, "Kunde nicht gefunden");
    return;
  }
  OrgReport rep = orgReportPDF(app, id, q.query("quarter"));
  sendPDF(w, rep.name, std::move(rep.bytes));
}

void orgReportRoutes(Routes& r) {
  App& app = r.app();
  // The handler outlives this function. Its capture refers to the App object itself, not to the
  // local name, so the App must live as long as the routes.
  r.console("GET /api/orgreport/{id}/pdf",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hOrgReportPDF(app, w, q, p); });
}

}  // namespace pelkar
