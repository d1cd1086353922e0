/*
 * Keeps the German guidance for the audit documents, one guide per document key, and finds it by
 * that key. buildDocGuides fills the table and the two other functions only read it, without a
 * lock, so it has to be built before other threads start asking. An unknown key is not an error
 * but yields an empty guide.
 */
#include "compliance/guides.h"

#include <utility>

namespace pelkar {
namespace {

// Register order; the automatic rows have no guide.
std::vector<std::pair<std::string, docGuide>> gGuides;

}  // namespace

// Replaces the whole table, so a second call would not double any row, but it would invalidate
// every reference that docGuideFor has handed out. Run it before anything keeps such a reference.
// Until it has run, each lookup gives the empty guide and the list of keys is empty.
void buildDocGuides() {
  // Each row is a key and four parts told apart by position alone: what the document is for and
  // what an auditor looks at, the points it should contain, who approves it, and how often it is
  // reviewed. The approver and the interval are both plain texts, so swapping them would still
  // compile. Commas in the list of points matter, because neighbouring literals without one are
  // joined: the last two literals of "intaudit" form one point, giving five points from six
  // literals. A split text needs its space at the break. Reporting deadlines appear under both
  // "vorfall" and "nis2" and have to be kept equal.
  gGuides = {
      {"avv",
       {"Pflicht, sobald ein Dienstleister personenbezogene Daten im Auftrag verarbeitet (Art. 28 "
        "DSGVO). Der Auditor prüft, ob für jeden IT-Dienstleister ein unterschriebener AVV "
        "vorliegt.",
        {"Gegenstand, Dauer, Art und Zweck der Verarbeitung",
         "Art der Daten und Kategorien betroffener Personen",
         "Weisungsbindung, Vertraulichkeit der eingesetzten Personen",
         "Technische und organisatorische Maßnahmen (Anlage TOMs)",
         "Unterauftragsverarbeiter und Genehmigungsverfahren",
         "Unterstützung bei Betroffenenrechten und Meldepflichten",
         "Löschung/Rückgabe nach Vertragsende", "Nachweis- und Kontrollrechte (Audits)"},
        "Unterschrift beider Parteien (Geschäftsführung Kunde und IT-Dienstleister)",
        "bei Änderung des Leistungsumfangs, sonst alle 2 Jahre"}},
      {"toms",
       {"Beschreibt die Maßnahmen, mit denen der IT-Dienstleister die Daten seiner Kunden schützt "
        "– Anlage zum AVV (Art. 32 und Art. 28 Abs. 3 Buchst. c DSGVO, ISO 27001 A.5.19–A.5.22). "
        "Der Auditor prüft, ob die Maßnahmen konkret beschrieben, umgesetzt und jährlich überprüft "
        "sind.",
        {"Vertraulichkeit: Zutritts-, Zugangs-, Zugriffs- und Trennungskontrolle",
         "Integrität: Weitergabe- und Eingabekontrolle",
         "Verfügbarkeit, Belastbarkeit und rasche Wiederherstellbarkeit",
         "Pseudonymisierung, Verschlüsselung und Auftragskontrolle",
         "Regelmäßige Überprüfung und Nachweise (Zertifikat oder Selbstauskunft)"},
        "Geschäftsführung des IT-Dienstleisters",
        "jährlich"}},
      {"subproc",
       {"Weitere Auftragsverarbeiter dürfen nur mit Genehmigung des Kunden eingesetzt werden, "
        "Änderungen sind vorab mitzuteilen (Art. 28 Abs. 2 und 4 DSGVO, ISO 27001 A.5.21). Der "
        "Auditor prüft, ob die Liste vollständig ist und für jeden Eintrag Vertrag und Garantien "
        "vorliegen.",
        {"Aktuelle Unterauftragsverarbeiter mit Leistung, Ort der Verarbeitung und Garantien",
         "Daten, Betroffene und Zugriffe je Unterauftragsverarbeiter, Drittlandbezug",
         "Auswahl, jährliche Kontrolle und Verfahren bei Änderungen mit Widerspruchsrecht"},
        "IT-Dienstleister; Änderungen werden dem Kunden vorab mitgeteilt",
        "bei jeder Änderung"}},
      {"betrieb",
       {"Leistungsvereinbarung mit dem IT-Dienstleister: was betreut wird, wie schnell reagiert "
        "wird und was der Kunde beiträgt (ISO 27001 A.5.20, A.5.22, NIS2 Art. 21(2)(d), BSI "
        "OPS.2.3). Der Auditor prüft eindeutige Zuständigkeiten, vereinbarte Reaktionszeiten und "
        "die regelmäßige Bewertung der Leistung.",
        {"Betreute Umgebung (Benutzer, Geräte, Lizenzen, Standorte, Datensicherung)",
         "Leistungsumfang und Abgrenzung zu Zusatzleistungen",
         "Servicezeiten, Erreichbarkeit und Reaktionszeiten je Priorität",
         "Betriebsprozesse und Berichtswesen", "Mitwirkungspflichten des Kunden"},
        "Geschäftsführung Kunde und IT-Dienstleister",
        "jährlich"}},
      {"backupkonzept",
       {"Beschreibt, welche Daten wie oft gesichert und wie schnell sie wiederhergestellt werden "
        "(ISO 27001 A.8.13, BSI CON.3, NIS2 Art. 21(2)(c), DSGVO Art. 32(1)(c)). Der Auditor "
        "prüft, ob Microsoft 365 eigenständig gesichert wird und ob die Wiederherstellungsziele "
        "mit der Geschäftsführung abgestimmt sind.",
        {"Grundsätze der Datensicherung (Trennung, Verschlüsselung, Zugriffsschutz)",
         "Gesicherte Daten je Workload mit Verfahren, Häufigkeit und Aufbewahrung",
         "Wiederherstellungsziele (RPO/RTO), von der Geschäftsführung bestätigt",
         "Überwachung der Sicherungsläufe und Umgang mit Fehlschlägen",
         "Ablauf der Rücksicherung und jährlicher Rücksicherungstest",
         "Löschung von Sicherungen nach Ablauf der Aufbewahrung"},
        "Geschäftsführung des Kunden (bestätigt die Anforderungen RPO/RTO)",
        "jährlich und bei neuen Systemen"}},
      {"restoretest",
       {"Nur eine getestete Sicherung ist ein Nachweis – der Auditor verlangt ein Protokoll (ISO "
        "27001 A.8.13, A.5.30).",
        {"Datum, Durchführende", "Getestete Objekte je Workload",
         "Sicherungsstand und Dauer der Wiederherstellung", "Ergebnis und Abweichungen",
         "Bestätigung durch den Kunden"},
        "Unterschrift Kunde und IT-Dienstleister",
        "mindestens jährlich"}},
      {"patch",
       {"Zeigt, dass Sicherheitsupdates und bekannte Schwachstellen in festen Fristen behoben "
        "werden (ISO 27001 A.8.8, A.8.19, BSI OPS.1.1.3, NIS2 Art. 21(2)(e), CIS 7). Der Auditor "
        "vergleicht die Fristen mit dem tatsächlichen Patchstand der Geräte.",
        {"Geltungsbereich und Informationsquellen für Schwachstellen",
         "Bewertung nach Schweregrad und verbindliche Fristen",
         "Ablauf der Verteilung mit Update-Ringen (Pilot, früh, breit)",
         "Ausnahmen, Altsysteme und Notfall-Patches", "Rollen, Nachweise und Kennzahlen"},
        "IT-Dienstleister, Kenntnisnahme Kunde",
        "jährlich"}},
      {"berechtigung",
       {"Regelt, wer worauf zugreifen darf, wie Rechte vergeben und entzogen werden und wie "
        "Administrator- und Notfallkonten geschützt sind (ISO 27001 A.5.15, A.5.18, A.8.2, BSI "
        "ORP.4, NIS2 Art. 21(2)(i)). Der Auditor prüft, ob Rechte nach Rollen beantragt, genehmigt "
        "und regelmäßig überprüft werden.",
        {"Grundsätze: geringste Rechte, Rollen statt Einzelrechte, persönliche Konten",
         "Rollen und Rechte mit Gruppen, Ablagen und Lizenzen",
         "Vergabe und Entzug mit Antrag, Genehmigung und Dokumentation",
         "Administrator- und Notfallkonten",
         "Anmelderegeln und Zugang des IT-Dienstleisters (GDAP, Fernwartung)",
         "Regelmäßige Überprüfung der Rechte (Access Review)"},
        "Geschäftsführung des Kunden",
        "jährlich"}},
      {"vorfall",
       {"Stellt sicher, dass Sicherheitsvorfälle schnell gemeldet, eingestuft und behandelt und "
        "die gesetzlichen Meldefristen eingehalten werden (ISO 27001 A.5.24–A.5.26, NIS2 Art. "
        "21(2)(b), Art. 23, DSGVO Art. 33/34). Der Auditor prüft, ob die Beschäftigten den "
        "Meldeweg kennen und jeder Vorfall dokumentiert ist.",
        {"Begriff des Sicherheitsereignisses mit Beispielen", "Meldeweg für die Beschäftigten",
         "Einstufung nach Schwere und Information der Geschäftsführung",
         "Technische Sofortmaßnahmen des IT-Dienstleisters",
         "Meldepflichten und Fristen (DSGVO 72 h, NIS2 24 h/72 h/1 Monat)",
         "Dokumentation jedes Vorfalls", "Kontakte intern und extern"},
        "Geschäftsführung des Kunden",
        "jährlich und nach jedem schweren Vorfall"}},
      {"notfall",
       {"Legt fest, wie der Betrieb nach einem schweren IT-Ausfall (z. B. Ransomware, Ausfall des "
        "Internetzugangs) wieder anläuft (ISO 27001 A.5.29, A.5.30, BSI DER.4, NIS2 Art. "
        "21(2)(c)). Der Auditor prüft, ob Wiederanlaufziele festgelegt, die Kontakte aktuell und "
        "der Plan geübt ist.",
        {"Geschäftskritische Prozesse und tolerierbare Ausfallzeiten (Business-Impact-Analyse)",
         "Kritische Systeme mit Wiederanlaufzielen (RTO/RPO) und Zuständigkeit",
         "Alarmierung und Meldekette", "Sofortmaßnahmen je Notfallszenario",
         "Wiederanlaufreihenfolge und Rückkehr zum Normalbetrieb",
         "Kontaktliste, Tests und Übungen"},
        "Geschäftsführung des Kunden",
        "jährlich, mit Übung"}},
      {"krypto",
       {"Legt fest, welche Daten wie verschlüsselt werden, welche Verfahren zulässig sind und wer "
        "die Schlüssel verwaltet (ISO 27001 A.8.24, BSI CON.1, NIS2 Art. 21(2)(h), DSGVO Art. 32). "
        "Der Auditor prüft den Verschlüsselungsstatus der Geräte und die Verwahrung der "
        "Wiederherstellungsschlüssel.",
        {"Grundsätze und zulässige Verfahren",
         "Verschlüsselung gespeicherter Daten (Geräte, Cloud, Datensicherung)",
         "Verschlüsselte Übertragung und Absenderprüfung (TLS, SPF, DKIM, DMARC)",
         "Zertifikate und Schlüsselverwaltung", "Ausnahmen mit Begründung und Frist"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"protokollkonzept",
       {"Beschreibt, was protokolliert wird, wie lange die Protokolle aufbewahrt werden und wie "
        "Auffälligkeiten erkannt und bearbeitet werden (ISO 27001 A.8.15–A.8.17, BSI OPS.1.1.5, "
        "DER.1). Der Auditor prüft, ob Warnungen tatsächlich bearbeitet und die Protokolle vor "
        "Veränderung geschützt werden.",
        {"Zweck und Grundsätze der Protokollierung", "Protokollquellen mit Aufbewahrungsdauer",
         "Überwachung, Reaktion und regelmäßige Auswertung",
         "Schutz der Protokolle und Zeitsynchronisation",
         "Information der Beschäftigten (ggf. Betriebsrat)"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"change",
       {"Sorgt dafür, dass Änderungen an der IT bewertet, freigegeben, getestet und "
        "nachvollziehbar umgesetzt werden (ISO 27001 A.8.32, A.8.9, BSI OPS.1.1.3). Der Auditor "
        "lässt sich Änderungen mit Freigabe und Rückfallplan zeigen.",
        {"Begriff und Arten von Änderungen (Standard-, normale und Notfalländerung)",
         "Ablauf mit Bewertung, Test und Rückfallplan", "Freigabeberechtigte und Wartungsfenster",
         "Konfigurationsmanagement", "Nachweise im Änderungsregister"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"authentisierung",
       {"Legt fest, wie sich Personen sicher anmelden und wie Konten über ihren Lebenszyklus "
        "verwaltet werden (ISO 27001 A.5.16, A.5.17, A.8.5, BSI ORP.4, NIS2 Art. 21(2)(j)). Der "
        "Auditor prüft die MFA-Abdeckung, ungenutzte Konten und die zeitnahe Umsetzung von "
        "Austritten.",
        {"Identitäten und Kontoarten",
         "Anmeldeverfahren und Kennwortregeln (MFA, Passkeys, Mindestlängen)", "Bedingter Zugriff",
         "Lebenszyklus der Konten (Eintritt, Wechsel, Austritt)",
         "Überwachung der Anmeldungen und der MFA-Abdeckung"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"endgeraete",
       {"Beschreibt, wie Arbeitsplätze und Mobilgeräte zentral verwaltet, geschützt und über ihren "
        "Lebenszyklus betreut werden (ISO 27001 A.8.1, A.6.7, BSI SYS.2.1, SYS.3.2.1, SYS.3.2.2). "
        "Der Auditor prüft, ob alle Geräte verwaltet, verschlüsselt und konform sind.",
        {"Geräteübersicht (Windows-, Mobil- und private Geräte)",
         "Konfiguration der Windows- und Mobilgeräte",
         "Compliance-Überwachung und Lebenszyklus der Geräte",
         "Pflichten des Kunden und der Beschäftigten"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"malware",
       {"Nachweis eines wirksamen, mehrstufigen Schutzes vor Schadsoftware und eines geregelten "
        "Vorgehens bei Funden (ISO 27001 A.8.7, BSI OPS.1.1.4, CIS 10). Der Auditor prüft, ob der "
        "Schutz auf allen Geräten aktiv und aktuell ist und Warnungen bearbeitet werden.",
        {"Mehrstufiger Schutz (E-Mail, Web, Endgerät, Datensicherung)",
         "Aktualität von Signaturen, Plattform und Updates", "Überwachung und Reaktion auf Funde",
         "Verhalten der Beschäftigten im Verdachtsfall", "Ausnahmen vom Virenschutz"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"haertung",
       {"Dokumentiert die Soll-Konfiguration der Systeme auf Grundlage anerkannter Empfehlungen "
        "und ihre laufende Kontrolle (ISO 27001 A.8.9, A.8.27, BSI SYS.2.1, CIS 4). Der Auditor "
        "prüft, ob Abweichungen von der Baseline erkannt und nur als genehmigte Ausnahme geduldet "
        "werden.",
        {"Grundsätze der sicheren Architektur", "Grundlagen und Bereiche der Sicherheits-Baseline",
         "Umsetzung, Überwachung und Umsetzungsgrad",
         "Ausnahmen mit ausgleichender Maßnahme und Frist", "Konfigurationsnachweise"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich und bei neuen Herstellerempfehlungen"}},
      {"netzsicherheit",
       {"Legt fest, wie das Netz des Kunden geschützt und getrennt wird (ISO 27001 A.8.20–A.8.23, "
        "BSI NET.1.2, CIS 12, 13). Der Auditor prüft, ob Firewallregeln begründet und überprüft "
        "sind, Gäste vom Firmennetz getrennt sind und Fernzugänge mit MFA geschützt werden.",
        {"Netzwerkgeräte und Internetanschlüsse", "Trennung des Netzes in Segmente",
         "Firewallregeln und ihre jährliche Überprüfung", "Absicherung des WLANs und Gästenetz",
         "Fernzugriff (VPN, Fernwartung) und Webfilterung",
         "Sicherheitsleistungen der Netzwerk- und Cloud-Anbieter"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich und nach Änderungen am Netz"}},
      {"cloud",
       {"Regelt Auswahl, Nutzung, Überwachung und Beendigung von Cloud-Diensten (ISO 27001 A.5.23, "
        "NIS2 Art. 21(2)(d), DSGVO Art. 28, Art. 44 ff.). Der Auditor prüft, ob alle Dienste "
        "erfasst und vertraglich abgesichert sind und die Verantwortung geklärt ist.",
        {"Genutzte Cloud-Dienste mit Speicherort und AVV",
         "Geteilte Verantwortung zwischen Anbieter, Dienstleister und Kunde",
         "Kriterien und Freigabe für neue Cloud-Dienste", "Verwaltung und Überwachung der Dienste",
         "Ausstiegsstrategie"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"kapazitaet",
       {"Sorgt dafür, dass Speicher, Lizenzen, Bandbreite und Geräte rechtzeitig erweitert und "
        "Ausfälle einzelner Komponenten abgefangen werden (ISO 27001 A.8.6, A.8.14, NIS2 Art. "
        "21(2)(c), DSGVO Art. 32(1)(b)). Der Auditor fragt nach Schwellwerten, nach der Planung "
        "und danach, welche einzelnen Ausfallpunkte bewusst akzeptiert sind.",
        {"Überwachte Ressourcen mit Warn- und Grenzwerten",
         "Kapazitätsplanung für Benutzer, Lizenzen, Speicher und Bandbreite",
         "Verfügbarkeitsanforderungen je Dienst",
         "Redundanz der Komponenten und bestehende Anschlüsse"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"wartung",
       {"Regelt, dass Geräte planmäßig gewartet, vor dem Ende der Herstellerunterstützung ersetzt "
        "und bei Reparatur und Aussonderung sicher behandelt werden (ISO 27001 A.7.13, A.7.14, BSI "
        "OPS.1.1.1). Der Auditor prüft Wartungsnachweise und ob Geräte ohne Sicherheitsupdates im "
        "Einsatz sind.",
        {"Wartungsplan mit Intervallen und Nachweisen",
         "Überwachung von Garantie, Herstellerunterstützung und Vertragsablauf",
         "Regeln für Wartung und Reparatur, auch durch Externe",
         "Lebenszyklus von der Beschaffung bis zur Aussonderung", "Übersicht der Wartungsverträge"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich"}},
      {"bedrohung",
       {"Zeigt, dass Informationen über aktuelle Bedrohungen und Schwachstellen gesammelt, "
        "bewertet und in Schutzmaßnahmen umgesetzt werden (ISO 27001 A.5.7, BSI DER.1, NIS2 Art. "
        "21(2)(e)).",
        {"Ziel und feste Quellen für Bedrohungsinformationen",
         "Bewertung nach Relevanz und Dringlichkeit mit Fristen",
         "Maßnahmen, Weitergabe und Dokumentation", "Mitwirkung des Kunden"},
        "IT-Dienstleister, Kenntnisnahme Geschäftsführung",
        "jährlich"}},
      {"beweise",
       {"Regelt, wie Sicherheitsereignisse bewertet und Spuren so gesichert werden, dass sie für "
        "Aufklärung, Versicherung und Strafverfolgung verwertbar bleiben (ISO 27001 A.5.25, "
        "A.5.27, A.5.28, BSI DER.2.1, NIS2 Art. 21(2)(b)). Der Auditor prüft, ob ein "
        "Beweisprotokoll geführt wird und ob aus Vorfällen Lehren gezogen werden.",
        {"Begriffe und Einstufung von Sicherheitsereignissen",
         "Grundsätze der Beweissicherung (unverändert sichern, dokumentieren, Beweiskette)",
         "Zu sichernde Beweismittel und Vorhaltedauer der Protokolle",
         "Beweisprotokoll mit Prüfsummen und Übergaben",
         "Nachbesprechung und Lehren aus Vorfällen"},
        "IT-Dienstleister, Freigabe Geschäftsführung",
        "jährlich und nach jedem erheblichen Vorfall"}},
      {"fernwartung",
       {"Regelt, wie der IT-Dienstleister aus der Ferne auf Kundensysteme zugreift (BSI OPS.1.2.5, "
        "ISO 27001 A.5.20, A.8.2, A.8.15, NIS2 Art. 21(2)(j)). Der Auditor prüft Zustimmung oder "
        "schriftliche Freigabe, zweiten Faktor und die Protokollierung jeder Sitzung.",
        {"Zweck, Geltungsbereich und Arten des Zugriffs",
         "Grundsätze: Vertragsgrundlage, Zustimmung, zweiter Faktor, Servicezeiten",
         "Unbeaufsichtigter Zugriff nur mit befristeter Freigabe in Textform",
         "Berechtigte Personen, Protokollierung und Kontrolle",
         "Sperrung, Notfall und Pflichten der Beschäftigten"},
        "IT-Dienstleister, Kenntnisnahme Kunde",
        "jährlich"}},
      {"msp-zert",
       {"Nachweis über die Sicherheit des IT-Dienstleisters (ISO 27001 A.5.19–A.5.22).",
        {"ISO-27001-Zertifikat oder Selbstauskunft (VdS 10000, CISIS12, Fragebogen)"},
        "IT-Dienstleister",
        "jährlich"}},
      {"ms-nachweise",
       {"Nachweise des Cloud-Anbieters (ISO 27001 A.5.23).",
        {"Microsoft Data Protection Addendum (DPA)", "ISO-27001/27017/27018-Zertifikate",
         "Angaben zur EU-Datengrenze"},
        "– (Microsoft Service Trust Portal)",
        "jährlich"}},
      {"hornet-nachweise",
       {"Nachweise des Backup-Anbieters, der als Unterauftragsverarbeiter Kopien aller "
        "Microsoft-365-Daten speichert (Art. 28 DSGVO, ISO 27001 A.5.21). Der Auditor prüft, ob "
        "AVV und gültiges Zertifikat vorliegen.",
        {"Auftragsverarbeitungsvertrag (AVV) des Backup-Anbieters",
         "ISO-27001-Zertifikat mit Geltungsbereich und Gültigkeit",
         "Angaben zu den Rechenzentrumsstandorten der Sicherungen"},
        "IT-Dienstleister",
        "jährlich"}},
      {"kontext",
       {"Legt fest, wofür das ISMS gilt und wessen Anforderungen es erfüllen muss (ISO 27001 "
        "Abschnitte 4.1–4.4, BSI ISMS.1). Der Auditor prüft, ob der Geltungsbereich schriftlich "
        "festgelegt ist und Schnittstellen und Ausschlüsse begründet sind.",
        {"Organisation, Tätigkeit und IT-Umgebung", "Interne und externe Themen",
         "Interessierte Parteien und ihre Anforderungen",
         "Geltungsbereich mit Standorten und Systemen, begründete Ausschlüsse",
         "Schnittstellen zu Dienstleistern und jährliche Überprüfung"},
        "Geschäftsführung",
        "jährlich (Managementbewertung)"}},
      {"rollen",
       {"Weist die Aufgaben der Informationssicherheit namentlich zu und regelt Befugnisse, "
        "Vertretungen und Aufgabentrennung (ISO 27001 Abschnitt 5.3, A.5.2, A.5.3, BSI "
        "ISMS.1/ORP.1, NIS2 Art. 20). Der Auditor prüft, ob jede Rolle besetzt ist und die "
        "Rolleninhaber ihre Aufgaben kennen.",
        {"Grundsätze der Verantwortung", "Rollen mit Aufgaben, Befugnissen und Vertretung",
         "Verantwortungsmatrix der wichtigsten Aufgaben",
         "Aufgabentrennung und ausgleichende Kontrollen",
         "Bekanntgabe und Bestätigung durch die Rolleninhaber"},
        "Geschäftsführung",
        "jährlich und bei Personalwechsel"}},
      {"ziele",
       {"Macht die Leitlinie messbar: Ziele mit Kennzahlen, Terminen und Verantwortlichen und der "
        "Plan, mit dem sie erreicht werden (ISO 27001 Abschnitte 6.2, 6.3, BSI ISMS.1). Der "
        "Auditor prüft, ob die Ziele gemessen und in der Managementbewertung bewertet werden.",
        {"Bezug der Ziele zur Leitlinie", "Messbare Ziele mit Ausgangs- und Zielwert",
         "Maßnahmenplan mit Ressourcen, Verantwortlichen und Terminen",
         "Überwachung der Kennzahlen und Kommunikation der Ziele",
         "Planung von Änderungen am ISMS"},
        "Geschäftsführung",
        "jährlich"}},
      {"lenkung",
       {"Sorgt dafür, dass die ISMS-Dokumente gekennzeichnet, freigegeben, aktuell und geschützt "
        "sind und die Kommunikation zur Informationssicherheit geplant ist (ISO 27001 Abschnitte "
        "7.4, 7.5, BSI ISMS.1). Der Auditor prüft stichprobenartig Version, Freigabe und Ablage.",
        {"Geltungsbereich und Dokumentarten", "Kennzeichnung, Erstellung und Freigabe",
         "Ablage, Versionierung und Änderungen", "Schutz und Aufbewahrungsfristen",
         "Interne und externe Kommunikation (was, an wen, wann, wer, wie)"},
        "Geschäftsführung",
        "jährlich"}},
      {"intaudit",
       {"Prüft mindestens jährlich, ob das ISMS die eigenen Regeln und die Norm erfüllt und "
        "wirksam ist (ISO 27001 Abschnitt 9.2, A.5.35, NIS2 Art. 21(2)(f)). Der Auditor verlangt "
        "Programm und Bericht und achtet auf die Unabhängigkeit der Prüfenden.",
        {"Dreijahresprogramm mit Themen je Jahr",
         "Planung des diesjährigen Audits: Umfang, Kriterien, Prüfende",
         "Checkliste mit Nachweisen und Stichproben",
         "Auditbericht mit Feststellungen und Gesamturteil",
         "Kenntnisnahme durch die Geschäftsführung, Übernahme der Abweichungen ins "
         "Maßnahmenregister"},
        "Geschäftsführung (Kenntnisnahme des Berichts)",
        "jährlich"}},
      {"mgmtreview",
       {"Die Geschäftsführung bewertet einmal im Jahr, ob das ISMS geeignet, angemessen und "
        "wirksam ist, und trifft Entscheidungen (ISO 27001 Abschnitt 9.3, NIS2 Art. 20, Art. "
        "21(2)(f)). Der Auditor prüft, ob alle geforderten Eingaben behandelt und die "
        "Entscheidungen festgehalten sind.",
        {"Kennzahlen des Jahres im Überblick",
         "Eingaben: Maßnahmenstand, Änderungen, Audits, Vorfälle, Ziele, Risiken, Lieferanten",
         "Bewertung von Eignung, Angemessenheit und Wirksamkeit",
         "Entscheidungen mit Verantwortlichen, Terminen und Budget",
         "Termin der nächsten Bewertung und Unterschrift der Geschäftsführung"},
        "Geschäftsführung (Unterschrift)",
        "jährlich"}},
      {"korrektur",
       {"Regelt, wie Abweichungen erfasst, ihre Ursachen beseitigt und die Maßnahmen auf "
        "Wirksamkeit geprüft werden (ISO 27001 Abschnitte 10.1, 10.2, BSI ISMS.1). Der Auditor "
        "prüft im Maßnahmenregister Ursache, Frist und Wirksamkeitsprüfung je Abweichung.",
        {"Begriff der Abweichung und Vorgehen mit Ursachenanalyse", "Fristen je Art der Abweichung",
         "Maßnahmenregister mit Wirksamkeitsprüfung",
         "Quellen für Verbesserungen und fortlaufende Verbesserung"},
        "ISB / Geschäftsführung",
        "laufend, Bericht in der Managementbewertung"}},
      {"recht",
       {"Zeigt, welche Gesetze, Behördenvorgaben und Verträge Anforderungen an die "
        "Informationssicherheit stellen und wer sie umsetzt (ISO 27001 4.2, A.5.31–A.5.34, BSI "
        "ORP.5). Der Auditor prüft Vollständigkeit, Verantwortliche und wie Änderungen der "
        "Rechtslage erkannt werden.",
        {"Gesetze und Verordnungen (DSGVO, NIS2, HGB/AO, GeschGehG u. a.)",
         "Behördliche Anforderungen und Meldewege",
         "Vertragliche Anforderungen (Kunden, AVV, Cyberversicherung, Lizenzen)",
         "Aufbewahrungsfristen", "Überwachung und Aktualisierung"},
        "Geschäftsführung",
        "jährlich und bei Gesetzesänderungen"}},
      {"klassifizierung",
       {"Legt fest, wie Informationen nach ihrem Schutzbedarf eingestuft, gekennzeichnet und "
        "behandelt werden (ISO 27001 A.5.12, A.5.13, NIS2 Art. 21(2)(i)). Der Auditor prüft, ob "
        "die Schutzstufen bekannt sind und der Umgang je Stufe im Alltag gelebt wird.",
        {"Ziel, Geltungsbereich und Schutzstufen mit Beispielen",
         "Verantwortung für die Einstufung (Informationsverantwortliche)",
         "Umgang und Weitergabe je Schutzstufe",
         "Umsetzung mit Vertraulichkeitsbezeichnungen in Microsoft 365",
         "Schulung und Bekanntmachung"},
        "Geschäftsführung",
        "jährlich"}},
      {"werte",
       {"Verzeichnet die Informationswerte und die sie tragenden Systeme mit ihren "
        "Verantwortlichen und regelt Nutzung und Rückgabe (ISO 27001 A.5.9–A.5.11, NIS2 Art. "
        "21(2)(i), CIS 1, 2). Der Auditor prüft, ob jeder wichtige Wert eine verantwortliche "
        "Person hat.",
        {"Begriffe und Informationswerte mit Schutzbedarf und Verantwortlichen",
         "Unterstützende Werte aus dem Inventar (Mandant, Konten, Lizenzen, Geräte, Sicherung)",
         "Pflichten der Verantwortlichen und zulässige Nutzung", "Ausgabe und Rückgabe von Werten"},
        "Geschäftsführung",
        "jährlich"}},
      {"lieferanten",
       {"Steuert die Risiken durch Lieferanten und Dienstleister mit Zugang zu Daten, Systemen "
        "oder Räumen (ISO 27001 A.5.19–A.5.23, NIS2 Art. 21(2)(d)). Der Auditor prüft das "
        "Lieferantenregister, die Verträge kritischer Lieferanten und deren regelmäßige Bewertung.",
        {"Grundsätze und Einstufung nach Kritikalität",
         "Lieferantenregister mit AVV und Sicherheitsnachweisen",
         "Vertragliche Mindestanforderungen", "Freigabe und Liste der Cloud-Dienste",
         "Überwachung, Bewertung und Beendigung"},
        "Geschäftsführung",
        "jährlich"}},
      {"personal",
       {"Regelt die Informationssicherheit über das ganze Beschäftigungsverhältnis (ISO 27001 "
        "A.6.1, A.6.2, A.6.4–A.6.6, BSI ORP.2). Der Auditor prüft unterschriebene "
        "Vertraulichkeitsverpflichtungen und die rechtzeitige Sperrung von Zugängen beim Austritt.",
        {"Geltungsbereich und Überprüfung vor der Einstellung",
         "Arbeitsvertrag, Vertraulichkeits- und Datenschutzverpflichtung",
         "Eintritt und Aufgabenwechsel mit Vergabe und Entzug von Rechten",
         "Austritt: Sperrung, Rückgabe, fortgeltende Pflichten",
         "Disziplinarverfahren, mobiles Arbeiten und Meldepflicht"},
        "Geschäftsführung",
        "jährlich"}},
      {"kontakte",
       {"Sorgt dafür, dass im Ernstfall die zuständigen Behörden und Helfer ohne Suche erreichbar "
        "sind und Sicherheitsinformationen aus Fachkreisen bezogen werden (ISO 27001 A.5.5, A.5.6, "
        "NIS2 Art. 23). Der Auditor prüft, ob die Liste aktuell ist und wer Kontakt zu Behörden "
        "aufnehmen darf.",
        {"Zuständige Behörden mit Anlass und Meldeweg",
         "Weitere Kontakte im Vorfall (Dienstleister, Versicherung, Forensik, Rechtsberatung)",
         "Interessengruppen und Informationsquellen",
         "Regeln für den Kontakt und Pflege der Liste"},
        "Geschäftsführung",
        "jährlich und nach jedem Vorfall"}},
      {"projekte",
       {"Stellt sicher, dass Informationssicherheit in jedem Projekt von Anfang an berücksichtigt "
        "wird (ISO 27001 A.5.8, BSI ISMS.1). Der Auditor erwartet für laufende und abgeschlossene "
        "Projekte eine ausgefüllte Sicherheits-Checkliste mit Abnahme.",
        {"Geltungsbereich: welche Vorhaben als Projekt gelten",
         "Ablauf mit Sicherheitsaufgaben je Projektphase",
         "Sicherheits-Checkliste je Projekt und Projektübersicht", "Rolle des IT-Dienstleisters"},
        "Geschäftsführung",
        "jährlich"}},
      {"uebertragung",
       {"Regelt die erlaubten Wege für den Austausch von Informationen und ihren Schutz dabei (ISO "
        "27001 A.5.14, BSI APP.5.3, NIS2 Art. 21(2)(j)). Der Auditor prüft die Wege je "
        "Schutzstufe, die Einstellungen in Microsoft 365 und die Vereinbarungen mit Partnern.",
        {"Grundsätze der Informationsübertragung", "Erlaubte Übertragungswege je Schutzstufe",
         "Technische Maßnahmen in Microsoft 365 und Regeln für Beschäftigte",
         "Vereinbarungen mit Externen (NDA, AVV, vereinbarte Wege)"},
        "Geschäftsführung",
        "jährlich"}},
      {"mobilarbeit",
       {"Legt Voraussetzungen und Regeln für das Arbeiten außerhalb des Büros fest (ISO 27001 "
        "A.6.7, A.7.9, BSI SYS.3.2.1). Der Auditor prüft Genehmigungen, den technischen Schutz der "
        "Geräte und die Bestätigungen der Beschäftigten.",
        {"Geltungsbereich und Voraussetzungen (Genehmigung, verwaltetes Gerät, MFA)",
         "Regeln für Beschäftigte unterwegs und im Homeoffice",
         "Technische Maßnahmen (Intune, Verschlüsselung, bedingter Zugriff)",
         "Arbeitsschutz, Datenschutz und Kenntnisnahme durch die Beschäftigten"},
        "Geschäftsführung, Kenntnisnahme durch Beschäftigte",
        "jährlich"}},
      {"datentraeger",
       {"Regelt Nutzung, Transport, Wiederverwendung und Entsorgung von Datenträgern (ISO 27001 "
        "A.7.10, A.7.14, BSI SYS.3.4). Der Auditor prüft die technische Sperre von "
        "Wechseldatenträgern, dokumentierte Ausnahmen und Nachweise der Vernichtung.",
        {"Begriffe, Geltungsbereich und Grundregel (keine Wechseldatenträger)",
         "Genehmigte Ausnahmen und Regeln für zugelassene Datenträger",
         "Sichere Entsorgung, Wiederverwendung und Vernichtungsverzeichnis",
         "Aufgaben des IT-Dienstleisters"},
        "Geschäftsführung",
        "jährlich"}},
      {"software",
       {"Regelt, welche Software eingesetzt werden darf, wie sie freigegeben und installiert wird "
        "und wie Lizenzen verwaltet werden (ISO 27001 A.8.19, A.5.32, CIS 2). Der Auditor "
        "vergleicht die Liste freigegebener Software mit dem Inventar und verlangt "
        "Lizenznachweise.",
        {"Grundsätze (keine lokalen Administratorrechte, Verteilung über Intune)",
         "Freigabeablauf für neue Software", "Listen freigegebener und verbotener Software",
         "Lizenzverwaltung und regelmäßige Überprüfung"},
        "Geschäftsführung",
        "jährlich"}},
      {"dlp",
       {"Beschreibt, wie der unbefugte Abfluss schützenswerter Informationen verhindert oder "
        "erkannt wird und wo Daten maskiert werden (ISO 27001 A.8.11, A.8.12, DSGVO Art. 25, Art. "
        "32). Der Auditor prüft die Maßnahmen je Abflussweg und ob Warnungen bearbeitet werden.",
        {"Schützenswerte Informationen und ihre Speicherorte",
         "Abflusswege mit technischen und organisatorischen Gegenmaßnahmen",
         "Datenmaskierung, Pseudonymisierung und Datensparsamkeit",
         "Erkennung von Abflüssen und Regeln für Beschäftigte"},
        "Geschäftsführung",
        "jährlich"}},
      {"entwicklung",
       {"Hält fest, ob Software entwickelt oder beauftragt wird, und begründet sonst die "
        "Nichtanwendbarkeit der Entwicklungs-Controls (ISO 27001 A.8.4, A.8.25–A.8.31, A.8.33, BSI "
        "CON.8). Der Auditor prüft, ob die Begründung schlüssig ist und zur Wirklichkeit passt.",
        {"Feststellung, ob Software entwickelt oder beauftragt wird",
         "Anwendbarkeit der Entwicklungs-Controls mit Begründung",
         "Mindestregeln und Liste eigener oder beauftragter Anwendungen"},
        "Geschäftsführung",
        "jährlich"}},
      {"nis2",
       {"Hält fest, ob die Organisation unter NIS2 fällt, und wenn ja, wie Registrierung, "
        "Risikomanagement, Meldungen und die Pflichten der Geschäftsleitung erfüllt werden (NIS2 "
        "Art. 20, Art. 21, Art. 23). Auch das Ergebnis „nicht betroffen“ muss begründet, datiert "
        "und unterschrieben sein.",
        {"Prüfung der Betroffenheit nach Sektor und Unternehmensgröße", "Registrierung beim BSI",
         "Risikomanagementmaßnahmen nach Art. 21 Abs. 2",
         "Meldepflichten und Fristen (24 h/72 h/1 Monat)",
         "Pflichten der Geschäftsleitung und Vorgehen bei Nichtbetroffenheit"},
        "Geschäftsführung",
        "jährlich und bei Wachstum oder neuen Geschäftsfeldern"}},
      {"physisch",
       {"Beschreibt den Schutz von Räumen, Geräten und Informationen vor unbefugtem Zutritt, "
        "Diebstahl und Umwelteinflüssen (ISO 27001 A.7.1–A.7.14, DSGVO Art. 32). Der Auditor prüft "
        "meist bei einer Begehung Technikräume, Schlüsselverwaltung, Arbeitsplätze und Entsorgung.",
        {"Standorte, Sicherheitsbereiche und Zutrittsregelung",
         "Überwachung, Schutz vor Umwelteinflüssen und Versorgung",
         "Arbeitsplatz, Bildschirm und Schutz der Geräte", "Speichermedien und Verkabelung",
         "Sichere Entsorgung"},
        "Geschäftsführung",
        "jährlich"}},
      {"loeschung",
       {"Legt fest, wann welche Daten gelöscht und wie Datenträger entsorgt werden (Art. 5 Abs. 1 "
        "Buchst. e und Art. 17 DSGVO, ISO 27001 A.8.10, A.7.14, BSI CON.6). Der Auditor prüft "
        "konkrete Fristen je Datenart und Nachweise der Löschung und Vernichtung.",
        {"Grundsätze (Aufbewahrungspflichten, automatische Löschung, Löschersuchen)",
         "Löschklassen mit Frist und Fristbeginn je Datenart",
         "Umsetzung in Microsoft 365 (Aufbewahrungsrichtlinien, Konten, Postfächer)",
         "Löschung und Vernichtung von Datenträgern und Geräten (DIN 66399)",
         "Verantwortung und jährliche Löschprüfung"},
        "Geschäftsführung (mit DSB/Steuerberatung)",
        "jährlich"}},
      {"leitlinie",
       {"Die Geschäftsleitung erklärt den Stellenwert der Informationssicherheit, die Ziele, "
        "Grundsätze und Verantwortlichkeiten (ISO 27001 Abschnitt 5.2, A.5.1, BSI ISMS.1, NIS2 "
        "Art. 20). Der Auditor prüft, ob die Leitlinie unterschrieben, allen Beschäftigten bekannt "
        "und aktuell ist.",
        {"Bedeutung der Informationssicherheit für die Organisation", "Geltungsbereich",
         "Sicherheitsziele", "Grundsätze und Umgang mit Ausnahmen",
         "Organisation, Rollen und Ressourcen",
         "Zugehörige Richtlinien und regelmäßige Überprüfung",
         "Inkraftsetzung und Bekanntgabe an alle Beschäftigten"},
        "Geschäftsführung (Unterschrift)",
        "jährlich (Managementbewertung)"}},
      {"vvt",
       {"Pflichtverzeichnis aller Verarbeitungen personenbezogener Daten, das der Aufsichtsbehörde "
        "auf Anfrage vorzulegen ist (Art. 30 DSGVO) – der Kunde führt es, der IT-Dienstleister "
        "liefert die IT-Angaben. Der Auditor prüft, ob alle Tätigkeiten mit Zweck, Empfängern und "
        "Löschfristen erfasst sind.",
        {"Name und Kontaktdaten des Verantwortlichen, der Geschäftsführung und ggf. der/des DSB",
         "Übersicht der Verarbeitungstätigkeiten mit Verantwortlichen",
         "Zwecke und Rechtsgrundlagen je Tätigkeit",
         "Kategorien betroffener Personen und personenbezogener Daten",
         "Empfänger und Übermittlungen in Drittländer",
         "Löschfristen und technische und organisatorische Maßnahmen",
         "Auftragsverarbeiter mit Datum des AVV"},
        "Geschäftsführung des Kunden, ggf. mit DSB",
        "jährlich und bei neuen Verarbeitungen"}},
      {"risiko",
       {"Ermittelt und bewertet die Risiken für Informationen und Systeme und legt ihre Behandlung "
        "fest (ISO 27001 Abschnitte 6.1.2, 6.1.3, 8.2, 8.3, BSI ISMS.1, NIS2 Art. 21(2)(a)). Der "
        "Auditor prüft die nachvollziehbare Methode, den Behandlungsplan und die Annahme der "
        "Restrisiken durch die Leitung.",
        {"Methode mit Bewertungsskalen und Akzeptanzkriterien",
         "Systeme mit tolerierbarer Ausfallzeit und tolerierbarem Datenverlust",
         "Risikoliste mit Eintrittswahrscheinlichkeit und Auswirkung",
         "Behandlungsplan mit Maßnahmen, Verantwortlichen und Terminen",
         "Bewertung der Restrisiken", "Annahme der Restrisiken durch die Geschäftsführung"},
        "Geschäftsführung (Akzeptanz der Restrisiken)",
        "jährlich und bei wesentlichen Änderungen"}},
      {"nutzung",
       {"Fasst die Regeln zur sicheren und zulässigen Nutzung der IT für alle Beschäftigten "
        "zusammen (ISO 27001 A.5.10, A.6.7, A.8.1, BSI ORP.1, NIS2 Art. 21(2)(g)). Der Auditor "
        "prüft, ob die Richtlinie aktuell ist und jede/r Beschäftigte die Kenntnisnahme bestätigt "
        "hat.",
        {"Geltungsbereich und private Nutzung", "Konten, Kennwörter und Mehrfaktor-Anmeldung",
         "Arbeitsplatz, Geräte, E-Mail und Internet", "Speichern und Teilen von Daten",
         "Mobiles Arbeiten, private Geräte und KI-Dienste", "Meldepflichten und Austritt",
         "Kontrollen, Verstöße und Bestätigung der Kenntnisnahme"},
        "Geschäftsführung; jede/r Beschäftigte bestätigt die Kenntnisnahme",
        "jährlich"}},
      {"schulung",
       {"Plant Sensibilisierung und Schulung und weist sie nach (ISO 27001 7.2, 7.3, A.6.3, BSI "
        "ORP.3, NIS2 Art. 20(2), Art. 21(2)(g)). Der Auditor erwartet einen Schulungsplan, "
        "Teilnahmenachweise aller Beschäftigten einschließlich der Geschäftsleitung und eine "
        "Bewertung der Wirksamkeit.",
        {"Schulungsziele und erforderliche Kompetenz je Rolle",
         "Schulungsplan des Jahres mit vorgeschlagenen Inhalten",
         "Laufende Sensibilisierung und Messung der Wirksamkeit", "Teilnahmeliste als Nachweis"},
        "Geschäftsführung",
        "mindestens jährlich"}},
      {"dsb",
       {"Dokumentiert, ob eine Benennungspflicht besteht (Art. 37 DSGVO, § 38 BDSG: in der Regel "
        "ab 20 Personen, die ständig mit automatisierter Verarbeitung beschäftigt sind), und "
        "gegebenenfalls die Benennung. Der Auditor prüft die begründete Entscheidung und die "
        "Meldung an die Aufsichtsbehörde.",
        {"Prüfung der Benennungspflicht anhand der Kriterien",
         "Begründung und interne Ansprechperson, falls keine Pflicht besteht",
         "Benennung mit Kontaktdaten, Fachkunde und Meldung an die Aufsichtsbehörde",
         "Aufgaben und Zusammenarbeit mit dem IT-Dienstleister"},
        "Geschäftsführung",
        "bei Änderung der Mitarbeiterzahl oder Tätigkeit"}},
      {"netzplan",
       {"Ohne aktuellen Netzplan lassen sich weder die Trennung der Netze noch Störungen "
        "nachvollziehen (ISO 27001 A.8.20, A.8.22, BSI NET.1.2, CIS 12). Der Auditor vergleicht "
        "den Plan stichprobenartig mit den tatsächlich vorhandenen Geräten.",
        {"Überblick über Standorte, Geräte und genutzte Dienste",
         "Internet- und Telefonanschlüsse mit Anbieter und Störungsnummer",
         "Netzwerkkomponenten mit Typ, Modell, IP-Adresse und Standort",
         "Segmente, WLAN, Firewallregeln und VPN-Zugänge",
         "Härtung und Betrieb sowie grafischer Netzplan"},
        "IT-Dienstleister, Kenntnisnahme Kunde",
        "bei Änderungen, mindestens jährlich"}},
      {"accessreview",
       {"Beleg, dass Zugriffsrechte regelmäßig überprüft werden (ISO 27001 A.5.18, BSI ORP.4).",
        {"Stichtag und Prüfende", "Liste aller Konten mit Rechten/Lizenzen",
         "Entscheidung je Konto (bleibt/entfernen)", "Umsetzung der Änderungen"},
        "Geschäftsführung bzw. Fachverantwortliche – direkt im Kundenportal unter „Zugriffsrechte "
        "prüfen“",
        "jährlich und bei Personalwechsel"}},
  };
}

// Returns a reference into the table instead of copying the texts and the list of points. It stays
// valid until the table is built again; a caller that needs the guide for longer has to copy it.
const docGuide& docGuideFor(std::string_view key) {
  // A static object gives unknown keys something lasting to refer to; a local one would be gone on
  // return. It is created once, at the first call, and being const it stays empty for all callers.
  static const docGuide kNone;
  // The rows are kept as a vector to preserve their order, so a lookup walks through them. With a
  // few dozen short keys this costs little; binding by reference avoids copying a whole guide at
  // every step.
  for (const auto& [k, g] : gGuides) {
    // Keys are compared exactly, including case and hyphens: "msp-zert" is found, "MSP-Zert" is
    // not. If a key stood in the table twice, the first row would hide the second, although
    // docGuideKeys would list both.
    if (k == key) return g;
  }
  // Reached for a key without a row, which includes the automatic documents. A caller recognises
  // this case by the empty texts, as there is no null and no exception.
  return kNone;
}

// Gives the keys in table order, not sorted. They are copies, so the result stays usable even if
// the table is built again afterwards.
std::vector<std::string> docGuideKeys() {
  std::vector<std::string> keys;
  keys.reserve(gGuides.size());
  for (const auto& entry : gGuides) keys.push_back(entry.first);
  return keys;
}

}  // namespace pelkar
