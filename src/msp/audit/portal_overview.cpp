/*
 * Builds the answer of the organisation portal's overview for one customer in a single pass over
 * the store. The lights are worked out first, and several to-dos reuse their figures: the accounts
 * without a second factor, and whether a backup exists and was tested lately. Contract use,
 * appointments and audit readiness follow on their own, and all blocks are moved into one object
 * at the end. Everything is read through the caller's transaction, and ages and time limits here
 * are measured against one `now` taken at the start.
 */
#include "msp/audit/portal_overview.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/evaluate.h"
#include "m365/baseline/state.h"
#include "model/classes.h"
#include "model/history.h"
#include "msp/audit/evidence.h"
#include "msp/audit/iso_catalog.h"
#include "msp/audit/iso_matrix.h"
#include "msp/audit/notes.h"
#include "msp/expiries.h"
#include "msp/schedule.h"
#include "store/document.h"
#include "store/store.h"

namespace pelkar {
namespace {

Json light(std::string_view key, std::string_view title, std::string value, std::string detail,
           std::string_view status, std::string_view link) {
  return Json{{"Key", key},
              {"Title", title},
              {"Value", std::move(value)},
              {"Detail", std::move(detail)},
              {"Status", status},
              {"Link", link}};
}

Json todo(std::string text, std::string detail, std::string_view link, std::string_view sev) {
  return Json{
      {"Text", std::move(text)}, {"Detail", std::move(detail)}, {"Link", link}, {"Sev", sev}};
}

// The first instant of the current month on the provider's clock, where the service desk's
// month figure and billing start too.
Time thisMonthStart(const Time& now) {
  // The calendar month is picked in local time and its first midnight turned back into an instant.
  // On a clock two hours ahead of UTC, 31 March 23:30 UTC is already 1 April 01:30, so the month
  // starts at 31 March 22:00 UTC; working in UTC would give 1 March.
  const date::year_month_day day{date::floor<date::days>(toLocal(now))};
  return fromLocal(date::local_seconds{date::local_days{day.year() / day.month() / 1}});
}

}  // namespace

std::string_view secLightStatus(int64_t pct) {
  if (pct >= 80) return "ok";
  if (pct >= 50) return "warn";
  return "bad";
}

// A block with no basis is left out instead of shown as zero: no evaluated tenant, no counted
// users or no managed devices means no such light. The backup light is the exception and always
// appears, since a missing backup is itself the news.
Json orgPortalExtras(App& app, const Tx& tx, const Obj& org) {
  const Time now = tx.now();
  const std::string& id = org.ID;
  Json lights = Json::array();
  Json todos = Json::array();

  // Security score, only with a connected tenant that has been evaluated.
  if (!org.S("tenantId").empty() && org.P.count("posture")) {
    const Json score = baselineScore(tx, org);
    // A score without a numeric "pct" is shown as 0 %, which makes the light "bad".
    int64_t pct = 0;
    if (auto it = score.find("pct"); it != score.end() && it->is_number()) pct = it->get<int64_t>();
    lights.push_back(light("sec", "Sicherheit", fmt::format("{} %", pct),
                           "Sicherheitswert Microsoft 365", secLightStatus(pct), "#/org/notes"));
  }

  // Second factor, counted as the compliance check counts it: accounts the tenant no longer
  // has and the emergency accounts (which have none by design) neither spoil the ratio nor
  // appear as a to-do.
  std::vector<std::string> withoutMFA;
  int64_t users = 0, withMFA = 0;
  for (const Obj* u : tx.OfCustomer("User", id)) {
    if (!countedActiveAccount(*u)) continue;
    ++users;
    if (u->B("mfaRegistered")) {
      ++withMFA;
    } else {
      withoutMFA.push_back(u->S("displayName"));
    }
  }
  // Without this test a customer with no counted accounts would get "0 / 0", and as both numbers
  // are equal, a green light.
  if (users > 0) {
    lights.push_back(light("mfa", "Anmeldeschutz (MFA)", fmt::format("{} / {}", withMFA, users),
                           "Benutzer mit Mehrfaktor-Anmeldung", withMFA == users ? "ok" : "warn",
                           "#/org/table/benutzer"));
  }

  int64_t devices = 0, compliant = 0, pending = 0;
  for (const Obj* c : tx.OfCustomer("WindowsComputer", id)) {
    // Only devices with an Intune id that are still present there count; others have no compliance
    // state to judge.
    if (c->S("intuneId").empty() || c->B("m365Removed")) continue;
    ++devices;
    if (c->S("compliance") == "compliant") ++compliant;
    // Counts devices, not updates: one device with seven pending updates adds 1.
    if (c->I("pendingUpdates") > 0) ++pending;
  }
  if (devices > 0) {
    lights.push_back(light("dev", "Geräte", fmt::format("{} / {}", compliant, devices),
                           fmt::format("sicher (konform) · {} mit ausstehenden Updates", pending),
                           compliant == devices ? "ok" : "warn", "#/org/table/geraete"));
  }

  // Either sign is enough: the connection flag or a named backup provider.
  const bool active = org.B("hornetConnected") || !org.S("backupProvider").empty();
  const Time tested = org.T("backupLastTested");
  const bool testedRecently = withinDays(tested, 366, now);
  // A missing backup is tested first and gives "bad" even when a recent restore test is on record;
  // "ok" needs both the backup and the test.
  lights.push_back(light("backup", "Datensicherung", active ? "aktiv" : "fehlt",
                         tested.isZero() ? "Rücksicherung noch nie getestet"
                                         : "Rücksicherung getestet am " + localDateDE(tested),
                         !active          ? "bad"
                         : testedRecently ? "ok"
                                          : "warn",
                         "#/org/table/backup"));

  // To-dos: access review, audit documents, MFA, restore test, expiries.
  {
    // The last object in the array is taken as the latest review; the dates aren't compared, so
    // new reviews have to be appended. To-dos go out in the order they are pushed here, and
    // nothing sorts them by "Sev".
    const Json* last = nullptr;
    if (auto it = org.P.find("accessReviews"); it != org.P.end() && it->second.is_array()) {
      for (const Json& r : it->second) {
        if (r.is_object()) last = &r;
      }
    }
    if (!last) {
      todos.push_back(todo("Zugriffsrechte prüfen (jährlich)",
                           "Bestätigen Sie, welche Benutzer weiterhin Zugriff haben sollen – "
                           "dauert ca. 5 Minuten (ISO 27001 A.5.18).",
                           "#/org/review", "bad"));
    } else {
      std::optional<Time> at;
      if (auto a = last->find("at"); a != last->end() && a->is_string()) {
        at = parseRFC3339(a->get_ref<const std::string&>());
      }
      // A review whose date is absent or unreadable counts as overdue. The limit is 365 days in
      // hours: exactly 365 days old still passes, one second more does not.
      if (!at || since(*at, now) > std::chrono::hours(365 * 24)) {
        todos.push_back(todo("Zugriffsrechte erneut prüfen",
                             "Die letzte Prüfung ist über ein Jahr her.", "#/org/review", "bad"));
      }
    }
  }
  // What waits for the customer among the audit documents: the to-do, the tile and the
  // documents' tab all give this one count.
  int64_t docsWaiting = 0;
  {
    std::vector<std::string> titles;
    for (const AuditDoc& row : auditDocs()) {
      // Left out are the provider's own documents, those with an Auto entry, and the access
      // review, which already has its own to-do above and would otherwise be asked for twice.
      if (row.Resp == "msp" || !row.Auto.empty() || row.Key == "accessreview") continue;
      const Json st = auditDocStatus(tx, id, row);
      const std::string s = st.value("status", "");
      if (s == "missing" || s == "expired") titles.push_back(row.Title);
    }
    docsWaiting = static_cast<int64_t>(titles.size());
    if (!titles.empty()) {
      const size_t n = titles.size();
      std::string detail;
      // Up to four titles are listed in full. With six, the first four are followed by " und 2
      // weitere"; `n` was taken before the resize, so the remainder is right.
      if (n <= 4) {
        detail = join(titles, ", ");
      } else {
        titles.resize(4);
        detail = join(titles, ", ") + fmt::format(" und {} weitere", n - 4);
      }
      detail +=
          ". Für die meisten liegt ein vorausgefüllter Entwurf bereit – lesen, bei Bedarf "
          "anpassen und mit einem Klick freigeben.";
      todos.push_back(todo(n == 1 ? std::string("1 Audit-Dokument prüfen und freigeben")
                                  : fmt::format("{} Audit-Dokumente prüfen und freigeben", n),
                           std::move(detail), "#/org/docs", "warn"));
    }
  }
  if (!withoutMFA.empty()) {
    todos.push_back(todo("Mehrfaktor-Anmeldung einrichten lassen",
                         "Noch ohne MFA: " + join(withoutMFA, ", ") +
                             ". Anleitung: Hilfeartikel „Microsoft Authenticator einrichten“.",
                         "#/org/table/benutzer", "warn"));
  }
  // Asked for only when a backup exists; without one there is nothing to restore, and the light
  // already says so.
  if (active && !testedRecently) {
    todos.push_back(todo("Rücksicherungstest mit uns vereinbaren",
                         "Einmal im Jahr wird eine Wiederherstellung testweise durchgeführt und "
                         "protokolliert.",
                         "#/org/table/backup", "info"));
  }
  {
    static const std::set<std::string, std::less<>> kKinds = {"contract", "provider", "warranty",
                                                              "cert", "sub"};
    const auto sees = [&id](std::string_view o) { return o == id; };
    for (const expItem& e : collectExpiries(tx, sees, id)) {
      // There is no lower bound, so items already past their date (negative Days) stay in the list
      // and get " abgelaufen: ". Day 60 is still included, day 61 is not.
      if (e.Days > 60 || !kKinds.count(e.Kind)) continue;
      auto label = expKindLabel().find(e.Kind);
      // A kind without a label is shown by its raw key.
      const std::string kind = label == expKindLabel().end() ? e.Kind : label->second;
      todos.push_back(todo(kind + (e.Days < 0 ? " abgelaufen: " : " läuft ab: ") + e.Title,
                           localDateDE(e.Date) + " · " + e.Action, "#/org/table/ablaufdaten",
                           "info"));
    }
  }

  // The contract; the month's minutes count from the month's first instant on, as the
  // invoice counts them.
  const std::string type = org.S("contractType");
  const Time from = thisMonthStart(now);
  int64_t used = 0;
  for (const Class& c : classes()) {
    if (c.kind != "workitem" && c.kind != "activity") continue;
    for (const Obj* o : tx.OfCustomer(c.name, id)) {
      for (const LogEntry& e : o->Log) {
        // The entry's own time decides, not the age of the object it belongs to: a ticket opened
        // last month adds only the minutes logged since the first of this one.
        if (e.At >= from) used += e.Minutes;
      }
    }
  }
  // Any type other than "flat" and "quota" reads "Nach Aufwand", an empty one too; "hasContract"
  // is what tells the two apart.
  Json contract = {{"type", type == "flat"    ? "Pauschale (Managed Service)"
                            : type == "quota" ? "Stundenkontingent"
                                              : "Nach Aufwand"},
                   {"quota", org.I("contractMinutes")},
                   {"used", used},
                   {"end", org.S("contractEnd")},
                   {"notice", org.I("noticeMonths")},
                   {"support", tx.SettingStr("supportMailbox", "")},
                   {"phone", org.S("serviceNumber")},
                   {"company", companyName(tx)},
                   {"hasContract", !type.empty()}};

  // Keeps the start as an instant beside the finished record, so sorting compares times and not
  // their formatted text.
  struct Appt {
    Time start;
    Json rec;
  };
  std::vector<Appt> appts;
  for (const Obj* a : tx.OfCustomer("Appointment", id)) {
    const std::string status = a->S("status");
    // An appointment without a status counts as planned.
    if (!status.empty() && status != "planned") continue;
    // The end is compared, not the start, so an appointment under way stays visible until it is
    // over.
    if (!(a->T("end") > now)) continue;
    const Time start = a->T("start");
    appts.push_back({start, Json{{"start", formatRFC3339(start)},
                                 {"end", formatRFC3339(a->T("end"))},
                                 {"kind", std::string(apptKindLabel(a->S("kind")))},
                                 {"title", a->S("displayName")},
                                 {"tech", nameOf(tx, a->R1("technician"))}}});
  }
  // Appointments with the same start keep the order the store gave them.
  std::stable_sort(appts.begin(), appts.end(),
                   [](const Appt& x, const Appt& y) { return x.start < y.start; });
  // Starts as null and turns into an array at the first push_back, so a customer without
  // appointments gets null. At most five are given out, the earliest first.
  Json appointments = nullptr;
  for (size_t i = 0; i < appts.size() && i < 5; ++i)
    appointments.push_back(std::move(appts[i].rec));

  // The mandatory documents name no export table, so the context skips building them.
  isoContext ctx = newIsoContext(app, tx, id, false);
  ctx.qbr = {"berichte/"};
  int64_t ready = 0;
  for (const isoMandatoryRow& m : isoMandatory()) {
    // Counts the mandatory rows whose evidence resolves with a true second value; the total beside
    // it is the full row count, so "ok" can't exceed it.
    if (ctx.resolve(m.Ev).second) ++ready;
  }

  Json out = Json::object();
  out["lights"] = std::move(lights);
  out["todos"] = todos.empty() ? Json(nullptr) : std::move(todos);
  out["contract"] = std::move(contract);
  out["appointments"] = std::move(appointments);
  out["auditReady"] = {{"ok", ready}, {"total", int64_t(isoMandatory().size())}};
  out["docsWaiting"] = docsWaiting;
  out["quarters"] = lastQuarters(4, now);
  return out;
}

}  // namespace pelkar
