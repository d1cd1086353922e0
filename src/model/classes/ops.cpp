// Fields of the operational records: compliance audits, remote sessions and the monitoring
// health model (monitors, rules, overrides, alerts).

#include "model/classes/fields.h"

namespace pelkar::registry {

// Builds the field tables of the operational records; each function returns a fresh vector and
// keeps no state. An entry gives the stored key, the label shown, the value type and then options
// such as a flag, a list or the class a reference points to. Criteria find values by the key, so
// renaming one loses the values saved under the old name. indexQueryFields adds an index for a key
// such as "org" or "severity" only where the class has that field.
std::vector<Field> complianceAuditFields() {
  return {
      f("displayName", "Name", "string", "ro"),
      f("customerName", "Kunde", "string", "ro"),
      f("auditor", "Erstellt von", "string", "ro"),
      f("auditDate", "Stichtag", "date", "ro"),
      f("checksTotal", "Prüfpunkte", "int", "ro"),
      f("scores", "Ergebnisse je Framework", "json", "hidden"),
      f("results", "Prüfergebnisse", "json", "hidden"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
  };
}

// computerName is plain text beside the computer reference: a criterion on the first compares the
// name, one on the second the id, and only "contains" also tries the display name. durationMin is
// stored by itself, so code that changes start or end must update it too.
std::vector<Field> remoteSessionFields() {
  return {
      f("displayName", "Name", "string", "ro"),
      f("computerName", "Computer", "string", "ro"),
      f("remoteUser", "Benutzer am Gerät", "string", "ro"),
      f("os", "Betriebssystem", "string", "ro"),
      f("technician", "Techniker", "string", "ro"),
      f("start", "Beginn", "date", "ro"),
      f("end", "Ende", "date", "ro"),
      f("durationMin", "Dauer (Min.)", "int", "ro"),
      f("result", "Ergebnis", "string", "ro"),
      f("reason", "Grund", "string", "ro"),
      f("mode", "Zugriff", "string", "ro"),
      f("consent", "Zustimmung", "string", "ro"),
      f("emergency", "Notfall außerhalb der Servicezeiten", "bool", "ro"),
      f("unattended", "Unbeaufsichtigt", "bool", "ro"),
      f("inputs", "Eingaben (Maus/Tastatur)", "int", "ro"),
      f("recording", "Aufzeichnung vorhanden", "bool", "ro"),
      f("recordingFrames", "Aufgezeichnete Bilder", "int", "ro"),
      f("recordingUntil", "Aufzeichnung wird gelöscht am", "date", "ro"),
      f("computer", "Computer (CI)", "ref", "ref:WindowsComputer", "ro"),
      f("workItem", "Arbeitsaufgabe", "ref", "ref:WorkItem", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
  };
}

// What is measured (target, category, metric, operator) and the management pack are marked "ro";
// thresholds, samples, group and alert settings are not. warn, crit, enabled and generateAlert are
// also keys in overrideFields, so rename them in both places.
std::vector<Field> monitorFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("target", "Ziel", "enum", "list:MonitorTarget", "ro"),
      f("category", "Kategorie", "enum", "list:MonitorCategory", "ro"),
      f("metric", "Messgröße", "string", "ro"),
      f("operator", "Vergleich", "string", "ro"),
      f("warn", "Warnung ab", "int"),
      f("crit", "Kritisch ab", "int"),
      f("samples", "Aufeinanderfolgende Proben", "int"),
      f("serviceName", "Dienstname", "string"),
      f("group", "Zielgruppe", "ref", "ref:Group"),
      f("generateAlert", "Warnung generieren", "enum", "list:AlertOn"),
      f("alertPriority", "Warnungspriorität", "enum", "list:AlertPriority"),
      f("autoResolve", "Warnung automatisch auflösen", "bool"),
      f("enabled", "Aktiviert", "bool"),
      f("knowledge", "Produktwissen", "text"),
      f("mp", "Management Pack", "string", "ro"),
  };
}

// counter and intervalSec are marked "ro", which leaves the name, the description and the enabled
// switch as the changeable part of a rule.
std::vector<Field> ruleFields() {
  return {
      f("displayName", "Name", "string", "req"),
      f("description", "Beschreibung", "text"),
      f("counter", "Leistungsindikator", "string", "ro"),
      f("intervalSec", "Intervall (Sekunden)", "int", "ro"),
      f("enabled", "Aktiviert", "bool"),
      f("mp", "Management Pack", "string", "ro"),
  };
}

// Only the monitor is required. computer and group are both optional, so a reader must cope with
// one, both or neither being set. enabled is a value from the OverrideBool list here, not the bool
// that a monitor holds, so the two cannot be copied across unchanged.
std::vector<Field> overrideFields() {
  return {
      f("displayName", "Name", "string"),
      f("monitor", "Monitor", "ref", "ref:Monitor", "req"),
      f("computer", "Für Computer", "ref", "ref:WindowsComputer"),
      f("group", "Für Gruppe", "ref", "ref:Group"),
      f("enabled", "Aktiviert", "enum", "list:OverrideBool"),
      f("warn", "Warnung ab", "int"),
      f("crit", "Kritisch ab", "int"),
      f("generateAlert", "Warnung generieren", "enum", "list:AlertOn"),
  };
}

// Only resolutionState, owner, ticketId and the two custom fields are neither "ro" nor hidden. In
// a criterion "lastModified" reads the object's own modification time, while "created" is looked
// up as an ordinary property, because the name fieldValue answers from the object is
// "createdDate".
std::vector<Field> alertFields() {
  return {
      f("displayName", "Name", "string", "ro"),
      f("description", "Beschreibung", "text", "ro"),
      f("severity", "Schweregrad", "enum", "list:AlertSeverity", "ro"),
      f("priority", "Priorität", "enum", "list:AlertPriority", "ro"),
      f("resolutionState", "Lösungsstatus", "enum", "list:ResolutionState"),
      f("source", "Quelle", "string", "ro"),
      f("path", "Vollständiger Pfadname", "string", "ro"),
      f("computer", "Computer", "ref", "ref:WindowsComputer", "ro"),
      f("monitor", "Monitor", "ref", "ref:Monitor", "ro"),
      f("org", "Kunde", "ref", "ref:Organisation", "ro"),
      f("created", "Erstellt", "date", "ro"),
      f("lastModified", "Zuletzt geändert", "date", "ro"),
      f("timeResolved", "Gelöst", "date", "ro"),
      f("repeatCount", "Wiederholungen", "int", "ro"),
      f("owner", "Besitzer", "string"),
      f("ticketId", "Ticket-ID", "string"),
      f("incident", "Vorfall", "ref", "ref:Incident", "ro"),
      f("customField1", "Benutzerdefiniertes Feld 1", "string"),
      f("customField2", "Benutzerdefiniertes Feld 2", "string"),
      f("key", "Schlüssel", "string", "hidden"),
  };
}

}  // namespace pelkar::registry
