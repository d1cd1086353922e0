/*
 * Turns the stored objects of one customer into short German sentences with a status, one function
 * per topic. Each topic function takes the transaction and the organisation object, gathers its
 * numbers mostly through countWhere with a predicate, and passes the text with a pass condition to
 * line, which sets ok or warn. Age checks compare against tx.now(), so all lines built in one
 * transaction share the same moment. Nothing is kept between calls, and the topic functions can be
 * called in any order.
 */
#include "msp/audit/evidence.h"

#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "base/local_time.h"
#include "base/msgraph.h"
#include "compliance/evaluate.h"
#include "model/history.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::chrono::seconds kStaleSignIn{90LL * 24 * 3600};

std::string_view okWarn(bool ok) {
  return ok ? "ok" : "warn";
}

// Gives only ok or warn; lines that report a number without judging it build their evLine directly
// with "info".
evLine line(std::string text, bool ok) {
  return {std::move(text), std::string(okWarn(ok))};
}

std::string_view decisionLabel(std::string_view decision) {
  if (decision == "approved") return "genehmigt";
  if (decision == "rejected") return "abgelehnt";
  return {};
}

// A credential's rotation is due when it has a period and was never rotated, or its last
// rotation plus the period in calendar months lies before now.
bool rotationOverdue(const Obj& c, const Time& now) {
  const int64_t months = c.I("rotateMonths");
  if (months <= 0) return false;
  const Time last = c.T("lastRotated");
  // The comparison is strict: with 6 months and a last rotation on 10 January, the credential
  // becomes overdue just after the same time on 10 July.
  return last.isZero() || addMonths(last, months) < now;
}

}  // namespace

int64_t countWhere(const Tx& tx, std::string_view cls, std::string_view orgID,
                   const ObjPred& pred) {
  int64_t n = 0;
  const auto count = [&](const Obj& o) {
    // Checked on both paths below, so the result depends on the first "org" id and not on what the
    // customer lookup itself matches.
    if (o.R1("org") != orgID || o.B("m365Removed")) return;
    if (pred && !pred(o)) return;
    ++n;
  };
  // An empty id counts the objects that have no customer, which takes a walk over the whole class.
  if (orgID.empty()) {
    tx.EachLive(cls, count);
  } else {
    for (const Obj* o : tx.OfCustomer(cls, orgID)) count(*o);
  }
  return n;
}

bool withinDays(const Time& t, int64_t days, const Time& now) {
  if (t.isZero()) return false;
  // Compares elapsed time, not calendar dates: with 90 days, an age of 89 days 23 hours passes and
  // exactly 90 days does not. A future time gives a negative age and so passes.
  return since(t, now) < std::chrono::hours(24 * days);
}

bool finishedStatus(std::string_view s) {
  // Matching is exact and case-sensitive; an empty or unlisted status counts as unfinished.
  static constexpr std::array<std::string_view, 7> kDone = {
      "Closed", "Failed", "Skipped", "Rejected", "Resolved", "Cancelled", "Completed"};
  for (std::string_view d : kDone) {
    if (s == d) return true;
  }
  return false;
}

std::string crApproval(const Tx& tx, const Obj& change) {
  std::string out;
  for (const Obj* ra : tx.Referrers("ReviewActivity", "parentWorkItem", change.ID)) {
    // The index can also return activities that hold this change as a later id, so the first id is
    // compared again.
    if (ra->R1("parentWorkItem") != change.ID) continue;
    auto rv = ra->P.find("reviewers");
    if (rv == ra->P.end() || !rv->second.is_array()) continue;
    for (const Json& e : rv->second) {
      if (!e.is_object()) continue;
      const std::string decision = js(e, "decision");
      // A reviewer without a decision is left out, which is why an empty result means that nobody
      // decided.
      if (decision.empty()) continue;
      std::string part = nameOf(tx, js(e, "user")) + ": " + std::string(decisionLabel(decision));
      // The date is added only when "at" parses; otherwise the entry ends after the decision.
      if (auto at = parseRFC3339(js(e, "at"))) part += " am " + localDateDE(*at);
      if (!out.empty()) out += "; ";
      out += part;
    }
  }
  return out;
}

