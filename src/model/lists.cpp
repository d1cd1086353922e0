/*
 * Builds, encodes, decodes and searches selection lists, which are trees of items with an id and a
 * label. The fromJson methods turn a record into List and ListItem values and throw Error on a
 * wrong shape; the writeJson methods emit the same members and leave out empty or false optional
 * ones. listLabel exists for decoded lists and for stored JSON; both forms follow the same search
 * rules, so a change to one belongs in the other as well. defaultLists returns the built-in lists
 * with German labels, each made by lockedList or openList. No state is kept between calls.
 */
#include "model/lists.h"

#include <optional>

#include <fmt/format.h>

#include "base/error.h"

namespace pelkar {

namespace {

// The values are given by position: id, label, children, system. A new ListItem member placed
// among them would shift the rest. The false is not final, since lockedList sets the flag
// afterwards: item("1", "Hoch") in the list "Impact" ends up as a system item.
ListItem item(const char* id, const char* label) {
  return ListItem{id, label, {}, false};
}
// Marks single entries of an open list. The flag belongs to the entry in its list and not to the
// id: "src.mail" is a system item in "IncidentSource" but a plain one in "SRSource".
ListItem sys(const char* id, const char* label) {
  return ListItem{id, label, {}, true};
}

// Every item of a locked list is a system item: the list can only be renamed, never shrunk.
List lockedList(const char* id, const char* label, std::vector<ListItem> items) {
  // Only the top row is marked; children would keep their own flags. That covers everything in
  // defaultLists, because item and sys build entries without children. The vector was taken by
  // value, so the caller's own copy is not touched.
  for (ListItem& it : items) it.system = true;
  // The empty text is the desc, which List::writeJson then leaves out, and the final true is the
  // locked flag.
  return List{id, label, "", std::move(items), true};
}

// Keeps the system flags as they come, so an open list can mix both kinds: in "ResolutionState"
// the ids "0", "249" and "255" are system items, while "247", "248", "250" and "254" are plain.
List openList(const char* id, const char* label, std::vector<ListItem> items) {
  return List{id, label, "", std::move(items), false};
}

// Ends in an exception on every path, so callers need no return after it. The message names the
// member but not the record around it: a "children" value that is no array reads the same at
// whatever depth it was found.
[[noreturn]] void badShape(std::string_view key) {
  throw Error(fmt::format("Auswahlliste ungültig: „{}“ hat den falschen Typ", key));
}

// Turns a false from readMember into the exception, which lets the fromJson methods read one
// member after the other without checks of their own. The type of `out` decides which shape is
// asked for.
template <typename T>
void readField(const Json& obj, std::string_view key, T& out) {
  if (!readMember(obj, key, out)) badShape(key);
}

// Decodes a row of items. ListItem::fromJson calls this again for "children", so the two together
// walk the whole tree, one level of calls per level of nesting. When memberValue finds nothing the
// row is empty, which is no error; a value that is there but is not an array throws.
std::vector<ListItem> readItems(const Json& obj, std::string_view key) {
  std::vector<ListItem> items;
  if (const Json* v = memberValue(obj, key)) {
    if (!v->is_array()) badShape(key);
    items.reserve(v->size());
    // The order of the array becomes the order of the items. A null element is not dropped: it
    // becomes an item with default values. An exception from any element ends the decoding of the
    // whole list, so no partial row is returned.
    for (const Json& e : *v) items.push_back(ListItem::fromJson(e));
  }
  return items;
}

// Null passes, because both fromJson methods answer it with a default record right after this
// call; a text, a number or an array throws. The call has to come first, so that the readField
// calls below it get nothing but objects.
void checkObject(const Json& v) {
  if (!v.is_object() && !v.is_null()) throw Error("Auswahlliste ungültig: kein Objekt");
}

// Pre-order search. The first item with the id ends the search of its own sibling row, even
// with an empty label; the caller one level up takes an empty answer as "not found" and goes
// on with the next sibling (and the caller of the top level with the next list).
std::string findLabel(const std::vector<ListItem>& items, std::string_view itemID) {
  for (const ListItem& it : items) {
    // The id is compared exactly, case included: "Pending" and "pending" are different ids. An
    // item is tested before its children, so a parent wins over a descendant with the same id.
    // Example for "x": in a row of A (id "x", empty label) and B (with a child "x", label
    // "Drucker") the search stops at A and returns empty. If A is instead a child of P, the row of
    // P and B goes on after the empty answer and finds "Drucker" under B.
    if (it.id == itemID) return it.label;
    std::string found = findLabel(it.children, itemID);
    if (!found.empty()) return found;
  }
  return {};
}

// A text member of a stored record as decoding would see it: missing or null is the empty
// text; nullopt for a record or value of the wrong shape.
std::optional<std::string_view> textMember(const Json& obj, std::string_view key) {
  // Anything but an object or null is turned away before memberValue is asked for the key.
  if (!obj.is_object() && !obj.is_null()) return std::nullopt;
  const Json* v = memberValue(obj, key);
  // Empty text and nullopt must stay apart, since callers compare the result with an id: a record
  // without "id" matches a search for the empty id, while a record of the wrong shape matches no
  // id at all.
  if (!v) return std::string_view();
  if (!v->is_string()) return std::nullopt;
  // The view points into the string held by the JSON value, so it is valid only while that value
  // lives unchanged. The callers here compare it or copy it at once.
  return std::string_view(v->get_ref<const std::string&>());
}

// The same search as above on records that have not been decoded, which saves building List
// objects for one label. Order and the treatment of empty labels are the same. The difference is
// in damaged data: fromJson throws on an item that is no object, whereas here it just never
// matches.
std::string findLabel(const Json& items, std::string_view itemID) {
  for (const Json& it : items) {
    // An optional without a value is unequal to any text, so a malformed record is no hit. A label
    // that is not a text counts as empty, and the search then goes on one level up, just as with a
    // label that is really empty.
    if (textMember(it, "id") == itemID) return std::string(textMember(it, "label").value_or(""));
    if (const Json* children = memberArray(it, "children")) {
      std::string found = findLabel(*children, itemID);
      if (!found.empty()) return found;
    }
  }
  return {};
}

}  // namespace

// The id and the label are written even when empty. An item made by item("en", "Englisch") becomes
// {"id":"en","label":"Englisch"}; one made by sys has "system":true after that. The keys have to
// match those read in ListItem::fromJson.
void ListItem::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("id");
  w.string(id);
  w.key("label");
  w.string(label);
  // An item without children gets no member at all, and readItems turns the missing member back
  // into an empty vector.
  if (!children.empty()) {
    w.key("children");
    w.beginArray();
    // Each call writes one complete object, so it has to run between beginArray and endArray. The
    // recursion puts out the subtree in the order in which findLabel searches it.
    for (const ListItem& c : children) c.writeJson(w);
    w.endArray();
  }
  if (system) {
    w.key("system");
    w.boolean(true);
  }
  w.endObject();
}

