/*
 * Builds the export tables for change, problem, incident, maintenance, appointment, credential and
 * expiry records. orgTableISO picks a builder by the table's key; the builder sets the column
 * titles, then appends one row per record, mostly from the objects that `live` returns for a
 * class. Cells turns the fields of one object into display text. Titles and cells are matched by
 * position alone, so a column has to be added or moved in both places. The tables of changes,
 * problems and incidents also fill t.IDs, one entry per row in the same order.
 */
#include "msp/audit/iso_tables.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "model/history.h"
#include "model/lists.h"
#include "msp/audit/evidence.h"
#include "msp/expiries.h"
#include "msp/schedule.h"
#include "store/store.h"

namespace pelkar {
namespace {

using orgtab::orgTbl;
using Row = std::vector<std::string>;

// Formats the fields of one object for a row. It holds references to the transaction and the
// object, so it must not outlive either; the builders make a new one per loop pass.
struct Cells {
  const Tx& tx;
  const Obj& o;

  std::string text(std::string_view p) const { return o.S(p); }
  std::string label(std::string_view list, std::string_view p) const {
    return listLabel(tx.D().Lists, list, o.S(p));
  }
  std::string when(std::string_view p) const { return orgtab::dt(o, p); }
  std::string oneLine(std::string_view p) const { return lines1(o.S(p)); }
  std::string yesNo(std::string_view p) const { return o.B(p) ? "Ja" : "Nein"; }
  std::string number(std::string_view p) const { return orgtab::numberCell(o, p); }
  std::string created() const { return localMinuteDE(o.Created); }
  // An object without this relation gives an empty cell.
  std::string names(std::string_view rel) const {
    auto it = o.Rel.find(rel);
    return it == o.Rel.end() ? std::string() : orgtab::names(tx, it->second);
  }
};

// Work items newest first; the stable sort keeps the display-name order of equal times.
std::vector<const Obj*> newestFirst(std::vector<const Obj*> objs) {
  // The comparison has to stay strict: with >= two equal times would each sort before the other,
  // which std::stable_sort does not allow, and the order of ties would be lost.
  std::stable_sort(objs.begin(), objs.end(),
                   [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
  return objs;
}

void cols(orgTbl& t, std::initializer_list<std::string_view> titles) {
  for (std::string_view c : titles) t.Cols.emplace_back(c);
}

void changes(const Tx& tx, const orgtab::LiveFn& live, orgTbl& t) {
  cols(t, {"ID",
           "Titel",
           "Status",
           "Kategorie",
           "Risiko",
           "Auswirkung",
           "Priorität",
           "Grund",
           "Geplanter Beginn",
           "Geplantes Ende",
           "Tatsächlicher Beginn",
           "Tatsächliches Ende",
           "Implementierungsplan",
           "Testplan",
           "Rückfallplan",
           "Genehmigung",
           "Ergebnis",
           "Bewertung nach Umsetzung",
           "Erstellt",
           "Erstellt von",
           "Zugewiesen an"});
  const std::vector<const Obj*> items = newestFirst(live("ChangeRequest"));
  // The titles are already set, so an empty table still has its header.
  if (items.empty()) return;
  for (const Obj* o : items) {
    const Cells c{tx, *o};
    // An empty approval text is replaced, so that the cell states that no review activity exists
    // instead of staying blank.
    std::string approval = crApproval(tx, *o);
    if (approval.empty()) approval = "keine Prüfaktivität";
    t.IDs.push_back(o->ID);
    t.Rows.push_back(Row{displayID(*o),
                         c.text("title"),
                         c.label("TicketStatus", "status"),
                         c.label("ChangeCategory", "category"),
                         c.label("ChangeRisk", "risk"),
                         c.label("ChangeImpact", "impact"),
                         c.label("ChangePriority", "priority"),
                         c.oneLine("reason"),
                         c.when("scheduledStart"),
                         c.when("scheduledEnd"),
                         c.when("actualStart"),
                         c.when("actualEnd"),
                         c.oneLine("implementationPlan"),
                         c.oneLine("testPlan"),
                         c.oneLine("backoutPlan"),
                         std::move(approval),
                         c.oneLine("implementationResults"),
                         c.oneLine("postReview"),
                         c.created(),
                         nameOf(tx, o->CreatedBy),
                         c.names("assignedTo")});
  }
}

void problems(const Tx& tx, const orgtab::LiveFn& live, orgTbl& t) {
  cols(t, {"ID", "Titel", "Status", "Klassifizierung", "Bekannter Fehler", "Fehlerbeschreibung",
           "Problemumgehung", "Lösung", "Gelöst am", "Verknüpfte Vorfälle", "Erstellt"});
  const std::vector<const Obj*> items = newestFirst(live("Problem"));
  if (items.empty()) return;
  for (const Obj* o : items) {
    const Cells c{tx, *o};
    int64_t linked = 0;
    // The reverse lookup supplies the candidates; an incident counts when its own reference also
    // reads back as this problem.
    for (const Obj* i : tx.Referrers("Incident", "problem", o->ID))
      if (i->R1("problem") == o->ID) ++linked;
    t.IDs.push_back(o->ID);
    t.Rows.push_back(Row{displayID(*o), c.text("title"), c.label("TicketStatus", "status"),
                         c.label("ProblemClassification", "classification"), c.yesNo("knownError"),
                         c.oneLine("errorDescription"), c.oneLine("workaround"),
                         c.oneLine("resolutionDescription"), c.when("resolvedDate"),
                         std::to_string(linked), c.created()});
  }
}

// The resolved date goes before the closed date, and without either the current time is compared.
// With a target of 10:00, an end at exactly 10:00 is "Ja" and one at 10:01 is "Nein". An
// unfinished incident is "offen" up to 10:00 and "Nein (überschritten)" after it.
std::string targetMet(const Obj& o, const Time& now) {
  const Time target = o.T("targetResolutionTime");
  if (target.isZero()) return "kein Ziel";
  Time end = o.T("resolvedDate");
  if (end.isZero()) end = o.T("closedDate");
  if (!end.isZero()) return end > target ? "Nein" : "Ja";
  return now > target ? "Nein (überschritten)" : "offen";
}

void incidents(const Tx& tx, const orgtab::LiveFn& live, orgTbl& t) {
  cols(t, {"ID", "Titel", "Priorität", "Quelle", "Erstellt", "Erste Reaktion", "Ziel-Lösungszeit",
           "Gelöst/Geschlossen", "Ziel eingehalten", "Lösungskategorie", "Gelöst von"});
  // Read once, so that all rows are judged against the same moment.
  const Time now = tx.now();
  for (const Obj* o : newestFirst(live("Incident"))) {
    const Cells c{tx, *o};
    // Uses the same fallback order as targetMet, so the time shown and the verdict beside it rest
    // on the same date. Change both together.
    std::string ended = c.when("resolvedDate");
    if (ended.empty()) ended = c.when("closedDate");
    t.IDs.push_back(o->ID);
    t.Rows.push_back(
        Row{displayID(*o), c.text("title"), c.number("priority"),
            c.label("IncidentSource", "source"), c.created(), c.when("firstResponseDate"),
            c.when("targetResolutionTime"), std::move(ended), targetMet(*o, now),
            c.label("IncidentResolutionCategory", "resolutionCategory"), c.names("resolvedBy")});
  }
}

void maintenance(const Tx& tx, const orgtab::LiveFn& live, orgTbl& t) {
  cols(t, {"Aufgabe", "Intervall", "Aktiv", "Nächste Fälligkeit", "Durchgeführt (letzte 12 Monate)",
           "Zuletzt erledigt", "Letztes Ticket", "Bezug"});
  const std::vector<const Obj*> plans = live("MaintenancePlan");
  if (plans.empty()) return;
  const Time now = tx.now();
  for (const Obj* o : plans) {
    const Cells c{tx, *o};
    int64_t recent = 0;
    Time latest;
    // The completions of the plan's finished tickets.
    for (const Obj* sr : tx.Referrers("ServiceRequest", "maintenancePlan", o->ID)) {
      // Tickets that are not finished are passed over, as are those whose reference does not read
      // back as this plan.
      if (sr->R1("maintenancePlan") != o->ID || !finishedStatus(sr->S("status"))) continue;
      Time at = sr->T("completedDate");
      // The closed date stands in for a missing completion date. A finished ticket with neither is
      // left out of both the count and the latest date.
      if (at.isZero()) at = sr->T("closedDate");
      if (at.isZero()) continue;
      // The window limits the count but not the latest date: a plan last completed 400 days ago
      // shows 0 completions and still gives that day as "Zuletzt erledigt".
      if (withinDays(at, 365, now)) ++recent;
      if (latest.isZero() || at > latest) latest = at;
    }
    t.Rows.push_back(Row{c.text("displayName"), c.label("MaintenanceInterval", "interval"),
                         c.yesNo("active"), c.when("nextDue"), std::to_string(recent),
                         latest.isZero() ? std::string() : localDateDE(latest),
                         c.text("lastTicket"), c.text("why")});
  }
}

void appointments(const Tx& tx, const orgtab::LiveFn& live, orgTbl& t) {
  cols(t, {"Beginn", "Ende", "Art", "Status", "Techniker", "Ticket", "Betreff", "Ort"});
  // The order follows the time the appointment was created, not its start.
  for (const Obj* o : newestFirst(live("Appointment"))) {
    const Cells c{tx, *o};
    std::string status = o->S("status");
    // A missing status is read as "planned" before the label lookup, so the cell shows that
    // status's label.
    if (status.empty()) status = "planned";
    const std::string tech = o->R1("technician");
    // When the lookup finds no object, the ticket cell stays empty and the row is kept.
    const Obj* item = tx.Get(o->R1("workItem"));
    t.Rows.push_back(Row{c.when("start"), c.when("end"), std::string(apptKindLabel(o->S("kind"))),
                         listLabel(tx.D().Lists, "AppointmentStatus", status),
                         tech.empty() ? std::string() : nameOf(tx, tech),
                         item ? displayID(*item) : std::string(), c.text("displayName"),
                         c.text("location")});
  }
}

void credentials(const Tx& tx, const orgtab::LiveFn& live, orgTbl& t) {
  cols(t, {"Bezeichnung", "Art", "Adresse / Gerät", "Kennwort hinterlegt", "Wechsel alle (Monate)",
           "Zuletzt geändert", "Wechsel fällig", "Zuletzt angezeigt"});
  // Only the flag of the vault entry is read here, never the entry itself.
  for (const Obj* o : live("Credential")) {
    const Cells c{tx, *o};
    const int64_t months = o->I("rotateMonths");
    std::string due;
    // Without a positive interval the due cell stays empty. With one, a password that has no
    // change date is due "sofort"; otherwise the interval is added to the last change, so 6 months
    // from 15 January gives 15 July.
    if (months > 0) {
      const Time last = o->T("lastRotated");
      due = last.isZero() ? std::string("sofort") : localDateDE(addMonths(last, months));
    }
    t.Rows.push_back(Row{c.text("displayName"), c.label("CredentialKind", "kind"), c.text("url"),
                         c.yesNo("hasSecret"), c.number("rotateMonths"), c.when("lastRotated"),
                         std::move(due), c.when("lastRevealed")});
  }
}

// These rows come from collectExpiries and not from the objects of one class, so the function
// takes the customer's id in place of `live`. The predicate accepts that id alone.
void expiries(const Tx& tx, std::string_view orgID, orgTbl& t) {
  cols(t, {"Datum", "Art", "Gegenstand", "Details", "Zu tun"});
  const std::string org(orgID);
  const auto& labels = expKindLabel();
  for (const expItem& e : collectExpiries(
           tx, [&org](std::string_view id) { return id == org; }, org)) {
    // A kind without a label leaves its cell empty and does not drop the row.
    auto label = labels.find(e.Kind);
    t.Rows.push_back(Row{localDateDE(e.Date), label == labels.end() ? std::string() : label->second,
                         e.Title, e.Detail, e.Action});
  }
}

}  // namespace

// The keys here must equal the strings that orgTableISO compares and, except for "ablaufdaten",
// those in orgTableISOClass. A key added here alone would give a table without columns.
const std::vector<orgtab::OrgTableKind>& orgTableKindsISO() {
  static const std::vector<orgtab::OrgTableKind> k = {
      {"aenderungen", "Änderungsregister (Change Management)"},
      {"probleme", "Problemregister"},
      {"vorfaelle-sla", "Vorfälle mit Lösungszeiten (SLA)"},
      {"wartung", "Wartungspläne und Durchführung"},
      {"termine", "Einsätze (Termine)"},
      {"zugangsdaten", "Zugangsdaten-Inventar (ohne Kennwörter)"},
      {"ablaufdaten", "Ablaufdaten (Zertifikate, Verträge)"},
  };
  return k;
}

// Adds the kinds at the "ticket-protokoll" entry and does nothing if the list lacks it.
// newIsoContext counts rows for the kinds in that shared list, so an "L:" reference to a kind not
// in it resolves as absent with 0 entries.
void insertISOKinds() {
  const auto& all = orgtab::orgTableKinds();
  const bool anchor = std::any_of(all.begin(), all.end(), [](const orgtab::OrgTableKind& k) {
    return k.Key == "ticket-protokoll";
  });
  if (anchor) orgtab::insertOrgTableKinds("ticket-protokoll", orgTableKindsISO());
}

// Returns nothing for "ablaufdaten", whose rows belong to no single class, and for an unknown
// kind. The views point to string literals, so the result stays valid after the call.
std::optional<std::string_view> orgTableISOClass(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kRowClass[] = {
      {"aenderungen", "ChangeRequest"}, {"probleme", "Problem"},    {"vorfaelle-sla", "Incident"},
      {"wartung", "MaintenancePlan"},   {"termine", "Appointment"}, {"zugangsdaten", "Credential"}};
  for (const auto& [k, cls] : kRowClass) {
    if (k == kind) return cls;
  }
  return std::nullopt;
}

// An unknown kind leaves `t` as it came, without columns. orgID is used for "ablaufdaten" alone;
// the other tables depend on `live` to return this customer's objects.
void orgTableISO(const Tx& tx, std::string_view orgID, std::string_view kind,
                 const orgtab::LiveFn& live, orgtab::orgTbl& t) {
  if (kind == "aenderungen") {
    changes(tx, live, t);
  } else if (kind == "probleme") {
    problems(tx, live, t);
  } else if (kind == "vorfaelle-sla") {
    incidents(tx, live, t);
  } else if (kind == "wartung") {
    maintenance(tx, live, t);
  } else if (kind == "termine") {
    appointments(tx, live, t);
  } else if (kind == "zugangsdaten") {
    credentials(tx, live, t);
  } else if (kind == "ablaufdaten") {
    expiries(tx, orgID, t);
  }
}

// Joins a multi-line text into one line, with one blank for each run of white space: "a", two line
// feeds, " b " becomes "a b". It steps by decoded character, so a multi-byte one is copied whole.
std::string lines1(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    const auto [r, n] = decodeRune(text);
    const std::string_view piece = text.substr(0, n);
    text.remove_prefix(n);
    if (isSpaceRune(r)) {
      // White space is only remembered here and written before the next visible character. That
      // drops trailing blanks, and the test for an empty result drops leading ones.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += piece;
  }
  return out;
}

}  // namespace pelkar
