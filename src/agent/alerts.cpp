// Alerts of monitor instances and the connector that turns them into incidents.
#include <utility>

#include "agent/agent.h"
#include "agent/health.h"
#include "base/error.h"
#include "base/log.h"
#include "model/create.h"
#include "model/events.h"
#include "model/history.h"
#include "model/status.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Changes that follow from a monitor's state are recorded under the first actor, those the
// connector makes under the second.
const Actor kHealthActor{"", std::string(kHealthService)};
const Actor kConnectorActor{"", std::string(kAlertConnector)};

// A missing property or one that is not text matches nothing, so isOpen counts an alert without a
// resolution state as open.
bool textIs(const Obj& o, std::string_view prop, std::string_view value) {
  auto it = o.P.find(prop);
  return it != o.P.end() && it->second.is_string() &&
         it->second.get_ref<const std::string&>() == value;
}

bool isOpen(const Obj& alert) {
  return !textIs(alert, "resolutionState", "255");
}

// The open alerts of one key, oldest first. Closed alerts pile up by the ten thousand, so the
// store keeps alerts by key (attachHealth) rather than this walking all of them per report.
std::vector<const Obj*> openAlerts(const Tx& tx, std::string_view key) {
  std::vector<const Obj*> out = tx.WithText("Alert", "key", key);
  std::erase_if(out, [](const Obj* a) { return !isOpen(*a); });
  return out;
}

// A missing, empty or non-array list sets no limit. With ["critical"] a "warning" is refused; with
// [] both pass.
bool listAllows(const Json& rule, const char* key, const std::string& value) {
  auto it = rule.find(key);
  if (it == rule.end() || !it->is_array() || it->empty()) return true;
  for (const Json& v : *it) {
    if (v.is_string() && v.get<std::string>() == value) return true;
  }
  return false;
}

// Missing or non-text entries give "", which the caller takes as no restriction for "org".
std::string ruleText(const Json& rule, const char* key) {
  auto it = rule.find(key);
  return it != rule.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string severityLabel(std::string_view s) {
  if (s == "critical") return "Kritisch";
  if (s == "warning") return "Warnung";
  return "";
}

// The first live, enabled alert connector with the switch on.
const Obj* connectorWith(const Tx& tx, std::string_view sw) {
  for (const Obj* c : tx.Live("Connector")) {
    if (c->S("type") == "om" && c->B("enabled") && c->B(sw)) return c;
  }
  return nullptr;
}

}  // namespace

// Keeps one open alert per computer and state key: while one is open, a repeat updates it, and
// only when none is open is a new one added. The loop returns in its first pass, so the oldest
// open alert takes the update.
void raiseAlert(Tx& tx, const Obj& pc, const Obj& monitor, std::string_view stateKey,
                std::string_view target, std::string_view state, std::string_view context,
                const Time& now) {
  const std::string key = pc.ID + "|" + std::string(stateKey);
  const std::string severity = state == "critical" || state == "warning" ? std::string(state) : "";
  for (const Obj* a : openAlerts(tx, key)) {
    Obj* m = tx.Mut(a);
    const std::string old = m->S("severity");
    m->P["severity"] = severity;
    m->P["repeatCount"] = m->I("repeatCount") + 1;
    m->P["description"] = std::string(context);
    m->SetT("lastModified", now);
    m->Modified = now;
    // A repeat at the same severity leaves no history entry. A changed one goes to the connector
    // again, since a rule for "critical" may now accept what it refused as "warning"; an alert
    // that already has an incident is not given a second.
    if (old != severity) {
      addHist(tx, *m, kHealthActor, "Schweregrad geändert", {{"severity", old, severity}});
      alertToIncident(tx, *m);
    }
    return;
  }
  const std::string name = pc.S("displayName");
  Obj o;
  o.Class = "Alert";
  o.P["displayName"] =
      monitor.S("displayName") + (target.empty() ? "" : " (" + std::string(target) + ")");
  o.P["description"] = std::string(context);
  o.P["severity"] = severity;
  const std::string prio = monitor.S("alertPriority");
  o.P["priority"] = prio.empty() ? "medium" : prio;
  o.P["resolutionState"] = "0";
  o.P["source"] = target.empty() ? name : std::string(target);
  o.P["path"] = target.empty() ? name : name + "\\" + std::string(target);
  o.P["repeatCount"] = 0;
  o.P["key"] = key;
  o.SetT("created", now);
  o.SetT("lastModified", now);
  o.Rel["computer"] = {pc.ID};
  o.Rel["monitor"] = {monitor.ID};
  o.Rel["org"] = {pc.R1("org")};
  Obj* a = tx.Add(std::move(o));
  addHist(tx, *a, kHealthActor, "Warnung erstellt", {});
  announce(tx, *a, "created", {});
  // Comes last because the rules read the severity, priority, organisation and computer stored
  // above.
  alertToIncident(tx, *tx.Get(a->ID));
}

