/*
 * Evaluates one customer against the check catalogue: every check is decided in turn and then
 * labelled with the policy note that covers it. For a customer with a tenant id the synchronised
 * objects are first gathered once into a Measured, which the inline rules share, so a rule only
 * counts and never reads the store itself. Technical checks ask evalAuto before the inline table,
 * while the other checks start from the evidence recorded by hand and fall back on a derivation.
 * The note index is the one piece of shared state; it is swapped as a whole and read as a
 * snapshot. The last function connects this evaluation to the Microsoft 365 subsystem at start-up.
 */
#include "compliance/evaluate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/local_time.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "compliance/auto_checks.h"
#include "compliance/derived.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/compliance_link.h"
#include "m365/baseline/state.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Check id to the key and title of the first policy note naming it.
using NoteIndex = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;
// Null until setPolicyNotes has run, so readers test it before use. A published index is never
// edited, only replaced, which is why readers need no lock: each holds its own shared_ptr, and the
// old index is freed when the last holder lets go.
std::atomic<std::shared_ptr<const NoteIndex>> gNotes;

// A text property as stored; anything but a text reads as empty. The view lives as long as
// the object.
std::string_view text(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  if (it == o.P.end() || !it->second.is_string()) return {};
  // get_ref gives the string inside the object without a copy. Fetching it by value here would
  // leave the returned view pointing at a destroyed temporary.
  return it->second.get_ref<const std::string&>();
}

// Unlike text(), this returns a copy, so the result can be moved into a CheckResult that outlives
// the entry. A member for which memberString finds nothing becomes an empty string.
std::string member(const Json& entry, const char* key) {
  const std::string* s = memberString(entry, key);
  return s ? *s : std::string();
}

// Check id to its manual-evidence entry; members that are no object are no entries.
std::map<std::string_view, const Json*, std::less<>> manualEvidence(const Obj& org) {
  // Keys and pointers both refer into org's own property, so the map must not outlive org and org
  // must not change while the map is in use.
  std::map<std::string_view, const Json*, std::less<>> out;
  auto it = org.P.find("compliance");
  if (it == org.P.end() || !it->second.is_object()) return out;
  for (auto e = it->second.begin(); e != it->second.end(); ++e) {
    if (e->is_object()) out.emplace(e.key(), &*e);
  }
  return out;
}

// Takes over who recorded what and when, but not the status: the two callers apply the status
// under different conditions. All three fields are overwritten, so one missing from the entry ends
// up empty.
void copyEvidence(const Json& entry, CheckResult& r) {
  r.Note = member(entry, "note");
  r.By = member(entry, "by");
  r.At = member(entry, "at");
}

// What the inline rules measure: the customer's synchronised objects, each list in Live
// order, with the cut-off of the sign-in rule.
struct Measured {
  // A reference member has to be bound when the struct is created and rules out assignment
  // afterwards. That is why measure() names it in the initialiser and evalCompliance uses emplace.
  const Obj& org;
  std::vector<const Obj*> windows;  // known to Intune, not the agent alone
  std::vector<const Obj*> mobiles;
  std::vector<const Obj*> accounts;  // emergency accounts left out
  // The enabled part of accounts, so its size never exceeds that of accounts. Rules about sign-in
  // use this list; the licence rule needs accounts, because it looks for the disabled ones.
  std::vector<const Obj*> active;
  std::vector<const Obj*> mailboxes;
  Time cutOff;
};

// Objects can stay in the store after they have gone from the tenant, marked by this flag. Leaving
// the test out of a population would count them in both the total and the findings.
bool synced(const Obj& o) {
  return !o.B("m365Removed");
}

// Ninety calendar days back on the server's calendar, at the same wall-clock time, so a
// change of daylight-saving time in between moves the cut-off by that hour.
Time signInCutOff(const Time& now) {
  // The subtraction is done on local time, not on the instant. In a zone that goes from UTC+1 to
  // UTC+2 in late March, 14:00 on 1 June gives 14:00 on 3 March, which is 90 days less one hour of
  // elapsed time.
  const date::local_seconds back = toLocal(now) - date::days{90};
  // Local time here has whole seconds only, so the fraction of the second is added back after the
  // conversion.
  return fromLocal(back).add(std::chrono::nanoseconds(now.nsec));
}

}  // namespace