std::vector<evLine> evPasswords(const Tx& tx, const Obj& org) {
  std::vector<evLine> out;
  const int64_t active = countWhere(tx, "User", org.ID, countedActiveAccount);
  // Without active accounts the line is dropped, since 0 of 0 would otherwise compare equal and
  // show as ok.
  if (active > 0) {
    const int64_t mfa = countWhere(tx, "User", org.ID, [](const Obj& u) {
      return countedActiveAccount(u) && u.B("mfaRegistered");
    });
    out.push_back(line(fmt::format("MFA registriert: {} von {} aktiven Benutzern", mfa, active),
                       mfa == active));
  }
  // A credential of this kind counts only when it holds a secret; one gives warn, two or more give
  // ok.
  const int64_t breakGlass = countWhere(tx, "Credential", org.ID, [](const Obj& c) {
    return c.S("kind") == "cred.breakglass" && c.B("hasSecret");
  });
  out.push_back(
      line(fmt::format("Notfallkonten im Tresor: {} von 2", breakGlass), breakGlass >= 2));
  const Time now = tx.now();
  int64_t creds = 0, overdue = 0;
  // Walks the customer's credentials directly to get both numbers in one pass, so countWhere's
  // filters on the first "org" id and "m365Removed" do not apply here.
  for (const Obj* c : tx.OfCustomer("Credential", org.ID)) {
    ++creds;
    if (rotationOverdue(*c, now)) ++overdue;
  }
  out.push_back(line(
      fmt::format("Zugangsdaten im Tresor: {}, Kennwortwechsel überfällig: {}", creds, overdue),
      overdue == 0));
  return out;
}

std::vector<evLine> evChanges(const Tx& tx, const Obj& org) {
  const Time now = tx.now();
  int64_t n = 0, done = 0, approved = 0;
  for (const Obj* c : tx.OfCustomer("ChangeRequest", org.ID)) {
    // The window goes by creation time, so a change created earlier is left out even if it was
    // finished within the last year.
    if (!withinDays(c->Created, 365, now)) continue;
    ++n;
    if (finishedStatus(c->S("status"))) ++done;
    if (!crApproval(tx, *c).empty()) ++approved;
  }
  std::vector<evLine> out;
  out.push_back({fmt::format("Änderungen in den letzten 12 Monaten: {} (abgeschlossen {}, mit "
                             "dokumentierter Genehmigung {})",
                             n, done, approved),
                 "info"});
  const int64_t plans =
      countWhere(tx, "MaintenancePlan", org.ID, [](const Obj& p) { return p.B("active"); });
  out.push_back(
      line(fmt::format("Aktive Wartungspläne (Standardänderungen): {}", plans), plans > 0));
  return out;
}

namespace {
// Defines the base set for evPatching and evDevices. Their narrower predicates repeat this test,
// so each count stays a subset of the total it is compared with.
bool intuneManaged(const Obj& pc) {
  return !pc.S("intuneId").empty();
}
}  // namespace

std::vector<evLine> evPatching(const Tx& tx, const Obj& org) {
  const int64_t managed = countWhere(tx, "WindowsComputer", org.ID, intuneManaged);
  // No managed computers means no line at all, rather than an ok for 0 of 0.
  if (managed == 0) return {};
  const int64_t pending = countWhere(tx, "WindowsComputer", org.ID, [](const Obj& pc) {
    return intuneManaged(pc) && pc.I("pendingUpdates") > 0;
  });
  return {line(fmt::format("Windows-Geräte mit ausstehenden Updates: {} von {}", pending, managed),
               pending == 0)};
}

