/*
 * Holds the ISO 27001 evidence catalogue as constant source rows and turns it into lookup tables.
 * buildIsoCatalog splits the reference text of each row, then fills a map by requirement id, a
 * list of the ids in register order, the status labels and the mandatory rows, all in one
 * function-local object. The accessors only read that object and, apart from isoStatusDE, hand out
 * references, so the build has to finish before the first reader and must not run again while such
 * a reference is in use. Before the build the tables are empty and lookups find nothing.
 */
#include "msp/audit/iso_catalog.h"

#include "base/text.h"

namespace pelkar {
namespace {

// Source form of one catalogue entry. Plain pointers to literals let the whole array be
// initialised at compile time; buildIsoCatalog converts it into isoEv with owned strings. kIsoRows
// fills the members by position, so their order must not change.
struct IsoRow {
  const char* id;
  // The order of the references is kept in the entry's Ev list. A reference must not itself
  // contain a blank, because it would be cut in two.
  const char* refs;  // separated by blanks
  // Needs a valid pointer even when there is nothing to say: "" gives an empty MSP, whereas a null
  // pointer must not be assigned to a std::string.
  const char* msp;
};

// Shared by the five controls A.7.1 to A.7.4 and A.7.6, so a change here changes all of them.
// Neighbours such as A.7.5 carry their own text.
constexpr const char* kPhysical = "Physische Sicherheit am Standort liegt beim Kunden.";
// Shared by A.8.4, A.8.25, A.8.28, A.8.29 and A.8.30. The quoted document title is fixed text;
// nothing ties it to the title of the document these rows reference as D:entwicklung.
constexpr const char* kDevelopment =
    "Nur relevant bei eigener Softwareentwicklung; Anwendbarkeit und Begründung stehen im Dokument "
    "„Softwareentwicklung und Begründung der Nichtanwendbarkeit“.";

// Register order; the empty contributions are the technical controls whose evidence is the
// automatic state itself.
const IsoRow kIsoRows[] = {
    {"4", "D:kontext D:leitlinie C:iso27001",
     "Wir liefern die Vorlage für Geltungsbereich und Leitlinie und beschreiben die IT-Systeme im "
     "Geltungsbereich (Inventarlisten)."},
    {"5", "D:nis2 D:leitlinie D:rollen D:betrieb",
     "Wir unterstützen die Leitung mit Vorlagen und berichten quartalsweise über den "
     "Sicherheitsstand (Kundenbericht)."},
    {"6", "D:risiko D:ziele C:iso27001 SA",
     "Wir liefern die Methode der Risikobeurteilung als Vorlage und den technischen Stand als "
     "Eingabe; die Bewertung und Behandlung der Risiken entscheidet der Kunde."},
    {"7", "D:schulung D:lenkung N:kennwort",
     "Wir stellen Vorlagen für Schulung und Dokumentenlenkung bereit; die Versionen der Dokumente "
     "werden im Audit-Paket mit Freigabe geführt."},
    {"8", "D:risiko D:change L:aenderungen L:wartung SA",
     "Wir betreiben die IT nach dokumentierten Verfahren: Änderungen mit Genehmigung, Wartung "
     "nach Plan, Sicherheitseinstellungen nach der Baseline."},
    {"9", "D:intaudit D:mgmtreview Q C:iso27001 SA",
     "Wir messen den Stand automatisch (Compliance-Nachweis, Sicherheitswert) und liefern den "
     "Kundenbericht als Eingabe für die Managementbewertung."},
    {"10", "D:korrektur L:probleme L:sicherheitsvorfaelle",
     "Abweichungen und Vorfälle erfassen wir als Probleme mit Ursache und Maßnahme; der Kunde "
     "entscheidet über organisatorische Korrekturen."},
    {"A.5.1", "D:leitlinie D:nutzung N:kennwort",
     "Wir liefern Vorlagen für Leitlinie und Nutzungsregeln; der Kunde gibt sie frei und macht sie "
     "bekannt."},
    {"A.5.2", "D:rollen D:berechtigung D:betrieb",
     "Die Aufgaben zwischen Kunde und IT-Dienstleister sind im Rollen- und Betriebsdokument "
     "verteilt."},
    {"A.5.3", "D:rollen N:admin L:benutzer",
     "Administrative Rechte erhalten nur benannte Techniker mit eigenen Konten; Freigaben und "
     "Umsetzung liegen in getrennten Händen."},
    {"A.5.4", "D:rollen D:mgmtreview Q D:leitlinie",
     "Wir berichten der Leitung quartalsweise; die Verantwortung für die Umsetzung der Regeln "
     "trägt die Leitung des Kunden."},
    {"A.5.5", "D:kontakte D:nis2",
     "Wir pflegen mit dem Kunden die Liste der Ansprechpartner bei Behörden und Meldestellen."},
    {"A.5.6", "D:kontakte D:bedrohung",
     "Wir verfolgen Warnungen von Herstellern und Behörden und geben relevante Hinweise an den "
     "Kunden weiter."},
    {"A.5.7", "D:bedrohung L:sicherheitsvorfaelle S:sec.incidents",
     "Meldungen aus Microsoft Defender werden zentral gesammelt und ausgewertet; daraus "
     "abgeleitete "
     "Bedrohungen fließen in das Dokument ein."},
    {"A.5.8", "D:projekte L:aenderungen",
     "Bei IT-Projekten prüfen wir die Sicherheitsanforderungen und führen sie als Änderungen mit "
     "Genehmigung."},
    {"A.5.9",
     "D:werte L:geraete L:mobilgeraete L:software L:lizenzen L:drucker L:netzwerk L:anschluesse",
     "Das Inventar wird automatisch aus Microsoft 365/Intune und der Netzwerkdokumentation "
     "gepflegt."},
    {"A.5.10", "D:nutzung D:klassifizierung",
     "Wir liefern die Vorlage der Nutzungsregeln; technische Regeln setzen wir in Microsoft 365 "
     "durch."},
    {"A.5.11", "D:werte D:personal N:lebenszyklus",
     "Beim Austritt sperren wir Konten und nehmen Geräte zurück; die Rückgabe bestätigt der "
     "Kunde."},
    {"A.5.12", "D:klassifizierung",
     "Die Einstufung der Informationen legt der Kunde fest; wir unterstützen mit der Vorlage."},
    {"A.5.13", "D:klassifizierung",
     "Wo Vertraulichkeitsbezeichnungen in Microsoft 365 genutzt werden, richten wir sie nach den "
     "Vorgaben des Kunden ein."},
    {"A.5.14",
     "D:uebertragung D:dlp D:klassifizierung N:email S:sec.email L:sharepoint-berechtigungen",
     "E-Mail ist verschlüsselt und gegen Fälschung geschützt (SPF, DKIM, DMARC); Freigaben in "
     "SharePoint und OneDrive werden regelmäßig ausgewertet."},
    {"A.5.15",
     "D:berechtigung N:admin L:gruppen-mitglieder L:sharepoint-berechtigungen "
     "L:postfach-berechtigungen",
     "Rechte vergeben wir über Gruppen nach dem Prinzip der geringsten Rechte; die Listen zeigen "
     "den aktuellen Stand."},
    {"A.5.16", "D:authentisierung D:berechtigung N:lebenszyklus L:benutzer",
     "Konten legen wir nur auf Anforderung des Kunden an und sperren sie beim Austritt am selben "
     "Tag."},
    {"A.5.17", "D:authentisierung N:kennwort S:sec.identity L:zugangsdaten",
     "Admin-Kennwörter mindestens 20 Zeichen im Tresor, MFA für alle, Kennwortschutz in Entra "
     "ID."},
    {"A.5.18", "D:accessreview D:berechtigung AR L:benutzer L:gruppen-mitglieder",
     "Der Kunde prüft die Zugriffsrechte im Portal (Zugriffsrechte prüfen); Änderungen setzen wir "
     "per Ticket um."},
    {"A.5.19", "D:lieferanten D:avv D:subproc N:fernwartung",
     "Wir legen unsere Unterauftragnehmer offen und regeln den Fernzugriff verbindlich."},
    {"A.5.20", "D:avv D:toms D:betrieb",
     "Unsere Pflichten stehen im Auftragsverarbeitungsvertrag mit den technischen und "
     "organisatorischen Maßnahmen."},
    {"A.5.21", "D:subproc D:ms-nachweise D:hornet-nachweise",
     "Für Microsoft und den Backup-Anbieter legen wir die Nachweise der Hersteller bei."},
    {"A.5.22", "D:lieferanten Q L:tickets L:fernwartung",
     "Unsere Leistung ist über Tickets, Fernwartungsprotokolle und den Quartalsbericht "
     "nachvollziehbar."},
    {"A.5.23", "D:cloud D:lieferanten SA D:ms-nachweise C:iso27001",
     "Microsoft 365 ist nach der Sicherheits-Baseline gehärtet; Nachweise von Microsoft liegen "
     "bei."},
    {"A.5.24", "D:vorfall N:vorfall",
     "Wir halten einen Ablauf für Sicherheitsvorfälle mit Erreichbarkeit und Meldewegen bereit."},
    {"A.5.25", "D:beweise D:vorfall L:sicherheitsvorfaelle",
     "Sicherheitsmeldungen bewerten wir und erfassen sie mit Entscheidung als Vorfall."},
    {"A.5.26", "D:beweise D:vorfall L:sicherheitsvorfaelle N:vorfall",
     "Vorfälle bearbeiten wir nach dem vereinbarten Ablauf; Maßnahmen und Zeiten stehen im "
     "Ticket."},
    {"A.5.27", "D:beweise D:korrektur L:probleme",
     "Aus Vorfällen leiten wir Probleme mit Ursache und Abhilfe ab und berichten darüber."},
    {"A.5.28", "D:beweise",
     "Protokolle und Tickets sichern wir unverändert und geben sie auf Anforderung heraus."},
    {"A.5.29", "D:notfall",
     "Wir liefern die technischen Teile des Notfallplans; Prioritäten und Entscheidungen trifft "
     "der Kunde."},
    {"A.5.30", "D:notfall D:backupkonzept D:restoretest L:backup",
     "Datensicherung und Rücksicherung sind dokumentiert; Rücksicherungen testen wir regelmäßig."},
    {"A.5.31", "D:recht D:vvt",
     "Die rechtlichen Pflichten ermittelt der Kunde; wir liefern Vorlagen und die technischen "
     "Angaben."},
    {"A.5.32", "D:software D:recht L:lizenzen L:software",
     "Lizenzen und installierte Software werden automatisch erfasst und gegen den Bestand "
     "geprüft."},
    {"A.5.33", "D:recht D:loeschung S:sec.retention S:sec.archive",
     "Aufbewahrung und Archivierung sind in Microsoft 365 technisch eingerichtet; die Fristen "
     "legt der Kunde fest."},
    {"A.5.34", "D:avv D:toms D:vvt",
     "Wir verarbeiten personenbezogene Daten nur nach Weisung und belegen unsere Maßnahmen in den "
     "TOM."},
    {"A.5.35", "D:intaudit C:iso27001 D:msp-zert",
     "Der Compliance-Nachweis prüft den Stand laufend; unsere eigenen Nachweise liegen bei."},
    {"A.5.36", "D:haertung D:intaudit C:iso27001 SA",
     "Die Einhaltung der Sicherheitseinstellungen prüfen wir automatisch gegen die Baseline."},
    {"A.5.37", "D:betrieb D:patch L:wartung",
     "Unsere Betriebsabläufe sind dokumentiert und werden über Wartungspläne ausgeführt."},
    {"A.6.1", "D:personal",
     "Die Überprüfung von Bewerbern liegt beim Kunden; unsere Techniker sind überprüft und "
     "verpflichtet."},
    {"A.6.2", "D:personal D:nutzung",
     "Die Beschäftigungsbedingungen regelt der Kunde; wir liefern die Nutzungsregeln als "
     "Vorlage."},
    {"A.6.3", "D:schulung",
     "Wir unterstützen mit Schulungsinhalten; die Durchführung und den Nachweis führt der "
     "Kunde."},
    {"A.6.4", "D:personal", "Maßnahmen bei Verstößen regelt der Kunde im Arbeitsverhältnis."},
    {"A.6.5", "D:personal N:lebenszyklus",
     "Beim Austritt sperren wir Zugänge nach dem vereinbarten Ablauf; der Kunde meldet Austritte "
     "rechtzeitig."},
    {"A.6.6", "D:uebertragung D:personal D:avv",
     "Unsere Mitarbeiter sind zur Vertraulichkeit verpflichtet; Vereinbarungen mit eigenen "
     "Beschäftigten trifft der Kunde."},
    {"A.6.7", "D:mobilarbeit N:mobil N:fernwartung",
     "Mobiles Arbeiten ist technisch abgesichert (verwaltete Geräte, MFA, verschlüsselte "
     "Verbindungen)."},
    {"A.6.8", "D:vorfall",
     "Mitarbeiter des Kunden melden Ereignisse über Portal, Telefon oder E-Mail; wir nehmen sie "
     "als Ticket auf."},
    {"A.7.1", "D:physisch", kPhysical},
    {"A.7.2", "D:physisch", kPhysical},
    {"A.7.3", "D:physisch", kPhysical},
    {"A.7.4", "D:physisch", kPhysical},
    {"A.7.5", "D:physisch",
     "Schutz vor Feuer, Wasser und Strom liegt beim Kunden; wir beraten zu Serverraum und USV."},
    {"A.7.6", "D:physisch", kPhysical},
    {"A.7.7", "D:physisch S:sec.protection",
     "Bildschirmsperre und Geräteschutz sind per Intune eingerichtet; den aufgeräumten "
     "Arbeitsplatz regelt der Kunde."},
    {"A.7.8", "D:physisch",
     "Die Aufstellung der Geräte plant der Kunde; wir beraten bei Netzwerk- und Serverstandorten."},
    {"A.7.9", "D:mobilarbeit D:endgeraete N:geraete N:mobil",
     "Geräte außerhalb der Räume sind verschlüsselt und zentral verwaltet; bei Verlust sperren "
     "oder löschen wir sie."},
    {"A.7.10", "D:datentraeger S:sec.media",
     "Wechseldatenträger sind per Intune gesperrt und werden nur nach Freigabe zugelassen."},
    {"A.7.11", "D:physisch",
     "Die Stromversorgung liegt beim Kunden; eine USV für Netzwerk und Server richten wir auf "
     "Wunsch ein."},
    {"A.7.12", "D:physisch D:netzplan L:netzwerk",
     "Die Verkabelung ist im Netzplan dokumentiert; den Schutz der Leitungen am Standort regelt "
     "der Kunde."},
    {"A.7.13", "D:wartung L:wartung L:ablaufdaten",
     "Wartung führen wir nach Plan aus und überwachen Garantie- und Ablaufdaten."},
    {"A.7.14", "D:datentraeger D:wartung D:loeschung D:physisch L:geraete",
     "Vor Entsorgung oder Weitergabe löschen wir Geräte nachweisbar und vermerken es im "
     "Inventar."},
    {"A.8.1", "D:endgeraete S:sec.protection L:geraete L:mobilgeraete N:geraete", ""},
    {"A.8.2", "D:authentisierung D:berechtigung N:admin S:sec.identity", ""},
    {"A.8.3", "D:berechtigung L:sharepoint-berechtigungen L:postfach-berechtigungen", ""},
    {"A.8.4", "D:entwicklung", kDevelopment},
    {"A.8.5", "D:authentisierung S:sec.identity N:kennwort", ""},
    {"A.8.6", "D:kapazitaet L:lizenzen L:backup",
     "Speicher, Lizenzen und Sicherungen überwachen wir und melden Engpässe rechtzeitig."},
    {"A.8.7", "D:malware D:endgeraete S:sec.protection N:geraete", ""},
    {"A.8.8", "D:patch N:patch L:geraete L:wartung", ""},
    {"A.8.9", "D:haertung D:change SA L:richtlinien L:baseline", ""},
    {"A.8.10", "D:loeschung N:lebenszyklus S:sec.retention", ""},
    {"A.8.11", "D:dlp D:entwicklung",
     "Datenmaskierung ist nur bei eigener Entwicklung oder Tests mit Echtdaten relevant; die "
     "Begründung steht im Dokument."},
    {"A.8.12", "D:dlp S:sec.email S:sec.media", ""},
    {"A.8.13", "N:backup L:backup D:backupkonzept D:restoretest", ""},
    {"A.8.14", "D:kapazitaet L:anschluesse",
     "Microsoft 365 ist georedundant; lokale Redundanz nach Bedarf des Kunden."},
    {"A.8.15", "D:protokollkonzept N:protokoll L:ticket-protokoll L:fernwartung", ""},
    {"A.8.16", "D:protokollkonzept N:protokoll L:sicherheitsvorfaelle S:sec.incidents", ""},
    {"A.8.17", "D:protokollkonzept",
     "Die Zeit aller Systeme wird über Microsoft 365 und Windows-Zeitdienste synchronisiert."},
    {"A.8.18", "D:berechtigung N:admin",
     "Administrative Werkzeuge nutzen nur unsere Techniker mit eigenen, geschützten Konten."},
    {"A.8.19", "D:software L:software N:patch",
     "Software verteilen wir zentral über Intune; Installationen durch Benutzer sind "
     "eingeschränkt."},
    {"A.8.20", "D:netzsicherheit D:netzplan L:netzwerk",
     "Das Netzwerk ist dokumentiert und wird von uns betrieben und überwacht."},
    {"A.8.21", "D:netzsicherheit L:anschluesse",
     "Internetanschlüsse und Netzdienste sind erfasst; Vereinbarungen mit Anbietern liegen "
     "bei."},
    {"A.8.22", "D:netzsicherheit D:netzplan L:netzwerk",
     "Netze trennen wir nach Zweck (Büro, Gäste, Server), soweit die Ausstattung des Kunden es "
     "erlaubt."},
    {"A.8.23", "D:netzsicherheit D:malware S:sec.protection",
     "Webinhalte werden über Microsoft Defender gefiltert; gefährliche Seiten sind gesperrt."},
    {"A.8.24", "D:krypto S:sec.protection N:geraete", ""},
    {"A.8.25", "D:entwicklung", kDevelopment},
    {"A.8.26", "D:entwicklung D:projekte",
     "Sicherheitsanforderungen an neue Anwendungen prüfen wir bei der Einführung mit dem Kunden."},
    {"A.8.27", "D:haertung D:entwicklung SA",
     "Die Systeme richten wir nach sicheren Grundsätzen ein (Härtung nach der Baseline)."},
    {"A.8.28", "D:entwicklung", kDevelopment},
    {"A.8.29", "D:entwicklung", kDevelopment},
    {"A.8.30", "D:entwicklung", kDevelopment},
    {"A.8.31", "D:entwicklung",
     "Test- und Produktivumgebungen trennen wir, wo der Kunde eigene Anwendungen betreibt."},
    {"A.8.32", "D:change L:aenderungen N:aenderung", ""},
    {"A.8.33", "D:entwicklung",
     "Testdaten sind nur bei eigener Entwicklung relevant; die Begründung steht im Dokument."},
    {"A.8.34", "D:intaudit D:entwicklung",
     "Audits an laufenden Systemen stimmen wir mit dem Kunden ab, damit der Betrieb nicht "
     "gestört wird."},
};

const isoMandatoryRow kIsoMandatory[] = {
    {"4.3", "Geltungsbereich des ISMS", "D:kontext"},
    {"5.2", "Informationssicherheitsleitlinie", "D:leitlinie"},
    {"6.1.2", "Methode der Risikobeurteilung", "D:risiko"},
    {"6.1.3 d", "Erklärung zur Anwendbarkeit (SoA)", "C:iso27001"},
    {"6.1.3 e / 8.3", "Risikobehandlungsplan und -ergebnisse", "D:risiko"},
    {"5.3", "Rollen, Verantwortlichkeiten und Befugnisse", "D:rollen"},
    {"6.2", "Informationssicherheitsziele", "D:ziele"},
    {"7.2", "Nachweise der Kompetenz / Schulungen", "D:schulung"},
    {"8.2", "Ergebnisse der Risikobeurteilung", "D:risiko"},
    {"9.1", "Überwachung und Messung", "C:iso27001"},
    {"7.5", "Lenkung dokumentierter Information", "D:lenkung"},
    {"9.2", "Interne Audits (Programm und Ergebnisse)", "D:intaudit"},
    {"9.3", "Managementbewertung", "D:mgmtreview"},
    {"10.2", "Abweichungen und Korrekturmaßnahmen", "D:korrektur"},
    {"A.5.9", "Inventar der Informationswerte", "D:werte"},
    {"A.5.12", "Klassifizierung von Informationen", "D:klassifizierung"},
    {"A.5.19–23", "Lieferantensteuerung", "D:lieferanten"},
    {"A.5.10", "Regeln zur zulässigen Nutzung", "D:nutzung"},
    {"A.5.18", "Überprüfung der Zugriffsrechte", "AR"},
    {"A.5.24–26", "Vorfallmanagement", "D:vorfall"},
    {"A.5.29–30", "Notfall- und Wiederanlaufplanung", "D:notfall"},
    {"A.5.31", "Rechtliche und vertragliche Anforderungen", "D:recht"},
    {"A.5.37", "Dokumentierte Betriebsabläufe", "D:betrieb"},
    {"A.6", "Personalsicherheit (Ein-/Austritt, Vertraulichkeit)", "D:personal"},
    {"A.7", "Physische Sicherheit", "D:physisch"},
    {"A.8.10", "Löschung von Informationen", "D:loeschung"},
    {"A.8.15", "Protokollierung und Überwachung", "D:protokollkonzept"},
    {"A.8.24", "Kryptografie", "D:krypto"},
    {"A.8.13", "Datensicherungskonzept und Rücksicherungstest", "D:restoretest"},
    {"A.8.32", "Änderungsmanagement (Verfahren)", "D:change"},
};

// One object for everything the build produces, so assigning a fresh IsoTables empties all four
// members together and nothing is left over from an earlier build.
struct IsoTables {
  // Sorted as text, so walking it gives "10" before "4" and "A.5.10" before "A.5.2". The
  // transparent less<> lets find take a string_view without building a std::string first.
  std::map<std::string, isoEv, std::less<>> evidence;
  // Keeps the sequence that the map loses: "4" to "10", then "A.5.1" to "A.8.34". Each id here
  // also has an entry in evidence, as both are filled in the same loop pass.
  std::vector<std::string> order;
  // Internal status word to German label. Two words may share a label, so a label cannot be turned
  // back into its word.
  std::map<std::string, std::string, std::less<>> status;
  std::vector<isoMandatoryRow> mandatory;
};

// The object is created on the first call, and the language guards that creation against
// concurrent callers. The guard does not cover the later writes in buildIsoCatalog, which take no
// lock and must not overlap with a reader.
IsoTables& isoTables() {
  static IsoTables t;
  return t;
}

}  // namespace

// Empties the tables, converts kIsoRows entry by entry, then sets labels and mandatory rows.
// Calling it again gives the same content but destroys the old entries, so an isoEv reference
// obtained earlier from isoEvOf would dangle. If an allocation throws midway, the tables stay
// partly filled.
void buildIsoCatalog() {
  IsoTables& t = isoTables();
  // Without this reset a second run would append every id to order again, giving 200 instead of
  // 100, while the map, which ignores ids it already has, would stay at 100.
  t = IsoTables{};
  for (const IsoRow& r : kIsoRows) {
    isoEv ev;
    // The vector returned by split lives until the loop ends, so its strings can be moved out
    // through the reference. For id "6" the pieces are D:risiko, D:ziele, C:iso27001 and SA, in
    // that order.
    for (std::string& ref : split(r.refs, " ")) {
      // Drops the empty pieces that doubled blanks in refs could produce, so Ev holds no blank
      // reference.
      if (!ref.empty()) ev.Ev.push_back(std::move(ref));
    }
    // For technical controls such as A.8.1 this is empty text, which the matrix then shows as an
    // empty contribution cell.
    ev.MSP = r.msp;
    // order takes the id whether or not it is new, whereas emplace below keeps the first entry and
    // silently ignores a later one with the same id. A duplicate row would therefore appear twice
    // in order, both times with the evidence of the first, so ids in kIsoRows must be unique.
    t.order.emplace_back(r.id);
    t.evidence.emplace(r.id, std::move(ev));
  }
  // iso_docs.cpp picks colours and counts the cover figures by comparing with these exact labels.
  // Renaming "teilweise" only here would turn its rows gray and drop them from the amber figure.
  // "open" and "gap" both read "offen" and fall into one count, while "covered" and "msp" keep
  // separate labels that the cover adds up again.
  t.status = {{"covered", "erfüllt"},
              {"partial", "teilweise"},
              {"open", "offen"},
              {"gap", "offen"},
              {"customer", "Kunde (organisatorisch)"},
              {"physical", "Kunde (physisch)"},
              {"na", "nicht zutreffend"},
              {"msp", "erfüllt (automatisch)"},
              {"shared", "gemeinsam"}};
  // Replaces the old content with copies. Unlike kIsoRows, kIsoMandatory holds std::string members
  // and is constructed during static initialisation, so this function must not be called from a
  // static initialiser in another file, where the array might not exist yet.
  t.mandatory.assign(std::begin(kIsoMandatory), std::end(kIsoMandatory));
}

// Suited to lookups; for output in register order, walk isoEvidenceOrder and look up each id.
const std::map<std::string, isoEv, std::less<>>& isoEvidence() {
  return isoTables().evidence;
}

// Gives a valid reference in both cases, so callers need no null check but cannot tell an unknown
// id from an entry with nothing in it. The match is exact: "A.5.1" is found, "A.5.01" and "a.5.1"
// yield the empty entry.
const isoEv& isoEvOf(std::string_view id) {
  // Static, because a reference to an ordinary local would dangle after the return; const, because
  // all failed lookups share it.
  static const isoEv kNone;
  const auto& m = isoTables().evidence;
  auto it = m.find(id);
  return it == m.end() ? kNone : it->second;
}

const std::vector<std::string>& isoEvidenceOrder() {
  return isoTables().order;
}

// Returns a copy, so the text outlives a rebuild. The lookup takes the internal word, not the
// label: "partial" gives "teilweise", but passing "teilweise" gives empty text.
std::string isoStatusDE(std::string_view status) {
  const auto& m = isoTables().status;
  auto it = m.find(status);
  return it == m.end() ? std::string() : it->second;
}

// Sorted by the internal word, so a walk starts with "covered", "customer", "gap" and meets the
// label "offen" twice, under "gap" and "open".
const std::map<std::string, std::string, std::less<>>& isoStatusLabels() {
  return isoTables().status;
}

// Ev is still an unresolved reference in these rows; the cover PDF and the start page each run it
// through the context's resolve to get the file text and whether the document is present.
const std::vector<isoMandatoryRow>& isoMandatory() {
  return isoTables().mandatory;
}

}  // namespace pelkar
