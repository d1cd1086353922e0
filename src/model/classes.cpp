/*
 * Turns a constant table of class records into the registry's class list and name index, and
 * answers the questions asked of both. buildClassRegistry fills the shared work-item fields first,
 * then the class list, then the index, because each step reads the one before it. classByName
 * searches that index, and the kind tests rest on it, while isActivity compares names alone. The
 * pointers and references handed out lead into this data, so they hold only as long as the lists
 * are left alone.
 */
#include "model/classes.h"

#include <unordered_map>

#include "base/json.h"
#include "model/classes/fields.h"

namespace pelkar {

namespace {

using namespace registry;

// One table row of plain pointers: `fields` is called only when the registry is built, so the
// table itself owns no strings or vectors. Rows are filled by position, and the first six members
// share one type, so two swapped texts would still compile.
struct ClassRecord {
  const char* name;
  const char* label;
  const char* plural;
  const char* icon;
  const char* prefix;
  const char* kind;
  std::vector<Field> (*fields)();
};

// The fixed order of the registry. The seven work-item and activity classes come first; their
// field functions give only their own fields, the common ones are put in front when building.
const ClassRecord kClassTable[] = {
    {"Incident", "Vorfall", "Vorfälle", "incident", "IR", "workitem", incidentFields},
    {"ServiceRequest", "Dienstanforderung", "Dienstanforderungen", "request", "SR", "workitem",
     serviceRequestFields},
    {"ChangeRequest", "Änderungsanforderung", "Änderungsanforderungen", "change", "CR", "workitem",
     changeRequestFields},
    {"Problem", "Problem", "Probleme", "problem", "PR", "workitem", problemFields},
    {"ReleaseRecord", "Releasedatensatz", "Releasedatensätze", "release", "RR", "workitem",
     releaseRecordFields},
    {"ManualActivity", "Manuelle Aktivität", "Manuelle Aktivitäten", "manual", "MA", "activity",
     manualActivityFields},
    {"ReviewActivity", "Prüfaktivität", "Prüfaktivitäten", "review", "RA", "activity",
     reviewActivityFields},
    {"KnowledgeArticle", "Wissensartikel", "Wissensartikel", "knowledge", "KA", "config",
     knowledgeArticleFields},
    {"Organisation", "Kunde (Organisation)", "Kunden", "org", "", "ci", organisationFields},
    {"User", "Benutzer", "Benutzer", "user", "", "ci", userFields},
    {"WindowsComputer", "Windows-Computer", "Windows-Computer", "computer", "", "ci",
     windowsComputerFields},
    {"Printer", "Drucker", "Drucker", "printer", "", "ci", printerFields},
    {"SecurityIncident", "Sicherheitsvorfall", "Sicherheitsvorfälle", "shield", "", "ci",
     securityIncidentFields},
    {"NetworkDevice", "Netzwerkgerät", "Netzwerkgeräte", "network", "", "ci", networkDeviceFields},
    {"ProviderContract", "Anbietervertrag", "Anbieterverträge", "network", "", "ci",
     providerContractFields},
    {"NetworkSite", "Netzwerk-Standort", "Netzwerk-Standorte", "network", "", "ci",
     networkSiteFields},
    {"SharePointSite", "SharePoint-Website", "SharePoint", "sharepoint", "", "ci",
     sharePointSiteFields},
    {"RemovableMedia", "Wechseldatenträger", "Wechseldatenträger", "usb", "", "ci",
     removableMediaFields},
    {"SoftwareItem", "Software", "Software", "software", "", "ci", softwareItemFields},
    {"BusinessService", "Geschäftsdienst", "Geschäftsdienste", "service", "", "ci",
     businessServiceFields},
    {"MobileDevice", "Mobilgerät", "Mobilgeräte", "mobile", "", "ci", mobileDeviceFields},
    {"PersonalDevice", "Privates Gerät", "Private Geräte", "mobile", "", "ci",
     personalDeviceFields},
    {"EntraGroup", "Entra-Gruppe", "Entra-Gruppen", "group", "", "ci", entraGroupFields},
    {"Mailbox", "Postfach", "Postfächer", "mailbox", "", "ci", mailboxFields},
    {"License", "Lizenz", "Lizenzen", "license", "", "ci", licenseFields},
    {"IntuneApp", "App (Intune)", "Apps (Intune)", "app", "", "ci", intuneAppFields},
    {"IntunePolicy", "Richtlinie (Intune)", "Richtlinien (Intune)", "policy", "", "ci",
     intunePolicyFields},
    {"AuditDocument", "Nachweisdokument", "Nachweisdokumente", "policy", "", "config",
     auditDocumentFields},
    {"ComplianceAudit", "Compliance-Audit", "Compliance-Audits", "shield", "", "ops",
     complianceAuditFields},
    {"RemoteSession", "Fernwartungssitzung", "Fernwartungssitzungen", "remote", "", "ops",
     remoteSessionFields},
    {"Template", "Vorlage", "Vorlagen", "template", "", "config", templateFields},
    {"Queue", "Warteschlange", "Warteschlangen", "queue", "", "config", queueFields},
    {"Group", "Gruppe", "Gruppen", "group", "", "config", groupFields},
    {"ServiceOffering", "Dienstangebot", "Dienstangebote", "offering", "", "config",
     serviceOfferingFields},
    {"RequestOffering", "Anforderungsangebot", "Anforderungsangebote", "reqoffering", "", "config",
     requestOfferingFields},
    {"Announcement", "Ankündigung", "Ankündigungen", "announcement", "", "config",
     announcementFields},
    {"SLO", "Service Level Objective", "Service Level Objectives", "slo", "", "config", sloFields},
    {"Calendar", "Kalender", "Kalender", "calendar", "", "config", calendarFields},
    {"Subscription", "Abonnement", "Abonnements", "subscription", "", "config", subscriptionFields},
    {"EmailTemplate", "E-Mail-Vorlage", "E-Mail-Vorlagen", "mail", "", "config",
     emailTemplateFields},
    {"Workflow", "Workflow", "Workflows", "workflow", "", "config", workflowFields},
    {"UserRole", "Benutzerrolle", "Benutzerrollen", "role", "", "config", userRoleFields},
    {"Connector", "Connector", "Connectors", "connector", "", "config", connectorFields},
    {"Monitor", "Monitor", "Monitore", "monitor", "", "ops", monitorFields},
    {"Rule", "Regel", "Regeln", "rule", "", "ops", ruleFields},
    {"Override", "Außerkraftsetzung", "Außerkraftsetzungen", "override", "", "ops", overrideFields},
    {"Alert", "Warnung", "Warnungen", "alert", "", "ops", alertFields},
    {"MaintenancePlan", "Wartungsplan", "Wartungspläne", "calendar", "", "ci",
     maintenancePlanFields},
    {"Appointment", "Termin", "Termine", "calendar", "", "ci", appointmentFields},
    {"Credential", "Zugangsdaten", "Zugangsdaten", "lock", "", "ci", credentialFields},
};

// Written only by buildClassRegistry, before any other thread exists.
std::vector<Field> gWiCommon;
// Must not grow, shrink or be reordered once gByName is filled: the keys and the values of that
// map both point into these elements.
std::vector<Class> gClasses;
std::unordered_map<std::string_view, const Class*> gByName;

// The reference leads into the registry or to the static empty string, so it outlives the call. An
// unknown name yields the empty kind, which equals none of the kinds tested below.
const std::string& kindOf(std::string_view cls) {
  static const std::string none;
  const Class* c = classByName(cls);
  return c ? c->kind : none;
}

}  // namespace

Field f(std::string key, std::string label, std::string type,
        std::span<const std::string_view> options) {
  // Filled by position, so key, label and type must stay the first three members of Field.
  Field fd{std::move(key), std::move(label), std::move(type)};
  for (std::string_view o : options) {
    if (o == "req") {
      fd.req = true;
    } else if (o == "ro") {
      fd.ro = true;
    } else if (o == "hidden") {
      fd.hidden = true;
    } else if (o.size() > 5 && o.starts_with("list:")) {
      // Cuts off the five characters of "list:", so "list:Language" leaves "Language". The text is
      // copied, so the option views need to live only for this call.
      fd.list = o.substr(5);
    } else if (o.size() > 4 && o.starts_with("ref:")) {
      fd.ref = o.substr(4);
    } else if (o.size() > 5 && o.starts_with("form:")) {
      fd.form = o.substr(5);
    }
  }
  // Runs after all options are read, so an explicit "ref:" wins over the default wherever it
  // stands in the call.
  if (fd.type == "user" && fd.ref.empty()) fd.ref = "User";
  return fd;
}

const std::vector<Field>& wiCommon() {
  return gWiCommon;
}

// Keys are not compared: if `own` repeats a common key, both fields stay in the list and
// Class::field finds the common one, as it comes first.
std::vector<Field> withCommon(std::vector<Field> own) {
  std::vector<Field> all = gWiCommon;
  all.insert(all.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return all;
}

void buildClassRegistry() {
  // Has to precede the loop, because withCommon copies gWiCommon for each work-item and activity
  // class.
  gWiCommon = registry::wiCommonFields();
  std::vector<Class> all;
  all.reserve(std::size(kClassTable));
  for (const ClassRecord& r : kClassTable) {
    Class c{r.name, r.label, r.plural, r.icon, r.prefix, r.kind, r.fields()};
    // The kind in the table decides, not the name: a new row of kind "activity" gets the common
    // fields here, but isActivity would not know it until its name is added there.
    if (c.kind == "workitem" || c.kind == "activity") c.fields = withCommon(std::move(c.fields));
    all.push_back(std::move(c));
  }
  gClasses = std::move(all);
  // The map points into gClasses, which never changes again.
  gByName.clear();
  // The index is filled only after the list has reached its final place, as a view of a short name
  // can point into the Class object itself. emplace keeps the first of two equal names, so a
  // repeated one would appear in classes() but not be found by classByName.
  for (const Class& c : gClasses) gByName.emplace(c.name, &c);
}

const std::vector<Class>& classes() {
  return gClasses;
}

// The comparison is exact, so "incident" does not find "Incident". The result points into gClasses
// and is not owned by the caller.
const Class* classByName(std::string_view name) {
  auto it = gByName.find(name);
  return it == gByName.end() ? nullptr : it->second;
}

// A linear search in display order; the pointer leads into this object's `fields` and ends with
// them.
const Field* Class::field(std::string_view key) const {
  for (const Field& fd : fields) {
    if (fd.key == key) return &fd;
  }
  return nullptr;
}

bool isWorkItem(std::string_view cls) {
  const std::string& kind = kindOf(cls);
  return kind == "workitem" || kind == "activity";
}

// Pseudo names have no row in the table, so even isCI("CI") is false.
bool isCI(std::string_view cls) {
  return kindOf(cls) == "ci";
}

bool isActivity(std::string_view cls) {
  return cls == "ManualActivity" || cls == "ReviewActivity";
}

// Equality is tested before the pseudo names, so "CI" matches itself. For cls "Printer" and wanted
// "CI" the answer comes from isCI, whose lookup finds kind "ci" and gives true.
bool classMatches(std::string_view cls, std::string_view wanted) {
  if (wanted.empty() || wanted == cls) return true;
  if (wanted == "CI") return isCI(cls);
  if (wanted == "Activity") return isActivity(cls);
  if (wanted == "WorkItem") return isWorkItem(cls);
  return false;
}

void Field::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("key");
  w.string(key);
  w.key("label");
  w.string(label);
  w.key("type");
  w.string(type);
  if (!list.empty()) {
    w.key("list");
    w.string(list);
  }
  if (!ref.empty()) {
    w.key("ref");
    w.string(ref);
  }
  // A flag is written only when true, so a reader has to take a missing key as false.
  if (req) {
    w.key("req");
    w.boolean(true);
  }
  if (ro) {
    w.key("ro");
    w.boolean(true);
  }
  if (hidden) {
    w.key("hidden");
    w.boolean(true);
  }
  w.endObject();
}

// The fields keep their order in the vector, so a work-item class lists the common ones first. An
// empty prefix, as "Printer" has, leaves the key out instead of writing an empty string.
void Class::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("name");
  w.string(name);
  w.key("label");
  w.string(label);
  w.key("plural");
  w.string(plural);
  w.key("icon");
  w.string(icon);
  if (!prefix.empty()) {
    w.key("prefix");
    w.string(prefix);
  }
  w.key("kind");
  w.string(kind);
  w.key("fields");
  w.beginArray();
  for (const Field& fd : fields) fd.writeJson(w);
  w.endArray();
  w.endObject();
}

}  // namespace pelkar
