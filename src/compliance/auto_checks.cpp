/*
 * Decides the checks that can be answered from stored data, without querying the tenant.
 * evalAuto() picks a rule by check id, and the rule writes status, value text and, where it
 * applies, affected objects into the result it was given. Many rules are plain checklists over the
 * customer's "posture" items; others weigh backups, incidents, devices or sharing, some of them
 * consulting a posture item to tell "nothing found" from "not read yet". That last case becomes
 * "manual_open" rather than a pass or a failure.
 */
#include "compliance/auto_checks.h"

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/local_time.h"
#include "base/msgraph.h"
#include "compliance/catalog.h"
#include "m365/baseline/state.h"
#include "model/history.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {
namespace {

using std::chrono::hours;

// One item of the customer's checklist as the tenant sync left it. An item without a verdict
// (no boolean "ok") still carries the reason in its detail.
struct PostureItem {
  // Whether there is a verdict at all; `ok` means something only when this is true.
  bool determined = false;
  bool ok = false;
  std::string detail;
};

// Reads defensively: a missing or misshapen posture or entry gives an item with no verdict and no
// detail. An "ok" that is not a boolean leaves the verdict open but keeps the detail.
PostureItem postureItem(const Obj& org, std::string_view key) {
  const auto posture = org.P.find("posture");
  if (posture == org.P.end() || !posture->second.is_object()) return {};
  const auto entry = posture->second.find(key);
  if (entry == posture->second.end() || !entry->is_object()) return {};
  PostureItem p;
  const auto ok = entry->find("ok");
  p.determined = ok != entry->end() && ok->is_boolean();
  p.ok = p.determined && ok->get<bool>();
  p.detail = js(*entry, "detail");
  return p;
}

// The checklist over `keys`: one line per item that says anything, "pass" only when every
// item has passed, "manual_open" while no item has a verdict yet.
void postureChecklist(const Obj& org, std::initializer_list<std::string_view> keys,
                      CheckResult& r) {
  std::vector<std::string> lines;
  int determined = 0, passed = 0;
  for (std::string_view key : keys) {
    const PostureItem p = postureItem(org, key);
    if (p.determined) {
      lines.push_back((p.ok ? "✓ " : "✗ ") + p.detail);
      ++determined;
      if (p.ok) ++passed;
    } else if (!p.detail.empty()) {
      lines.push_back(p.detail);
    }
  }
  r.Value = fmt::format("{}", fmt::join(lines, " · "));
  if (determined == 0) {
    // Details of items without a verdict stay in the value as the reason; the general text appears
    // only when there is nothing else to show.
    r.Status = "manual_open";
    if (r.Value.empty()) r.Value = "Noch kein Abgleich mit Microsoft 365";
  } else if (passed == int(keys.size())) {
    r.Status = "pass";
  } else {
    r.Status = passed > 0 ? "partial" : "fail";
  }
}

// The customer's live objects of the class: those whose first "org" is the customer, and,
// for synchronised classes, not gone from the tenant.
std::vector<const Obj*> customerObjects(const Tx& tx, const Obj& org, std::string_view cls,
                                        bool dropRemoved) {
  std::vector<const Obj*> out = orgObjects(tx, cls, org.ID);
  if (dropRemoved) std::erase_if(out, [](const Obj* o) { return o->B("m365Removed"); });
  return out;
}

// Strictly older: an age of exactly the limit is still in time.
bool olderThan(const Time& t, const Time& now, std::chrono::hours age) {
  return since(t, now) > age;
}

// Goes from no connector ("fail") over no status yet ("manual_open") to judging the last backup by
// its age and result.
void backupRule(const Tx& tx, const Obj& org, CheckResult& r) {
  if (!org.B("hornetConnected")) {
    r.Status = "fail";
    r.Value = "Kein Backup-Connector (Hornetsecurity) eingerichtet";
    return;
  }
  const auto status = org.P.find("hornetStatus");
  if (status == org.P.end() || !status->second.is_object()) {
    r.Status = "manual_open";
    r.Value = "Backup-Status noch nicht abgefragt";
    return;
  }
  // A missing or unreadable date becomes the zero time, which the check below treats as a failure.
  const Time last = parseRFC3339(js(status->second, "lastBackup")).value_or(Time{});
  const std::string result = js(status->second, "result");
  const std::string_view label = result == "success"   ? "erfolgreich"
                                 : result == "warning" ? "mit Warnungen"
                                 : result == "failed"  ? "fehlgeschlagen"
                                                       : "";
  r.Value = fmt::format("Letzte Sicherung {} – {}", localMinuteDE(last), label);
  // Age is judged before the result, so a successful backup from 50 hours ago fails, while one
  // with warnings from 10 hours ago is "partial".
  if (last.isZero() || olderThan(last, tx.now(), hours(48)) || result == "failed") {
    r.Status = "fail";
  } else {
    r.Status = result == "warning" ? "partial" : "pass";
  }
}

void restoreTestRule(const Tx& tx, const Obj& org, CheckResult& r) {
  const Time tested = org.T("backupLastTested");
  if (tested.isZero()) {
    r.Status = "manual_open";
    r.Value = "Rücksicherung noch nicht getestet (Datum am Kunden unter Backup eintragen)";
  } else if (olderThan(tested, tx.now(), hours(365 * 24))) {
    r.Status = "fail";
    r.Value = "Letzter Test älter als 12 Monate (" + localDateDE(tested) + ")";
  } else {
    r.Status = "pass";
    r.Value = "Zuletzt getestet am " + localDateDE(tested);
  }
}

// Overdue incidents outrank open ones, and open ones outrank the state of the feed. With three
// open, one of them high, new and detected 80 hours ago, the result is "fail" and its text counts
// just that one.
void incidentRule(const Tx& tx, const Obj& org, CheckResult& r) {
  int open = 0, late = 0;
  // Incidents are not filtered by the "m365Removed" mark, unlike the devices, sites and media
  // below.
  for (const Obj* o : customerObjects(tx, org, "SecurityIncident", false)) {
    const std::string status = o->S("secStatus");
    if (status == "resolved") continue;
    ++open;
    // Only untouched incidents of high or medium severity can become overdue; others that are not
    // resolved count as open, whatever their age.
    const std::string sev = o->S("secSeverity");
    // A missing detection time reads as the zero time and so as long overdue.
    if ((sev == "high" || sev == "medium") && status == "new" &&
        olderThan(o->T("detectedAt"), tx.now(), hours(72))) {
      r.Affected.push_back(affectedEntry(*o));
      ++late;
    }
  }
  const PostureItem xdr = postureItem(org, "defenderXdr");
  if (late > 0) {
    r.Status = "fail";
    r.Value = fmt::format("{} Vorfälle (hoch/mittel) länger als 3 Tage unbearbeitet", late);
  } else if (open > 0) {
    r.Status = "partial";
    r.Value = fmt::format("{} offene Vorfälle in Bearbeitung", open);
  } else if (xdr.determined) {
    // Reading the alerts at all is what counts: nothing open and the feed is connected.
    r.Status = "pass";
    r.Value = "Keine offenen Sicherheitsvorfälle";
  } else {
    r.Status = "manual_open";
    r.Value = xdr.detail.empty() ? "Defender XDR nicht angebunden" : xdr.detail;
  }
}

void privateDeviceRule(const Tx& tx, const Obj& org, CheckResult& r) {
  const std::vector<const Obj*> devices = customerObjects(tx, org, "PersonalDevice", true);
  const PostureItem app = postureItem(org, "appProtection");
  // Without private devices there is nothing to protect, so the check passes even if the app
  // protection policy has no verdict.
  if (devices.empty()) {
    r.Status = "pass";
    r.Value = "Keine privaten Geräte mit Unternehmenszugriff erkannt";
  } else if (app.determined && app.ok) {
    r.Status = "pass";
    r.Value = fmt::format("{} private Geräte, App-Schutz aktiv ({})", devices.size(), app.detail);
  } else if (app.determined) {
    r.Status = "fail";
    r.Value = fmt::format("{} private Geräte ohne App-Schutzrichtlinie", devices.size());
    for (const Obj* d : devices) {
      AffectedEntry e = affectedEntry(*d);
      // The user's name goes into the entry's name so that it shows wherever affected names are
      // listed.
      e["name"] += " (" + d->S("userName") + ")";
      r.Affected.push_back(std::move(e));
    }
  } else {
    r.Status = "manual_open";
    r.Value = app.detail;
  }
}

// Anonymous links and guest permissions in a site's folder tree. Every folder lists the
// permissions it holds, inherited ones included, so one grant on a folder with two
// sub-folders counts three times: each is a place where the data is reachable.
int sharedGrants(const Obj& site) {
  int count = 0;
  // Holds pointers into the site's stored JSON, which must not change during the walk. The last
  // list added is visited first; the order does not matter for a count.
  std::vector<const Json*> pending;  // folder lists still to walk; no recursion on stored data
  if (const auto f = site.P.find("folders"); f != site.P.end()) pending.push_back(&f->second);
  while (!pending.empty()) {
    const Json* folders = pending.back();
    pending.pop_back();
    // Catches a "folders" or "children" value that is not a list, since both are queued unchecked.
    if (!folders->is_array()) continue;
    for (const Json& folder : *folders) {
      if (!folder.is_object()) continue;
      if (const auto perms = folder.find("perms"); perms != folder.end() && perms->is_array()) {
        for (const Json& p : *perms) {
          if (!p.is_object()) continue;
          // One condition for both cases, so a permission that is an anonymous link and also
          // marked as guest counts once.
          if (js(p, "link").starts_with("anonymous") || js(p, "kind") == "Gast/extern") ++count;
        }
      }
      if (const auto children = folder.find("children"); children != folder.end()) {
        pending.push_back(&*children);
      }
    }
  }
  return count;
}

// Sites with grants are listed even when the status stays "manual_open". Sites with 3 and 2 grants
// are named with "(3)" and "(2)" and give a total of 5.
void sharingRule(const Tx& tx, const Obj& org, CheckResult& r) {
  int sum = 0;
  for (const Obj* site : customerObjects(tx, org, "SharePointSite", true)) {
    const int n = sharedGrants(*site);
    if (n == 0) continue;
    AffectedEntry e = affectedEntry(*site);
    e["name"] += fmt::format(" ({})", n);
    r.Affected.push_back(std::move(e));
    sum += n;
  }
  // Only whether the permissions were read matters, not that item's own verdict. Grants found lead
  // to "partial" and never to "fail", since they may be justified.
  if (postureItem(org, "spPermissions").determined) {
    r.Status = sum > 0 ? "partial" : "pass";
    r.Value = sum > 0 ? fmt::format("{} anonyme Links/Gastfreigaben – prüfen und begründen", sum)
                      : "Keine anonymen Links oder Gastfreigaben in Ordnern";
  } else {
    r.Status = "manual_open";
    r.Value = "Ordnerberechtigungen noch nicht gelesen";
  }
}

void removableMediaRule(const Tx& tx, const Obj& org, CheckResult& r) {
  // Runs first because it sets status and value; the count of waiting media then adjusts that
  // status.
  postureChecklist(org, {"removablePolicy"}, r);
  int pending = 0;
  for (const Obj* m : customerObjects(tx, org, "RemovableMedia", true)) {
    if (m->S("mediaStatus") != "pending") continue;
    r.Affected.push_back(affectedEntry(*m));
    ++pending;
  }
  if (pending == 0) return;
  r.Detail = fmt::format("{} Wechseldatenträger warten auf Freigabe", pending);
  // Waiting media only lower a pass. "fail" and "manual_open" stay, so the count never makes a
  // result look better.
  if (r.Status == "pass") r.Status = "partial";
}

}  // namespace

