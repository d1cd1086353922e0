/*
 * Holds the control registers of the frameworks and, for controls that need no check, a
 * disposition naming a status and a reason. Two build steps fill them: buildControlRegisters
 * stores five registers and the static disposition table, and appendTOMRegisters adds two
 * registers and two dispositions. Both write through setRegister and addDisposition into two maps
 * shared by the whole program, and controlRegistry and dispositions hand these out by const
 * reference. The maps start empty and nothing here locks them, so the build steps must be finished
 * before other threads read.
 */
#include "compliance/registers.h"

namespace pelkar {
namespace {

// Framework id to its controls. The map sorts the frameworks by id, but the vector keeps the
// controls in the order they are written below, which matters because text sorting would put "10"
// before "4". std::less<> allows a lookup by string_view without building a string, as
// compliancePDF does with contains().
std::map<std::string, std::vector<ctrlDef>, std::less<>> gRegistry;
// Control id to its disposition. The key does not name a framework, so one id has one disposition
// for whatever register contains it. Compare a new id with the ids of the other registers before
// adding an entry for it.
std::map<std::string, disp, std::less<>> gDispositions;

// The titles of the Annex A controls are our own short names; the registers reference the
// controls by id only.
std::vector<ctrlDef> registerISO() {
  // The group names are constants because each row repeats its group as text; a spelling that
  // differed in a single row would make a group of its own.
  const std::string mgmt = "Managementsystem (Kapitel 4–10)";
  const std::string org = "Organisatorisch";
  const std::string people = "Personell";
  const std::string phys = "Physisch";
  const std::string tech = "Technisch";
  // Each row is id, title and group, in that order; all are plain text, so a swapped pair would
  // still compile. The register has 100 rows: the chapters 4 to 10, then 37 controls in A.5, 8 in
  // A.6, 14 in A.7 and 34 in A.8. The prefix "A." keeps chapter "5" apart from the controls A.5.1
  // to A.5.37. An id is also the key of kDispositions, so renaming one here means renaming it
  // there.
  return {
      {"4", "Kontext der Organisation (Geltungsbereich, interessierte Parteien)", mgmt},
      {"5", "Führung und Verpflichtung (Leitlinie, Rollen)", mgmt},
      {"6", "Planung (Risikobeurteilung, Ziele)", mgmt},
      {"7", "Unterstützung (Ressourcen, Kompetenz, Bewusstsein, Dokumentenlenkung)", mgmt},
      {"8", "Betrieb (Durchführung, Risikobehandlung)", mgmt},
      {"9", "Bewertung der Leistung (Überwachung, internes Audit, Managementbewertung)", mgmt},
      {"10", "Verbesserung (Korrekturmaßnahmen, fortlaufende Verbesserung)", mgmt},

      {"A.5.1", "Richtlinien zur Informationssicherheit", org},
      {"A.5.2", "Rollen und Verantwortlichkeiten", org},
      {"A.5.3", "Aufgabentrennung", org},
      {"A.5.4", "Pflichten der Leitung", org},
      {"A.5.5", "Kontakt zu Behörden", org},
      {"A.5.6", "Kontakt zu Fach- und Interessengruppen", org},
      {"A.5.7", "Bedrohungsinformationen", org},
      {"A.5.8", "Informationssicherheit in Projekten", org},
      {"A.5.9", "Inventar der Informationswerte", org},
      {"A.5.10", "Zulässige Nutzung von Informationswerten", org},
      {"A.5.11", "Rückgabe von Werten", org},
      {"A.5.12", "Klassifizierung von Informationen", org},
      {"A.5.13", "Kennzeichnung von Informationen", org},
      {"A.5.14", "Übertragung von Informationen", org},
      {"A.5.15", "Zugangssteuerung", org},
      {"A.5.16", "Verwaltung von Identitäten", org},
      {"A.5.17", "Umgang mit Anmeldeinformationen", org},
      {"A.5.18", "Vergabe und Prüfung von Zugriffsrechten", org},
      {"A.5.19", "Sicherheit in Lieferantenbeziehungen", org},
      {"A.5.20", "Sicherheit in Lieferantenverträgen", org},
      {"A.5.21", "Sicherheit in der IT-Lieferkette", org},
      {"A.5.22", "Überwachung von Lieferantenleistungen", org},
      {"A.5.23", "Informationssicherheit bei Cloud-Diensten", org},
      {"A.5.24", "Vorbereitung auf Sicherheitsvorfälle", org},
      {"A.5.25", "Bewertung von Sicherheitsereignissen", org},
      {"A.5.26", "Reaktion auf Sicherheitsvorfälle", org},
      {"A.5.27", "Lehren aus Sicherheitsvorfällen", org},
      {"A.5.28", "Sicherung von Beweisen", org},
      {"A.5.29", "Informationssicherheit bei Störungen", org},
      {"A.5.30", "IT-Vorsorge für die Betriebskontinuität", org},
      {"A.5.31", "Rechtliche und vertragliche Anforderungen", org},
      {"A.5.32", "Geistiges Eigentum und Lizenzen", org},
      {"A.5.33", "Schutz von Aufzeichnungen", org},
      {"A.5.34", "Datenschutz und personenbezogene Daten", org},
      {"A.5.35", "Unabhängige Überprüfung der Informationssicherheit", org},
      {"A.5.36", "Einhaltung von Richtlinien und Regeln", org},
      {"A.5.37", "Dokumentierte Betriebsabläufe", org},

      {"A.6.1", "Überprüfung vor der Einstellung", people},
      {"A.6.2", "Arbeitsvertragliche Regelungen", people},
      {"A.6.3", "Sensibilisierung und Schulung", people},
      {"A.6.4", "Disziplinarverfahren", people},
      {"A.6.5", "Pflichten nach Austritt oder Wechsel", people},
      {"A.6.6", "Vertraulichkeitsvereinbarungen", people},
      {"A.6.7", "Mobiles Arbeiten", people},
      {"A.6.8", "Melden von Sicherheitsereignissen", people},

      {"A.7.1", "Physische Sicherheitszonen", phys},
      {"A.7.2", "Zutritt zu Bereichen", phys},
      {"A.7.3", "Sicherung von Büros und Räumen", phys},
      {"A.7.4", "Überwachung der physischen Sicherheit", phys},
      {"A.7.5", "Schutz vor Umwelt- und Elementargefahren", phys},
      {"A.7.6", "Arbeiten in Sicherheitsbereichen", phys},
      {"A.7.7", "Aufgeräumter Arbeitsplatz und gesperrter Bildschirm", phys},
      {"A.7.8", "Aufstellung und Schutz von Geräten", phys},
      {"A.7.9", "Geräte außerhalb des Standorts", phys},
      {"A.7.10", "Speichermedien", phys},
      {"A.7.11", "Versorgungseinrichtungen", phys},
      {"A.7.12", "Schutz der Verkabelung", phys},
      {"A.7.13", "Wartung von Geräten", phys},
      {"A.7.14", "Sichere Entsorgung und Wiederverwendung von Geräten", phys},

      {"A.8.1", "Endgeräte der Benutzer", tech},
      {"A.8.2", "Privilegierte Zugriffsrechte", tech},
      {"A.8.3", "Beschränkung des Informationszugriffs", tech},
      {"A.8.4", "Zugriff auf Quellcode", tech},
      {"A.8.5", "Sichere Anmeldung", tech},
      {"A.8.6", "Kapazitätssteuerung", tech},
      {"A.8.7", "Schutz vor Schadsoftware", tech},
      {"A.8.8", "Umgang mit technischen Schwachstellen", tech},
      {"A.8.9", "Konfigurationsmanagement", tech},
      {"A.8.10", "Löschen von Informationen", tech},
      {"A.8.11", "Datenmaskierung", tech},
      {"A.8.12", "Schutz vor Datenabfluss", tech},
      {"A.8.13", "Sicherung (Backup)", tech},
      {"A.8.14", "Redundanz der IT-Einrichtungen", tech},
      {"A.8.15", "Protokollierung", tech},
      {"A.8.16", "Überwachung von Aktivitäten", tech},
      {"A.8.17", "Zeitsynchronisation", tech},
      {"A.8.18", "Einsatz privilegierter Hilfsprogramme", tech},
      {"A.8.19", "Installation von Software im Betrieb", tech},
      {"A.8.20", "Sicherheit der Netzwerke", tech},
      {"A.8.21", "Sicherheit von Netzwerkdiensten", tech},
      {"A.8.22", "Trennung von Netzwerken", tech},
      {"A.8.23", "Webfilterung", tech},
      {"A.8.24", "Einsatz von Kryptografie", tech},
      {"A.8.25", "Sicherer Entwicklungslebenszyklus", tech},
      {"A.8.26", "Sicherheitsanforderungen an Anwendungen", tech},
      {"A.8.27", "Sichere Systemarchitektur", tech},
      {"A.8.28", "Sicheres Programmieren", tech},
      {"A.8.29", "Sicherheitstests in Entwicklung und Abnahme", tech},
      {"A.8.30", "Ausgelagerte Entwicklung", tech},
      {"A.8.31", "Trennung von Entwicklungs-, Test- und Produktivumgebung", tech},
      {"A.8.32", "Änderungsmanagement", tech},
      {"A.8.33", "Testdaten", tech},
      {"A.8.34", "Schutz der Systeme bei Audittests", tech},
  };
}

// Twelve rows: Art.20, the ten points (a) to (j) of Art.21(2), and Art.23. The points are separate
// controls, so each can be covered or left open by itself. None of these ids has an entry in
// kDispositions, and none occurs in the dsgvo register, although both use the prefix "Art.".
std::vector<ctrlDef> registerNIS2() {
  const std::string risk = "Risikomanagement";
  return {
      {"Art.20", "Governance und Verantwortung der Leitung", "Governance"},
      {"Art.21(2)(a)", "Risikoanalyse und Sicherheitskonzepte", risk},
      {"Art.21(2)(b)", "Bewältigung von Sicherheitsvorfällen", risk},
      {"Art.21(2)(c)", "Betriebskontinuität, Backup und Krisenmanagement", risk},
      {"Art.21(2)(d)", "Sicherheit der Lieferkette", risk},
      {"Art.21(2)(e)", "Sicherheit bei Erwerb, Entwicklung und Wartung", risk},
      {"Art.21(2)(f)", "Bewertung der Wirksamkeit der Maßnahmen", risk},
      {"Art.21(2)(g)", "Cyberhygiene und Schulungen", risk},
      {"Art.21(2)(h)", "Kryptografie und Verschlüsselung", risk},
      {"Art.21(2)(i)", "Personalsicherheit, Zugriffskontrolle, Asset-Management", risk},
      {"Art.21(2)(j)", "Multi-Faktor-Authentifizierung und gesicherte Kommunikation", risk},
      {"Art.23", "Berichts- und Meldepflichten", "Meldepflichten"},
  };
}

// CIS Controls v8: the catalogue maps to safeguards ("6.3"), which belong to their control.
std::vector<ctrlDef> registerCIS() {
  // Three groups split the 18 controls by number: 1 to 8 are "Grundlegend", 9 to 15 "Fundamental"
  // and 16 to 18 "Organisatorisch".
  const std::string basic = "Grundlegend";
  const std::string fund = "Fundamental";
  const std::string org = "Organisatorisch";
  // The ids are bare numbers held as text and without a prefix, so an id like "12" says nothing
  // about its framework. The entries "12", "13", "16" and "18" in kDispositions are meant for this
  // register, since the ISO chapters end at "10".
  return {
      {"1", "Inventarisierung von Hardware-Assets", basic},
      {"2", "Inventarisierung von Software-Assets", basic},
      {"3", "Datenschutz", basic},
      {"4", "Sichere Konfiguration von Assets und Software", basic},
      {"5", "Kontoverwaltung", basic},
      {"6", "Zugriffssteuerungsverwaltung", basic},
      {"7", "Kontinuierliches Schwachstellenmanagement", basic},
      {"8", "Verwaltung von Audit-Protokollen", basic},
      {"9", "Schutz von E-Mail und Webbrowsern", fund},
      {"10", "Abwehr von Schadsoftware", fund},
      {"11", "Datenwiederherstellung", fund},
      {"12", "Verwaltung der Netzwerkinfrastruktur", fund},
      {"13", "Netzwerküberwachung und -abwehr", fund},
      {"14", "Sensibilisierung und Schulung", fund},
      {"15", "Management von Dienstleistern", fund},
      {"16", "Sicherheit von Anwendungssoftware", org},
      {"17", "Management der Vorfallreaktion", org},
      {"18", "Penetrationstests", org},
  };
}

// The categories of NIST CSF 2.0.
std::vector<ctrlDef> registerNIST() {
  // The group is the function that the two letters before the dot stand for: "GV" is Govern, "ID"
  // Identify, "PR" Protect, "DE" Detect, "RS" Respond and "RC" Recover. The group is written out
  // in each row and not derived from the id, so a new row must state both consistently. There are
  // 22 rows, and four of them (RS.AN, RS.CO, RS.MI and RC.CO) have a disposition of status
  // "shared".
  return {
      {"GV.OC", "Organisationskontext", "Govern"},
      {"GV.RM", "Risikomanagementstrategie", "Govern"},
      {"GV.RR", "Rollen, Verantwortlichkeiten und Befugnisse", "Govern"},
      {"GV.PO", "Richtlinien", "Govern"},
      {"GV.OV", "Aufsicht", "Govern"},
      {"GV.SC", "Risikomanagement der Lieferkette", "Govern"},
      {"ID.AM", "Asset-Management", "Identify"},
      {"ID.RA", "Risikobewertung", "Identify"},
      {"ID.IM", "Verbesserung", "Identify"},
      {"PR.AA", "Identitätsverwaltung und Zugriffssteuerung", "Protect"},
      {"PR.AT", "Sensibilisierung und Schulung", "Protect"},
      {"PR.DS", "Datensicherheit", "Protect"},
      {"PR.PS", "Plattformsicherheit", "Protect"},
      {"PR.IR", "Resilienz der Technikinfrastruktur", "Protect"},
      {"DE.CM", "Kontinuierliche Überwachung", "Detect"},
      {"DE.AE", "Analyse unerwünschter Ereignisse", "Detect"},
      {"RS.MA", "Management von Vorfällen", "Respond"},
      {"RS.AN", "Analyse von Vorfällen", "Respond"},
      {"RS.CO", "Kommunikation bei Vorfällen", "Respond"},
      {"RS.MI", "Eindämmung von Vorfällen", "Respond"},
      {"RC.RP", "Ausführung der Wiederherstellung", "Recover"},
      {"RC.CO", "Kommunikation der Wiederherstellung", "Recover"},
  };
}

// In the order the register is shown in: "Art.15" follows "Art.37".
std::vector<ctrlDef> registerDSGVO() {
  // The groups are not contiguous: "Betroffenenrechte" holds Art.17 near the top and Art.15 near
  // the end, and "Verantwortlichkeit" is split as well. Code that starts a heading whenever the
  // group changes would therefore repeat headings. Art.6, Art.15 and Art.35 are answered by
  // kDispositions as the customer's own duty.
  return {
      {"Art.5", "Grundsätze der Verarbeitung", "Grundsätze"},
      {"Art.6", "Rechtmäßigkeit der Verarbeitung", "Grundsätze"},
      {"Art.17", "Recht auf Löschung", "Betroffenenrechte"},
      {"Art.25", "Datenschutz durch Technikgestaltung", "Technik"},
      {"Art.28", "Auftragsverarbeitung", "Verantwortlichkeit"},
      {"Art.30", "Verzeichnis von Verarbeitungstätigkeiten", "Verantwortlichkeit"},
      {"Art.32", "Sicherheit der Verarbeitung", "Sicherheit"},
      {"Art.33", "Meldung von Datenpannen an die Aufsichtsbehörde", "Meldepflichten"},
      {"Art.34", "Benachrichtigung betroffener Personen", "Meldepflichten"},
      {"Art.35", "Datenschutz-Folgenabschätzung", "Verantwortlichkeit"},
      {"Art.37", "Benennung eines Datenschutzbeauftragten", "Verantwortlichkeit"},
      {"Art.15", "Rechte der betroffenen Personen (Auskunft u. a.)", "Betroffenenrechte"},
      {"Art.44", "Übermittlung in Drittländer (z. B. US-Cloud)", "Internationale Übermittlung"},
  };
}

// Built by the same rules as the static registers but stored by appendTOMRegisters, in a later
// step. All twelve rows share one group. TOM.1 and TOM.8 get their dispositions in that same step
// and not from kDispositions.
std::vector<ctrlDef> registerTOM() {
  const std::string t = "Technisch-organisatorische Maßnahmen";
  return {
      {"TOM.1", "Zutrittskontrolle", t},
      {"TOM.2", "Zugangskontrolle", t},
      {"TOM.3", "Zugriffskontrolle", t},
      {"TOM.4", "Weitergabekontrolle", t},
      {"TOM.5", "Eingabekontrolle", t},
      {"TOM.6", "Auftragskontrolle", t},
      {"TOM.7", "Verfügbarkeitskontrolle", t},
      {"TOM.8", "Trennungsgebot", t},
      {"TOM.9", "Pseudonymisierung und Verschlüsselung", t},
      {"TOM.10", "Wiederherstellbarkeit", t},
      {"TOM.11", "Belastbarkeit der Systeme", t},
      {"TOM.12", "Überprüfung, Bewertung und Evaluierung", t},
  };
}

// A selection of 26 modules. The group is the part of the id before the first dot, as in "OPS" for
// OPS.1.1.3, with one exception: IDM.1 is marked as an addition in its title and is filed under
// "ORP". Deriving the group from the id would move that row into a group of its own. No
// disposition is stored for any id of this register.
std::vector<ctrlDef> registerGrundschutz() {
  return {
      {"ISMS.1", "Sicherheitsmanagement", "ISMS"},
      {"ORP.1", "Organisation", "ORP"},
      {"ORP.2", "Personal", "ORP"},
      {"ORP.3", "Sensibilisierung und Schulung", "ORP"},
      {"ORP.4", "Identitäts- und Berechtigungsmanagement", "ORP"},
      {"CON.1", "Kryptokonzept", "CON"},
      {"CON.2", "Datenschutz", "CON"},
      {"CON.3", "Datensicherungskonzept", "CON"},
      {"CON.8", "Software-Entwicklung / sichere Konfiguration", "CON"},
      {"OPS.1.1.1", "Allgemeiner IT-Betrieb", "OPS"},
      {"OPS.1.1.2", "Ordnungsgemäße IT-Administration", "OPS"},
      {"OPS.1.1.3", "Patch- und Änderungsmanagement", "OPS"},
      {"OPS.1.1.4", "Schutz vor Schadprogrammen", "OPS"},
      {"OPS.1.1.5", "Protokollierung", "OPS"},
      {"OPS.1.2.2", "Archivierung", "OPS"},
      {"OPS.2.3", "Nutzung von Outsourcing", "OPS"},
      {"DER.1", "Detektion von sicherheitsrelevanten Ereignissen", "DER"},
      {"DER.2.1", "Behandlung von Sicherheitsvorfällen", "DER"},
      {"DER.4", "Notfallmanagement", "DER"},
      {"APP.5.3", "Allgemeiner E-Mail-Client und -Server", "APP"},
      {"SYS.2.1", "Allgemeiner Client", "SYS"},
      {"SYS.3.2.1", "Allgemeine Smartphones und Tablets", "SYS"},
      {"SYS.3.2.2", "Mobile Device Management", "SYS"},
      {"SYS.3.4", "Mobile Datenträger", "SYS"},
      {"NET.1.2", "Netzmanagement", "NET"},
      {"IDM.1", "Identitätsmanagement (Ergänzung)", "ORP"},
  };
}

// Plain character pointers to literals let the table be constexpr, so it exists before any code
// runs and needs no construction at startup. buildControlRegisters turns each ID into a string,
// which is why it must not be null. A row without a reason has "" and not a null pointer. The
// statuses in use are "customer", "physical", "na", "msp" and "shared"; of these statusColor gives
// "msp" green, "customer" amber and the other three gray.
struct dispRow {
  const char* ID;
  const char* Status;
  const char* Reason;
};

// Controls of the five static registers that no check covers, and why none is needed.
constexpr dispRow kDispositions[] = {
    {"A.5.4", "customer", "Verantwortung der Leitung des Kunden"},
    {"A.5.5", "customer", "Behördenkontakte des Kunden"},
    {"A.5.6", "customer", "Mitgliedschaften/Fachgruppen des Kunden"},
    {"A.5.8", "customer", "Projektorganisation des Kunden"},
    {"A.5.27", "customer", "Teil des Vorfallmanagement-Prozesses des Kunden"},
    {"A.5.28", "customer", "Forensik/Beweissicherung – organisatorisch beim Kunden"},
    {"A.5.31", "customer", "Rechtliche/vertragliche Anforderungen des Kunden"},
    {"A.5.32", "customer", "Lizenz-/Urheberrechtsthemen des Kunden"},
    {"A.6.1", "customer", "Personalauswahl des Kunden (HR)"},
    {"A.6.2", "customer", "Arbeitsverträge des Kunden (HR)"},
    {"A.6.4", "customer", "Disziplinarverfahren des Kunden (HR)"},
    {"A.6.6", "customer", "Vertraulichkeitsvereinbarungen des Kunden (HR)"},
    {"A.7.1", "physical", ""},
    {"A.7.2", "physical", ""},
    {"A.7.3", "physical", ""},
    {"A.7.4", "physical", ""},
    {"A.7.5", "physical", ""},
    {"A.7.6", "physical", ""},
    {"A.7.7", "physical", ""},
    {"A.7.8", "physical", ""},
    {"A.7.10", "physical",
     "Datenträgerhandhabung am Standort; Geräteverschlüsselung deckt mobile Medien ab"},
    {"A.7.11", "physical", ""},
    {"A.7.12", "physical", ""},
    {"A.7.13", "physical", ""},
    {"A.7.14", "physical",
     "Physische Entsorgung beim Kunden; Fernlöschung/Zurücksetzen über Intune unterstützt"},
    {"A.8.4", "na", "Nur relevant, wenn der Kunde selbst Software entwickelt"},
    {"A.8.11", "na", "Datenmaskierung nur bei eigener Anwendungsentwicklung relevant"},
    {"A.8.17", "msp", "Uhrzeit über Microsoft 365/Domänenzeit automatisch synchronisiert"},
    {"A.8.21", "customer", "Netzwerkdienste der lokalen Infrastruktur des Kunden"},
    {"A.8.22", "customer", "Netzwerksegmentierung der lokalen Infrastruktur des Kunden"},
    {"A.8.25", "na", "Softwareentwicklung – nur bei entwickelnden Kunden relevant"},
    {"A.8.26", "na", "Softwareentwicklung – nur bei entwickelnden Kunden relevant"},
    {"A.8.29", "na", "Softwareentwicklung – nur bei entwickelnden Kunden relevant"},
    {"A.8.30", "na", "Ausgelagerte Entwicklung – nur bei entwickelnden Kunden relevant"},
    {"A.8.31", "na", "Trennung Dev/Test/Prod – nur bei entwickelnden Kunden relevant"},
    {"A.8.33", "na", "Testdaten – nur bei eigener Entwicklung relevant"},
    {"A.8.34", "shared", "Schutz bei Audittests – im Rahmen der Audit-Durchführung"},
    {"16", "na", "Anwendungssicherheit – nur bei eigener Softwareentwicklung relevant"},
    {"18", "customer", "Penetrationstests – auf Wunsch als gesonderte Leistung"},
    {"12", "customer", "Netzwerkinfrastruktur der lokalen Umgebung des Kunden"},
    {"13", "shared", "Netzwerküberwachung – lokal beim Kunden; Cloud über Defender/Monitoring"},
    {"RS.AN", "shared", "Vorfallanalyse im Rahmen des Vorfallmanagements"},
    {"RS.CO", "shared", "Kommunikation im Vorfall – gemeinsam mit dem Kunden"},
    {"RS.MI", "shared", "Eindämmung im Rahmen des Vorfallmanagements"},
    {"RC.CO", "shared", "Kommunikation der Wiederherstellung – gemeinsam"},
    {"7", "customer",
     "ISMS-Betrieb des Kunden: Ressourcen, Kompetenz, Bewusstsein, Dokumentenlenkung"},
    {"10", "shared",
     "Fortlaufende Verbesserung – gemeinsam; wir liefern Kennzahlen und Maßnahmen aus der "
     "Überwachung"},
    {"Art.6", "customer", "Rechtsgrundlagen der Verarbeitung – Verantwortung des Kunden"},
    {"Art.35", "customer", "Datenschutz-Folgenabschätzung – Verantwortung des Kunden"},
    {"Art.15", "customer",
     "Betroffenenrechte – Prozess beim Kunden; wir unterstützen technisch (Auskunft, Export, "
     "Löschung)"},
};

}  // namespace

// Returns the live map and not a copy, so a register added later shows up through a reference
// taken earlier. A framework missing here has no coverage section in the evidence document,
// because compliancePDF asks this map first.
const std::map<std::string, std::vector<ctrlDef>, std::less<>>& controlRegistry() {
  return gRegistry;
}
// The live map as well. Look up with find(): a control without an entry is the normal case for one
// that checks cover, and the const reference rules out operator[], which would insert.
const std::map<std::string, disp, std::less<>>& dispositions() {
  return gDispositions;
}

// Replaces the whole register and does not merge, so a second call for the same framework drops
// the rows of the first and ends the life of references to them. References to other registers
// stay valid, because a std::map does not move its entries on insertion. The rows come by value
// and are moved in, so the large lists from the builders are not copied again.
void setRegister(const std::string& framework, std::vector<ctrlDef> rows) {
  gRegistry[framework] = std::move(rows);
}

// The last call for an id wins, so a later step can override an entry of the static table. The id
// is not compared with the registers, and the status is stored as given: a mistyped id is kept
// without an error and simply matches no control.
void addDisposition(const std::string& control, disp d) {
  gDispositions[control] = std::move(d);
}

// The names given here are the keys that the framework query parameter is matched against, so
// changing one changes what callers must send. Running the function again leaves the same
// contents, since each entry is overwritten with equal values, but references into the old rows
// would then be invalid.
void buildControlRegisters() {
  setRegister("iso27001", registerISO());
  setRegister("nis2", registerNIS2());
  setRegister("cis", registerCIS());
  setRegister("nist", registerNIST());
  setRegister("dsgvo", registerDSGVO());
  // Copies the static table into the map in table order. Were an id listed twice, the later row
  // would win without notice. Example: the row for "A.8.17" becomes the entry "A.8.17" with status
  // "msp" and its reason about time synchronisation.
  for (const dispRow& d : kDispositions) addDisposition(d.ID, disp{d.Status, d.Reason});
}

// Adds to the maps and leaves the five earlier registers alone. Its framework ids and the two
// control ids occur nowhere in buildControlRegisters, so neither function overwrites what the
// other stored.
void appendTOMRegisters() {
  setRegister("tom", registerTOM());
  setRegister("grundschutz", registerGrundschutz());
  // "physical" puts physical access beside the A.7 controls of the ISO table, most of which have
  // the same status. Unlike many of those rows, it brings its own reason text.
  addDisposition("TOM.1",
                 {"physical", "Zutritt zu Räumen – physische Sicherheit am Standort des Kunden"});
  // "msp" marks the separation of customers as something the service provider delivers, and
  // statusColor shows it in green like a covered control. The reason rests on each customer having
  // a tenant of its own; if that ever changes, this text must change with it.
  addDisposition("TOM.8", {"msp",
                           "Mandantentrennung: jeder Kunde hat einen eigenen Microsoft-365-"
                           "Mandanten (Einzelmandant) und getrennte Daten in Pelkar"});
}

}  // namespace pelkar