// Three conditions must hold: not marked as removed, a non-empty entraId, and a name that does not
// match the break-glass pattern. An account that exists only locally therefore fails on the second
// one, before the pattern is tried.
bool countedAccount(const Obj& user) {
  if (!synced(user) || text(user, "entraId").empty()) return false;
  std::string name;
  // Both names are searched in one pass, so a match in either the sign-in name or the display name
  // is enough. The space keeps the end of one from running into the start of the other and forming
  // a word that neither contains.
  name.assign(text(user, "upn")).append(" ").append(text(user, "displayName"));
  return !RE2::PartialMatch(name, breakGlassRe());
}

// measure() builds its active list by the same two conditions. A change to one has to be made in
// the other too, or callers of this function would count a different population than the check
// "mfa-all".
bool countedActiveAccount(const Obj& user) {
  return countedAccount(user) && user.B("accountEnabled");
}

namespace {

// Reads each kind of object once, so that the rules can share the lists instead of querying per
// check. The lists hold pointers to the transaction's objects and own nothing, so a Measured is
// only good inside the transaction it was made in.
Measured measure(const Tx& tx, const Obj& org) {
  Measured m{.org = org};
  for (const Obj* o : orgObjects(tx, "WindowsComputer", org.ID)) {
    // A computer without an intuneId is left out of every device rule. Otherwise a machine known
    // from another source would count as not encrypted or not compliant merely because Intune has
    // never reported on it.
    if (synced(*o) && !text(*o, "intuneId").empty()) m.windows.push_back(o);
  }
  for (const Obj* o : orgObjects(tx, "MobileDevice", org.ID)) {
    if (synced(*o)) m.mobiles.push_back(o);
  }
  for (const Obj* o : orgObjects(tx, "User", org.ID)) {
    // countedAccount already includes the test for removed objects, so synced() is not repeated
    // here as it is for the other kinds.
    if (!countedAccount(*o)) continue;
    m.accounts.push_back(o);
    // Tests the flag directly because the account has just passed countedAccount; calling
    // countedActiveAccount would run the name pattern a second time.
    if (o->B("accountEnabled")) m.active.push_back(o);
  }
  for (const Obj* o : orgObjects(tx, "Mailbox", org.ID)) {
    if (synced(*o)) m.mailboxes.push_back(o);
  }
  // Taken from the transaction's clock and computed once, so all accounts of one evaluation are
  // held against the same moment.
  m.cutOff = signInCutOff(tx.now());
  return m;
}

// Returns the members for which the predicate holds, in the order of the population. The result is
// always a subset of it, which setGood depends on.
template <typename Bad>
std::vector<const Obj*> badOf(const std::vector<const Obj*>& population, Bad bad) {
  std::vector<const Obj*> out;
  for (const Obj* o : population) {
    if (bad(*o)) out.push_back(o);
  }
  return out;
}

// `good` of the population are the ones not bad.
void setGood(CheckResult& r, const std::vector<const Obj*>& population,
             const std::vector<const Obj*>& bad, std::string_view unit) {
  // With a population of 10 and 3 bad ones this passes 7 and 10. The sizes are unsigned, so bad
  // has to be drawn from the same population: a longer list would wrap round instead of giving a
  // negative number.
  r.set(int(population.size() - bad.size()), int(population.size()), unit, bad);
}

// True only for a stored false. B() returns a plain bool and so cannot tell a value that was never
// reported from one reported as false; here a missing property or one of another type is not a
// finding.
bool isFalse(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  return it != o.P.end() && it->second.is_boolean() && !it->second.get<bool>();
}

bool hasAppUpdate(const Obj& o) {
  auto it = o.P.find("updates");
  if (it == o.P.end() || !it->second.is_array()) return false;
  // One entry of kind "app" is enough, however many there are. Entries of other kinds are passed
  // over, so pending system updates alone do not count against this rule, and members that are no
  // object are skipped before js() looks into them.
  for (const Json& u : it->second) {
    if (u.is_object() && js(u, "kind") == "app") return true;
  }
  return false;
}

// A forwarding stays inside when the address's domain is the tenant's own domain, compared
// whole: a domain that merely begins with it ("kanzlei.de.evil.example") is outside, and a
// customer without a known domain has no inside.
bool externalForward(std::string_view forwarding, std::string_view tenantDomain) {
  // No forwarding is no finding. This test comes before the one for an unknown domain; the other
  // way round, every mailbox of a customer without a known domain would be reported.
  if (forwarding.empty()) return false;
  // Both sides are trimmed and lowered before the comparison, so " Kanzlei.DE " and "kanzlei.de"
  // are the same domain.
  const std::string domain = toLower(trimSpace(tenantDomain));
  if (domain.empty()) return true;
  const std::string addr = toLower(trimSpace(forwarding));
  // The last "@" is the one that separates the domain, since the part before it may itself contain
  // one in quoted form.
  const size_t at = addr.rfind('@');
  // A target without "@" has no domain to compare and counts as external. The npos test must come
  // first: npos + 1 wraps to 0, and the whole text would be compared as if it were a domain. As
  // the comparison is for equality, a subdomain such as "mail.kanzlei.de" is outside "kanzlei.de"
  // as well.
  return at == std::string::npos || std::string_view(addr).substr(at + 1) != domain;
}

// Sorts the stored percentage into bands: 60 and above passes, 45 to 59 is partial, 1 to 44 fails.
// So 60 gives "pass", 59 and 45 give "partial", and 44 gives "fail". The bounds are also written
// into the texts, so a new target has to be changed in both places.
void secureScore(const Measured& m, CheckResult& r) {
  const int64_t s = m.org.I("secureScore");
  // Zero stands for no score, not for a very bad one, and has to be caught before the comparison
  // with 45 would turn it into a failure.
  if (s == 0) {
    r.Status = "na";
    r.Value = "Kein Secure Score verfügbar";
  } else if (s >= 60) {
    r.Status = "pass";
    r.Value = fmt::format("Secure Score {} %", s);
  } else if (s < 45) {
    r.Status = "fail";
    r.Value = fmt::format("Secure Score {} % – unter Ziel", s);
  } else {
    r.Status = "partial";
    r.Value = fmt::format("Secure Score {} % – Ziel 60 %", s);
  }
}

// The technical checks measured here when no automatic check decides them.
struct InlineRule {
  std::string_view id;
  // A plain function pointer, so a rule may not capture anything: whatever it needs has to come in
  // through Measured. Inside a rule, the predicates given to badOf are free to capture.
  void (*rule)(const Measured&, CheckResult&);
};
// Rows are found by id, which has to equal the catalogue's ID exactly. The order does not affect
// the results as long as no id occurs twice; with a duplicate, only the first row would be
// reached. A rule runs only for a customer with a tenant and only when evalAuto has not handled
// the check.
constexpr InlineRule kInlineRules[] = {
    {"mfa-all",
     [](const Measured& m, CheckResult& r) {
       // Enabled accounts only: with 20 active accounts of which 2 have no registered factor, the
       // result is 18 of 20.
       setGood(r, m.active, badOf(m.active, [](const Obj& u) { return !u.B("mfaRegistered"); }),
               "Benutzer");
     }},
    {"stale-accounts",
     [](const Measured& m, CheckResult& r) {
       const auto bad = badOf(m.active, [&](const Obj& u) {
         const Time t = u.T("lastSignIn");
         // An account without a recorded sign-in has a zero time, which would lie before any
         // cut-off. It is left out explicitly, because a missing date does not prove 90 days of
         // absence. A sign-in exactly at the cut-off still counts as recent.
         return !t.isZero() && t < m.cutOff;
       });
       setGood(r, m.active, bad, "aktive Benutzer");
       if (!bad.empty())
         r.Detail = "Seit über 90 Tagen nicht angemeldet – deaktivieren oder begründen.";
     }},
    {"orphaned-licenses",
     [](const Measured& m, CheckResult& r) {
       // Runs over accounts and not over active, since the finding is a disabled account that
       // still holds licences; in the active list it could never occur.
       const auto bad = badOf(m.accounts, [](const Obj& u) {
         return !u.B("accountEnabled") && !text(u, "licenses").empty();
       });
       // Here the first number is the count of findings, not of good accounts as in setGood: 3
       // such accounts out of 40 are passed as 3 and 40, and zero is the desired value. Swapping
       // the two helpers would turn the meaning round.
       r.setZeroGood(int(bad.size()), int(m.accounts.size()), "gesperrte Konten mit Lizenz", bad);
     }},
    {"device-encryption",
     [](const Measured& m, CheckResult& r) {
       setGood(r, m.windows, badOf(m.windows, [](const Obj& d) { return !d.B("encrypted"); }),
               "Windows-Geräte");
     }},
    {"device-compliance",
     [](const Measured& m, CheckResult& r) {
       // Only the exact value "compliant" is good. Any other state counts as bad, and so does a
       // device with no state at all, because text() then gives an empty view.
       setGood(r, m.windows,
               badOf(m.windows, [](const Obj& d) { return text(d, "compliance") != "compliant"; }),
               "Geräte");
     }},
    {"patch-os",
     [](const Measured& m, CheckResult& r) {
       // Bad only when the system is reported as not current; a device with no such report counts
       // as good. This differs from the encryption rule, which asks for a positive value.
       setGood(r, m.windows, badOf(m.windows, [](const Obj& d) { return isFalse(d, "osCurrent"); }),
               "Geräte");
     }},
    {"patch-apps",
     [](const Measured& m, CheckResult& r) {
       setGood(r, m.windows, badOf(m.windows, hasAppUpdate), "Geräte");
     }},
    {"defender",
     [](const Measured& m, CheckResult& r) {
       // Any one of three signs makes a device bad: high exposure, critical health, or protection
       // reported without both defenderOn and rtpOn set. The last is tested only if defenderOn is
       // stored, so a device without that property is judged by the other two. "Hoch" is compared
       // as stored data and must not be reworded like a display text.
       const auto bad = badOf(m.windows, [](const Obj& d) {
         return text(d, "exposure") == "Hoch" || text(d, "health") == "critical" ||
                (d.P.contains("defenderOn") && !(d.B("defenderOn") && d.B("rtpOn")));
       });
       setGood(r, m.windows, bad, "Geräte mit aktivem Echtzeitschutz");
     }},
    {"mobile-mdm",
     [](const Measured& m, CheckResult& r) {
       // Without mobile devices there is nothing to judge, so the check does not apply. The early
       // return keeps a population of zero from being counted.
       if (m.mobiles.empty()) {
         r.Status = "na";
         r.Value = "Keine Mobilgeräte verwaltet";
         return;
       }
       setGood(r, m.mobiles,
               badOf(m.mobiles, [](const Obj& d) { return text(d, "compliance") != "compliant"; }),
               "Mobilgeräte");
     }},
    {"asset-inventory",
     [](const Measured& m, CheckResult& r) {
       // Counts what measure() let through, so computers without an intuneId do not add to the
       // inventory. 12 computers and 5 mobile devices give 17.
       const size_t n = m.windows.size() + m.mobiles.size();
       if (n > 0) {
         r.Status = "pass";
         r.Value = fmt::format("{} Geräte erfasst und zugeordnet", n);
       } else {
         // An empty inventory is reported as incomplete and not as failed: the tenant is
         // connected, but no device has come from Intune.
         r.Status = "partial";
         r.Value = "Keine Geräte aus Intune – Inventar unvollständig";
       }
     }},
    {"mail-forward",
     [](const Measured& m, CheckResult& r) {
       // Looked up once for all mailboxes. The view stays valid because org outlives the rule, and
       // if it is empty, every mailbox that forwards at all is counted as external.
       const std::string_view domain = text(m.org, "tenantDomain");
       const auto bad = badOf(m.mailboxes, [&](const Obj& mb) {
         return externalForward(text(mb, "forwarding"), domain);
       });
       // As with the licences, the count of findings comes first and zero is the goal. The total
       // is all mailboxes, not just those that forward.
       r.setZeroGood(int(bad.size()), int(m.mailboxes.size()),
                     "Postfächer mit externer Weiterleitung", bad);
       if (!bad.empty()) {
         r.Detail =
             "Externe Weiterleitung prüfen – möglicher Hinweis auf ein kompromittiertes Konto.";
       }
     }},
    {"secure-score", secureScore},
    {"monitoring",
     [](const Measured&, CheckResult& r) {
       // Measures nothing: the status is fixed and describes a function of the platform. It is
       // given only to customers with a tenant, since rules are not run for others.
       r.Status = "pass";
       r.Value =
           "Geräte, Konformität, Defender-Warnungen und Dienststatus werden zentral überwacht";
     }},
    {"offboarding",
     [](const Measured&, CheckResult& r) {
       // Also a fixed result, with no look at the customer's accounts. The text lists what the
       // function does and has to be changed along with it.
       r.Status = "pass";
       r.Value =
           "Austrittsfunktion aktiv (sperren, abmelden, Postfach überführen, Lizenzen freigeben)";
     }},
};

// A linear search is enough for a table this short. Null means that no rule exists for the id, and
// decideTechnical then leaves the check open for manual work.
const InlineRule* inlineRule(std::string_view id) {
  for (const InlineRule& r : kInlineRules) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// A technical check: the automatic checks first, then the rules above. Manual evidence only
// completes an automatic result that is still open; a measured rule is never overruled by hand.
void decideTechnical(const Tx& tx, const Obj& org, const Measured* m, const Json* evidence,
                     CheckResult& r) {
  bool handled = false;
  // The backup checks read the connector, not the tenant.
  if (m || r.ID == "backup" || r.ID == "backup-test") handled = evalAuto(tx, org, r);
  if (handled) {
    // Evidence counts only while the automatic result is open. With a recorded "pass", an
    // automatic "manual_open" becomes "pass" and takes over note, author and time; an automatic
    // "fail" stays as it is and the entry is ignored altogether.
    if (evidence && r.Status == "manual_open") {
      // An entry may hold a note without a status. The check then stays "manual_open", but the
      // note is still copied.
      if (std::string s = member(*evidence, "status"); !s.empty()) r.Status = std::move(s);
      copyEvidence(*evidence, r);
    }
    return;
  }
  // Has to be tested before the rule is looked up, because the rules dereference m.
  if (!m) {
    r.Status = "na";
    r.Value = "Kunde nicht mit Microsoft 365 verbunden";
  } else if (const InlineRule* rule = inlineRule(r.ID)) {
    rule->rule(*m, r);
  } else {
    // A technical check that neither evalAuto nor the table knows. It is left open instead of
    // being counted as passed or failed.
    r.Status = "manual_open";
  }
}

// An organisational or provider check: what was recorded by hand wins, even an open entry
// over a derivation that would decide the check.
void decideByHand(const Tx& tx, const Obj& org, const Json* evidence, CheckResult& r) {
  if (evidence) {
    // May be empty if the entry holds only a note. The derivation below then decides the status,
    // with the recorded note already in place.
    r.Status = member(*evidence, "status");
    copyEvidence(*evidence, r);
  }
  // The order matters: the derivation is not even asked once a recorded status exists. The status
  // is tested a second time because deriveCheck writes to r and may have set one although it
  // returned false; that one must not be overwritten by the fallback.
  if (r.Status.empty() && !deriveCheck(tx, org, r) && r.Status.empty()) {
    // Nobody has decided the check, so it is assigned by responsibility: to the customer if the
    // catalogue says so, otherwise to the provider's open work.
    r.Status = r.Resp == "customer" ? "customer" : "manual_open";
  }
}

}  // namespace

// Turns the list round, from note to checks into check to note, so that evalCompliance needs one
// lookup per check. The new index is built in full before it is published, so a concurrent
// evaluation sees either the old or the new one and never a half-filled one.
void setPolicyNotes(std::span<const PolicyNoteRef> notes) {
  auto index = std::make_shared<NoteIndex>();
  for (const PolicyNoteRef& n : notes) {
    // try_emplace leaves an existing entry alone, which makes the first note win. If notes A and B
    // both name a check and A comes first, the check keeps A; a plain assignment would give it to
    // B.
    for (const std::string& check : n.Checks) index->try_emplace(check, n.Key, n.Title);
  }
  gNotes.store(std::move(index));
}

std::vector<CheckResult> evalCompliance(const Tx& tx, const Obj& org) {
  const auto evidence = manualEvidence(org);
  // Loaded once before the loop, so all results of a run come from the same index even if
  // setPolicyNotes is called meanwhile. The pointer also keeps that index alive until the function
  // returns.
  const std::shared_ptr<const NoteIndex> notes = gNotes.load();
  // Only a customer with a tenant has synchronised objects worth reading.
  std::optional<Measured> measured;
  // Stays unset without a tenant id, and this absence is what decideTechnical receives as a null
  // pointer.
  if (!text(org, "tenantId").empty()) measured.emplace(measure(tx, org));

  std::vector<CheckResult> out;
  // Exactly one result is added per check, so the vector never has to grow and move the results
  // already made.
  out.reserve(complianceCatalog().size());
  for (const ComplianceCheck& c : complianceCatalog()) {
    // The result starts from the catalogue entry and is then completed in place through this
    // reference, which is used only until the next one is added.
    CheckResult& r = out.emplace_back(CheckResult{c});
    auto ev = evidence.find(c.ID);
    const Json* entry = ev == evidence.end() ? nullptr : ev->second;
    if (c.Kind == "technical") {
      // Passes a pointer into the optional, so Measured is neither copied nor measured again for
      // each check.
      decideTechnical(tx, org, measured ? &*measured : nullptr, entry, r);
    } else {
      decideByHand(tx, org, entry, r);
    }
    if (notes) {
      // Done after the decision and whatever its outcome, so an open or inapplicable check names
      // its note too.
      if (auto n = notes->find(c.ID); n != notes->end()) {
        r.PolicyKey = n->second.first;
        r.PolicyTitle = n->second.second;
      }
    }
  }
  return out;
}

// Hands over two things: a callback that evaluates a customer on demand, and tables that are
// filled during this call. The tables of documents and mappings therefore have to be built before
// this step; rows added to auditDocs later would not appear in the copy made here.
void registerComplianceLink() {
  registerComplianceEvaluator([](const Tx& tx, const Obj& org) {
    std::vector<ComplianceOutcome> out;
    // The results are a temporary that the loop keeps alive and nobody else sees, so their strings
    // can be moved out. Only five fields cross the link; notes, evidence and policy references
    // stay behind.
    for (CheckResult& r : evalCompliance(tx, org)) {
      out.push_back({std::move(r.ID), std::move(r.Title), std::move(r.Kind), std::move(r.Status),
                     std::move(r.Value)});
    }
    return out;
  });
  ComplianceTables t{.checkBaseline = checkBaseline(),
                     .checkDocs = checkDocs(),
                     .auditDocs = {},
                     .docStatus = [](const Tx& tx, std::string_view orgID, const ComplianceDoc& d) {
                       // The row is looked up by key at each call, not at registration. A document
                       // whose key has no audit row is reported as "missing" and not as an error.
                       const AuditDoc* row = auditDocByKey(d.Key);
                       if (!row) return std::string("missing");
                       return auditDocStatus(tx, orgID, *row)["status"].get<std::string>();
                     }};
  // Only key and title are passed on, in the order of the audit documents.
  for (const AuditDoc& d : auditDocs()) t.auditDocs.push_back({d.Key, d.Title});
  registerComplianceTables(std::move(t));
}

}  // namespace pelkar
