/*
 * Keeps in memory the catalogue of documents an auditor asks for, and two tables that tie
 * compliance checks to baseline requirements and to those documents. One start-up call fills three
 * variables private to this source file; after that, the accessors hand out const references or
 * pointers into them, without copying. Document keys join the parts: the second table names
 * catalogue rows by key, and a lookup by key yields the row. Until the start-up call has run, all
 * three are empty and every lookup finds nothing, so the call has to come before any reader. The
 * JSON library finds the conversion of a row by its function name and argument type.
 */
#include "compliance/documents.h"

#include <nlohmann/json.hpp>

namespace pelkar {
namespace {

// Filled once and then left alone, because auditDocs and auditDocByKey give out a reference to
// this vector and pointers to its elements. Adding, removing or reordering rows while the program
// runs would leave such pointers dangling or aimed at another row. The order of the elements is
// the display order, so it must not be sorted for the sake of faster lookups.
std::vector<AuditDoc> gDocs;
// The transparent comparator std::less<> lets callers search with a std::string_view or a literal
// without building a std::string first. Iteration runs in ascending order of the check id,
// whatever the order in which the entries are written; only the inner vectors keep their written
// order.
std::map<std::string, std::vector<std::string>, std::less<>> gCheckBaseline;
// The inner strings are Key values of gDocs, held as plain text: the compiler does not check that
// they match, so an entry has to be kept in step by hand when a key changes. An id may stand both
// here and in gCheckBaseline, as "dlp", "event-reporting" and "data-minimization" do; those checks
// have a technical part as well as a document part.
std::map<std::string, std::vector<std::string>, std::less<>> gCheckDocs;

// What an auditor of ISO 27001, NIS2, BSI IT-Grundschutz or the DSGVO expects to see for one
// customer, first the service provider's documents, then the customer's ISMS documents, then
// those the export package produces.
std::vector<AuditDoc> registerAuditDocs() {
  // Rows are filled by position, in the field order of AuditDoc, and all eight fields are strings,
  // so two swapped values still compile. Adjacent literals merge into one, so a dropped comma also
  // compiles: without the one after the sixth value of "avv", its description would land in Auto,
  // its references in Desc, and Refs would stay empty. A text split over lines needs its own space
  // at the joint. Keys are also what stored documents carry as "docKey", so renaming one here cuts
  // the row off from the documents already uploaded for it.
  return {
      {"avv", "Auftragsverarbeitungsvertrag (AVV)", "msp", "customer", "avv.md", "",
       "Vertrag über die Verarbeitung personenbezogener Daten des Kunden im Auftrag, mit "
       "Weisungen, Unterauftragsverarbeitern und Kontrollrechten.",
       "DSGVO Art. 28(3) · ISO A.5.20, A.5.34"},
      {"toms", "TOMs des IT-Dienstleisters", "msp", "global", "toms-dienstleister.md", "",
       "Die technischen und organisatorischen Maßnahmen, mit denen der Dienstleister die Daten "
       "seiner Kunden schützt.",
       "DSGVO Art. 28(3)(c), Art. 32 · ISO A.5.19"},
      {"subproc", "Liste der Unterauftragsverarbeiter", "msp", "global",
       "unterauftragsverarbeiter.md", "", "Microsoft, Hornetsecurity u. a. mit Garantien.",
       "DSGVO Art. 28(2) · ISO A.5.21"},
      {"betrieb", "IT-Betriebskonzept / Leistungsbeschreibung", "msp", "customer",
       "betriebskonzept.md", "",
       "Betreute Umgebung, Leistungen, Service- und Reaktionszeiten und die Mitwirkung des "
       "Kunden.",
       "ISO A.5.20, A.5.37 · BSI OPS.1.1.1, OPS.2.3 · NIS2 Art. 21(2)(d)"},
      {"backupkonzept", "Datensicherungskonzept", "msp", "customer", "datensicherungskonzept.md",
       "",
       "Welche Daten wie oft gesichert werden, Wiederherstellungsziele, Überwachung und "
       "Rücksicherung.",
       "ISO A.8.13 · BSI CON.3 · NIS2 Art. 21(2)(c) · DSGVO Art. 32(1)(c)"},
      {"restoretest", "Nachweis Rücksicherungstest", "shared", "customer", "ruecksicherungstest.md",
       "", "Protokoll des jährlichen Wiederherstellungstests, unterschrieben.",
       "ISO A.8.13, A.5.30 · BSI CON.3"},
      {"patch", "Patch- und Schwachstellenmanagement", "msp", "global", "patchmanagement.md", "",
       "Quellen, Bewertung und Fristen für Updates, Update-Ringe, Ausnahmen und Notfall-Patches.",
       "ISO A.8.8, A.8.19 · BSI OPS.1.1.3 · NIS2 Art. 21(2)(e) · CIS 7"},
      {"berechtigung", "Berechtigungs- und Administrationskonzept", "shared", "customer",
       "berechtigungskonzept.md", "",
       "Rollen und Rechte, Vergabe und Entzug, Administrator- und Notfallkonten und der Zugang "
       "des Dienstleisters.",
       "ISO A.5.15, A.5.18, A.8.2 · BSI ORP.4, OPS.1.1.2 · NIS2 Art. 21(2)(i) · CIS 5, 6"},
      {"vorfall", "Prozess Sicherheitsvorfälle und Meldewege", "shared", "customer",
       "sicherheitsvorfall-prozess.md", "",
       "Ablauf, Fristen (DSGVO 72 h, NIS2 24 h/72 h/1 Monat), Kontakte.",
       "ISO A.5.24–A.5.26 · NIS2 Art. 21(2)(b), Art. 23 · DSGVO Art. 33/34"},
      {"notfall", "Notfall- und Wiederanlaufplan IT", "shared", "customer", "notfallplan.md", "",
       "Kritische Systeme mit Wiederanlaufzielen, Alarmierung, Sofortmaßnahmen und "
       "Wiederanlaufreihenfolge.",
       "ISO A.5.29, A.5.30 · BSI DER.4 · NIS2 Art. 21(2)(c)"},
      {"krypto", "Kryptokonzept (Verschlüsselung)", "msp", "customer", "kryptokonzept.md", "",
       "Verschlüsselung gespeicherter und übertragener Daten, Zertifikate und "
       "Schlüsselverwaltung.",
       "ISO A.8.24 · BSI CON.1 · NIS2 Art. 21(2)(h) · DSGVO Art. 32(1)(a)"},
      {"protokollkonzept", "Protokollierungs- und Überwachungskonzept", "msp", "customer",
       "protokollierung.md", "",
       "Protokollquellen, Überwachung und Auswertung, Schutz der Protokolle und "
       "Zeitsynchronisation.",
       "ISO A.8.15–A.8.17 · BSI OPS.1.1.5, DER.1 · CIS 8"},
      {"change", "Verfahren Änderungsmanagement", "msp", "customer", "aenderungsmanagement.md", "",
       "Arten von Änderungen, ihr Ablauf mit Freigabe und Wartungsfenstern und das "
       "Konfigurationsmanagement.",
       "ISO A.8.32, A.8.9 · BSI OPS.1.1.3"},
      {"authentisierung", "Authentisierungs- und Identitätskonzept (MFA, Kennwörter, Konten)",
       "msp", "customer", "authentisierung.md", "",
       "Identitäten, Anmeldeverfahren, Kennwortregeln, bedingter Zugriff und Lebenszyklus der "
       "Konten.",
       "ISO A.5.16, A.5.17, A.8.5 · BSI ORP.4 · NIS2 Art. 21(2)(j) · CIS 5, 6"},
      {"endgeraete", "Endgeräte- und Mobilgerätesicherheit", "msp", "customer", "endgeraete.md", "",
       "Konfiguration, Compliance-Überwachung und Lebenszyklus der Windows- und Mobilgeräte.",
       "ISO A.8.1, A.6.7 · BSI SYS.2.1, SYS.3.2.1, SYS.3.2.2 · CIS 4"},
      {"malware", "Schutz vor Schadsoftware", "msp", "customer", "schadsoftware.md", "",
       "Mehrstufiger Schutz, Aktualität, Überwachung und das Verhalten der Beschäftigten.",
       "ISO A.8.7 · BSI OPS.1.1.4 · CIS 10"},
      {"haertung", "Konfigurations- und Härtungsstandard (Sicherheits-Baseline)", "msp", "customer",
       "haertung.md", "",
       "Grundlagen und Bereiche der Sicherheits-Baseline, ihre Umsetzung, Überwachung und "
       "Ausnahmen.",
       "ISO A.8.9, A.8.27 · BSI CON.8, SYS.2.1 · CIS 4"},
      {"netzsicherheit", "Netzwerksicherheitskonzept", "msp", "customer", "netzwerksicherheit.md",
       "", "Netzwerkgeräte, Segmente, Firewallregeln, WLAN, Fernzugriff und Webfilterung.",
       "ISO A.8.20–A.8.23 · BSI NET.1.2 · CIS 12, 13"},
      {"cloud", "Cloud-Sicherheitskonzept (Microsoft 365 und weitere Cloud-Dienste)", "msp",
       "customer", "cloud.md", "",
       "Genutzte Cloud-Dienste, geteilte Verantwortung, Auswahl neuer Dienste und "
       "Ausstiegsstrategie.",
       "ISO A.5.23 · NIS2 Art. 21(2)(d) · DSGVO Art. 28, Art. 44 ff."},
      {"kapazitaet", "Kapazitäts- und Verfügbarkeitsmanagement (Redundanz)", "msp", "customer",
       "kapazitaet-redundanz.md", "",
       "Überwachte Ressourcen, Kapazitätsplanung, Verfügbarkeitsanforderungen und Redundanz der "
       "Anschlüsse.",
       "ISO A.8.6, A.8.14 · NIS2 Art. 21(2)(c) · DSGVO Art. 32(1)(b)"},
      {"wartung", "Wartung und Lebenszyklus von IT-Geräten", "msp", "customer", "wartung.md", "",
       "Wartungsplan, Überwachung von Garantie und Ablauf und der Lebenszyklus der Geräte.",
       "ISO A.7.13, A.7.14 · BSI OPS.1.1.1"},
      {"bedrohung", "Bedrohungsinformationen (Threat Intelligence)", "msp", "customer",
       "bedrohungsinformationen.md", "",
       "Quellen und Bewertung von Bedrohungsinformationen und die Maßnahmen, die daraus folgen.",
       "ISO A.5.7 · BSI DER.1 · NIS2 Art. 21(2)(e)"},
      {"beweise", "Bewertung von Ereignissen und Beweissicherung", "shared", "customer",
       "beweissicherung.md", "",
       "Einstufung von Sicherheitsereignissen, Grundsätze der Beweissicherung und das "
       "Beweisprotokoll.",
       "ISO A.5.25, A.5.27, A.5.28 · BSI DER.2.1 · NIS2 Art. 21(2)(b)"},
      {"fernwartung", "Richtlinie Fernwartung", "msp", "global", "fernwartung.md", "",
       "Arten und Grundsätze des Fernzugriffs, unbeaufsichtigte Zugänge, Protokollierung und "
       "Sperrung.",
       "ISO A.5.15, A.6.7, A.8.2 · DSGVO Art. 28(3), Art. 32"},
      {"msp-zert", "Zertifikate / Selbstauskunft des Dienstleisters", "msp", "global", "", "",
       "ISO-27001-Zertifikat oder Selbstauskunft (z. B. VdS 10000, CISIS12) – hochladen.",
       "ISO A.5.19–A.5.22 · NIS2 Art. 21(2)(d)"},
      {"ms-nachweise", "Nachweise Microsoft (DPA, ISO-Zertifikate, EU Data Boundary)", "msp",
       "global", "", "", "Aus dem Microsoft Service Trust Portal herunterladen und hochladen.",
       "DSGVO Art. 28, Art. 44 ff. · ISO A.5.23"},
      {"hornet-nachweise", "Nachweise Hornetsecurity (AVV, Zertifikate)", "msp", "global", "", "",
       "AVV und ISO-Zertifikat des Backup-Anbieters.", "DSGVO Art. 28 · ISO A.5.21"},

      {"kontext", "Kontext, interessierte Parteien und Geltungsbereich", "customer", "customer",
       "kontext.md", "",
       "Tätigkeit der Organisation, interne und externe Themen, interessierte Parteien und der "
       "Geltungsbereich des ISMS.",
       "ISO 4.1–4.4 · BSI ISMS.1"},
      {"rollen", "Rollen, Verantwortlichkeiten und Befugnisse", "customer", "customer", "rollen.md",
       "",
       "Rollen und Aufgaben in der Informationssicherheit, Verantwortungsmatrix und "
       "Aufgabentrennung.",
       "ISO 5.3, A.5.2, A.5.3 · BSI ISMS.1, ORP.1 · NIS2 Art. 20"},
      {"ziele", "Informationssicherheitsziele und Maßnahmenplanung", "customer", "customer",
       "ziele.md", "", "Messbare Sicherheitsziele, der Maßnahmenplan und seine Überwachung.",
       "ISO 6.2, 6.3 · BSI ISMS.1"},
      {"lenkung", "Dokumentenlenkung und Kommunikation", "customer", "customer",
       "dokumentenlenkung.md", "",
       "Kennzeichnung, Freigabe, Ablage und Versionen der Dokumente sowie interne und externe "
       "Kommunikation.",
       "ISO 7.4, 7.5 · BSI ISMS.1"},
      {"intaudit", "Internes Audit (Programm und Bericht)", "shared", "customer",
       "internes-audit.md", "",
       "Dreijahresprogramm, Planung und Checkliste des diesjährigen Audits und der Auditbericht.",
       "ISO 9.2, A.5.35 · BSI ISMS.1 · NIS2 Art. 21(2)(f)"},
      {"mgmtreview", "Managementbewertung", "customer", "customer", "managementbewertung.md", "",
       "Eingaben, Bewertung und Entscheidungen der Leitung zum ISMS mit den Kennzahlen des "
       "Jahres.",
       "ISO 9.3 · BSI ISMS.1 · NIS2 Art. 20, Art. 21(2)(f)"},
      {"korrektur", "Abweichungen, Korrekturmaßnahmen und Verbesserung", "shared", "customer",
       "korrekturmassnahmen.md", "",
       "Umgang mit Abweichungen, Fristen, das Maßnahmenregister und die fortlaufende "
       "Verbesserung.",
       "ISO 10.1, 10.2 · BSI ISMS.1"},
      {"recht", "Register rechtlicher und vertraglicher Anforderungen", "customer", "customer",
       "rechtsregister.md", "",
       "Gesetze, behördliche und vertragliche Anforderungen und Aufbewahrungsfristen.",
       "ISO A.5.31–A.5.33 · DSGVO Art. 5(2)"},
      {"klassifizierung", "Klassifizierung und Umgang mit Informationen", "customer", "customer",
       "klassifizierung.md", "",
       "Schutzstufen, Verantwortung und der Umgang mit Informationen je Stufe.",
       "ISO A.5.12, A.5.13 · NIS2 Art. 21(2)(i)"},
      {"werte", "Werteverzeichnis und Verantwortliche", "shared", "customer", "werte.md", "",
       "Informationswerte und unterstützende Werte mit ihren Verantwortlichen, zulässige "
       "Nutzung und Rückgabe.",
       "ISO A.5.9–A.5.11 · NIS2 Art. 21(2)(i) · CIS 1, 2"},
      {"lieferanten", "Lieferanten- und Dienstleistersteuerung", "customer", "customer",
       "lieferanten.md", "",
       "Einstufung, Register, Vertragsanforderungen und Überwachung der Lieferanten und "
       "Cloud-Dienste.",
       "ISO A.5.19–A.5.22 · BSI OPS.2.3 · NIS2 Art. 21(2)(d) · CIS 15"},
      {"personal", "Personalsicherheit (Einstellung, Vertraulichkeit, Austritt)", "customer",
       "customer", "personalsicherheit.md", "",
       "Regeln vor der Einstellung, zur Vertraulichkeit, beim Rollenwechsel und beim Austritt.",
       "ISO A.6.1, A.6.2, A.6.4–A.6.6 · BSI ORP.2 · NIS2 Art. 21(2)(i)"},
      {"kontakte", "Kontakte zu Behörden und Interessengruppen", "customer", "customer",
       "kontakte-behoerden.md", "",
       "Zuständige Behörden, weitere Kontakte im Vorfall und Interessengruppen als "
       "Informationsquelle.",
       "ISO A.5.5, A.5.6 · NIS2 Art. 23"},
      {"projekte", "Informationssicherheit in Projekten", "shared", "customer", "projekte.md", "",
       "Sicherheitsprüfung in jedem Projekt mit Checkliste und Projektübersicht.",
       "ISO A.5.8 · BSI ISMS.1"},
      {"uebertragung", "Richtlinie Informationsübertragung (E-Mail, Dateiaustausch, Telefon)",
       "shared", "customer", "informationsuebertragung.md", "",
       "Erlaubte Wege je Schutzstufe, technische Maßnahmen in Microsoft 365 und Vereinbarungen "
       "mit Externen.",
       "ISO A.5.14 · BSI APP.5.3 · NIS2 Art. 21(2)(j)"},
      {"mobilarbeit", "Richtlinie Mobiles Arbeiten und Homeoffice", "customer", "customer",
       "mobiles-arbeiten.md", "",
       "Voraussetzungen, Regeln und technische Maßnahmen für das Arbeiten außerhalb des Büros.",
       "ISO A.6.7, A.7.9 · BSI SYS.3.2.1"},
      {"datentraeger", "Umgang mit Datenträgern", "shared", "customer", "datentraeger.md", "",
       "Grundregel und Ausnahmen für Datenträger, ihre Entsorgung und das "
       "Vernichtungsverzeichnis.",
       "ISO A.7.10, A.7.14 · BSI SYS.3.4"},
      {"software", "Softwarefreigabe und -installation", "shared", "customer",
       "softwarefreigabe.md", "",
       "Freigabeablauf, freigegebene und verbotene Software und die Lizenzverwaltung.",
       "ISO A.8.19, A.5.32 · CIS 2"},
      {"dlp", "Schutz vor Datenabfluss (DLP) und Datenmaskierung", "shared", "customer",
       "datenabfluss.md", "",
       "Schützenswerte Informationen, Abflusswege und Gegenmaßnahmen, Maskierung und "
       "Datensparsamkeit.",
       "ISO A.8.11, A.8.12 · DSGVO Art. 25, Art. 32"},
      {"entwicklung", "Softwareentwicklung und Begründung der Nichtanwendbarkeit", "customer",
       "customer", "entwicklung.md", "",
       "Feststellung, ob der Kunde Software entwickelt oder entwickeln lässt, und sonst die "
       "Begründung, warum die Entwicklungs-Controls nicht anwendbar sind.",
       "ISO A.8.4, A.8.25–A.8.31, A.8.33 · BSI CON.8 · CIS 16"},
      {"nis2", "NIS2-Betroffenheit, Registrierung und Pflichten der Geschäftsleitung", "shared",
       "customer", "nis2.md", "",
       "Prüfung der Betroffenheit, Registrierung, Meldepflichten und die Pflichten der "
       "Geschäftsleitung.",
       "NIS2 Art. 20, Art. 21, Art. 23"},
      {"physisch", "Physische und umgebungsbezogene Sicherheit", "customer", "customer",
       "physische-sicherheit.md", "",
       "Standorte und Bereiche, Zutritt, Überwachung, Versorgung und der Schutz der Geräte vor "
       "Ort.",
       "ISO A.7.1–A.7.14 · DSGVO Art. 32"},
      {"loeschung", "Lösch- und Entsorgungskonzept", "shared", "customer", "loeschkonzept.md", "",
       "Löschklassen und Fristen, ihre Umsetzung in Microsoft 365 und die Entsorgung von "
       "Datenträgern und Geräten.",
       "ISO A.8.10, A.7.14 · BSI CON.2 · DSGVO Art. 5(1)(e), Art. 17"},
      {"leitlinie", "Leitlinie zur Informationssicherheit", "customer", "customer",
       "sicherheitsleitlinie.md", "", "Von der Geschäftsleitung verabschiedet.",
       "ISO 5.2, A.5.1 · BSI ISMS.1 · NIS2 Art. 20"},
      {"vvt", "Verzeichnis von Verarbeitungstätigkeiten", "customer", "customer", "vvt.md", "",
       "Art. 30 DSGVO – der Kunde führt es, wir liefern die IT-Angaben.", "DSGVO Art. 30"},
      {"risiko", "Risikoanalyse und Behandlungsplan", "customer", "customer", "risikoanalyse.md",
       "",
       "Methode, bewertete Werte und Systeme, Risikoliste, Behandlungsplan und die Annahme der "
       "Restrisiken.",
       "ISO 6.1.2, 6.1.3, 8.2, 8.3 · BSI ISMS.1 · NIS2 Art. 21(2)(a)"},
      {"nutzung", "Richtlinie IT-Nutzung (inkl. mobile Geräte/BYOD)", "customer", "customer",
       "it-nutzungsrichtlinie.md", "",
       "Regeln für Konten, Arbeitsplatz, E-Mail und Internet, private Geräte und KI-Dienste, "
       "von den Beschäftigten bestätigt.",
       "ISO A.5.10, A.6.7, A.8.1 · BSI ORP.1 · NIS2 Art. 21(2)(g)"},
      {"schulung", "Schulungsnachweise (Awareness)", "customer", "customer", "schulungsnachweis.md",
       "", "Schulungsplan, laufende Sensibilisierung, ihre Wirksamkeit und die Teilnehmerliste.",
       "ISO 7.2, 7.3, A.6.3 · BSI ORP.3 · NIS2 Art. 20(2), Art. 21(2)(g) · CIS 14"},
      {"dsb", "Benennung Datenschutzbeauftragte/r", "customer", "customer", "dsb.md", "",
       "Prüfung der Benennungspflicht und die Benennung mit Aufgaben und Zusammenarbeit.",
       "DSGVO Art. 37–39 · BDSG § 38"},
      {"netzplan", "Netzwerkplan / Standortdokumentation", "shared", "customer", "netzplan.md", "",
       "Anschlüsse, Netzwerkkomponenten, Segmente, WLAN und VPN-Zugänge mit grafischem Netzplan.",
       "ISO A.8.20, A.8.22 · BSI NET.1.2 · CIS 12"},
      {"accessreview", "Überprüfung der Zugriffsrechte (Access Review)", "shared", "customer",
       "access-review.md", "", "Jährliche Bestätigung anhand der Exportlisten.",
       "ISO A.5.18 · BSI ORP.4 · CIS 5.1/6.2"},

      {"inventar", "Inventar der Werte (Geräte, Software, Lizenzen)", "msp", "customer", "",
       "Komplett-Export: geraete.csv, mobilgeraete.csv, private-geraete.csv, software.csv, "
       "lizenzen.csv, drucker.csv",
       "Automatisch aus Microsoft 365/Intune.", "ISO A.5.9 · BSI OPS.1.1.1 · CIS 1.1, 2.1"},
      {"zugriffe", "Benutzer, Gruppen und Berechtigungen", "msp", "customer", "",
       "Komplett-Export: benutzer.csv, gruppen-mitglieder.csv, postfach-berechtigungen.csv, "
       "sharepoint-berechtigungen.csv",
       "Automatisch aus Entra ID, Exchange Online und SharePoint.",
       "ISO A.5.15, A.5.18 · BSI ORP.4 · CIS 5, 6"},
      {"soa", "Statement of Applicability / Compliance-Nachweis", "msp", "customer", "",
       "Komplett-Export: compliance-*.pdf je Framework",
       "Automatisch – Prüfpunkte, Status, Abdeckung aller Controls.",
       "ISO 6.1.3 · NIS2 · BSI · DSGVO"},
      {"protokolle", "Tickets, Arbeitszeit, Sicherheitsvorfälle, Fernwartung", "msp", "customer",
       "",
       "Komplett-Export: tickets.csv, ticket-protokoll.csv, sicherheitsvorfaelle.csv, "
       "fernwartung.csv",
       "Automatisch aus Tickets, Zeiterfassung, Sicherheitsvorfällen und Fernwartungssitzungen.",
       "ISO A.5.24–A.5.28, A.8.15 · NIS2 Art. 23"},
  };
}

}  // namespace

// Must stay in the namespace of AuditDoc with this exact signature: the library looks it up
// through the argument's type, which also makes a whole std::vector<AuditDoc> convertible in one
// step. The names written here are what readers of the JSON rely on, and they differ from the
// field names, for example "responsible" for Resp.
void to_json(nlohmann::json& j, const AuditDoc& d) {
  // Drops whatever the target held before. Without this, a reused value could keep a "template" or
  // "auto" from an earlier row, since those two are not always written below, and a target holding
  // an array or a string would make the named access throw.
  j = nlohmann::json::object();
  j["key"] = d.Key;
  j["title"] = d.Title;
  j["responsible"] = d.Resp;
  j["scope"] = d.Scope;
  // An absent name, not an empty string, tells the reader that there is no template. With this
  // test and the next one, "avv" yields "template" but no "auto", "soa" yields "auto" but no
  // "template", and "msp-zert" yields neither, because that document can only be obtained
  // elsewhere and uploaded.
  if (!d.Template.empty()) j["template"] = d.Template;
  if (!d.Auto.empty()) j["auto"] = d.Auto;
  j["desc"] = d.Desc;
  // The separators and umlauts in these texts are not ASCII. By default the library throws when it
  // serialises a string that is not valid UTF-8, so the literals above have to be stored and
  // compiled as UTF-8.
  j["refs"] = d.Refs;
}

// Returns the shared vector itself, so a caller that wants to filter or sort has to work on its
// own copy. The reference may be taken before the start-up step and shows the rows afterwards, as
// the variable stays the same; iterators and element pointers taken before the step do not survive
// it.
const std::vector<AuditDoc>& auditDocs() {
  return gDocs;
}

// A linear scan, which is cheap for a register of this size and needs no second index to be kept
// in step with the display order. The caller does not own the result and must test it for nullptr
// before use, above all when the key comes from a request path.
const AuditDoc* auditDocByKey(std::string_view key) {
  // The loop variable has to be a reference: the function returns its address, and the address of
  // a per-iteration copy would be invalid as soon as the function returned.
  for (const AuditDoc& d : gDocs) {
    // Compares bytes, with no trimming or case folding: "avv" finds its row, "AVV" and "avv " do
    // not. The first match wins, so of two rows sharing a key the second would be listed by
    // auditDocs but never be found here. That is why keys have to be unique.
    if (d.Key == key) return &d;
  }
  // Reached for an unknown key, for an empty one, as no row has an empty key, and for every key
  // while the register has not been built yet.
  return nullptr;
}

// The map is const, so operator[] is not available: use find, or at, which throws for an unknown
// id. Keep "not found" apart from "found with an empty list"; the first means that the table has
// no entry for the check, the second is the special case of "cloud-hardening".
const std::map<std::string, std::vector<std::string>, std::less<>>& checkBaseline() {
  return gCheckBaseline;
}
// Gives keys, not rows: pass each one to auditDocByKey to get its title or scope. The scopes
// within one list can differ. For "prov-operations", "betrieb" and "backupkonzept" are kept per
// customer, while "patch" is one document for all customers.
const std::map<std::string, std::vector<std::string>, std::less<>>& checkDocs() {
  return gCheckDocs;
}

// Takes no lock, so it has to finish before another thread can call an accessor. The three
// assignments do not read one another's results, so their order does not matter. A second call
// would produce the same contents but replace the storage, invalidating row pointers and iterators
// handed out earlier; call it once.
void buildDocumentTables() {
  // The vector is built completely before it replaces the old contents, so an exception while
  // building the rows leaves the register as it was.
  gDocs = registerAuditDocs();
  // Assignment replaces the whole table instead of adding to it. One requirement may serve several
  // checks: "bl-laps" counts for "least-privilege" and "pam", "bl-sharing" for
  // "access-restriction" and "dlp". Renaming a requirement therefore means searching all the
  // lists. Each check id may be written only once, because a map keeps a single entry per key and
  // would silently drop the other list.
  gCheckBaseline = {
      {"cloud-hardening", {}},
      {"least-privilege", {"bl-admins", "bl-laps", "bl-devreg", "bl-app-reg"}},
      {"password-policy", {"bl-banned-pw", "bl-pw-expiry", "bl-screenlock", "bl-weak-mfa"}},
      {"pam", {"bl-ca-admin", "bl-ca-phishres", "bl-laps", "bl-breakglass"}},
      {"access-restriction",
       {"bl-ca-device", "bl-sharing", "bl-spo-guests", "bl-guest", "bl-user-settings"}},
      {"software-restrict", {"bl-asr", "bl-app-consent", "bl-devreg"}},
      {"web-filter", {"bl-smartscreen", "bl-ransomware"}},
      {"audit-log", {"bl-mbxaudit"}},
      {"dlp", {"bl-fwd", "bl-sharing", "bl-removable", "bl-mam", "bl-owa"}},
      {"event-reporting", {"bl-report"}},
      {"data-minimization", {"bl-retention"}},
  };
  // The outer string is a check id and the inner ones are document keys, even where they look
  // alike, as in "dlp" and "vvt"; "dpo" with "dsb" shows the difference. One document can serve
  // several checks: "vorfall" stands under "ir-plan", "breach-process" and "event-reporting", so
  // renaming that key in the register means changing three entries here. A key without a row would
  // still compile, and auditDocByKey would return nullptr for it.
  gCheckDocs = {
      {"dlp", {"dlp"}},
      {"ir-plan", {"vorfall"}},
      {"breach-process", {"vorfall"}},
      {"event-reporting", {"vorfall", "beweise"}},
      {"bcm", {"notfall"}},
      {"redundancy", {"kapazitaet"}},
      {"change-mgmt", {"change"}},
      {"isms-scope", {"kontext", "leitlinie"}},
      {"risk-assessment", {"risiko"}},
      {"policies", {"leitlinie", "nutzung"}},
      {"roles", {"rollen"}},
      {"training", {"schulung"}},
      {"asset-owner", {"werte"}},
      {"supplier-mgmt", {"lieferanten"}},
      {"effectiveness", {"intaudit", "mgmtreview"}},
      {"threat-intel", {"bedrohung"}},
      {"classification", {"klassifizierung"}},
      {"prov-dpa", {"avv"}},
      {"prov-toms", {"toms"}},
      {"prov-subprocessors", {"subproc"}},
      {"prov-operations", {"betrieb", "patch", "backupkonzept"}},
      {"vvt", {"vvt"}},
      {"dpo", {"dsb"}},
      {"data-minimization", {"loeschung"}},
      {"data-transfer", {"cloud", "subproc"}},
  };
}

}  // namespace pelkar
