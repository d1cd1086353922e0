/*
 * Builds the export tables of one customer as rows of text cells, counts their rows and writes
 * them as CSV. A kind is either a set of columns, which cell() fills for each object, or a walk
 * that makes the rows itself; orgTable chooses between them and passes a key it does not find to
 * the function in OrgPortalSlots. orgTableRows repeats the filters of live() and of the two ticket
 * walks to count without building cells, so a filter changed in one place has to change in the
 * other. Titles come from a separate list that insertOrgTableKinds extends; that list is shared by
 * the whole process, while the slots belong to one App.
 */
#include "portal/tables/org_tables.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/csv.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "model/classes.h"
#include "model/history.h"
#include "model/lists.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar::orgtab {
namespace {

// ---- the kinds as data ----

enum class Rule { Text, Number, Value, Date, YesNo, Label, Names, Count, Lookup };

using Lookup = std::vector<std::pair<std::string_view, std::string_view>>;

// One column of a kind. Where the kind has a walk, just the title is read, and rule and key are
// fillers. The views do not own their text, so it has to outlive the static table, as string
// literals do.
struct Col {
  std::string_view title;
  Rule rule;
  std::string_view key;            // property, or relation for Names and Count
  std::string_view list = {};      // Label: the selection list
  const Lookup* lookup = nullptr;  // Lookup: exact text to its cell, anything else ""
};

// What a walk gets for one call of orgTable. It holds references and a view, so it must not be
// kept beyond that call. `live` is already bound to the transaction and the customer, which lets a
// walk list objects without naming the customer itself.
struct Ctx {
  App& app;
  const Tx& tx;
  std::string_view org;
  LiveFn live;
};

using Walk = void (*)(const Ctx&, orgTbl&);

// A kind lists the objects of `cls` one row each (those `keep` accepts), or, with `walk`,
// builds its rows itself; the column titles come from `cols` either way.
struct Kind {
  // The key is what the route takes from its path and what names the CSV file.
  std::string_view key;
  std::string_view title;
  std::vector<Col> cols;
  // Needed where `walk` is null, since the rows then come from the live objects of this class.
  std::string_view cls = {};
  // Null accepts all objects of the class. orgTableRows applies the same function, so the count
  // agrees with the rows.
  bool (*keep)(const Obj&) = nullptr;
  // Takes precedence: with a walk set, orgTable looks at neither `cls` nor `keep`.
  Walk walk = nullptr;
};

const Lookup kSeverity = {
    {"high", "Hoch"}, {"medium", "Mittel"}, {"low", "Niedrig"}, {"informational", "Information"}};
const Lookup kSecStatus = {
    {"new", "Neu"}, {"investigating", "In Bearbeitung"}, {"resolved", "Gelöst"}};
const Lookup kLogKind = {{"analyst", "Techniker"},
                         {"enduser", "Benutzer"},
                         {"mail", "E-Mail"},
                         {"status", "Status"},
                         {"system", "System"}};

// Shared by both ticket walks and their counts in orgTableRows, so they cover the same classes.
// The order shows in the result: the log lists the classes in this sequence, and tickets created
// at the same instant keep it.
constexpr std::string_view kWorkItemClasses[] = {"Incident", "ServiceRequest", "ChangeRequest",
                                                 "Problem"};

// The match is exact, upper and lower case included: "high" gives "Hoch", "High" gives an empty
// cell.
std::string_view lookUp(const Lookup& l, std::string_view v) {
  for (const auto& [from, to] : l) {
    if (from == v) return to;
  }
  return {};
}

// Tells a missing property (null pointer) from one stored as JSON null (pointer to a null value).
// The pointer leads into the object itself, and callers test the type before they use it.
const Json* prop(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  return it == o.P.end() ? nullptr : &it->second;
}

// Makes the text of one column for one object. The rules differ on a missing value: Number and
// Count print "0", while Value and Names leave the cell empty. So a device without
// "pendingUpdates" shows 0, but a mailbox without "sizeMB" shows nothing.
std::string cell(const Ctx& c, const Obj& o, const Col& col) {
  switch (col.rule) {
    case Rule::Text:
      return o.S(col.key);
    case Rule::Number:
      return numberCell(o, col.key);
    case Rule::Value:
      return valueCell(prop(o, col.key));
    case Rule::Date:
      return dt(o, col.key);
    case Rule::YesNo:
      return o.B(col.key) ? "Ja" : "Nein";
    case Rule::Label:
      return listLabel(c.tx.D().Lists, col.list, o.S(col.key));
    case Rule::Names: {
      auto it = o.Rel.find(col.key);
      return it == o.Rel.end() ? std::string() : names(c.tx, it->second);
    }
    case Rule::Count: {
      auto it = o.Rel.find(col.key);
      // Counts the ids as they are stored, without resolving them. A group with five member ids,
      // one of which no longer leads to an object, shows 5 here and four rows in the table of
      // group members.
      return std::to_string(it == o.Rel.end() ? 0 : it->second.size());
    }
    case Rule::Lookup:
      // A column with this rule must set `lookup`, because the pointer is followed without a test.
      return std::string(lookUp(*col.lookup, o.S(col.key)));
  }
  return {};
}

// Cells and column titles match by position alone: a walk has to give as many cells as its entry
// in kinds() has titles, in the same order.
std::vector<std::string> row(std::initializer_list<std::string> cells) {
  return std::vector<std::string>(cells);
}

// ---- the walks ----

void walkTickets(const Ctx& c, orgTbl& t) {
  // The classes are collected first and sorted together afterwards, so the newest item leads
  // whatever its class. The stable sort leaves items of the same creation time in class order and,
  // within a class, in the name order of live().
  std::vector<const Obj*> items;
  for (std::string_view cls : kWorkItemClasses) {
    for (const Obj* o : c.live(cls)) items.push_back(o);
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
  for (const Obj* o : items) {
    const Class* cls = classByName(o->Class);
    // The selection list for the label is taken from the status field of the item's own class, so
    // classes with different status lists each get their own wording.
    const Field* status = cls ? cls->field("status") : nullptr;
    std::string closed = dt(*o, "closedDate");
    // An item that is resolved but not yet closed shows the time it was resolved; once
    // "closedDate" is set, that time wins.
    if (closed.empty()) closed = dt(*o, "resolvedDate");
    auto namesOf = [&](std::string_view rel) {
      auto it = o->Rel.find(rel);
      return it == o->Rel.end() ? std::string() : names(c.tx, it->second);
    };
    // Entry i of IDs belongs to row i, so both pushes must stay together, with no way to leave the
    // loop between them. The other tables built here leave IDs empty, which the route sends as
    // null.
    t.IDs.push_back(o->ID);
    t.Rows.push_back(
        row({displayID(*o), cls ? cls->label : std::string(), o->S("title"),
             listLabel(c.tx.D().Lists, status ? status->list : std::string(), o->S("status")),
             namesOf("affectedUser"), namesOf("assignedTo"), localMinuteDE(o->Created), closed,
             numberCell(*o, "timeWorked")}));
  }
}

// One row per log entry, in the order of the items from live() and of each item's own log; there
// is no sorting by time across items.
void walkTicketLog(const Ctx& c, orgTbl& t) {
  for (std::string_view cls : kWorkItemClasses) {
    for (const Obj* o : c.live(cls)) {
      const std::string id = displayID(*o);
      for (const LogEntry& e : o->Log) {
        // A private entry stays if it carries working time, so that the minutes still add up, but
        // its text is replaced below. One of 15 minutes gives a row with "15" and "Interne
        // Tätigkeit"; one of 0 minutes gives none. orgTableRows repeats this condition for its
        // count.
        if (e.Private && e.Minutes == 0) continue;
        t.Rows.push_back(
            row({id, localMinuteDE(e.At), std::string(e.By.view()),
                 std::string(lookUp(kLogKind, e.Kind.view())), std::to_string(e.Minutes),
                 e.Private ? std::string("Interne Tätigkeit") : e.Text}));
      }
    }
  }
}

// One row per pair of group and member, so a user in three groups appears three times and a group
// without members not at all.
void walkGroupMembers(const Ctx& c, orgTbl& t) {
  for (const Obj* g : c.live("EntraGroup")) {
    auto it = g->Rel.find("members");
    if (it == g->Rel.end()) continue;
    for (const std::string& id : it->second) {
      const Obj* m = c.tx.Get(id);
      // A member id that no longer leads to an object gives no row.
      if (!m) continue;
      t.Rows.push_back(row({g->S("displayName"), m->S("displayName"), m->S("upn")}));
    }
  }
}

// One row per mailbox, right and holder: a user with both full access and "send as" on a mailbox
// takes two rows.
void walkMailboxRights(const Ctx& c, orgTbl& t) {
  for (const Obj* m : c.live("Mailbox")) {
    const std::string address = m->S("address");
    constexpr std::pair<std::string_view, std::string_view> kRights[] = {
        {"fullAccess", "Vollzugriff"}, {"sendAs", "Senden als"}};
    for (const auto& [rel, right] : kRights) {
      auto it = m->Rel.find(rel);
      if (it == m->Rel.end()) continue;
      for (const std::string& id : it->second) {
        // The span covers just this one id, so names() can write the holder in the same form as in
        // the mailbox table without building a vector.
        t.Rows.push_back(row({address, names(c.tx, std::span(&id, 1)), std::string(right)}));
      }
    }
    // This is a text and not a relation, so there are no ids to resolve and it becomes a single
    // row as it stands.
    const std::string extra = m->S("permExtra");
    if (!extra.empty()) t.Rows.push_back(row({address, extra, "weitere"}));
  }
}

// One row per device and program. "apps" has to be an array of objects here; a device where it is
// missing or of another type adds nothing, and an entry that is not an object is passed over.
void walkSoftware(const Ctx& c, orgTbl& t) {
  for (const Obj* pc : c.live("WindowsComputer")) {
    const Json* apps = prop(*pc, "apps");
    if (!apps || !apps->is_array()) continue;
    const std::string name = pc->S("displayName");
    for (const Json& app : *apps) {
      if (!app.is_object()) continue;
      t.Rows.push_back(row({name, js(app, "name"), js(app, "version"), js(app, "publisher")}));
    }
  }
}

// Adds the rows for one place in a site, the library root or a folder, and adds nothing if `perms`
// is not an array. Only a boolean true in "inherited" reads "vererbt"; a missing flag reads
// "eindeutig".
void permRows(orgTbl& t, const std::string& site, const std::string& path, const Json& perms) {
  if (!perms.is_array()) return;
  for (const Json& p : perms) {
    if (!p.is_object()) continue;
    auto inh = p.find("inherited");
    const bool inherited = inh != p.end() && inh->is_boolean() && inh->get<bool>();
    t.Rows.push_back(row({site, path, js(p, "who"), js(p, "kind"), js(p, "role"),
                          inherited ? "vererbt" : "eindeutig"}));
  }
}

void walkSharePointRights(const Ctx& c, orgTbl& t) {
  // The folder trees come from the tenant, so their depth is not ours to trust: an explicit
  // stack instead of recursion.
  struct Frame {
    // Points into the site's own properties, so nothing is copied while the tree is walked.
    const Json* list;
    // Position of the entry to visit next, which lets a list resume where it stopped once a
    // subfolder's list is finished.
    size_t next;
    // Path of the folder that holds the list, empty at the top, so that the first level reads
    // "/Name".
    std::string prefix;
  };
  for (const Obj* s : c.live("SharePointSite")) {
    const std::string site = s->S("displayName");
    if (const Json* root = prop(*s, "rootPerms")) permRows(t, site, "/ (Bibliothek)", *root);
    const Json* folders = prop(*s, "folders");
    if (!folders || !folders->is_array()) continue;
    // The walk goes depth first, a folder before its subfolders. With A holding B, and C beside A,
    // the rows come as /A, /A/B, /C.
    std::vector<Frame> stack{{folders, 0, ""}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next >= f.list->size()) {
        stack.pop_back();
        continue;
      }
      // The position moves on before anything is pushed: the push may move the frames in memory
      // and leave `f` dangling, and without the step the same folder would come up again.
      const Json& folder = (*f.list)[f.next++];
      if (!folder.is_object()) continue;
      std::string path = f.prefix + "/" + js(folder, "name");
      // Has to run before the path is moved into the new frame below, which leaves the string
      // without a dependable value.
      if (auto p = folder.find("perms"); p != folder.end()) permRows(t, site, path, *p);
      auto kids = folder.find("children");
      if (kids != folder.end() && kids->is_array()) {
        stack.push_back({&*kids, 0, std::move(path)});  // f is not used after this
      }
    }
  }
}

// One row per variant in the catalogue, including those the customer has no known state for, so
// the table has the same length for all customers that are found.
void walkBaseline(const Ctx& c, orgTbl& t) {
  const Obj* org = c.tx.Get(c.org);
  // Leaves the table without rows but with its columns, so the route answers with an empty list
  // and not with 404.
  if (!org) return;
  for (const BaselineReq& req : baselineCatalog()) {
    for (const BaselineVariant& v : req.Variants) {
      const blState s = blGet(c.tx, *org, v.ID);
      // The tests are ordered: NA beats everything else, and Partial beats OK. A known state with
      // both Partial and OK set reads "teilweise"; one with neither NA nor Known keeps "zu
      // prüfen".
      std::string status = "zu prüfen";
      if (s.NA) {
        status = "nicht im Einsatz";
      } else if (s.Known) {
        status = s.Partial ? "teilweise" : s.OK ? "aktiv" : "fehlt";
      }
      t.Rows.push_back(row({req.Area, req.Title, v.Platform, v.Title, status, s.Detail}));
    }
  }
}

// Fits different facts into the same four columns: the first row puts the time of the last backup
// and its result where the area rows below have their counts.
void walkBackup(const Ctx& c, orgTbl& t) {
  const Obj* org = c.tx.Get(c.org);
  if (!org) return;
  const Json* hs = prop(*org, "hornetStatus");
  auto member = [](const Json& o, std::string_view key) -> const Json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  if (hs && hs->is_object()) {
    t.Rows.push_back(row({"Letzte Sicherung", valueCell(member(*hs, "lastBackup")),
                          "Ergebnis: " + valueCell(member(*hs, "result")), ""}));
    constexpr std::pair<std::string_view, std::string_view> kAreas[] = {
        {"mailboxes", "Postfächer"},
        {"onedrive", "OneDrive"},
        {"sharepoint", "SharePoint"},
        {"teams", "Teams"}};
    // Stands in for an area that is missing or not an object. Its row still appears, with the
    // label and three empty cells. It is static so that the reference `a` binds to a lasting
    // object and neither branch makes a copy.
    static const Json kNone = Json::object();
    for (const auto& [key, label] : kAreas) {
      const Json* area = member(*hs, key);
      const Json& a = area && area->is_object() ? *area : kNone;
      t.Rows.push_back(row({std::string(label), valueCell(member(a, "protected")),
                            valueCell(member(a, "total")), valueCell(member(a, "failed"))}));
    }
    if (const Json* errs = member(*hs, "errors"); errs && errs->is_array()) {
      // A row per reported error, with the text in the second column.
      for (const Json& e : *errs) t.Rows.push_back(row({"Hinweis", valueCell(&e), "", ""}));
    }
  } else {
    t.Rows.push_back(row({"Kein Backup-Connector eingerichtet", "", "", ""}));
  }
  // Comes last whether or not a connector is set up; its date cell stays empty while no test is
  // recorded.
  t.Rows.push_back(row({"Rücksicherung zuletzt getestet", dt(*org, "backupLastTested"), "", ""}));
}

// Leaves users without an "entraId" out of the user table and out of its count.
bool hasEntraID(const Obj& o) {
  return !o.S("entraId").empty();
}
// Either mark is enough for the device table, an Intune id or an agent state. walkSoftware does
// not apply this filter, so its rows can name devices that the device table leaves out.
bool managed(const Obj& o) {
  return !o.S("intuneId").empty() || !o.S("agentState").empty();
}

using R = Rule;

// Built on the first call and constant from then on. An entry needs either a class or a walk;
// members left off at the end keep their defaults, so an entry that stops after the class lists
// all its objects. The sequence here is also the starting order of the list that orgTableKinds
// returns.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"tickets",
       "Tickets",
       {{"ID", R::Text, ""},
        {"Typ", R::Text, ""},
        {"Titel", R::Text, ""},
        {"Status", R::Text, ""},
        {"Betroffener Benutzer", R::Text, ""},
        {"Zugewiesen an", R::Text, ""},
        {"Erstellt", R::Text, ""},
        {"Gelöst/Geschlossen", R::Text, ""},
        {"Arbeitszeit (Min.)", R::Text, ""}},
       {},
       nullptr,
       walkTickets},
      {"ticket-protokoll",
       "Ticket-Protokoll und Arbeitszeit",
       {{"Ticket", R::Text, ""},
        {"Zeitpunkt", R::Text, ""},
        {"Von", R::Text, ""},
        {"Art", R::Text, ""},
        {"Minuten", R::Text, ""},
        {"Eintrag", R::Text, ""}},
       {},
       nullptr,
       walkTicketLog},
      {"benutzer",
       "Benutzer",
       {{"Name", R::Text, "displayName"},
        {"Anmeldename (UPN)", R::Text, "upn"},
        {"Aktiv", R::YesNo, "accountEnabled"},
        {"Abteilung", R::Text, "department"},
        {"Position", R::Text, "jobTitle"},
        {"Lizenzen", R::Text, "licenses"},
        {"MFA registriert", R::YesNo, "mfaRegistered"},
        {"MFA-Methoden", R::Text, "mfaMethods"},
        {"Letzte Anmeldung", R::Date, "lastSignIn"},
        {"Gruppen", R::Names, "memberOf"},
        {"Erstellt", R::Date, "entraCreated"}},
       "User",
       hasEntraID},
      {"gruppen",
       "Gruppen",
       {{"Name", R::Text, "displayName"},
        {"Typ", R::Label, "groupKind", "GroupKind"},
        {"E-Mail", R::Text, "mail"},
        {"Mitglieder", R::Count, "members"},
        {"Regel (dynamisch)", R::Text, "membershipRule"},
        {"Beschreibung", R::Text, "description"}},
       "EntraGroup"},
      {"gruppen-mitglieder",
       "Gruppenmitglieder",
       {{"Gruppe", R::Text, ""}, {"Mitglied", R::Text, ""}, {"Anmeldename", R::Text, ""}},
       {},
       nullptr,
       walkGroupMembers},
      {"postfaecher",
       "Postfächer",
       {{"Name", R::Text, "displayName"},
        {"Adresse", R::Text, "address"},
        {"Typ", R::Label, "mbxType", "MailboxType"},
        {"Größe (MB)", R::Value, "sizeMB"},
        {"Elemente", R::Value, "items"},
        {"Weiterleitung", R::Text, "forwarding"},
        {"Vollzugriff", R::Names, "fullAccess"},
        {"Senden als", R::Names, "sendAs"}},
       "Mailbox"},
      {"postfach-berechtigungen",
       "Postfachberechtigungen",
       {{"Postfach", R::Text, ""}, {"Benutzer", R::Text, ""}, {"Recht", R::Text, ""}},
       {},
       nullptr,
       walkMailboxRights},
      {"geraete",
       "Windows-Geräte",
       {{"Name", R::Text, "displayName"},
        {"Primärer Benutzer", R::Names, "primaryUser"},
        {"Betriebssystem", R::Text, "osVersion"},
        {"Konformität", R::Label, "compliance", "ComplianceState"},
        {"BitLocker", R::YesNo, "encrypted"},
        {"Defender aktiv", R::YesNo, "defenderOn"},
        {"Firewall", R::YesNo, "firewallOn"},
        {"Ausstehende Updates", R::Number, "pendingUpdates"},
        {"Letzte Synchronisierung", R::Date, "lastSync"},
        {"Hersteller", R::Text, "manufacturer"},
        {"Modell", R::Text, "model"},
        {"Seriennummer", R::Text, "serialNumber"}},
       "WindowsComputer",
       managed},
      {"mobilgeraete",
       "Mobilgeräte und Macs",
       {{"Name", R::Text, "displayName"},
        {"Plattform", R::Text, "platform"},
        {"Version", R::Text, "osVersion"},
        {"Benutzer", R::Names, "primaryUser"},
        {"Konformität", R::Label, "compliance", "ComplianceState"},
        {"Verschlüsselt", R::YesNo, "encrypted"},
        {"Besitz", R::Text, "ownership"},
        {"Letzte Synchronisierung", R::Date, "lastSync"},
        {"Modell", R::Text, "model"},
        {"Seriennummer", R::Text, "serialNumber"}},
       "MobileDevice"},
      {"private-geraete",
       "Private Geräte",
       {{"Gerät", R::Text, "displayName"},
        {"Benutzer", R::Names, "user"},
        {"Plattform", R::Text, "platform"},
        {"Version", R::Text, "osVersion"},
        {"Genutzte Apps", R::Text, "apps"},
        {"Letzte Anmeldung", R::Date, "lastSignIn"},
        {"Erkannt über", R::Text, "sources"}},
       "PersonalDevice"},
      {"software",
       "Software",
       {{"Gerät", R::Text, ""},
        {"Software", R::Text, ""},
        {"Version", R::Text, ""},
        {"Herausgeber", R::Text, ""}},
       {},
       nullptr,
       walkSoftware},
      {"lizenzen",
       "Lizenzen",
       {{"Produkt", R::Text, "displayName"},
        {"SKU", R::Text, "skuPart"},
        {"Gekauft", R::Number, "total"},
        {"Zugewiesen", R::Number, "assigned"},
        {"Verfügbar", R::Number, "available"}},
       "License"},
      {"drucker",
       "Drucker",
       {{"Name", R::Text, "displayName"},
        {"IP-Adresse", R::Text, "ipAddress"},
        {"Anschluss", R::Text, "portName"},
        {"Treiber", R::Text, "driver"},
        {"Auf Geräten", R::Number, "deviceCount"},
        {"Quelle", R::Text, "source"},
        {"Zuletzt gesehen", R::Date, "lastSeen"}},
       "Printer"},
      {"sharepoint",
       "SharePoint-Websites",
       {{"Website", R::Text, "displayName"},
        {"URL", R::Text, "siteUrl"},
        {"Typ", R::Text, "template"},
        {"Sichtbarkeit", R::Text, "privacy"},
        {"Microsoft-365-Gruppe", R::Text, "groupName"},
        {"Belegt (GB)", R::Number, "storageUsedGB"},
        {"Dateien", R::Number, "fileCount"},
        {"Ordner", R::Number, "folderCount"},
        {"Besitzer", R::Text, "owners"}},
       "SharePointSite"},
      {"sharepoint-berechtigungen",
       "SharePoint-Ordnerberechtigungen",
       {{"Website", R::Text, ""},
        {"Ordner", R::Text, ""},
        {"Gruppe / Benutzer", R::Text, ""},
        {"Typ", R::Text, ""},
        {"Rolle", R::Text, ""},
        {"Herkunft", R::Text, ""}},
       {},
       nullptr,
       walkSharePointRights},
      {"sicherheitsvorfaelle",
       "Sicherheitsvorfälle",
       {{"Erkannt", R::Date, "detectedAt"},
        {"Schweregrad", R::Lookup, "secSeverity", {}, &kSeverity},
        {"Status", R::Lookup, "secStatus", {}, &kSecStatus},
        {"Titel", R::Text, "displayName"},
        {"Kategorie", R::Text, "category"},
        {"Erkennungsquelle", R::Text, "detectionSource"},
        {"Gerät", R::Text, "deviceName"},
        {"Benutzer", R::Text, "affectedUser"},
        {"MITRE", R::Text, "mitre"},
        {"Gelöst", R::Date, "resolvedAt"},
        {"Beschreibung (Microsoft)", R::Text, "description"},
        {"Empfehlungen", R::Text, "recommendations"}},
       "SecurityIncident"},
      {"richtlinien",
       "Intune-Richtlinien",
       {{"Name", R::Text, "displayName"},
        {"Typ", R::Text, "policyType"},
        {"Plattform", R::Text, "platform"},
        {"Zuweisung", R::Text, "assignText"},
        {"Erfolgreich", R::Number, "success"},
        {"Fehler", R::Number, "errors"},
        {"Geändert", R::Date, "modifiedAt"}},
       "IntunePolicy"},
      {"baseline",
       "Technische Sicherheits-Baseline",
       {{"Bereich", R::Text, ""},
        {"Anforderung", R::Text, ""},
        {"Plattform", R::Text, ""},
        {"Einstellung", R::Text, ""},
        {"Status", R::Text, ""},
        {"Details", R::Text, ""}},
       {},
       nullptr,
       walkBaseline},
      {"backup",
       "Datensicherung",
       {{"Bereich", R::Text, ""},
        {"Gesichert", R::Text, ""},
        {"Gesamt", R::Text, ""},
        {"Fehler", R::Text, ""}},
       {},
       nullptr,
       walkBackup},
      {"netzwerk",
       "Netzwerkgeräte",
       {{"Name", R::Text, "displayName"},
        {"Typ", R::Label, "kind", "NetKind"},
        {"Hersteller", R::Text, "vendor"},
        {"Modell", R::Text, "model"},
        {"Standort", R::Text, "site"},
        {"IP-Adresse", R::Text, "ipAddress"},
        {"Firmware", R::Text, "firmware"},
        {"Status", R::Text, "onlineState"},
        {"Lizenz bis", R::Date, "licenseExpiry"}},
       "NetworkDevice"},
      {"anschluesse",
       "Internet/Telefonie",
       {{"Bezeichnung", R::Text, "displayName"},
        {"Art", R::Label, "kind", "ProviderKind"},
        {"Anbieter", R::Text, "provider"},
        {"Standort", R::Text, "location"},
        {"Produkt", R::Text, "product"},
        {"Bandbreite", R::Text, "bandwidth"},
        {"Support", R::Text, "supportPhone"}},
       "ProviderContract"},
      {"fernwartung",
       "Fernwartungsprotokoll",
       {{"Beginn", R::Date, "start"},
        {"Gerät", R::Text, "computerName"},
        {"Benutzer am Gerät", R::Text, "remoteUser"},
        {"Techniker", R::Text, "technician"},
        {"Dauer (Min.)", R::Number, "durationMin"},
        {"Ergebnis", R::Text, "result"}},
       "RemoteSession"},
      {"audits",
       "Audit-Snapshots",
       {{"Stichtag", R::Date, "auditDate"},
        {"Erstellt von", R::Text, "auditor"},
        {"Prüfpunkte", R::Number, "checksTotal"}},
       "ComplianceAudit"},
  };
  return k;
}

