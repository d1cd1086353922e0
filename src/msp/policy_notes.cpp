/*
 * Holds a fixed table of policy topics in German, each with its standards, identifiers and
 * wording, and gives access to it in three ways. policyNotes builds the table on first use and
 * returns it whole, findPolicyNote picks one topic by its key, and fillPolicyNoteSlot hands a
 * shortened list to setPolicyNotes. All three work on the same constant table, so a changed entry
 * reaches each of them without further edits. Nothing here writes to the table after it is built,
 * and the only step that passes data on is fillPolicyNoteSlot, which has to be called for that.
 */
#include "msp/policy_notes.h"

#include "compliance/evaluate.h"

namespace pelkar {

// Returns a reference to the one table, not a copy, so calls after the first cost next to nothing
// and addresses of entries stay valid until the program ends. Since the vector is local to the
// function, it is built when first asked for; code that runs during start-up in another source
// file therefore also gets a complete table. C++ guards the initialisation of such a static, so
// two threads may make the first call at the same time, and as the vector is const they can read
// it together afterwards.
const std::vector<policyNote>& policyNotes() {
  // Entries are filled by position: key, title, standards, two identifier lists, the customer's
  // duties, two lists of sentences and an ev… name or nullptr. Neighbours of the same type can be
  // swapped without a compile error. Adjacent literals are joined as they stand, so each piece
  // needs its own space at the break, and a lost comma fuses two list items into one. The second
  // identifier list may be empty, as in "vorfall", and the last field is null for "admin",
  // "vorfall", "email" and "mobil", so it needs a test before use. Identifiers may repeat across
  // topics: "exo-ual" stands in "aenderung" and "protokoll".
  static const std::vector<policyNote> kNotes{
      {"kennwort",
       "Kennwörter und Anmeldung",
       "ISO 27001 A.5.17, A.8.5 · BSI ORP.4 · NIS2 Art. 21(2)(j) · DSGVO Art. 32",
       {"password-policy", "mfa-all"},
       {"banned-pw", "ca-mfa", "mfa-weak-off", "pw-noexpire", "lock-win", "lock-mac", "lock-ios",
        "lock-and"},
       "Die Geschäftsführung legt die Kennwortregeln für die Beschäftigten in der "
       "IT-Nutzungsrichtlinie fest (Vorlage im Kundenportal unter den Audit-Dokumenten). Die "
       "Beschäftigten geben Kennwörter nicht weiter, verwenden sie nicht für private Dienste und "
       "melden dem IT-Dienstleister sofort jeden Verdacht, dass eine andere Person ein Kennwort "
       "kennt.",
       {"Administratorkennwörter sind mindestens 20 Zeichen lang, zufällig erzeugt und liegen "
        "ausschließlich im verschlüsselten Kennwort-Tresor (AES-256) – nie in E-Mails, Tabellen, "
        "Tickets oder auf Papier.",
        "Jeder Techniker arbeitet mit einem persönlichen Administratorkonto, getrennt vom "
        "Alltagskonto und ohne Postfach; gemeinsam genutzte Administratorkonten gibt es nicht.",
        "Administratorkonten melden sich nur mit phishing-resistenter Mehrfaktor-Anmeldung an "
        "(Passkey bzw. FIDO2-Schlüssel oder Windows Hello for Business).",
        "Es gibt zwei Notfallkonten (Break-Glass) mit Kennwörtern von mindestens 20 Zeichen und "
        "FIDO2-Schlüsseln; jede Anmeldung mit ihnen löst eine Warnung aus.",
        "Kennwörter von Geräten und Diensten (Firewall, Router, WLAN, Herstellerportale) werden "
        "mindestens alle 12 Monate gewechselt, sofort bei Verdacht und wenn ein Techniker "
        "ausscheidet, der sie kannte; jede Anzeige eines Kennworts im Tresor wird protokolliert.",
        "Startkennwörter neuer Benutzer gelten nur einmal, sind mindestens 16 Zeichen lang, "
        "werden getrennt vom Benutzernamen übermittelt und müssen bei der ersten Anmeldung "
        "geändert werden.",
        "Zugangsdaten des Kunden werden nur für die vereinbarten Leistungen verwendet und nie an "
        "Dritte weitergegeben."},
       {"Verbindliche Mindestlänge für Benutzerkennwörter: 12 Zeichen; Microsoft Entra ID "
        "erzwingt 8 Zeichen mit Komplexität (für Cloud-Konten von Microsoft fest vorgegeben). Der "
        "Entra-Kennwortschutz sperrt Firmenname, Domain und typische Muster (z. B. eine "
        "Jahreszeit mit angehängter Jahreszahl), Smart Lockout sperrt Konten nach wiederholten "
        "Fehlversuchen.",
        "Gerätekennwörter für Windows und macOS mit mindestens 12 Zeichen per Intune-Profil, "
        "Bildschirmsperre nach 15 Minuten; Anmeldung an Windows bevorzugt mit Windows Hello for "
        "Business (an das TPM des Geräts gebundene PIN).",
        "Smartphones und Tablets mit einem Gerätecode von mindestens 6 Ziffern ohne einfache "
        "Folgen und Sperre nach 5 Minuten; Outlook und Teams zusätzlich mit App-PIN.",
        "Mehrfaktor-Anmeldung für alle Benutzer über bedingten Zugriff; schwache Methoden (SMS, "
        "Sprachanruf) sind abgeschaltet.",
        "Kein regelmäßiger Zwangswechsel der Benutzerkennwörter (Empfehlung von BSI ORP.4 und "
        "NIST SP 800-63B): gewechselt wird nur aus Anlass, stattdessen schützen lange Kennwörter, "
        "Sperrliste und MFA."},
       evPasswords},
      {"admin",
       "Administrative Konten und privilegierte Zugriffe",
       "ISO 27001 A.5.15, A.5.18, A.8.2 · BSI ORP.4 · CIS 5.4, 6.5 · NIS2 Art. 21(2)(i)",
       {"least-privilege", "pam", "access-restriction"},
       {"ga-count", "breakglass", "ca-admin-mfa", "ca-admin-phish", "ca-admin-session", "pim",
        "laps-win", "laps-entra"},
       "Der Kunde legt fest, wer Änderungen beauftragen und Berechtigungen freigeben darf, und "
       "bestätigt die Berechtigungen einmal im Jahr anhand der Exportlisten "
       "(Berechtigungsprüfung).",
       {"Minimale Rechte: so wenig wie möglich, so lange wie nötig.",
        "Partnerzugriff auf Microsoft 365 über GDAP mit zeitlich begrenzten, minimalen Rollen "
        "(z. B. Helpdesk-, Benutzer- oder Intune-Administrator); kein dauerhafter globaler "
        "Administrator für die tägliche Arbeit, keine alten DAP-Beziehungen.",
        "Höchstens 2 bis 4 globale Administratoren je Mandant, 2 davon Notfallkonten.",
        "Lokale Administratorkennwörter auf Windows-Geräten sind per LAPS je Gerät einzigartig und "
        "werden automatisch gewechselt; Benutzer arbeiten ohne lokale Administratorrechte.",
        "Administratoren melden sich nur mit phishing-resistenter MFA, begrenzter Sitzungsdauer "
        "und von verwalteten Geräten an.",
        "Scheidet ein Techniker aus, verliert er noch am selben Tag alle Zugänge, und die "
        "betroffenen Kennwörter werden gewechselt."},
       {"Bedingter Zugriff für Administratorrollen mit der MFA-Stärke „phishing-resistent“, "
        "begrenzter Anmeldehäufigkeit und ohne dauerhafte Browsersitzung.",
        "Privileged Identity Management (mit Entra ID P2): Rollen sind nur auf Anforderung und "
        "zeitlich begrenzt aktiv.",
        "Windows LAPS über Intune und Entra ID; das Kennwort sehen nur berechtigte Techniker, und "
        "jeder Abruf wird protokolliert."},
       nullptr},
      {"aenderung",
       "Änderungsmanagement",
       "ISO 27001 A.8.32, A.8.9 · BSI OPS.1.1.3 · NIS2 Art. 21(2)(e) · CIS 4.1",
       {"change-mgmt"},
       {"exo-ual"},
       "Der Kunde benennt die Personen, die Änderungen genehmigen dürfen, teilt geschäftskritische "
       "Zeiten mit und stimmt die Wartungsfenster ab.",
       {"Jede Änderung mit Auswirkung auf Betrieb oder Sicherheit wird als Änderungsantrag mit "
        "Grund, Risiko, Auswirkung sowie Umsetzungs-, Test- und Rückfallplan erfasst.",
        "Änderungen mit mittlerem oder hohem Risiko erfolgen erst nach Genehmigung durch den "
        "Kunden (Prüfaktivität mit Freigabe im Ticket).",
        "Standardänderungen (freigegebene Routinearbeiten wie die monatlichen Updates) laufen über "
        "den Wartungsplan und werden dort dokumentiert.",
        "Notfalländerungen nur bei akuter Gefahr; sie werden nachträglich dokumentiert und "
        "innerhalb von 2 Werktagen mit dem Kunden besprochen.",
        "Die Umsetzung erfolgt im vereinbarten Wartungsfenster, danach wird das Ergebnis "
        "bewertet; fehlgeschlagene Änderungen werden nach dem Rückfallplan zurückgenommen.",
        "Neue Richtlinien für bedingten Zugriff starten im Modus „Nur Bericht“ und werden erst "
        "nach Auswertung aktiviert."},
       {"Änderungsregister im Ticketsystem (Export „listen/aenderungen.csv“) mit Genehmigungen und "
        "Verlauf.",
        "Das einheitliche Überwachungsprotokoll (Unified Audit Log) von Microsoft 365 zeichnet "
        "Konfigurationsänderungen im Mandanten auf."},
       evChanges},
      {"patch",
       "Patch- und Schwachstellenmanagement",
       "ISO 27001 A.8.8, A.8.19 · BSI OPS.1.1.3 · NIS2 Art. 21(2)(e) · CIS 7.3, 7.4",
       {"patch-os", "patch-apps"},
       {"upd-win", "upd-mac", "upd-ios", "upd-and"},
       "Der Kunde lässt Neustarts zu, schaltet die Geräte regelmäßig ein und unterhält "
       "Wartungsverträge mit den Herstellern seiner Fachanwendungen.",
       {"Sicherheitsupdates für kritische Schwachstellen mit bekannter Ausnutzung innerhalb von 72 "
        "Stunden, für hohe innerhalb von 14 Tagen, alle übrigen im monatlichen Zyklus.",
        "Gestaffelte Verteilung: zuerst eine Testgruppe, dann alle Geräte.",
        "Die Firmware von Firewall, Switches und WLAN wird mindestens vierteljährlich geprüft und "
        "aktualisiert.",
        "Systeme ohne Herstellerunterstützung (z. B. Windows 10 seit 10/2025) werden gemeldet und "
        "ihr Ersatz wird geplant.",
        "Der Patchstand wird jeden Monat im Wartungsplan geprüft und im Ticket dokumentiert."},
       {"Windows Update for Business über Intune (Updateringe, Fristen mit erzwungenem Neustart, "
        "gesteuerte Treiber- und Funktionsupdates).",
        "Mindestversionen für macOS, iOS und Android über Konformitätsrichtlinien; Geräte, die "
        "nicht aktuell sind, verlieren den Zugriff auf Firmendaten.",
        "Das Schwachstellenmanagement von Microsoft Defender meldet verwundbare Software."},
       evPatching},
      {"backup",
       "Datensicherung und Wiederherstellung",
       "ISO 27001 A.8.13, A.5.30 · BSI CON.3 · NIS2 Art. 21(2)(c) · CIS 11",
       {"backup", "backup-test"},
       {"exo-retention"},
       "Der Kunde entscheidet, welche Daten wie lange aufbewahrt werden müssen (z. B. steuerliche "
       "Aufbewahrungsfristen), und bestätigt den jährlichen Wiederherstellungstest.",
       {"Die Daten in Microsoft 365 (Postfächer, OneDrive, SharePoint, Teams) werden täglich bei "
        "einem unabhängigen Anbieter außerhalb des Microsoft-Mandanten gesichert.",
        "Die Sicherung wird täglich überwacht; Fehler eröffnen automatisch ein Ticket.",
        "Server und Netzwerkspeicher folgen der 3-2-1-Regel (drei Kopien, zwei Medien, eine Kopie "
        "außer Haus oder unveränderbar).",
        "Eine Wiederherstellung wird mindestens einmal im Jahr getestet und mit einem Protokoll "
        "dokumentiert.",
        "Nur berechtigte Techniker mit MFA erreichen die Sicherungen."},
       {"Hornetsecurity 365 Total Backup (Anbindung in diesem System, Status je Kunde).",
        "Zusätzlich zur Sicherung Aufbewahrungsrichtlinien in Microsoft Purview."},
       evBackup},
      {"protokoll",
       "Protokollierung und Überwachung",
       "ISO 27001 A.8.15, A.8.16 · BSI OPS.1.1.5, DER.1 · NIS2 Art. 21(2)(b) · CIS 8",
       {"audit-log", "monitoring"},
       {"exo-ual", "exo-mbxaudit", "edr-win"},
       "Wo ein Betriebsrat besteht, informiert der Kunde ihn über die Protokollierung; "
       "Auswertungen zu einzelnen Beschäftigten gibt es nur auf schriftliche Anforderung der "
       "Geschäftsführung.",
       {"Warnungen von Microsoft Defender werden automatisch zu Sicherheitsvorfällen und an "
        "Werktagen bearbeitet.",
        "Protokolle werden nur für Sicherheit und Fehlersuche ausgewertet, nie zur Leistungs- oder "
        "Verhaltenskontrolle.",
        "Änderungen an der Protokollierung erfolgen nur über das Änderungsmanagement."},
       {"Einheitliches Überwachungsprotokoll und Postfachüberwachung in Exchange Online "
        "eingeschaltet (Aufbewahrung je nach Lizenz, mindestens 180 Tage).",
        "Microsoft Defender for Endpoint oder Business mit EDR auf allen Windows-Geräten."},
       evLogging},
      {"vorfall",
       "Sicherheitsvorfälle und Meldewege",
       "ISO 27001 A.5.24–A.5.28 · NIS2 Art. 21(2)(b), Art. 23 · DSGVO Art. 33/34 · BSI DER.2.1",
       {"ir-plan", "breach-process", "event-reporting"},
       {},
       "Als Verantwortlicher erstattet der Kunde die Meldungen an die Behörden (Datenschutz "
       "innerhalb von 72 Stunden, NIS2-Frühwarnung innerhalb von 24 Stunden); die Beschäftigten "
       "melden Auffälligkeiten sofort.",
       {"Kritische Warnungen werden während der Servicezeiten innerhalb von 4 Stunden bearbeitet; "
        "betroffene Konten oder Geräte werden bei Bedarf sofort gesperrt oder isoliert.",
        "Der Kunde wird unverzüglich informiert, spätestens 24 Stunden nach dem Erkennen eines "
        "Vorfalls.",
        "Der IT-Dienstleister unterstützt die Meldungen mit allen technischen Angaben und sichert "
        "Spuren (Protokolle, betroffene Geräte).",
        "Jeder Vorfall wird nachbereitet (Ursache, Maßnahmen, Erkenntnisse) und im Ticket "
        "dokumentiert."},
       {"Warnungen und Vorfälle aus Microsoft Defender XDR werden automatisch in das "
        "Ticketmanagement übernommen.",
        "Geräte isolieren, Sitzungen widerrufen und Konten sperren direkt aus der Konsole."},
       nullptr},
      {"fernwartung",
       "Fernwartung und Zugriffe des Dienstleisters",
       "ISO 27001 A.5.19–A.5.22, A.8.16 · BSI OPS.1.2.5, OPS.2.3 · NIS2 Art. 21(2)(d) · DSGVO "
       "Art. 28",
       {"supplier-mgmt", "prov-dpa"},
       {},
       "Der Kunde regelt Fernzugriffe im Auftragsverarbeitungsvertrag und teilt den Beschäftigten "
       "mit, dass Fernwartung nur mit ihrer Zustimmung stattfindet.",
       {"Fernzugriff nur verschlüsselt über das Kunden-VPN; der Benutzer nimmt jede Sitzung an und "
        "kann sie jederzeit beenden.",
        "Jede Sitzung wird protokolliert (Beginn, Gerät, Benutzer, Techniker, Dauer, Ergebnis) und "
        "ist im Kundenportal einsehbar.",
        "Unbeaufsichtigter Zugriff (ohne Annahme) nur nach schriftlicher Vereinbarung, z. B. für "
        "Server außerhalb der Arbeitszeit.",
        "Unterauftragnehmer nur aus einer festgelegten Liste und mit Vertrag nach Art. 28 DSGVO."},
       {"Fernwartung über RFB/VNC nur innerhalb des VPN, mit einem Annahmefenster samt "
        "Technikername und Ticket; macOS über die Bildschirmfreigabe mit Kennwort."},
       evRemoteSupport},
      {"geraete",
       "Endgeräte, Verschlüsselung und Virenschutz",
       "ISO 27001 A.8.1, A.8.7, A.8.24 · BSI SYS.2.1 · CIS 3.6, 10 · DSGVO Art. 32",
       {"device-encryption", "device-compliance", "defender"},
       {"enc-win", "enc-mac", "av-win", "tamper-win", "fw-win", "asr-win"},
       "Der Kunde meldet verlorene oder gestohlene Geräte sofort und lässt für Firmendaten nur "
       "verwaltete Geräte zu.",
       {"Alle Firmengeräte werden in Intune verwaltet, sind verschlüsselt (BitLocker oder "
        "FileVault) und haben Virenschutz und Firewall aktiv.",
        "Wiederherstellungsschlüssel liegen nur in Entra ID bzw. Intune; jeder Abruf wird "
        "protokolliert.",
        "Nicht konforme Geräte verlieren den Zugriff auf Firmendaten, bis der Fehler behoben ist.",
        "Verlorene Geräte werden auf Anforderung gesperrt oder gelöscht."},
       {"Intune-Konformitätsrichtlinien je Plattform, Microsoft Defender mit Manipulationsschutz "
        "und ASR-Regeln, zentral konfigurierte Windows-Firewall."},
       evDevices},
      {"lebenszyklus",
       "Ein- und Austritt von Beschäftigten",
       "ISO 27001 A.5.16, A.5.18, A.6.5 · BSI ORP.2, ORP.4 · CIS 5.3, 6.1, 6.2",
       {"offboarding", "stale-accounts", "orphaned-licenses"},
       {},
       "Der Kunde meldet Eintritte, Wechsel und Austritte mindestens 3 Werktage im Voraus (bei "
       "fristloser Kündigung sofort) und legt fest, wer Daten und Postfach übernimmt.",
       {"Konten werden nur im Auftrag einer berechtigten Person angelegt, mit Rechten nach Rolle.",
        "Austritte folgen dem Standardablauf: Konto am Austrittstag gesperrt, Sitzungen und "
        "MFA-Methoden widerrufen, Weiterleitung oder Vertretung nach Vorgabe, Geräte entkoppelt, "
        "Lizenzen freigegeben, Postfach umgewandelt oder archiviert – mit Protokoll im Ticket.",
        "Aktive Konten ohne Anmeldung seit mehr als 90 Tagen werden gemeldet und mit dem Kunden "
        "geklärt."},
       {"Der Offboarding-Assistent in der Konsole (Entra ID, Exchange Online, Intune) und die "
        "Liste der Benutzer mit ihrer letzten Anmeldung im Export („listen/benutzer.csv“)."},
       evLifecycle},
      {"email",
       "E-Mail-Sicherheit",
       "ISO 27001 A.5.14, A.8.7, A.8.12 · BSI APP.5.3 · CIS 9.5",
       {"email-auth", "mail-forward"},
       {"dns-spf", "exo-dkim", "dns-dmarc", "exo-preset", "exo-fwd", "exo-extsender"},
       "Der Kunde sensibilisiert die Beschäftigten für Phishing und entscheidet, ob E-Mails "
       "automatisch an private Adressen weitergeleitet werden dürfen (Standard: nein).",
       {"Die Absenderprüfungen SPF, DKIM und DMARC sind für alle E-Mail-Domains eingerichtet.",
        "Die automatische Weiterleitung nach außen ist gesperrt; Ausnahmen nur im Auftrag und "
        "dokumentiert.",
        "Von Benutzern gemeldete verdächtige E-Mails werden an Werktagen ausgewertet."},
       {"Voreinstellung „Standard/Streng“ von Defender for Office 365, sichere Anlagen und sichere "
        "Links sowie ein Hinweis bei externen Absendern."},
       nullptr},
      {"mobil",
       "Mobile Geräte und private Nutzung",
       "ISO 27001 A.6.7, A.8.1 · BSI SYS.3.2.1, SYS.3.2.2 · DSGVO Art. 32",
       {"mobile-mdm"},
       {"mam-ios", "mam-and", "ca-mam", "lock-ios", "lock-and"},
       "Der Kunde entscheidet, ob private Geräte für Firmendaten genutzt werden dürfen, und regelt "
       "dies in der IT-Nutzungsrichtlinie.",
       {"Firmen-Smartphones werden zentral verwaltet (Intune).",
        "Auf privaten Geräten werden nur die Firmen-Apps geschützt (App-Schutz); der "
        "IT-Dienstleister sieht und löscht keine privaten Daten.",
        "Bei Verlust oder Austritt werden nur die Firmendaten entfernt."},
       {"App-Schutzrichtlinien für Outlook, Teams, OneDrive und Edge (PIN, Verschlüsselung, kein "
        "Kopieren in private Apps) und bedingter Zugriff, der geschützte Apps verlangt."},
       nullptr},
  };
  // Figures inside the sentences, such as 12 characters or 15 minutes, are plain text in the
  // table. They are not computed from a setting, so a change of the rule itself means editing each
  // sentence that states it.
  return kNotes;
}

// Looks a topic up by its exact key. The comparison respects case and does not convert umlauts:
// "geraete" is found, "Geraete" and "geräte" are not. The pointer refers to the entry inside the
// shared table; the caller does not own it, must not delete it and may keep it for the life of the
// program.
const policyNote* findPolicyNote(std::string_view key) {
  // Goes through the table in its written order, which is enough for a dozen entries: "backup" is
  // found at the fifth, after "kennwort", "admin", "aenderung" and "patch". The loop variable has
  // to stay a reference, since with a copy the address returned below would point to an object
  // that ends with the loop step.
  for (const policyNote& n : policyNotes()) {
    // The first match ends the search, so keys must be unique. A second entry with a key already
    // in use would still appear in policyNotes and in the list for setPolicyNotes, but could not
    // be reached through this function.
    if (n.Key == key) return &n;
  }
  // An unknown key is an ordinary result and not an error: nothing is thrown or logged, so the
  // caller has to test the pointer before reading from it.
  return nullptr;
}

// Passes the topics on in a reduced form, so that the receiver of setPolicyNotes needs only
// PolicyNoteRef and not the full entry with its texts. It does not run by itself; the program has
// to call it before anything relies on the list. A repeated call builds and passes the same list
// again, because the table does not change.
void fillPolicyNoteSlot() {
  // Built anew on each call and local to it; the table stays the only lasting copy held here.
  std::vector<PolicyNoteRef> refs;
  // Takes over three fields of each entry in table order, twelve references in all. The standards,
  // the duties, the sentences and the ev… field stay behind; whoever needs them can get the full
  // entry by passing the key to findPolicyNote. The braces fill PolicyNoteRef by position, so a
  // change to the order of its fields has to be repeated here.
  for (const policyNote& n : policyNotes()) refs.push_back({n.Key, n.Title, n.Checks});
  // Called once after the loop, so the list is handed over complete and never with only some of
  // the topics.
  setPolicyNotes(refs);
}

}  // namespace pelkar