void closeAlertsForKey(Tx& tx, const Obj& pc, std::string_view stateKey, const Time& now) {
  const std::string key = pc.ID + "|" + std::string(stateKey);
  for (const Obj* a : openAlerts(tx, key)) closeAlert(tx, *a, kHealthActor, now, true);
}

// Expects an open alert, as both callers ensure: closing one twice would overwrite timeResolved
// and add a second history entry.
void closeAlert(Tx& tx, const Obj& alert, const Actor& actor, const Time& now, bool automatic) {
  Obj* a = tx.Mut(&alert);
  // Taken before the overwrite, so the history shows the real old value, or null when none was
  // stored.
  const Json old = a->P.count("resolutionState") ? a->P["resolutionState"] : Json();
  a->P["resolutionState"] = "255";
  a->SetT("timeResolved", now);
  a->SetT("lastModified", now);
  a->Modified = now;
  const Change change{"resolutionState", old, "255"};
  addHist(tx, *a, actor,
          automatic ? "Automatisch aufgelöst (Monitor wieder fehlerfrei)" : "Warnung geschlossen",
          {change});
  announce(tx, *a, "updated", {change});

  const Obj* inc = tx.Get(a->R1("incident"));
  // An incident that is already finished is left as it is, so the alert's closing does not change
  // its status again.
  if (!inc || isFinishedStatus(inc->S("status"))) return;
  const Obj* con = connectorWith(tx, "resolveIncident");
  if (!con) return;
  // An incident is resolved by closing it; the closing calls back into onIncidentResolved,
  // which finds this alert closed already.
  const std::string desc = "Die Warnung wurde geschlossen: " + a->S("displayName");
  try {
    // If setStatus fails, the savepoint takes back its partial changes while the alert stays
    // closed.
    tx.Savepoint([&] {
      setStatus(tx, *inc, "Closed", kConnectorActor,
                {{"resolutionCategory", "res.auto"}, {"resolutionDescription", desc}});
    });
  } catch (const Error& e) {
    logf("Connector: Vorfall nicht gelöst: {}", e.what());
  }
}