std::vector<evLine> evBackup(const Tx& tx, const Obj& org) {
  const bool hornet = org.B("hornetConnected");
  const std::string provider = org.S("backupProvider");
  // A connected Hornetsecurity takes precedence over a provider name; either one is enough for ok.
  std::string what = hornet              ? std::string("Hornetsecurity verbunden")
                     : !provider.empty() ? provider
                                         : std::string("nicht hinterlegt");
  const Time tested = org.T("backupLastTested");
  // 366 days keep a test made on the same date last year valid even across a leap day. A missing
  // test date reads "noch nie" and gives warn, because withinDays rejects a zero time.
  return {line("Sicherung: " + what, hornet || !provider.empty()),
          line("Letzter Rücksicherungstest: " +
                   (tested.isZero() ? std::string("noch nie") : localDateDE(tested)),
               withinDays(tested, 366, tx.now()))};
}

std::vector<evLine> evLogging(const Tx& tx, const Obj& org) {
  const Time now = tx.now();
  // Shared by both counts, so the open incidents are always part of the total; any status other
  // than "resolved" counts as open.
  auto recent = [&](const Obj& s) { return withinDays(s.Created, 90, now); };
  const int64_t n = countWhere(tx, "SecurityIncident", org.ID, recent);
  const int64_t open = countWhere(tx, "SecurityIncident", org.ID, [&](const Obj& s) {
    return recent(s) && s.S("secStatus") != "resolved";
  });
  return {
      line(fmt::format("Sicherheitswarnungen der letzten 90 Tage: {}, davon offen: {}", n, open),
           open == 0)};
}

std::vector<evLine> evRemoteSupport(const Tx& tx, const Obj& org) {
  const Time now = tx.now();
  // Goes by the session's "start", not its creation time, so a session without a start is not
  // counted.
  const int64_t sessions = countWhere(tx, "RemoteSession", org.ID, [&](const Obj& s) {
    return withinDays(s.T("start"), 365, now);
  });
  std::vector<evLine> out;
  out.push_back(
      {fmt::format(
           "Fernwartungssitzungen der letzten 12 Monate: {} (Protokoll: listen/fernwartung.csv)",
           sessions),
       "info"});
  if (org.B("rcUnattended")) {
    out.push_back({"Annahme durch den Benutzer: abgeschaltet (Vereinbarung prüfen)", "warn"});
  } else {
    out.push_back({"Annahme durch den Benutzer: erforderlich", "ok"});
  }
  return out;
}

std::vector<evLine> evDevices(const Tx& tx, const Obj& org) {
  const int64_t managed = countWhere(tx, "WindowsComputer", org.ID, intuneManaged);
  if (managed == 0) return {};
  const int64_t encrypted = countWhere(tx, "WindowsComputer", org.ID, [](const Obj& pc) {
    return intuneManaged(pc) && pc.B("encrypted");
  });
  const int64_t compliant = countWhere(tx, "WindowsComputer", org.ID, [](const Obj& pc) {
    return intuneManaged(pc) && pc.S("compliance") == "compliant";
  });
  // Each line needs the full set: 9 of 10 encrypted gives warn.
  return {line(fmt::format("Windows-Geräte verschlüsselt: {} von {}", encrypted, managed),
               encrypted == managed),
          line(fmt::format("Windows-Geräte konform: {} von {}", compliant, managed),
               compliant == managed)};
}

std::vector<evLine> evLifecycle(const Tx& tx, const Obj& org) {
  const Time now = tx.now();
  const int64_t stale = countWhere(tx, "User", org.ID, [&](const Obj& u) {
    // Only enabled accounts with an Entra id are considered. One with no recorded sign-in is not
    // counted as stale, and neither is one whose last sign-in was exactly 90 days ago.
    if (u.S("entraId").empty() || !u.B("accountEnabled")) return false;
    const Time last = u.T("lastSignIn");
    return !last.isZero() && since(last, now) > kStaleSignIn;
  });
  return {
      line(fmt::format("Aktive Konten ohne Anmeldung seit über 90 Tagen: {}", stale), stale == 0)};
}

}  // namespace pelkar