// Decodes one item with its whole subtree; a wrong shape anywhere below rejects the item as a
// whole. Ids are taken as they stand, without a comparison between siblings: of two equal ones,
// findLabel answers with the first.
ListItem ListItem::fromJson(const Json& v) {
  checkObject(v);
  ListItem it;
  if (v.is_null()) return it;
  readField(v, "id", it.id);
  readField(v, "label", it.label);
  it.children = readItems(v, "children");
  // The flag comes from the record alone. It is not derived from the list around the item, which
  // is not known here.
  readField(v, "system", it.system);
  return it;
}

// Writes the list in the form List::fromJson reads. The built-in list "Language" gets "id",
// "label" and "items" only, because its desc is empty and it is not locked; a list from lockedList
// ends with "locked":true.
void List::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("id");
  w.string(id);
  w.key("label");
  w.string(label);
  if (!desc.empty()) {
    w.key("desc");
    w.string(desc);
  }
  // Unlike the children of an item, the items are written even when there are none, as an empty
  // array.
  w.key("items");
  w.beginArray();
  for (const ListItem& it : items) it.writeJson(w);
  w.endArray();
  if (locked) {
    w.key("locked");
    w.boolean(true);
  }
  w.endObject();
}

// Reads the members under the keys that List::writeJson uses, so a renamed key has to change in
// both. The list is built in a local variable: when a member or a nested item throws, the caller
// gets no half-filled list.
List List::fromJson(const Json& v) {
  checkObject(v);
  List l;
  if (v.is_null()) return l;
  readField(v, "id", l.id);
  readField(v, "label", l.label);
  readField(v, "desc", l.desc);
  l.items = readItems(v, "items");
  // Only the list's own flag is set here. The rule of lockedList, that every item is a system
  // item, is not applied again; after decoding it holds because ListItem::writeJson stored the
  // flag with each item.
  readField(v, "locked", l.locked);
  return l;
}