// Returns false for an id without a rule and leaves the result untouched. The rules append to
// r.Affected without clearing it, so it should arrive empty.
bool evalAuto(const Tx& tx, const Obj& org, CheckResult& r) {
  const std::string_view id = r.ID;
  // Ids with this prefix are tested first and go wholly to the baseline evaluation, whose answer
  // is also the return value.
  if (id.starts_with("bl-")) return evalBaselineCheck(tx, org, id, r.Status, r.Value);
  if (id == "laps") {
    postureChecklist(org, {"lapsPolicy"}, r);
  } else if (id == "firewall") {
    postureChecklist(org, {"firewallPolicy", "firewallActive"}, r);
  } else if (id == "archive") {
    postureChecklist(org, {"archive", "autoExpand"}, r);
  } else if (id == "retention") {
    postureChecklist(org, {"retention"}, r);
  } else if (id == "mail-protection") {
    postureChecklist(org, {"safeLinks", "safeAttach", "antiPhish"}, r);
  } else if (id == "conditional-access") {
    postureChecklist(org, {"caMfa", "caLegacy"}, r);
  } else if (id == "email-auth") {
    // DKIM is all the tenant tells; SPF and DMARC live in DNS and are checked elsewhere.
    postureChecklist(org, {"dkim"}, r);
    // The hint is added only to a pass, where a reader could otherwise take DKIM alone for the
    // whole of mail authentication.
    if (r.Status == "pass") {
      r.Detail = "SPF/DMARC zusätzlich unter Sicherheit › E-Mail-Sicherheit (DNS-Abfrage) prüfen";
    }
  } else if (id == "removable-media") {
    removableMediaRule(tx, org, r);
  } else if (id == "backup") {
    backupRule(tx, org, r);
  } else if (id == "backup-test") {
    restoreTestRule(tx, org, r);
  } else if (id == "sec-incidents") {
    incidentRule(tx, org, r);
  } else if (id == "byod-protection") {
    privateDeviceRule(tx, org, r);
  } else if (id == "external-sharing") {
    sharingRule(tx, org, r);
  } else {
    return false;
  }
  return true;
}

}  // namespace pelkar
