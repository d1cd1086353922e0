/*
 * Turns maintenance plans into service requests and serves the pages that list, create and run
 * them. Plans usually start as copies of the fixed templates, made by hMaintenanceStandard with a
 * first due date from firstDue. From then on either the job or a manual run calls
 * createMaintTicket, which writes the ticket and notes it on the plan, while moving "nextDue" is
 * left to the caller: the job steps on from the old due date, the manual run counts from now.
 * Handlers open their own transactions, whereas the job and the ticket maker work in the one they
 * are given.
 */
#include "msp/maintenance.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/text.h"
#include "model/actors.h"
#include "model/create.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kNotFound = "Objekt nicht gefunden";

// The keys are views of the template literals and the values point into the static template
// vector, so both stay valid as long as that vector is never changed.
std::map<std::string_view, const maintTpl*>& byKey() {
  static std::map<std::string_view, const maintTpl*> m;
  return m;
}

// The trimmed, non-empty lines of a checklist.
std::vector<std::string_view> checkItems(std::string_view text) {
  // The results are views into `text`, so the caller must keep the string alive while it uses
  // them. Empty text gives one pass over an empty line, which is dropped, and so an empty list.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = trimSpace(text.substr(start, end - start));
    if (!l.empty()) out.push_back(l);
    start = end + 1;
  }
  return out;
}

// Days since 1970-01-01 of the calendar day `t` falls on in its own offset.
int64_t dayNumber(const Time& t) {
  // Division in C++ rounds towards zero, so seconds before 1970 need the shift to round down: -1
  // becomes -86400 / 86400 = -1, the day before, where plain division would give day 0.
  const int64_t local = t.sec + t.offset;
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

Time at0600(int64_t day) {
  return Time::fromUnix(day * 86400 + 6 * 3600);
}

}  // namespace