// The list is chosen first because item ids repeat between lists: "security" is "Sicherheit" in
// "GroupKind" but "Sicherheitsproblem" in "MaintenanceCategory". With the built-in lists, "Impact"
// and "1" give "Hoch", while "Impact" and "9" give "9".
std::string listLabel(const std::vector<List>& lists, std::string_view listID,
                      std::string_view itemID) {
  for (const List& l : lists) {
    if (l.id != listID) continue;
    std::string found = findLabel(l.items, itemID);
    // An empty answer does not end the loop, so a further list with the same id still gets its
    // turn.
    if (!found.empty()) return found;
  }
  // An unknown list, an unknown item and an item with an empty label all end here. The caller gets
  // the id back and cannot tell these cases apart from a label that equals the id.
  return std::string(itemID);
}

// Answers from the stored JSON without decoding it, and takes damaged data as "not found" where
// List::fromJson would throw.
std::string listLabel(const Json& lists, std::string_view listID, std::string_view itemID) {
  if (!lists.is_array()) return std::string(itemID);
  for (const Json& l : lists) {
    // A list of the wrong shape yields nullopt, which is unequal to every listID, so this line
    // skips it too. A list without "id" is reached only by an empty listID.
    if (textMember(l, "id") != listID) continue;
    // A matching list without an array of items is passed over, and a later one with the same id
    // can still supply the label.
    if (const Json* items = memberArray(l, "items")) {
      std::string found = findLabel(*items, itemID);
      if (!found.empty()) return found;
    }
  }
  return std::string(itemID);
}