// Starts as a copy of the keys and titles in kinds() and can grow afterwards. A kind added later
// has no entry in kinds(), so its columns and rows must come from the slot function.
std::vector<OrgTableKind>& runKinds() {
  static std::vector<OrgTableKind> list = [] {
    std::vector<OrgTableKind> l;
    for (const Kind& k : kinds()) l.push_back({std::string(k.key), std::string(k.title)});
    return l;
  }();
  return list;
}

}  // namespace

// Returns the list itself and not a copy. Later insertions show through the reference, but they
// invalidate iterators and element references taken before.
const std::vector<OrgTableKind>& orgTableKinds() {
  return runKinds();
}

// Puts the new kinds as one block, in the given order, right behind `after`: x and y added after b
// turn a, b, c into a, b, x, y, c. The list has no lock, so this belongs to start-up, before other
// threads read it.
void insertOrgTableKinds(std::string_view after, std::span<const OrgTableKind> add) {
  std::vector<OrgTableKind>& list = runKinds();
  auto at =
      std::find_if(list.begin(), list.end(), [&](const OrgTableKind& k) { return k.Key == after; });
  // A kind inserted behind one that another caller adds therefore depends on the order of the two
  // calls.
  if (at == list.end()) throw Error("Unbekannte Liste: " + std::string(after));
  for (const OrgTableKind& k : add) {
    // All keys are checked before the insertion, so a refusal leaves the list as it was. A key
    // must be unique because orgTable takes the title of the first match.
    const bool taken = std::any_of(list.begin(), list.end(),
                                   [&](const OrgTableKind& o) { return o.Key == k.Key; });
    if (taken) throw Error("Liste doppelt: " + k.Key);
  }
  list.insert(at + 1, add.begin(), add.end());
}

