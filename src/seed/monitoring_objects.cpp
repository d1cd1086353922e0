// The roles, the monitoring configuration and the connectors every store starts with.

#include <string>

#include "seed/default_objects.h"

namespace pelkar {
namespace {

// Turns fixed tables of roles, monitors, collection rules and groups into DefaultObject records;
// the service account and the connectors are written out by hand. A table row holds what differs
// between objects of one class, and the loops add the properties they share or derive. Nothing
// here touches the store: defaultObjects() gathers the lists and seedObjects creates the entries,
// with creation times that follow their position. An entry whose id is already present is passed
// over, so a changed text or threshold reaches only stores that lack that object.
constexpr const char* kBaseMP = "Windows-Betriebssystem – Basisüberwachung";

// A monitor's product knowledge: headed sections, one empty line between them, no line
// feed at the end; a section without text is left out.
std::string knowledge(std::string_view summary, std::string_view causes,
                      std::string_view solutions) {
  // Its emptiness tells the lambda below whether a section has been written yet.
  std::string out;
  auto section = [&](std::string_view heading, std::string_view text) {
    // Leaving before the separator is added keeps a skipped section from opening a double gap:
    // mon.media has no causes, so its "Lösungen" follows the summary after one empty line.
    if (text.empty()) return;
    // The gap goes in front of each later section rather than behind each one, which is what keeps
    // the end free of line feeds.
    if (!out.empty()) out += "\n\n";
    out += heading;
    out += '\n';
    out += text;
  };
  section("Zusammenfassung", summary);
  section("Ursachen", causes);
  section("Lösungen", solutions);
  return out;
}

// Rows point at string literals and own nothing; the text is copied when the loop builds the JSON.
struct RoleRow {
  const char* id;
  const char* displayName;
  const char* profile;
  const char* description;
};

// The profile also decides allOrgs in the loop below, so respelling "enduser" here without
// changing the comparison there would give that role all organisations.
constexpr RoleRow kRoles[] = {
    {"role.admin", "Administratoren", "admin", "Vollzugriff auf alle Bereiche"},
    {"role.advop", "Erweiterte Operatoren", "advop",
     "Arbeitsaufgaben und Konfigurationselemente bearbeiten"},
    {"role.author", "Autoren", "author", "Vorlagen, Ansichten, Wissen, Servicekatalog"},
    {"role.incident", "Vorfallbearbeiter", "incident",
     "Vorfälle und Dienstanforderungen bearbeiten"},
    {"role.change", "Change-Initiatoren", "change", "Änderungen und Releases anlegen"},
    {"role.activity", "Aktivitätsimplementierer", "activity", "Zugewiesene Aktivitäten bearbeiten"},
    {"role.problem", "Problemanalysten", "problem", "Probleme und Vorfälle bearbeiten"},
    {"role.readonly", "Schreibgeschützte Operatoren", "readonly", "Nur lesen"},
    {"role.enduser", "Endbenutzer", "enduser", "Nur Self-Service-Portal"},
};

// warn and crit are to be read in the direction of op: with ">" the critical value is the larger
// one, with "<" the smaller.
struct Threshold {
  const char* op;
  int warn, crit, samples;
};

// Rows are filled by position, and many neighbouring fields share the type const char*, so two
// swapped texts still compile. A new field needs a value in the same place in each row.
struct MonitorRow {
  const char* id;
  const char* displayName;
  const char* description;
  const char* target;
  const char* category;
  const char* metric;
  const Threshold* threshold;  // null: no threshold properties
  const char* generateAlert;
  const char* alertPriority;
  bool autoResolve;
  const char* mp;
  const char* summary;
  // Must point at a string even for a monitor without causes, because knowledge() takes a
  // std::string_view and building one from a null pointer is undefined.
  const char* causes;  // "" for no section
  const char* solutions;
};

// Shared by mon.cpu and mon.mem through its address, so a change here moves both monitors.
constexpr Threshold kUse{">", 85, 95, 5};
// Free space gets worse as it falls, hence the critical 10 below the warning 15.
constexpr Threshold kFree{"<", 15, 10, 2};

// A row with a null threshold yields a monitor without operator, warn, crit and samples. The
// Defender and removable-media rows are the ones that turn autoResolve off.
const MonitorRow kMonitors[] = {
    {"mon.cpu", "Gesamte CPU-Auslastung", "Prozentuale Prozessorzeit aller Kerne", "computer",
     "performance", "cpu", &kUse, "critical", "medium", true, kBaseMP,
     "Die Prozessorauslastung liegt über dem Schwellenwert.",
     "Ein Prozess belegt dauerhaft Rechenzeit (Updates, Virenscan, fehlerhafte Anwendung).",
     "Im Task-Manager den Prozess mit der höchsten CPU-Last ermitteln. Bei wiederkehrendem "
     "Auftreten Problem anlegen."},
    {"mon.mem", "Auslastung des Arbeitsspeichers", "Prozentsatz des belegten physischen Speichers",
     "computer", "performance", "mem", &kUse, "critical", "medium", true, kBaseMP,
     "Der verfügbare Arbeitsspeicher ist knapp.",
     "Zu viele gleichzeitig geöffnete Anwendungen, Speicherleck.",
     "Speicherintensive Prozesse prüfen, Neustart planen, ggf. RAM aufrüsten."},
    {"mon.disk", "Freier Speicherplatz des logischen Datenträgers",
     "Prozentsatz freien Speicherplatzes", "disk", "availability", "diskfree", &kFree, "warning",
     "medium", true, kBaseMP, "Auf dem Laufwerk ist wenig Speicherplatz frei.",
     "Temporäre Dateien, Protokolle, Updates, Benutzerdaten.",
     "Datenträgerbereinigung ausführen, große Dateien ermitteln (z. B. WinDirStat), "
     "OneDrive-Dateien auf „Nur online verfügbar“ setzen."},
    {"mon.heartbeat", "Integritätsdienst-Heartbeatfehler", "Der Agent meldet sich nicht mehr",
     "healthservice", "availability", "heartbeat", nullptr, "critical", "high", true,
     "Integritätsdienst", "Der Server hat mehrere Heartbeats des Agents nicht erhalten.",
     "Computer ausgeschaltet oder im Ruhezustand, Netzwerkunterbrechung, Agent-Dienst beendet.",
     "Computer anpingen, Erreichbarkeit prüfen, geplante Aufgabe des Agents kontrollieren."},
    {"mon.m365.compliance", "Intune: Gerät nicht konform",
     "Intune meldet das Gerät als nicht konform", "m365", "security", "compliance", nullptr,
     "warning", "medium", true, "Microsoft 365 – Intune",
     "Intune stuft das Gerät als nicht konform ein. Je nach Richtlinie des Kunden wird der "
     "Zugriff auf Microsoft 365 per bedingtem Zugriff gesperrt.",
     "BitLocker aus, Defender veraltet, Betriebssystem zu alt, Gerät lange nicht "
     "synchronisiert.",
     "Im Gerät unter „Microsoft 365“ die Konformität prüfen, Gerät synchronisieren, fehlende "
     "Updates installieren. Die Warnung schließt sich beim nächsten Abgleich automatisch."},
    {"mon.m365.defender", "Microsoft Defender: Warnung",
     "Sicherheitswarnung aus Defender for Endpoint", "m365", "security", "defender", nullptr,
     "critical", "high", false, "Microsoft 365 – Defender",
     "Defender for Endpoint hat verdächtiges Verhalten erkannt.", "",
     "Warnung im Defender-Portal untersuchen, ggf. Gerät isolieren und vollständigen Scan "
     "starten (Aufgabe „Defender-Scan“)."},
    {"mon.media", "Neuer Wechseldatenträger erkannt",
     "Ein noch nicht freigegebener Wechseldatenträger wurde angeschlossen", "healthservice",
     "security", "media", nullptr, "warning", "medium", false, "Wechseldatenträgerkontrolle",
     "An einem Rechner wurde ein Wechseldatenträger angeschlossen, der noch nicht freigegeben "
     "ist. Standardmäßig sind alle Wechseldatenträger gesperrt.",
     "",
     "Unter „IT-Sicherheit → Wechseldatenträger → Freigabe ausstehend“ den Datenträger prüfen "
     "und bei Bedarf freigeben. Die Freigabe wird per Intune als Ausnahme für diese "
     "Hardware-ID gesetzt."},
};

struct RuleRow {
  const char* id;
  const char* displayName;
  const char* counter;
};

// The counter names are not the monitors' metric names: "cpu" and "mem" agree in both tables, but
// the disk is "disk:*" here and "diskfree" in kMonitors.
constexpr RuleRow kRules[] = {
    {"rule.cpu", "Prozessor – % Prozessorzeit gesamt (Sammlung)", "cpu"},
    {"rule.mem", "Arbeitsspeicher – % belegt (Sammlung)", "mem"},
    {"rule.disk", "Logischer Datenträger – % freier Speicherplatz (Sammlung)", "disk:*"},
};

// Only op varies in the criterion; the field "os" and the value "Server" are fixed in the loop
// that reads these rows.
struct GroupRow {
  const char* id;
  const char* displayName;
  const char* description;
  const char* op;
};

constexpr GroupRow kGroups[] = {
    {"grp.servers", "Alle Windows Server", "Computer mit Server-Betriebssystem", "contains"},
    {"grp.clients", "Alle Windows-Clients", "Computer ohne Server-Betriebssystem", "notcontains"},
};

}  // namespace

// Builds the list class by class, in table order within each class. None of these objects has
// relations, so the last member is empty throughout.
std::vector<DefaultObject> defaultRolesAndMonitoring() {
  std::vector<DefaultObject> out;
  for (const RoleRow& r : kRoles) {
    // Comparing through std::string_view compares the characters; two const char* pointers would
    // compare addresses. The result is true for role.enduser alone, whose allOrgs becomes false.
    const bool endUser = std::string_view(r.profile) == "enduser";
    out.push_back({r.id,
                   "UserRole",
                   {{"displayName", r.displayName},
                    {"profile", r.profile},
                    {"description", r.description},
                    {"allOrgs", !endUser}},
                   {}});
  }
  // An account stored with login disabled.
  out.push_back({"user.monitoring",
                 "User",
                 {{"displayName", "Überwachungsdienst"},
                  {"userName", "ueberwachung"},
                  {"department", "Pelkar"},
                  {"loginEnabled", false}},
                 {}});
  for (const MonitorRow& m : kMonitors) {
    // A braced list of key and value pairs becomes a JSON object. A fresh one is built per row,
    // which allows it to be moved into the list at the end of the loop.
    Json p = {{"displayName", m.displayName},
              {"description", m.description},
              {"target", m.target},
              {"category", m.category},
              {"metric", m.metric},
              {"generateAlert", m.generateAlert},
              {"alertPriority", m.alertPriority},
              {"autoResolve", m.autoResolve},
              {"enabled", true},
              {"mp", m.mp},
              {"knowledge", knowledge(m.summary, m.causes, m.solutions)}};
    // Without a threshold the four keys stay absent instead of being null or 0.
    if (m.threshold) {
      p["operator"] = m.threshold->op;
      // An integer at this point; ensureDefaultObject turns numbers into floating point, so 85 is
      // stored as 85.0.
      p["warn"] = m.threshold->warn;
      p["crit"] = m.threshold->crit;
      p["samples"] = m.threshold->samples;
    }
    out.push_back({m.id, "Monitor", std::move(p), {}});
  }
  // The interval and the management pack text are the same for all collection rules, so they stand
  // here and not in the table.
  for (const RuleRow& r : kRules) {
    out.push_back({r.id,
                   "Rule",
                   {{"displayName", r.displayName},
                    {"counter", r.counter},
                    {"intervalSec", 60},
                    {"enabled", true},
                    {"mp", kBaseMP}},
                   {}});
  }
  for (const GroupRow& g : kGroups) {
    // criteria is a list with one record. For grp.servers it reads field "os", op "contains",
    // value "Server"; grp.clients has the same record with "notcontains".
    out.push_back(
        {g.id,
         "Group",
         {{"displayName", g.displayName},
          {"description", g.description},
          {"targetClass", "WindowsComputer"},
          {"criteria", Json::array({{{"field", "os"}, {"op", g.op}, {"value", "Server"}}})}},
         {}});
  }
  return out;
}

// The template is named by id in a plain property, not in a relation. It comes from
// defaultServiceDesk(), which defaultObjects() places before this group, and the two spellings
// have to agree.
std::vector<DefaultObject> defaultConnectors() {
  std::vector<DefaultObject> out;
  out.push_back(
      {"con.agent",
       "Connector",
       {{"displayName", "Agent-Connector (Computer)"}, {"type", "agent"}, {"enabled", true}},
       {}});
  // Json::array() states the empty priority list outright, since an empty pair of braces does not
  // yield an array.
  Json rule = {{"name", "Kritische Warnungen → Vorfall"},
               {"severity", Json::array({"critical"})},
               {"priority", Json::array()},
               {"template", "tpl.inc.monitoring"},
               {"enabled", true}};
  // The rule is moved into a list of one and must not be used after this statement.
  out.push_back({"con.om",
                 "Connector",
                 {{"displayName", "Warnungs-Connector"},
                  {"type", "om"},
                  {"enabled", true},
                  {"resolveAlert", true},
                  {"resolveIncident", true},
                  {"rules", Json::array({std::move(rule)})}},
                 {}});
  return out;
}

}  // namespace pelkar