// A template's Key is stored on the plans made from it as "templateKey" and is how
// hMaintenanceStandard knows that a customer already has that plan; after a change of key, the
// next package would create the plan a second time. The other values are copied into the plan, so
// editing them here affects new plans only. An Interval that nextInterval does not know runs
// monthly.
const std::vector<maintTpl>& maintTemplates() {
  static const std::vector<maintTpl> t = {
      {"mt-accounts", "Benutzer- und Administratorkonten prüfen", "monthly", 20,
       "ISO 27001 A.5.18 · NIS2 Art. 21(2)(i)",
       "Konten ohne Anmeldung seit 90 Tagen prüfen\n"
       "Ausgetretene Mitarbeiter mit dem Kunden abgleichen (Offboarding)\n"
       "Globale Administratoren: 2–4, nur Admin-Konten\n"
       "Gastkonten prüfen\n"
       "Lizenzen auf gesperrten Konten freigeben"},
      {"mt-patch", "Updates und Gerätekonformität prüfen", "monthly", 30,
       "ISO 27001 A.8.8 · BSI OPS.1.1.3",
       "Nicht konforme Geräte in Intune klären\n"
       "Geräte ohne Abgleich seit 14 Tagen klären\n"
       "Windows-Funktionsupdate-Stand prüfen (kein Windows 10 mehr)\n"
       "Browser, PDF-Reader und Fachsoftware aktuell\n"
       "Defender-Signaturen und Manipulationsschutz aktiv"},
      {"mt-security", "Sicherheitslage prüfen", "monthly", 20,
       "NIS2 Art. 21(2)(b) · ISO 27001 A.5.25",
       "Offene Sicherheitsvorfälle (Defender) abarbeiten\n"
       "Riskante Anmeldungen prüfen\n"
       "Sicherheitswert in Pelkar prüfen und nächste Schritte planen\n"
       "Quarantäne und gemeldete Phishing-Mails prüfen"},
      {"mt-license", "Lizenzen abgleichen", "monthly", 15, "Kostenkontrolle (Microsoft NCE)",
       "Lizenzabgleich in Pelkar: zugewiesen gegen abgerechnet\n"
       "Ungenutzte Lizenzen vor der nächsten Verlängerung reduzieren\n"
       "Testlizenzen kündigen oder umstellen"},
      {"mt-backup-restore", "Rücksicherung testen", "quarterly", 30,
       "ISO 27001 A.8.13 · BSI CON.3 · NIS2 Art. 21(2)(c)",
       "Eine Datei und ein Postfachelement aus dem Backup zurücksichern\n"
       "Ergebnis und Dauer dokumentieren\n"
       "„Rücksicherung getestet am“ am Kunden eintragen\n"
       "Backup-Berichte der letzten 90 Tage auf Fehler prüfen"},
      {"mt-network", "Firewall, WLAN und Switches prüfen", "quarterly", 30, "BSI NET.1.2 · NET.3.2",
       "Firmware-Stände prüfen und Updates planen\n"
       "Firewall-Freigaben auf Aktualität prüfen\n"
       "VPN-Zugänge ausgeschiedener Mitarbeiter entfernen\n"
       "Konfiguration sichern"},
      {"mt-breakglass", "Notfallkonten testen", "quarterly", 15,
       "CIS Microsoft 365 v6 1.1.2 / 2.2.1",
       "Anmeldung mit jedem Notfallkonto testen\n"
       "Warnung bei der Anmeldung ausgelöst?\n"
       "FIDO2-Schlüssel im Tresor, Eintrag im Kennwort-Tresor aktuell"},
      {"mt-qbr", "Kundengespräch mit Quartalsbericht", "quarterly", 60, "Kundenbindung · Roadmap",
       "Quartalsbericht in Pelkar erzeugen (Berichte › Kundenbericht)\n"
       "Termin mit der Geschäftsführung vereinbaren\n"
       "Roadmap, Budget und Lebenszyklus der Geräte besprechen\n"
       "Vereinbarte Maßnahmen als Änderungen anlegen"},
      {"mt-manual", "Nicht prüfbare Sicherheitseinstellungen bestätigen", "halfyear", 30,
       "CIS Microsoft 365 v6 (Teams, SharePoint, PIM, SSPR)",
       "Teams: externer Zugriff und Besprechungsrichtlinie\n"
       "SharePoint: Standard-Freigabelinks und Gastablauf\n"
       "PIM und Self-Service-Kennwortzurücksetzung\n"
       "Ergebnis in der Richtlinienaktivierung mit „Prüfen…“ bestätigen"},
      {"mt-docs", "Dokumentation und Notfallplan aktualisieren", "yearly", 60,
       "ISO 27001 A.5.30 · NIS2 Art. 21(2)(c)",
       "Netzwerkplan und Standortdokumentation prüfen\n"
       "Notfallplan und Ansprechpartner aktualisieren\n"
       "Audit-Dokumente (AVV, TOMs) auf Gültigkeit prüfen\n"
       "Zugangsdaten im Tresor auf Aktualität prüfen"},
      {"mt-awareness", "Sicherheitsschulung der Mitarbeiter", "yearly", 60,
       "NIS2 Art. 21(2)(g) · ISO 27001 A.6.3",
       "Kurzschulung Phishing, Kennwörter, Passkeys durchführen\n"
       "Teilnehmerliste dokumentieren\n"
       "Hilfeartikel im Kundenportal empfehlen"},
  };
  return t;
}

// Until this has run, maintTplByKey finds nothing and hMaintenanceStandard would create no plans.
// Clearing first lets it run again without stale entries; of two templates with the same key, the
// first would win.
void buildMaintTplByKey() {
  auto& m = byKey();
  m.clear();
  for (const maintTpl& t : maintTemplates()) m.emplace(t.Key, &t);
}