// Creates the slots on the first call for this App and returns the same ones later, so several
// callers can each fill in their own function.
OrgPortalSlots& orgPortalSlots(App& app) {
  if (OrgPortalSlots* s = app.attached().find<OrgPortalSlots>()) return *s;
  return app.attached().emplace<OrgPortalSlots>();
}

// The reading side uses this one, which never creates the slots. Null means that none are
// attached, and callers must also test the function they want before they call it.
const OrgPortalSlots* findOrgPortalSlots(App& app) {
  return app.attached().find<OrgPortalSlots>();
}

// Lists the customer's objects of one class by display name without regard to case, so "anna"
// comes before "Berta". With an empty orgID it lists the objects that have no customer.
std::vector<const Obj*> live(const Tx& tx, std::string_view orgID, std::string_view cls) {
  std::vector<std::pair<std::string, const Obj*>> keyed;
  // Objects without a customer are no customer's in the index.
  const std::vector<const Obj*> own =
      orgID.empty() ? tx.LiveWhere(cls, [](const Obj& o) { return o.R1("org").empty(); })
                    : tx.OfCustomer(cls, orgID);
  for (const Obj* o : own) {
    // Objects marked as removed are still live in the store but belong in no table. orgTableRows
    // has to skip them as well.
    if (o->B("m365Removed")) continue;
    // The lowercased name is made once per object and not again in each comparison of the sort.
    keyed.emplace_back(toLower(displayName(o)), o);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Obj*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

// Columns decide whether a kind exists: for a key that nobody knows, Cols stays empty, and the
// route turns that into its 404. A slot function must therefore fill Cols for the kinds it serves,
// even when there are no rows.
orgTbl orgTable(App& app, const Tx& tx, std::string_view orgID, std::string_view kind) {
  orgTbl t;
  const Ctx c{app, tx, orgID, [&tx, orgID](std::string_view cls) { return live(tx, orgID, cls); }};
  const auto& all = kinds();
  auto k = std::find_if(all.begin(), all.end(), [&](const Kind& x) { return x.key == kind; });
  if (k != all.end()) {
    // Set before any object is looked at, so a known kind without rows still has its columns.
    for (const Col& col : k->cols) t.Cols.emplace_back(col.title);
    if (k->walk) {
      k->walk(c, t);
    } else {
      for (const Obj* o : c.live(k->cls)) {
        if (k->keep && !k->keep(*o)) continue;
        std::vector<std::string> r;
        r.reserve(k->cols.size());
        for (const Col& col : k->cols) r.push_back(cell(c, *o, col));
        t.Rows.push_back(std::move(r));
      }
    }
  } else if (const OrgPortalSlots* s = findOrgPortalSlots(app); s && s->orgTableISO) {
    // It gets the same bound listing as the walks here, and so the same customer and the same
    // filter for removed objects.
    s->orgTableISO(tx, orgID, kind, c.live, t);
  }
  // The title is looked up in the growing list and not in kinds(), because kinds inserted later
  // are found only there.
  for (const OrgTableKind& r : orgTableKinds()) {
    if (r.Key == kind) {
      t.Title = r.Title;
      break;
    }
  }
  return t;
}

// Gives the number of rows orgTable would build, by the cheapest way the kind allows: counting
// objects, counting log entries, or, as a last resort, building the table.
size_t orgTableRows(App& app, const Tx& tx, std::string_view orgID, std::string_view kind) {
  const auto& all = kinds();
  auto k = std::find_if(all.begin(), all.end(), [&](const Kind& x) { return x.key == kind; });
  // The customer's objects that live() lists, in no order: a count needs none, and sorting
  // by name costs a copy of every name.
  const auto each = [&](std::string_view cls, auto&& fn) {
    // The same test for removed objects as in live(); without it the count would exceed the rows.
    const auto counted = [&](const Obj& o) {
      if (!o.B("m365Removed")) fn(o);
    };
    if (orgID.empty()) {
      tx.EachLive(cls, [&](const Obj& o) {
        if (o.R1("org").empty()) counted(o);
      });
    } else {
      tx.EachOfCustomer(cls, orgID, counted);
    }
  };
  size_t n = 0;
  // Kinds without a walk make one row per accepted object, so counting the objects is enough.
  if (k != all.end() && !k->walk) {
    each(k->cls, [&](const Obj& o) { n += !k->keep || k->keep(o) ? 1 : 0; });
    return n;
  }
  // The two longest lists count what their walks would make a row of.
  if (k != all.end() && k->walk == walkTickets) {
    for (std::string_view cls : kWorkItemClasses) each(cls, [&](const Obj&) { ++n; });
    return n;
  }
  if (k != all.end() && k->walk == walkTicketLog) {
    for (std::string_view cls : kWorkItemClasses) {
      each(cls, [&](const Obj& o) {
        // The opposite case of the test in walkTicketLog: a private entry of 0 minutes adds
        // nothing, any other entry adds one.
        for (const LogEntry& e : o.Log) n += e.Private && e.Minutes == 0 ? 0 : 1;
      });
    }
    return n;
  }
  if (const OrgPortalSlots* s = findOrgPortalSlots(app); s && s->orgTableISOClass) {
    // A class as the answer means one row per object of that class. With no value the kind is
    // counted by building it below.
    if (const std::optional<std::string_view> cls = s->orgTableISOClass(kind)) {
      each(*cls, [&](const Obj&) { ++n; });
      return n;
    }
  }
  // Covers the remaining walks and slot kinds at the full cost of their cells. An unknown key
  // without a slot function gives 0.
  return orgTable(app, tx, orgID, kind).Rows.size();
}

// The zero time means no date and gives an empty cell rather than a formatted one.
std::string dt(const Obj& o, std::string_view key) {
  const Time t = o.T(key);
  return t.isZero() ? std::string() : localMinuteDE(t);
}

// Joins the display names in the order of the ids and skips those that are empty or lead to no
// object: with the first of three gone, the result is "B, C", with no stray comma.
std::string names(const Tx& tx, std::span<const std::string> ids) {
  std::string out;
  // A flag of its own, since testing `out` for emptiness would drop the comma after a first object
  // whose name is empty.
  bool first = true;
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    const Obj* o = tx.Get(id);
    if (!o) continue;
    if (!first) out += ", ";
    out += displayName(o);
    first = false;
  }
  return out;
}

std::string numberCell(const Obj& o, std::string_view key) {
  const Json* v = prop(o, key);
  // Starts at 0 so that a missing property, or one that is not a JSON number, prints "0"; a text
  // such as "12" does so too.
  int64_t n = 0;
  if (v && v->is_number()) jsonToInt(*v, n);
  return std::to_string(n);
}

// Keeps the stored type visible: booleans read "true" or "false" and not "Ja" or "Nein", and
// numbers stay floating point where numberCell makes integers. A null pointer, JSON null, a list
// or an object gives an empty cell.
std::string valueCell(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return goFormatFloat(v->get<double>());
  return {};
}

std::string csvBytes(const orgTbl& t) {
  std::vector<CsvColumn> cols;
  cols.reserve(t.Cols.size());
  for (const std::string& c : t.Cols) cols.push_back({c});
  CsvWriter w(std::move(cols));
  for (const auto& r : t.Rows) {
    for (const std::string& c : r) {
      // The cells are plain text by now and have lost their column's rule, so each one is judged
      // by its own content. A single column can thus hold both numerals and text.
      if (csvNumeral(c)) {
        w.numeral(c);
      } else {
        w.text(c);
      }
    }
    w.endRow();
  }
  return w.take();
}

}  // namespace pelkar::orgtab