// Creates at most one incident per alert: the first matching rule of the first connector that has
// one wins, and later rules and connectors are not tried.
void alertToIncident(Tx& tx, const Obj& alert) {
  if (!alert.R1("incident").empty()) return;
  const std::string severity = alert.S("severity"), priority = alert.S("priority");
  const std::string org = alert.R1("org");
  for (const Obj* con : tx.Live("Connector")) {
    if (con->S("type") != "om" || !con->B("enabled")) continue;
    auto rules = con->P.find("rules");
    if (rules == con->P.end() || !rules->second.is_array()) continue;
    for (const Json& rule : rules->second) {
      if (!rule.is_object()) continue;
      // A rule is on unless "enabled" is explicitly false; a missing or non-boolean value counts
      // as on.
      if (auto en = rule.find("enabled"); en != rule.end() && en->is_boolean() && !en->get<bool>())
        continue;
      if (!listAllows(rule, "severity", severity) || !listAllows(rule, "priority", priority))
        continue;
      if (const std::string ro = ruleText(rule, "org"); !ro.empty() && ro != org) continue;

      Props props;
      props["title"] = alert.S("displayName") + " – " + alert.S("path");
      props["description"] = "Warnung aus der Überwachung.\n\nQuelle: " + alert.S("source") +
                             "\nPfad: " + alert.S("path") +
                             "\nSchweregrad: " + severityLabel(severity) +
                             "\nBeschreibung: " + alert.S("description");
      props["source"] = "src.om";
      if (severity == "critical") props["urgency"] = "1";
      Rels rels;
      const Obj* pc = tx.Get(alert.R1("computer"));
      if (pc) rels["affectedItems"] = {pc->ID};
      // The computer's primary user is preferred, then the account "ueberwachung"; if neither
      // exists the incident is created without an affected user.
      if (pc && !pc->R1("primaryUser").empty()) {
        rels["affectedUser"] = {pc->R1("primaryUser")};
      } else if (const Obj* u = tx.Find("User", "userName", "ueberwachung")) {
        rels["affectedUser"] = {u->ID};
      }
      rels["alert"] = {alert.ID};
      std::string incID, ticket;
      try {
        // A creation that fails halfway is undone by itself, so the alert and the rest of the
        // report's changes survive.
        tx.Savepoint([&] {
          Obj* inc = createObject(tx, "Incident", props, rels, kConnectorActor,
                                  CreateOpts{ruleText(rule, "template"), false});
          incID = inc->ID;
        });
      } catch (const std::exception& e) {
        logf("Connector: Vorfall nicht erstellt: {}", e.what());
        // Gives up without trying further rules. The alert still has no incident, so a later
        // change of severity tries again.
        return;
      }
      Obj* inc = tx.Mut(incID);
      // Fills the organisation only where creation left it empty, so one set there is kept.
      if (inc->R1("org").empty() && !org.empty()) inc->Rel["org"] = {org};
      // The link is kept on both sides: onIncidentResolved follows it from the incident to the
      // alert, closeAlert the other way. Both must be set.
      inc->Rel["alert"] = {alert.ID};
      ticket = displayID(*inc);
      Obj* a = tx.Mut(alert.ID);
      a->Rel["incident"] = {incID};
      a->P["ticketId"] = ticket;
      // Not "255", so the alert still counts as open and further reports update it instead of
      // raising another.
      a->P["resolutionState"] = "248";
      addHist(tx, *a, kConnectorActor, "Vorfall " + ticket + " erstellt", {});
      tx.Mut(con)->SetT("lastRun", tx.now());
      return;
    }
  }
}

// The counterpart of closeAlert's incident step, with its own switch: "resolveAlert" here,
// "resolveIncident" there. A closed alert returns early, which stops the two from calling each
// other endlessly.
void onIncidentResolved(Tx& tx, const Obj& incident) {
  const Obj* alert = tx.Get(incident.R1("alert"));
  if (!alert || alert->Class != "Alert" || !isOpen(*alert)) return;
  if (!connectorWith(tx, "resolveAlert")) return;
  closeAlert(tx, *alert, kConnectorActor, tx.now(), false);
}

void sweepClosedAlerts(Health& h, Tx& tx, const Time& now) {
  const int64_t days = tx.SettingInt("alertCloseDays", 0);
  // Zero, the default, or a negative number turns the sweep off.
  if (days <= 0) return;
  // The first call sweeps at once, later ones at most hourly, because the sweep looks through the
  // live alerts of the whole store.
  if (!h.lastAlertSweep.isZero() && since(h.lastAlertSweep, now) < std::chrono::hours(1)) return;
  h.lastAlertSweep = now;
  const int64_t limit = days * 86400;
  for (const Obj* a : tx.LiveWhere("Alert", [](const Obj& o) { return !isOpen(o); })) {
    const Time t = a->T("timeResolved");
    // With 30 days the limit is 2592000 seconds: an alert closed exactly that long ago stays, one
    // second more and it goes. Without a timeResolved the age is unknown and the alert is kept.
    if (t.isZero() || now.sec - t.sec <= limit) continue;
    Obj* m = tx.Mut(a);
    // The alert is only marked as deleted, with time and actor; the object itself is not removed
    // here.
    m->Deleted = true;
    m->DeletedAt = now;
    m->DeletedBy = std::string(kHealthService);
  }
}

}  // namespace pelkar