const maintTpl* maintTplByKey(std::string_view key) {
  const auto& m = byKey();
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// "monthly" has no test of its own and takes the last line. As a missing day rolls over, 31
// January 2025 plus one month is 3 March, and later steps go on from the 3rd. Plans that start on
// the first of a month, as firstDue sets them, do not drift like this.
Time nextInterval(const Time& t, std::string_view interval) {
  if (interval == "weekly") return t.add(std::chrono::hours(7 * 24));
  if (interval == "quarterly") return addMonths(t, 3);
  if (interval == "halfyear") return addMonths(t, 6);
  if (interval == "yearly") return addMonths(t, 12);
  return addMonths(t, 1);
}

Time firstDue(const Time& now, std::string_view interval) {
  const int64_t day = dayNumber(now);
  if (interval == "weekly") {
    // Sunday is 0 and Tuesday 2. The second "+ 7) % 7" keeps days before 1970 within 0 to 6,
    // because % can yield a negative result.
    const int64_t weekday = ((day + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    // From a Thursday (4) this is (2 - 4 + 7) % 7 = 5 days ahead. On a Tuesday it gives 0, which
    // is raised to 7 so that a new plan is not due on the day it is created.
    int64_t ahead = (2 - weekday + 7) % 7;
    if (ahead == 0) ahead = 7;
    return at0600(day + ahead);
  }
  const date::year_month_day ymd{date::sys_days{date::days{day}}};
  // Going to day 1 before adding the month avoids dates that do not exist, such as 31 February,
  // and the year carries over: 15 December 2025 gives 1 January 2026.
  const date::year_month_day first = ymd.year() / ymd.month() / 1 + date::months(1);
  return at0600(date::sys_days{first}.time_since_epoch().count());
}

// Must run in a write transaction, and leaves "nextDue" alone, so each caller has to move it or
// the plan stays due. The customer is looked up before anything is written, so a plan without one
// fails with no trace.
Obj* createMaintTicket(Tx& tx, const Obj& plan, const Time& now, const Actor& actor) {
  const std::string orgID = plan.R1("org");
  const Obj* org = tx.Get(orgID);
  if (!org) throw Error(std::string(kNotFound));
  std::string desc = "Wiederkehrende Wartung aus dem Wartungsplan";
  if (const std::string why = plan.S("why"); !why.empty()) desc += " (" + why + ")";
  desc += ".\n\nCheckliste:\n";
  // Kept in a local because the items from checkItems are views into this string.
  const std::string checklist = plan.S("checklist");
  for (std::string_view item : checkItems(checklist)) {
    desc += "☐ ";
    desc += item;
    desc += '\n';
  }
  // Zero or negative minutes leave the line about the planned effort out.
  if (const int64_t minutes = plan.I("minutes"); minutes > 0) {
    desc += fmt::format("\nGeplanter Aufwand: {} Minuten", minutes);
  }
  Rels rels;
  rels["org"] = {orgID};
  rels["maintenancePlan"] = {plan.ID};
  // The ticket names the user "ueberwachung" as affected where that account exists; otherwise the
  // relation is set to an empty list and the ticket is still made.
  const Obj* watcher = tx.Find("User", "userName", "ueberwachung");
  rels["affectedUser"] =
      watcher ? std::vector<std::string>{watcher->ID} : std::vector<std::string>{};
  if (const std::string a = plan.R1("assignedTo"); !a.empty()) rels["assignedTo"] = {a};
  Props props;
  props["title"] = "Wartung: " + plan.S("displayName") + " – " + org->S("displayName");
  props["description"] = desc;
  props["source"] = "src.console";
  const std::string planID = plan.ID;  // the plan may move while the ticket is added
  Obj* ticket = createObject(tx, "ServiceRequest", props, rels, actor);
  // Fetched again by id after the insertion, and from here on neither `plan` nor `org` is used.
  Obj* p = tx.Mut(planID);
  const std::string no = displayID(*ticket);
  p->SetT("lastCreated", now);
  p->P["lastTicket"] = no;
  addHist(tx, *p, actor, "Ticket " + no + " erzeugt", {});
  return ticket;
}

void maintenanceJob(App&, Tx& tx, const Time& now) {
  // Due plans are gathered as ids first, because making tickets adds and changes objects, which
  // must not happen while the loop walks the live plans. A plan without a due date is never picked
  // up here.
  std::vector<std::string> due;
  for (const Obj* plan : tx.Live("MaintenancePlan")) {
    const Time next = plan->T("nextDue");
    if (plan->B("active") && !next.isZero() && next <= now) due.push_back(plan->ID);
  }
  for (const std::string& id : due) {
    // A plan that cannot make its ticket leaves nothing behind and is tried again later.
    try {
      // One savepoint per plan holds both the ticket and the new due date, so a ticket is not kept
      // without the plan moving on, and a failure does not undo the plans handled before it.
      tx.Savepoint([&] {
        const Obj* plan = tx.Get(id);
        createMaintTicket(tx, *plan, now, systemActor);
        Obj* p = tx.Mut(id);
        const std::string interval = p->S("interval");
        // Steps from the old due date to keep the rhythm: a monthly plan due on 1 March and
        // handled on 10 May passes 1 April and 1 May and stops at 1 June, having made a single
        // ticket. The loop ends only when the date is later than `now`; an equal one would be due
        // again at once.
        Time next = p->T("nextDue");
        while (next <= now) next = nextInterval(next, interval);
        p->SetT("nextDue", next);
      });
    } catch (const std::exception&) {
    }
  }
}

// The "org" filter narrows the plans only; the customer list holds all customers `p` sees,
// whatever the filter.
void hMaintenance(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string only = q.query("org");
  Json orgs = Json::array(), plans = Json::array();
  // The due time travels beside each row so that sorting compares instants, not formatted text.
  // The rows are complete when the transaction ends, and sorting and writing need no store access.
  std::vector<std::pair<Time, Json>> rows;
  app.store().Read([&](const Tx& tx) {
    const Time now = tx.now();
    for (const Obj* o : tx.Live("Organisation")) {
      if (!p.SeesOrg(o->ID)) continue;
      orgs.push_back(
          {{"id", o->ID}, {"name", o->S("displayName")}, {"contractType", o->S("contractType")}});
    }
    for (const Obj* pl : tx.Live("MaintenancePlan")) {
      const std::string org = pl->R1("org");
      if (!p.SeesOrg(org) || (!only.empty() && org != only)) continue;
      const Time due = pl->T("nextDue");
      rows.emplace_back(due, Json{{"id", pl->ID},
                                  {"title", pl->S("displayName")},
                                  {"org", org},
                                  {"orgName", nameOf(tx, org)},
                                  {"interval", pl->S("interval")},
                                  {"nextDue", formatRFC3339Nano(due)},
                                  {"days", daysUntil(now, due)},
                                  {"active", pl->B("active")},
                                  {"lastCreated", pl->S("lastCreated")},
                                  {"lastTicket", pl->S("lastTicket")},
                                  {"items", checkItems(pl->S("checklist")).size()},
                                  {"minutes", pl->I("minutes")},
                                  {"why", pl->S("why")},
                                  {"assignedTo", nameOf(tx, pl->R1("assignedTo"))}});
    }
  });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& r : rows) plans.push_back(std::move(r.second));
  std::vector<Json> sorted(orgs.begin(), orgs.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  // The checklists are not part of this reply.
  Json templates = Json::array();
  for (const maintTpl& t : maintTemplates()) {
    templates.push_back({{"key", t.Key},
                         {"title", t.Title},
                         {"interval", t.Interval},
                         {"minutes", t.Minutes},
                         {"why", t.Why}});
  }
  writeJSON(w, Json{{"plans", std::move(plans)},
                    {"orgs", Json(std::move(sorted))},
                    {"templates", std::move(templates)}});
}

void hMaintenanceStandard(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  // One refusal for unreadable JSON, wrong types, a customer `p` does not see and a missing write
  // right, so the reply does not tell which of them it was.
  const ApiError bad(400, std::string(kBadRequest));
  Json body;
  try {
    body = readJSON(q);
  } catch (const Error&) {
    throw bad;
  }
  std::string org;
  std::vector<std::string> keys;
  if (!body.is_object() || !readMember(body, "org", org)) throw bad;
  if (const Json* k = memberValue(body, "keys")) {
    if (!k->is_array()) throw bad;
    for (const Json& v : *k) {
      if (!v.is_string()) throw bad;
      keys.push_back(v.get<std::string>());
    }
  }
  if (!p.SeesOrg(org) || !p.CanWrite("MaintenancePlan")) throw bad;
  // An empty list of keys, or none sent, means the whole package.
  if (keys.empty()) {
    for (const maintTpl& t : maintTemplates()) keys.emplace_back(t.Key);
  }
  const Actor actor{p.UserID, p.Name};
  int created = 0;
  try {
    app.store().Write([&](Tx& tx) {
      // The id comes from the request and may belong to an object of another class, hence the
      // check of Class as well as of existence.
      const Obj* customer = tx.Get(org);
      if (!customer || customer->Class != "Organisation") throw Error(std::string(kNotFound));
      // Template keys the customer's live plans already carry, paused plans included, since
      // "active" is not looked at. Sending the same request again therefore adds only what is
      // missing.
      std::set<std::string> have;
      for (const Obj* pl : tx.Live("MaintenancePlan")) {
        if (pl->R1("org") == org) have.insert(pl->S("templateKey"));
      }
      for (const std::string& key : keys) {
        // Unknown keys are skipped without an error; the caller sees them only as a lower
        // "created" count.
        const maintTpl* t = maintTplByKey(key);
        if (!t || have.contains(key)) continue;
        Props props;
        props["displayName"] = t->Title;
        props["interval"] = t->Interval;
        props["active"] = true;
        props["minutes"] = t->Minutes;
        props["checklist"] = t->Checklist;
        props["why"] = t->Why;
        props["templateKey"] = t->Key;
        props["nextDue"] = formatRFC3339(firstDue(tx.now(), t->Interval));
        Rels rels;
        rels["org"] = {org};
        createObject(tx, "MaintenancePlan", props, rels, actor);
        ++created;
      }
      // With nothing to add, the customer's history stays untouched and the reply still succeeds
      // with "created" 0.
      if (created > 0) {
        addHist(tx, *tx.Mut(org), actor, fmt::format("Wartungspaket angelegt ({} Pläne)", created),
                {});
      }
    });
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    // Errors from the store or from createObject leave the write early and reach the client as a
    // 400 with their own text, while an ApiError passes through unchanged above.
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"created", created}});
}

void hMaintenanceRun(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string id = q.pathValue("id");
  std::string ticketID;
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* plan = tx.Get(id);
      // An absent plan, an object of another class and a plan of a customer hidden from `p` all
      // give the same message. Neither "active" nor "nextDue" is checked, so a paused plan or one
      // not yet due can be run by hand.
      if (!plan || plan->Class != "MaintenancePlan" || !p.SeesOrg(plan->R1("org"))) {
        throw Error(std::string(kNotFound));
      }
      const Time now = tx.now();
      // Only the ticket's id is copied out, since the reply is written after the transaction has
      // ended.
      ticketID = createMaintTicket(tx, *plan, now, Actor{p.UserID, p.Name})->ID;
      Obj* pl = tx.Mut(id);
      // Counts from now and not from the old due date: a quarterly plan due on 1 June but run on
      // 20 April is next due on 20 July.
      pl->SetT("nextDue", nextInterval(now, pl->S("interval")));
    });
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"id", ticketID}});
}

// The handlers keep a reference to the App, which must outlive the routes; the {id} in the last
// path is what hMaintenanceRun reads with pathValue.
void maintenanceRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/maintenance",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hMaintenance(app, w, q, p); });
  r.console("POST /api/maintenance/standard", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hMaintenanceStandard(app, w, q, p);
  });
  r.console("POST /api/maintenance/{id}/run", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hMaintenanceRun(app, w, q, p);
  });
}

}  // namespace pelkar