// Builds the whole set anew on each call and returns it by value, so a caller may change its copy
// freely. The ids are more than labels: autoCloseJob compares a status with "Resolved" and sets
// "Closed", the texts used as ids in "IncidentStatus", so a changed id has to change there too.
// Ids need to be distinct only within their list; "tier1" stands in both "IncidentTierQueue" and
// "SRSupportGroup".
std::vector<List> defaultLists() {
  // The elements of a braced initializer are const, so each List is copied into the vector and not
  // moved. List and ListItem therefore have to stay copyable.
  return {
      lockedList("TicketStatus", "Ticketstatus",
                 {item("Open", "Offen"), item("InProgress", "In Bearbeitung"),
                  item("WaitCustomer", "Warten auf Kunden"), item("WaitAppt", "Warten auf Termin"),
                  item("WaitThird", "Warten auf Dritte"), item("Escalated", "Eskaliert"),
                  item("Closed", "Geschlossen")}),
      lockedList("IncidentStatus", "Vorfallstatus",
                 {item("Active", "Aktiv"), item("Pending", "Ausstehend"),
                  item("Resolved", "Gelöst"), item("Closed", "Geschlossen")}),
      openList("IncidentClassification", "Vorfallklassifizierung",
               {item("cls.hw", "Hardwareprobleme"), item("cls.sw", "Softwareprobleme"),
                item("cls.net", "Netzwerkprobleme"), item("cls.print", "Druckerprobleme"),
                item("cls.mail", "E-Mail-Probleme"), item("cls.acc", "Konto- und Zugriffsprobleme"),
                item("cls.sec", "Sicherheitsprobleme"), item("cls.perf", "Leistungsprobleme"),
                item("cls.m365", "Microsoft 365"), item("cls.other", "Sonstige Probleme")}),
      openList(
          "IncidentSource", "Vorfallquelle",
          {sys("src.console", "Konsole"), sys("src.portal", "Portal"), sys("src.mail", "E-Mail"),
           item("src.phone", "Telefon"), sys("src.om", "Überwachung"),
           sys("src.security", "IT-Sicherheit"), item("src.walkin", "Persönlich")}),
      lockedList("Impact", "Auswirkung",
                 {item("1", "Hoch"), item("2", "Mittel"), item("3", "Niedrig")}),
      lockedList("Urgency", "Dringlichkeit",
                 {item("1", "Hoch"), item("2", "Mittel"), item("3", "Niedrig")}),
      openList("IncidentTierQueue", "Vorfall-Supportgruppe",
               {item("tier1", "1st Level"), item("tier2", "2nd Level"), item("tier3", "3rd Level"),
                item("tier.net", "Netzwerk"), item("tier.m365", "Microsoft 365"),
                item("tier.mon", "Monitoring")}),
      openList(
          "IncidentResolutionCategory", "Vorfall-Lösungskategorie",
          {item("res.fixed", "Durch Analyst behoben"), item("res.user", "Durch Benutzer behoben"),
           item("res.kb", "Mit Wissensartikel behoben"),
           item("res.workaround", "Problemumgehung angewendet"), item("res.dup", "Duplikat"),
           item("res.cancel", "Abgebrochen"), item("res.norepro", "Nicht reproduzierbar"),
           sys("res.auto", "Automatisch durch Überwachung behoben"),
           sys("res.problem", "Durch Problemlösung behoben")}),
      lockedList(
          "WorkItemStatus", "Arbeitsaufgabenstatus",
          {item("New", "Neu"), item("InProgress", "In Bearbeitung"), item("OnHold", "Angehalten"),
           item("Completed", "Abgeschlossen"), item("Failed", "Fehlgeschlagen"),
           item("Cancelled", "Abgebrochen"), item("Closed", "Geschlossen")}),
      openList("SRUrgency", "Dienstanforderung – Dringlichkeit",
               {item("sru.low", "Niedrig"), item("sru.med", "Mittel"), item("sru.high", "Hoch"),
                item("sru.imm", "Sofort")}),
      openList("SRPriority", "Dienstanforderung – Priorität",
               {item("srp.low", "Niedrig"), item("srp.med", "Mittel"), item("srp.high", "Hoch"),
                item("srp.imm", "Sofort")}),
      openList("SRSource", "Dienstanforderung – Quelle",
               {sys("src.portal", "Portal"), sys("src.console", "Konsole"),
                item("src.mail", "E-Mail"), item("src.phone", "Telefon")}),
      openList("SRArea", "Dienstanforderung – Bereich",
               {item("area.acc", "Konten und Zugriff"), item("area.hw", "Hardware"),
                item("area.sw", "Software"), item("area.net", "Netzwerk"),
                item("area.m365", "Microsoft 365"), item("area.other", "Sonstige")}),
      openList("SRSupportGroup", "Dienstanforderung – Supportgruppe",
               {item("tier1", "1st Level"), item("tier2", "2nd Level"),
                item("tier.m365", "Microsoft 365"), item("tier.purchase", "Einkauf")}),
      openList("SRImplementationResults", "Implementierungsergebnisse",
               {item("impl.ok", "Erfolgreich implementiert"),
                item("impl.partial", "Teilweise implementiert"),
                item("impl.fail", "Fehlgeschlagen"), item("impl.cancel", "Abgebrochen")}),
      openList("ChangeArea", "Änderung – Bereich",
               {item("ca.infra", "Infrastruktur"), item("ca.server", "Server"),
                item("ca.client", "Clients"), item("ca.net", "Netzwerk"),
                item("ca.app", "Anwendung"), item("ca.sec", "Sicherheit")}),
      openList("ChangePriority", "Änderung – Priorität",
               {item("cp.low", "Niedrig"), item("cp.med", "Mittel"), item("cp.high", "Hoch"),
                item("cp.imm", "Sofort")}),
      openList("ChangeRisk", "Änderung – Risiko",
               {item("cr.low", "Niedrig"), item("cr.med", "Mittel"), item("cr.high", "Hoch")}),
      openList("ChangeImpact", "Änderung – Auswirkung",
               {item("ci.minor", "Geringfügig"), item("ci.std", "Standard"),
                item("ci.sig", "Erheblich"), item("ci.major", "Schwerwiegend")}),
      openList("ChangeCategory", "Änderung – Kategorie",
               {item("cc.std", "Standard"), item("cc.minor", "Geringfügig"),
                item("cc.major", "Wichtig"), item("cc.emerg", "Notfall")}),
      lockedList(
          "ProblemStatus", "Problemstatus",
          {item("Active", "Aktiv"), item("Resolved", "Gelöst"), item("Closed", "Geschlossen")}),
      openList("ProblemClassification", "Problemklassifizierung",
               {item("pcl.hw", "Hardware"), item("pcl.sw", "Software"), item("pcl.net", "Netzwerk"),
                item("pcl.other", "Sonstige")}),
      openList("ProblemSource", "Problemquelle",
               {item("ps.console", "Konsole"), item("ps.trend", "Trendanalyse"),
                item("ps.om", "Überwachung")}),
      openList("ProblemResolution", "Problem-Lösungskategorie",
               {item("pr.fixed", "Behoben"), item("pr.workaround", "Dauerhafte Problemumgehung"),
                item("pr.change", "Durch Änderung behoben"), item("pr.cancel", "Abgebrochen")}),
      openList(
          "ReleaseType", "Releasetyp",
          {item("rt.full", "Vollständig"), item("rt.delta", "Delta"), item("rt.package", "Paket")}),
      openList("ReleaseCategory", "Releasekategorie",
               {item("rc.major", "Hauptrelease"), item("rc.minor", "Nebenrelease"),
                item("rc.emergency", "Notfall")}),
      lockedList("ActivityStatus", "Aktivitätsstatus",
                 {item("Pending", "Ausstehend"), item("InProgress", "In Bearbeitung"),
                  item("OnHold", "Angehalten"), item("Completed", "Abgeschlossen"),
                  item("Failed", "Fehlgeschlagen"), item("Cancelled", "Abgebrochen"),
                  item("Skipped", "Übersprungen"), item("Rejected", "Abgelehnt")}),
      openList("ActivityStage", "Aktivitätsphase",
               {item("st.init", "Initiieren"), item("st.approve", "Genehmigen"),
                item("st.develop", "Entwickeln"), item("st.test", "Testen"),
                item("st.release", "Freigeben"), item("st.validate", "Validieren"),
                item("st.review", "Überprüfen")}),
      openList("ActivityArea", "Aktivitätsbereich",
               {item("aa.hw", "Hardware"), item("aa.sw", "Software"), item("aa.net", "Netzwerk"),
                item("aa.acc", "Konten"), item("aa.other", "Sonstige")}),
      openList("ActivityPriority", "Aktivitätspriorität",
               {item("ap.low", "Niedrig"), item("ap.med", "Mittel"), item("ap.high", "Hoch"),
                item("ap.imm", "Sofort")}),
      lockedList("ApprovalCondition", "Genehmigungsbedingung",
                 {item("all", "Alle müssen zustimmen"), item("percent", "Prozentsatz"),
                  item("any", "Einer genügt")}),
      lockedList("KnowledgeStatus", "Wissensstatus",
                 {item("draft", "Entwurf"), item("published", "Veröffentlicht"),
                  item("archived", "Archiviert")}),
      openList(
          "KnowledgeCategory", "Wissenskategorie",
          {item("kc.admin", "Administration (intern)"), item("kc.customer", "Kunde"),
           item("kc.howto", "Anleitung"), item("kc.faq", "Häufige Fragen"),
           item("kc.known", "Bekannter Fehler"), item("kc.internal", "Interne Dokumentation"),
           item("kc.win", "Windows 11"), item("kc.m365", "Anmeldung & Microsoft 365"),
           item("kc.outlook", "Outlook"), item("kc.teams", "Teams"), item("kc.word", "Word"),
           item("kc.excel", "Excel"), item("kc.onedrive", "OneDrive"),
           item("kc.sharepoint", "SharePoint & Teams-Dateien"), item("kc.security", "Sicherheit")}),
      lockedList("ProviderKind", "Anbietertyp",
                 {item("internet", "Internetanbieter"), item("phone", "Telefonanlage")}),
      lockedList("MaintenanceInterval", "Wartungsintervall",
                 {item("weekly", "Wöchentlich"), item("monthly", "Monatlich"),
                  item("quarterly", "Vierteljährlich"), item("halfyear", "Halbjährlich"),
                  item("yearly", "Jährlich")}),
      lockedList("ContractType", "Vertragsart",
                 {item("time", "Nach Aufwand"), item("quota", "Stundenkontingent"),
                  item("flat", "Pauschale (Managed Service)")}),
      openList("AppointmentKind", "Terminart",
               {item("onsite", "Vor Ort"), item("remote", "Fernwartung"), item("phone", "Telefon"),
                item("internal", "Intern")}),
      lockedList(
          "AppointmentStatus", "Terminstatus",
          {item("planned", "Geplant"), item("done", "Erledigt"), item("cancelled", "Abgesagt")}),
      openList("CredentialKind", "Art der Zugangsdaten",
               {item("cred.admin", "Administratorkonto"), item("cred.breakglass", "Notfallkonto"),
                item("cred.fw", "Firewall / Router"), item("cred.wlan", "WLAN"),
                item("cred.service", "Dienstkonto"), item("cred.vendor", "Herstellerportal"),
                item("cred.license", "Lizenzschlüssel"), item("cred.other", "Sonstiges")}),
      openList("Language", "Sprache", {item("de", "Deutsch"), item("en", "Englisch")}),
      openList("AssetStatus", "Bestandsstatus",
               {item("as.deployed", "In Betrieb"), item("as.stock", "Im Lager"),
                item("as.repair", "In Reparatur"), item("as.retired", "Ausgemustert"),
                item("as.ordered", "Bestellt")}),
      lockedList("AgentState", "Agent-Status",
                 {item("pending", "Ausstehende Verwaltung"), item("managed", "Agentverwaltet"),
                  item("rejected", "Abgelehnt")}),
      openList("ServicePriority", "Dienstpriorität",
               {item("sp.high", "Hoch"), item("sp.med", "Mittel"), item("sp.low", "Niedrig")}),
      openList("OfferingCategory", "Angebotskategorie",
               {item("oc.general", "Allgemein"), item("oc.hr", "Personal"),
                item("oc.it", "IT-Dienste")}),
      lockedList("OfferingStatus", "Angebotsstatus",
                 {item("draft", "Entwurf"), item("published", "Veröffentlicht")}),
      openList(
          "AnnouncementPriority", "Ankündigungspriorität",
          {item("an.crit", "Kritisch"), item("an.normal", "Normal"), item("an.low", "Niedrig")}),
      lockedList("SLOMetric", "Metrik",
                 {item("resolution", "Lösungszeit"), item("response", "Erste Reaktion")}),
      lockedList("SubscriptionWhen", "Auslöser",
                 {item("created", "Wenn ein Objekt erstellt wird"),
                  item("updated", "Wenn ein Objekt aktualisiert wird")}),
      lockedList("RoleProfile", "Benutzerrollenprofil",
                 {item("admin", "Administrator"), item("advop", "Erweiterter Operator"),
                  item("author", "Autor"), item("incident", "Vorfallbearbeiter"),
                  item("change", "Change-Initiator"), item("activity", "Aktivitätsimplementierer"),
                  item("problem", "Problemanalyst"),
                  item("readonly", "Schreibgeschützter Operator"), item("enduser", "Endbenutzer")}),
      lockedList("ConnectorType", "Connector-Typ",
                 {item("agent", "Agent-Connector (Computer)"), item("om", "Warnungs-Connector"),
                  item("csv", "Benutzerimport (CSV)")}),
      lockedList("MonitorTarget", "Monitorziel",
                 {item("computer", "Windows-Computer"), item("disk", "Logischer Datenträger"),
                  item("service", "Windows-Dienst"), item("healthservice", "Integritätsdienst")}),
      lockedList("ComplianceState", "Konformitätsstatus",
                 {item("compliant", "Konform"), item("noncompliant", "Nicht konform"),
                  item("inGracePeriod", "Toleranzzeitraum"), item("conflict", "Konflikt"),
                  item("error", "Fehler"), item("unknown", "Unbekannt"),
                  item("configManager", "Co-Verwaltung")}),
      lockedList(
          "OnlineState", "Online-Status",
          {item("online", "Online"), item("offline", "Offline"), item("unknown", "Unbekannt")}),
      lockedList("MediaStatus", "Freigabestatus Wechseldatenträger",
                 {item("pending", "Freigabe ausstehend"), item("approved", "Freigegeben"),
                  item("blocked", "Gesperrt")}),
      lockedList("SecSeverity", "Schweregrad Sicherheitsvorfall",
                 {item("high", "Hoch"), item("medium", "Mittel"), item("low", "Niedrig"),
                  item("informational", "Information")}),
      lockedList("SecStatus", "Status Sicherheitsvorfall",
                 {item("new", "Neu"), item("investigating", "In Bearbeitung"),
                  item("resolved", "Gelöst")}),
      lockedList("NetKind", "Netzwerkgerätetyp",
                 {item("firewall", "Firewall / NGFW"), item("accesspoint", "Access Point (WLAN)"),
                  item("switch", "Switch"), item("gateway", "Gateway / Router")}),
      lockedList(
          "MailboxType", "Postfachtyp",
          {item("UserMailbox", "Benutzerpostfach"), item("SharedMailbox", "Freigegebenes Postfach"),
           item("RoomMailbox", "Raumpostfach"), item("EquipmentMailbox", "Gerätepostfach")}),
      lockedList(
          "GroupKind", "Gruppentyp (Entra)",
          {item("security", "Sicherheit"), item("m365", "Microsoft 365"),
           item("distribution", "Verteiler"), item("mailsecurity", "E-Mail-aktivierte Sicherheit"),
           item("dynamic", "Dynamisch")}),
      lockedList("MonitorCategory", "Monitorkategorie",
                 {item("availability", "Verfügbarkeit"), item("performance", "Leistung"),
                  item("configuration", "Konfiguration"), item("security", "Sicherheit")}),
      lockedList("AlertOn", "Warnung bei",
                 {item("none", "Keine Warnung"), item("critical", "Kritischer Integritätsstatus"),
                  item("warning", "Warnung oder kritischer Status")}),
      lockedList("AlertPriority", "Warnungspriorität",
                 {item("high", "Hoch"), item("medium", "Mittel"), item("low", "Niedrig")}),
      lockedList(
          "AlertSeverity", "Schweregrad",
          {item("critical", "Kritisch"), item("warning", "Warnung"), item("info", "Information")}),
      openList("ResolutionState", "Warnungs-Lösungsstatus",
               {sys("0", "Neu"), item("247", "Warten auf Nachweis"),
                item("248", "Zugewiesen an Technik"), sys("249", "Bestätigt"),
                item("250", "Geplant"), item("254", "Behoben"), sys("255", "Geschlossen")}),
      lockedList("MaintenanceCategory", "Wartungskategorie",
                 {item("planned.hw", "Hardware: Wartung (geplant)"),
                  item("planned.os", "Betriebssystem: Neukonfiguration (geplant)"),
                  item("planned.app", "Anwendung: Installation (geplant)"),
                  item("unplanned.hw", "Hardware: Wartung (ungeplant)"),
                  item("security", "Sicherheitsproblem"), item("other", "Sonstiges (geplant)")}),
      lockedList("OverrideBool", "Ja/Nein", {item("true", "True"), item("false", "False")}),
  };
}

}  // namespace pelkar
