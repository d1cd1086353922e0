/*
 * Tells an administrator how to set up what a navigation node depends on, and how far each
 * customer has come. buildGuideCatalog fills a map from node ids to lists of guides and has to run
 * before the first lookup. collectGuides climbs from the requested node towards the root until it
 * meets an entry, then adds one row per visible organisation with a tenant. A guide and an
 * organisation's stored posture meet through the guide's key, so a renamed key loses its state.
 */
#include "hilfe/guides.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Where the click paths start; the host name lets an administrator type the address.
#define ENTRA "Entra Admin Center (entra.microsoft.com) › "
// Macros rather than constants, because adjacent string literals are joined by the compiler and a
// variable could not be. Each ends in the separator, so a path continues directly with its first
// menu item. They are undefined again after the last guide.
#define INTUNE "Intune Admin Center (intune.microsoft.com) › "
#define DEFENDER "Microsoft Defender Portal (security.microsoft.com) › "
#define EXCHANGE "Exchange Admin Center (admin.exchange.microsoft.com) › "

// The fields are positional: key, title, explanation, click path, permissions, licence. Keys need
// not be unique: this one is shared with the group and offboarding guides, which therefore show
// the same posture value. Two guides with one key in the same node would fill a single entry in
// the row.
const Guide gUsers{
    "users",
    "Benutzer aus Entra ID lesen",
    "Die App-Registrierung von Pelkar liest Benutzer, Lizenzen und die letzte Anmeldung. Erteilen "
    "Sie die Anwendungsberechtigungen und bestätigen Sie die Administratorzustimmung.",
    ENTRA
    "Identität › Anwendungen › App-Registrierungen › Pelkar › API-Berechtigungen › "
    "Administratorzustimmung erteilen",
    "User.Read.All, AuditLog.Read.All (letzte Anmeldung), Organization.Read.All",
    "Letzte Anmeldung: Entra ID P1 (z. B. Business Premium)"};
// The key is shared with the Authenticator guide. The empty licence text at the end means that
// to_json leaves the field out.
const Guide gMfa{
    "mfaRegistered",
    "Alle Benutzer für MFA registrieren",
    "Jeder Benutzer registriert eine zweite Methode, am besten Microsoft Authenticator oder einen "
    "Passkey. Aktivieren Sie die Registrierungskampagne, damit Benutzer ohne Methode bei der "
    "nächsten Anmeldung dazu aufgefordert werden.",
    ENTRA "Schutz › Authentifizierungsmethoden › Registrierungskampagne",
    "UserAuthenticationMethod.Read.All, AuditLog.Read.All (Bericht userRegistrationDetails)",
    ""};
// The order in the text matters to whoever follows it: emergency accounts are excluded and
// report-only mode comes first, because a faulty policy for all users can lock the administrators
// out too.
const Guide gCaMfa{
    "caMfa",
    "MFA per bedingtem Zugriff erzwingen",
    "Legen Sie die Richtlinie für bedingten Zugriff „MFA für alle Benutzer“ an: alle Benutzer "
    "(Notfallkonten ausgenommen), alle Ressourcen, Gewähren: mehrstufige Authentifizierung "
    "erforderlich. Erst im Modus „Nur Bericht“ prüfen, dann einschalten.",
    ENTRA "Schutz › Bedingter Zugriff › Richtlinien › Neue Richtlinie",
    "Policy.Read.All",
    "Entra ID P1 (z. B. Business Premium)"};
// Complements the MFA policy: old protocols can't show a second-factor prompt, so they have to be
// blocked instead of challenged. For that reason sec.identity lists both.
const Guide gCaLegacy{
    "caLegacy",
    "Legacy-Authentifizierung blockieren",
    "Eine Richtlinie für bedingten Zugriff blockiert für alle Benutzer die Clientanwendungen "
    "„Exchange ActiveSync-Clients“ und „Andere Clients“, damit alte Protokolle die MFA nicht "
    "umgehen.",
    ENTRA
    "Schutz › Bedingter Zugriff › Richtlinien › Neue Richtlinie › Bedingungen › "
    "Client-Apps",
    "Policy.Read.All",
    "Entra ID P1"};
// Uses the posture key of the user guide, so its state tells whether users can be read, while the
// permissions named here are those for groups.
const Guide gGroups{
    "users",
    "Gruppen und Mitgliedschaften lesen",
    "Für Gruppen, Teams und Verteiler liest Pelkar die Gruppen und ihre Mitglieder. Erteilen Sie "
    "die beiden Anwendungsberechtigungen mit Administratorzustimmung.",
    ENTRA "Identität › Anwendungen › App-Registrierungen › Pelkar › API-Berechtigungen",
    "Group.Read.All, GroupMember.Read.All",
    ""};
// Mailbox data comes from Exchange Online, where the application permission alone isn't enough:
// the app also needs an Exchange role. The text names both steps, and leaving one out would send
// the reader away with a setup that still fails.
const Guide gMbx{
    "mailboxes",
    "Postfächer, Berechtigungen und Weiterleitungen lesen",
    "Postfächer, Stellvertretungen und Weiterleitungen kommen über Exchange Online. Fügen Sie die "
    "Berechtigung Exchange.ManageAsApp hinzu und weisen Sie der App die Rolle "
    "„Exchange-Empfängeradministrator“ zu.",
    ENTRA
    "Identität › Anwendungen › App-Registrierungen › Pelkar › API-Berechtigungen › Von "
    "meiner Organisation verwendete APIs › Office 365 Exchange Online",
    "Office 365 Exchange Online › Exchange.ManageAsApp (Anwendung)",
    ""};
// Stands before the compliance guides in the device nodes, since a compliance policy can be
// evaluated for a device only once it is enrolled.
const Guide gIntune{
    "intuneDevices",
    "Geräte in Intune registrieren",
    "Windows-Geräte werden über Entra-Join mit automatischer Registrierung in Intune verwaltet. "
    "Setzen Sie den MDM-Benutzerbereich auf „Alle“ (oder eine Gruppe) und registrieren Sie neue "
    "Geräte per Windows Autopilot.",
    INTUNE "Geräte › Geräte registrieren › Windows-Registrierung › Automatische Registrierung",
    "DeviceManagementManagedDevices.Read.All",
    "Intune Plan 1 (in Business Premium enthalten)"};
// Concerns whether a policy exists and is assigned; whether the devices meet it is the next
// guide's subject. The keys are separate because a customer can have the first without the second.
const Guide gCompliance{
    "compliancePolicy",
    "Konformitätsrichtlinie zuweisen",
    "Legen Sie je Plattform eine Konformitätsrichtlinie an (BitLocker, Secure Boot, Firewall, "
    "Defender, Mindestversion des Betriebssystems) und weisen Sie sie allen Geräten zu.",
    INTUNE "Geräte › Konformität › Richtlinie erstellen",
    "DeviceManagementConfiguration.Read.All",
    ""};
const Guide gDevCompliance{
    "deviceCompliance",
    "Alle Geräte konform",
    "Jedes verwaltete Gerät soll die zugewiesene Konformitätsrichtlinie erfüllen. Prüfen Sie "
    "nicht konforme Geräte und beheben Sie die gemeldeten Einstellungen.",
    INTUNE "Geräte › Überwachen › Nicht konforme Geräte",
    "DeviceManagementManagedDevices.Read.All",
    ""};
// The 64-bit context is essential: a 32-bit PowerShell on 64-bit Windows is redirected to other
// registry and system folders and could miss printers.
const Guide gPrinter{
    "printerScript",
    "Drucker-Inventar per Remediation-Skript",
    "Laden Sie das Skriptpaket „Pelkar – Drucker-Inventar“ als Remediation hoch, lassen Sie es im "
    "64-Bit-PowerShell-Kontext täglich laufen und weisen Sie es allen Windows-Geräten zu.",
    INTUNE "Geräte › Skripts und Remediations › Remediations › Skriptpaket erstellen",
    "DeviceManagementScripts.Read.All (bzw. DeviceManagementConfiguration.Read.All), "
    "DeviceManagementManagedDevices.Read.All",
    "Remediations: Windows Enterprise E3/E5 (z. B. Microsoft 365 E3/E5) laut "
    "Microsoft-Lizenzbedingungen"};
// Private devices are registered in Entra without being managed by Intune, so this guide points to
// the Entra device list and not to the enrolment path of the Intune guide.
const Guide gPersonal{
    "entraDevices",
    "Private Geräte erkennen (Entra-registriert)",
    "Private Geräte erscheinen als „Microsoft Entra registriert“. Pelkar liest die Geräteliste; "
    "legen Sie fest, wer Geräte registrieren darf.",
    ENTRA "Identität › Geräte › Alle Geräte › Geräteeinstellungen",
    "Device.Read.All",
    ""};
// The retention of 30 days limits how far back a device can be traced, hence the advice to forward
// the logs when a longer history is needed.
const Guide gSignIns{
    "signInLogs",
    "Anmeldeprotokolle mit Gerätedetails",
    "Die Anmeldeprotokolle zeigen, von welchem Gerät sich Benutzer anmelden. Sie werden mit Entra "
    "ID P1 30 Tage aufbewahrt; leiten Sie sie bei Bedarf per Diagnoseeinstellung weiter.",
    ENTRA "Identität › Überwachung und Integrität › Anmeldeprotokolle",
    "AuditLog.Read.All, Directory.Read.All",
    "Entra ID P1 für den Abruf über Graph"};
// App protection works without enrolling the device, which is what makes it suitable for private
// phones; it therefore appears under m365.dev.personal and not in the nodes for managed devices.
const Guide gAppProt{
    "appProtection",
    "App-Schutzrichtlinien (MAM) für private Geräte",
    "Schützen Sie Firmendaten in Outlook, Teams und OneDrive auf privaten Handys mit "
    "App-Schutzrichtlinien für iOS und Android: PIN beim Start, kein Kopieren in private Apps, "
    "selektives Löschen.",
    INTUNE "Apps › App-Schutzrichtlinien › Richtlinie erstellen",
    "DeviceManagementApps.Read.All",
    "Intune Plan 1"};
// Shares its key with the registration guide: the app's devices come from the users' registered
// methods, so both depend on the same state.
const Guide gAuthApp{
    "mfaRegistered",
    "Authenticator-Geräte der Benutzer",
    "Pelkar liest die registrierten Authenticator-Geräte, um private Handys zuzuordnen. Die "
    "Benutzer richten die App unter „Sicherheitsinformationen“ ein.",
    ENTRA "Schutz › Authentifizierungsmethoden › Benutzerregistrierungsdetails",
    "UserAuthenticationMethod.Read.All",
    ""};
// Reuses the enrolment key, because the software list is reported by enrolled devices; without
// enrolment there is nothing to show here.
const Guide gSoftware{
    "intuneDevices",
    "Erkannte Software (Inventar)",
    "Intune meldet die auf verwalteten Geräten erkannte Software. Voraussetzung ist, dass die "
    "Geräte in Intune registriert sind und regelmäßig synchronisieren.",
    INTUNE "Apps › Überwachen › Erkannte Apps",
    "DeviceManagementManagedDevices.Read.All",
    ""};
// With at most 7 days of deferral and a deadline of 3 days, an update is due no later than 10 days
// after its release. The permissions belong to two different APIs, Graph and Defender for
// Endpoint, and are parted by a semicolon.
const Guide gUpdateRing{
    "updateRing",
    "Windows-Update-Ring",
    "Weisen Sie allen Windows-Geräten einen Update-Ring zu (Qualitätsupdates nach höchstens 7 "
    "Tagen, Stichtag 3 Tage, Neustart außerhalb der Arbeitszeit). Schwachstellen liefert Defender "
    "for Endpoint.",
    INTUNE "Geräte › Windows-Updates › Update-Ringe › Profil erstellen",
    "DeviceManagementConfiguration.Read.All; WindowsDefenderATP › Machine.Read.All, "
    "Vulnerability.Read.All",
    "Defender for Endpoint P1/P2 bzw. Business für Schwachstellen"};
// The admin address contains the tenant's name, which a catalog shared by every customer can't
// know, so the path keeps <mandant> for the reader to replace. The angle brackets are part of the
// text.
const Guide gSharePoint{
    "sharepoint",
    "SharePoint-Websites lesen",
    "Pelkar listet die SharePoint-Websites und Teams-Dateiablagen mit Speicherbelegung und "
    "externer Freigabe. Stellen Sie die externe Freigabe höchstens auf „Neue und vorhandene "
    "Gäste“.",
    "SharePoint Admin Center (<mandant>-admin.sharepoint.com) › Websites › Aktive Websites",
    "Sites.Read.All",
    ""};
const Guide gSpPerms{
    "spPermissions",
    "Ordnerberechtigungen lesen",
    "Für die Berechtigungsübersicht liest Pelkar die Freigaben der Bibliotheken und Ordner. "
    "Vergeben Sie Rechte über die Gruppen der Website statt an einzelne Personen.",
    "SharePoint-Website › Einstellungen › Websiteberechtigungen › Erweiterte "
    "Berechtigungseinstellungen",
    "Sites.Read.All bzw. Files.Read.All",
    ""};
const Guide gLicenses{
    "licenses",
    "Lizenzen lesen",
    "Pelkar vergleicht gekaufte und zugewiesene Lizenzen. Weisen Sie Lizenzen am besten "
    "gruppenbasiert zu, damit neue Mitarbeitende sie automatisch erhalten.",
    "Microsoft 365 Admin Center (admin.microsoft.com) › Abrechnung › Lizenzen",
    "Organization.Read.All, LicenseAssignment.Read.All",
    ""};
// Asks for write permissions, because offboarding changes accounts, devices and the mailbox. The
// directory role is listed in addition to the Graph permissions since the password reset depends
// on it. The key is that of reading users, so the state shown doesn't tell whether these write
// rights have been granted.
const Guide gOffboard{
    "users",
    "Offboarding-Berechtigungen",
    "Für das Offboarding sperrt Pelkar die Anmeldung, setzt das Kennwort zurück, entfernt "
    "Methoden, Gruppen und Lizenzen, löscht Geräte und wandelt das Postfach um. Dafür braucht die "
    "App Schreibrechte und die Rolle „Benutzeradministrator“.",
    ENTRA
    "Identität › Rollen und Administratoren › Benutzeradministrator › Zuweisungen "
    "hinzufügen",
    "User.ReadWrite.All, UserAuthenticationMethod.ReadWrite.All, GroupMember.ReadWrite.All, "
    "LicenseAssignment.ReadWrite.All, DeviceManagementManagedDevices.PrivilegedOperations.All, "
    "Exchange.ManageAsApp + Rolle „Benutzeradministrator“ (Kennwort-Reset)",
    ""};
const Guide gXdr{
    "defenderXdr",
    "Alle Defender-XDR-Warnungen und -Vorfälle lesen",
    "Binden Sie die Geräte in Defender for Endpoint ein (Onboarding über Intune) und schalten Sie "
    "Defender for Office 365 ein; Pelkar liest daraus Warnungen und Vorfälle.",
    DEFENDER "Einstellungen › Endpunkte › Onboarding",
    "SecurityAlert.Read.All, SecurityIncident.Read.All",
    "Defender for Business / Endpoint P1+, Defender for Office 365"};
// Needs ReadWrite where the other policy guides get by with Read, because approved devices are
// written into the allow list.
const Guide gRemovable{
    "removablePolicy",
    "Wechseldatenträger sperren (Gerätesteuerung)",
    "Eine Gerätesteuerungsrichtlinie sperrt USB-Speicher für alle Benutzer; freigegebene Geräte "
    "trägt Pelkar in die Allow-Liste ein. Lesen bleibt auf Wunsch erlaubt.",
    INTUNE
    "Endpunktsicherheit › Verringerung der Angriffsfläche › Richtlinie erstellen › "
    "Gerätesteuerung",
    "DeviceManagementConfiguration.ReadWrite.All (Allow-Liste schreiben)",
    ""};
// The policy and its effect are kept apart, as with compliance: this key is about the policy, and
// defenderActive below is about protection really running. A device with another virus scanner can
// have the policy and still fail the second.
const Guide gAV{
    "avPolicy",
    "Microsoft Defender Antivirus",
    "Eine Antivirus-Richtlinie schaltet Echtzeitschutz, Cloudschutz, Manipulationsschutz und "
    "Schutz vor potenziell unerwünschten Apps ein und gilt für alle Windows-Geräte.",
    INTUNE "Endpunktsicherheit › Antivirus › Richtlinie erstellen",
    "DeviceManagementConfiguration.Read.All, DeviceManagementManagedDevices.Read.All "
    "(windowsProtectionState)",
    ""};
const Guide gAVActive{
    "defenderActive",
    "Defender auf allen Geräten aktiv",
    "Auf jedem Windows-Gerät läuft Defender mit Echtzeitschutz und aktuellen Signaturen. Prüfen "
    "Sie Geräte, die einen anderen Virenscanner oder veraltete Signaturen melden.",
    INTUNE "Endpunktsicherheit › Antivirus › Nicht fehlerfreie Endpunkte",
    "DeviceManagementManagedDevices.Read.All",
    ""};
const Guide gFirewall{
    "firewallPolicy",
    "Windows-Firewall",
    "Eine Firewall-Richtlinie schaltet die Windows-Firewall für Domänen-, private und öffentliche "
    "Netzwerke ein und blockiert eingehende Verbindungen standardmäßig.",
    INTUNE "Endpunktsicherheit › Firewall › Richtlinie erstellen",
    "DeviceManagementConfiguration.Read.All",
    ""};
// Encryption runs silently, without the user seeing a recovery key, so storing the key in Entra ID
// belongs to the same policy. BitlockerKey.Read.All is listed for displaying those keys, not for
// reading the policy.
const Guide gBitLocker{
    "bitlockerPolicy",
    "BitLocker-Verschlüsselung",
    "Eine Richtlinie zur Datenträgerverschlüsselung verschlüsselt das Systemlaufwerk still mit "
    "XTS-AES 256 und sichert den Wiederherstellungsschlüssel in Entra ID.",
    INTUNE "Endpunktsicherheit › Datenträgerverschlüsselung › Richtlinie erstellen › BitLocker",
    "DeviceManagementConfiguration.Read.All, BitlockerKey.Read.All (Schlüssel anzeigen)",
    ""};
const Guide gLAPS{
    "lapsPolicy",
    "Windows LAPS",
    "Windows LAPS verwaltet das Kennwort des lokalen Administrators: Sicherung in Entra ID, "
    "Wechsel alle 30 Tage und nach jeder Verwendung.",
    INTUNE
    "Endpunktsicherheit › Kontoschutz › Richtlinie erstellen › Local Admin Password "
    "Solution (Windows LAPS)",
    "DeviceLocalCredential.Read.All",
    ""};
// One key stands for three settings. DKIM signing is read from Exchange, while SPF and DMARC are
// public DNS records and need no permission.
const Guide gDkim{
    "dkim",
    "DKIM, SPF und DMARC",
    "Schalten Sie DKIM für jede eigene Domäne ein, veröffentlichen Sie einen SPF-Eintrag mit "
    "„include:spf.protection.outlook.com -all“ und einen DMARC-Eintrag mit mindestens "
    "p=quarantine.",
    DEFENDER
    "E-Mail und Zusammenarbeit › Richtlinien und Regeln › Bedrohungsrichtlinien › "
    "E-Mail-Authentifizierungseinstellungen › DKIM",
    "Exchange.ManageAsApp (Get-DkimSigningConfig); DNS-Abfrage ohne Berechtigung",
    ""};
const Guide gSafeLinks{
    "safeLinks",
    "Safe Links",
    "Eine Safe-Links-Richtlinie prüft Links in E-Mails, Teams und Office-Apps beim Anklicken und "
    "gilt für alle Empfänger; Klicks werden protokolliert.",
    DEFENDER
    "E-Mail und Zusammenarbeit › Richtlinien und Regeln › Bedrohungsrichtlinien › Sichere "
    "Links",
    "Exchange.ManageAsApp + Rolle „Sicherheitsleseberechtigter“",
    "Defender for Office 365 Plan 1 (in Business Premium)"};
const Guide gSafeAttach{
    "safeAttach",
    "Safe Attachments",
    "Eine Safe-Attachments-Richtlinie öffnet Anhänge vor der Zustellung in einer Sandbox; "
    "schädliche Anhänge kommen mit der Aktion „Blockieren“ in die Quarantäne.",
    DEFENDER
    "E-Mail und Zusammenarbeit › Richtlinien und Regeln › Bedrohungsrichtlinien › Sichere "
    "Anlagen",
    "Exchange.ManageAsApp",
    "Defender for Office 365 Plan 1"};
const Guide gAntiPhish{
    "antiPhish",
    "Anti-Phishing mit Identitätswechselschutz",
    "Schützen Sie in der Anti-Phishing-Richtlinie die Geschäftsführung als Benutzer und die "
    "eigenen Domänen vor Identitätswechsel und schalten Sie die Postfachintelligenz ein.",
    DEFENDER
    "E-Mail und Zusammenarbeit › Richtlinien und Regeln › Bedrohungsrichtlinien › "
    "Antiphishing",
    "Exchange.ManageAsApp",
    "Defender for Office 365 Plan 1"};
// Ten years are given as 10 * 365 = 3650 days. The action afterwards is to do nothing, so the
// policy itself deletes no mail when the period ends.
const Guide gRetention{
    "retention",
    "Purview-Aufbewahrungsrichtlinie",
    "Die Aufbewahrungsrichtlinie „GoBD 10 Jahre“ bewahrt Exchange-Postfächer 3650 Tage auf "
    "(Aufbewahren, danach nichts tun), damit steuerlich relevante E-Mails nicht verloren gehen.",
    "Microsoft Purview (purview.microsoft.com) › Datenlebenszyklusverwaltung › "
    "Aufbewahrungsrichtlinien › Neue Aufbewahrungsrichtlinie",
    "Exchange.ManageAsApp + Rolle „Compliance-Administrator“ (Get-RetentionCompliancePolicy über "
    "Security & Compliance PowerShell)",
    ""};
const Guide gArchive{
    "archive",
    "In-Place-Archiv je Postfach",
    "Aktivieren Sie für jedes Benutzerpostfach das Archivpostfach, damit ältere E-Mails nach der "
    "Archivrichtlinie dorthin wandern.",
    EXCHANGE "Empfänger › Postfächer › Postfach auswählen › Andere › Archivpostfach verwalten",
    "Exchange.ManageAsApp",
    "Exchange Online Plan 1 + Archiv bzw. Business Premium"};
// Applies to the whole organisation, while the archive guide before it works mailbox by mailbox.
// The path is a PowerShell cmdlet because the setting is made there and not on a page of the admin
// center.
const Guide gAutoExpand{
    "autoExpand",
    "Automatisch erweiterbares Archiv",
    "Schalten Sie das automatisch erweiterbare Archiv für die Organisation ein, damit volle "
    "Archive über 100 GB hinaus wachsen.",
    "Exchange Online PowerShell › Set-OrganizationConfig -AutoExpandingArchive",
    "Exchange.ManageAsApp",
    ""};
// Differs from the retention guide in scope: a hold is placed on single mailboxes, whereas the
// retention policy covers the Exchange mailboxes together.
const Guide gHold{
    "litigationHold",
    "Beweissicherungsverfahren (Litigation Hold)",
    "Stellen Sie Postfächer mit Aufbewahrungspflicht unter Beweissicherungsverfahren, damit auch "
    "gelöschte Elemente erhalten bleiben.",
    EXCHANGE
    "Empfänger › Postfächer › Postfach auswählen › Postfach › "
    "Beweissicherungsverfahren verwalten",
    "Exchange.ManageAsApp",
    "Exchange Online Plan 2 bzw. Archivierungs-Add-on"};
// The exception among the guides: access uses an API key of the backup service stored at the
// customer, so there is no Graph permission to grant to the app.
const Guide gBackup{
    "backupConnector",
    "Hornetsecurity 365 Total Backup anbinden",
    "Erzeugen Sie im Control Panel einen API-Schlüssel und tragen Sie ihn am Kunden in Pelkar "
    "ein; Pelkar liest daraus den Stand der Sicherungen von Postfächern, OneDrive und "
    "SharePoint.",
    "Hornetsecurity Control Panel (cp.hornetsecurity.com) › Einstellungen › API-Zugriff › "
    "Schlüssel erstellen",
    "Hornetsecurity-API-Schlüssel (kein Graph); Microsoft-seitig erteilt Hornetsecurity selbst "
    "die Zustimmung",
    "365 Total Backup"};

#undef ENTRA
#undef INTUNE
#undef DEFENDER
#undef EXCHANGE

// The one instance of the map, created on first use. This changeable reference stays inside the
// file; other code gets the const view from guideCatalog. std::less<> allows lookups by
// string_view without building a string.
std::map<std::string, std::vector<Guide>, std::less<>>& catalog() {
  static std::map<std::string, std::vector<Guide>, std::less<>> c;
  return c;
}

}  // namespace

// Found by the JSON library through the argument's namespace, so assigning a vector of guides to a
// Json value calls this for each one. The lower-case names are what the client receives.
void to_json(Json& j, const Guide& g) {
  j = Json::object();
  j["key"] = g.Key;
  j["title"] = g.Title;
  j["what"] = g.What;
  j["path"] = g.Path;
  j["perm"] = g.Perm;
  // Left out rather than sent empty, so a reader can take the presence of the field as "needs a
  // licence".
  if (!g.License.empty()) j["license"] = g.License;
}

// Empty until buildGuideCatalog has run. A rebuild replaces the contents, so pointers to guides
// inside it must not be kept across one.
const std::map<std::string, std::vector<Guide>, std::less<>>& guideCatalog() {
  return catalog();
}

// Copies the guide constants into the map, so it must run after they have been constructed, which
// is certain from main on. It replaces the whole catalog without a lock; call it before anything
// reads concurrently. A second call gives the same contents.
void buildGuideCatalog() {
  // The order within a list is the order in which the guides are sent. A node needs its own entry
  // only where its guides differ from its nearest listed ancestor's, because collectGuides takes
  // over that one. An entry replaces the ancestor's list and does not add to it: m365.dev.all has
  // to repeat the Intune and compliance guides.
  catalog() = {
      {"ws.m365", {gUsers, gIntune, gMbx}},
      {"m365.users", {gUsers}},
      {"m365.u.all", {gUsers}},
      {"m365.u.nomfa", {gMfa, gCaMfa}},
      {"m365.offboard", {gOffboard}},
      {"m365.groups", {gGroups}},
      {"m365.mail", {gMbx}},
      {"m365.mbx.all", {gMbx}},
      {"m365.mbx.shared", {gMbx}},
      {"m365.mbx.fwd", {gMbx}},
      {"m365.devices", {gIntune, gCompliance}},
      {"m365.dev.all", {gIntune, gCompliance, gDevCompliance}},
      {"m365.dev.macos", {gIntune, gCompliance}},
      {"m365.dev.ios", {gIntune, gCompliance}},
      {"m365.dev.android", {gIntune, gCompliance}},
      {"m365.printer.all", {gPrinter}},
      {"m365.dev.personal", {gPersonal, gSignIns, gAuthApp, gAppProt}},
      {"m365.sw", {gSoftware}},
      {"m365.software", {gSoftware}},
      {"m365.updates", {gUpdateRing}},
      {"m365.sp", {gSharePoint, gSpPerms}},
      {"m365.sharepoint", {gSharePoint, gSpPerms}},
      {"m365.sp.perms", {gSpPerms}},
      {"m365.licenses", {gLicenses}},
      {"ws.compliance", {gCaMfa, gAVActive, gXdr}},
      {"sec.incidents", {gXdr}},
      {"sec.inc.open", {gXdr}},
      {"sec.inc.closed", {gXdr}},
      {"sec.media", {gRemovable}},
      {"sec.media.pending", {gRemovable}},
      {"sec.media.blocked", {gRemovable}},
      {"sec.media.approved", {gRemovable}},
      {"sec.protection", {gAV, gAVActive, gFirewall, gBitLocker, gLAPS}},
      {"sec.identity", {gMfa, gCaMfa, gCaLegacy}},
      {"sec.email", {gDkim, gSafeLinks, gSafeAttach, gAntiPhish}},
      {"sec.retention", {gRetention}},
      {"sec.archive", {gArchive, gAutoExpand, gHold}},
      {"sec.backup", {gBackup}},
      {"sec.policies", {gCompliance, gCaMfa, gRemovable, gBitLocker}},
      {"sec.compliance", {gCompliance, gDevCompliance, gCaMfa, gRemovable, gRetention, gBackup}},
  };
}

namespace {

// The parent of each stored node; the first record of an id counts, as the tree's other
// readers take it.
std::map<std::string, std::string, std::less<>> parents(const Json& nav) {
  // Records that aren't objects or lack a text id are skipped, so one damaged entry doesn't spoil
  // the tree. A tree that isn't an array gives an empty map, and then only the requested node
  // itself is tried.
  std::map<std::string, std::string, std::less<>> out;
  if (!nav.is_array()) return out;
  for (const Json& rec : nav) {
    if (!rec.is_object()) continue;
    const Json* id = findKeyFold(rec, "id");
    if (!id || !id->is_string()) continue;
    const Json* parent = findKeyFold(rec, "parent");
    // emplace leaves an existing id alone, which is what makes the first record count. A missing
    // or non-text parent becomes an empty string, and that ends the climb in collectGuides.
    out.emplace(id->get<std::string>(),
                parent && parent->is_string() ? parent->get<std::string>() : std::string());
  }
  return out;
}

std::string textOf(const Obj& o, std::string_view key) {
  return o.S(key);
}

}  // namespace

// Works in two stages: find the list of guides for the node, then gather each organisation's state
// for the keys in that list. An empty org means no restriction to one organisation.
Json collectGuides(const Tx& tx, const Perm& p, const std::string& node, const std::string& org) {
  // Both arrays are present from the start, so a node without guides and a list without customers
  // have the same shape as a full answer.
  Json ans = {{"guides", Json::array()}, {"rows", Json::array()}};
  // Points into the catalog instead of copying; null means that neither the node nor any ancestor
  // reached has an entry.
  const std::vector<Guide>* guides = nullptr;
  {
    const auto tree = parents(tx.D().Nav);
    std::set<std::string, std::less<>> seen;
    std::string id = node;
    // A cycle in a damaged tree ends the walk instead of the request.
    while (!id.empty() && seen.insert(id).second) {
      // The node itself is tried before its parents, so the closest entry wins. A node without an
      // entry whose parent is m365.devices gets the Intune and compliance guides, even if an entry
      // further up exists as well.
      if (const auto it = guideCatalog().find(id); it != guideCatalog().end()) {
        guides = &it->second;
        break;
      }
      // The parent is looked up only after the catalog, so a listed node works even when the
      // stored tree doesn't contain it.
      const auto n = tree.find(id);
      if (n == tree.end()) break;
      id = n->second;
    }
  }
  // Without guides there are no keys to look up, so the organisations aren't read at all.
  if (!guides) return ans;
  ans["guides"] = *guides;

  // Holds the lower-case name beside the finished row, so sorting neither converts names for every
  // comparison nor adds the sort key to the answer.
  struct Row {
    std::string lower;
    Json row;
  };
  std::vector<Row> rows;
  for (const Obj* o : tx.Live("Organisation")) {
    // Without a tenant there is no Microsoft 365 state to show, so such an organisation gets no
    // row.
    if (o->S("tenantId").empty()) continue;
    if (!org.empty() && o->ID != org) continue;
    // Checked even when org names one organisation: asking for one the user may not see gives no
    // row and no error, just like an unknown id.
    if (!p.SeesOrg(o->ID)) continue;
    // An organisation without a stored posture still gets its row, with an empty object here, so
    // the customer stays visible in the list.
    Json items = Json::object();
    const auto posture = o->P.find("posture");
    if (posture != o->P.end() && posture->second.is_object()) {
      for (const Guide& g : *guides) {
        const auto v = posture->second.find(g.Key);
        // A key missing from the posture is left out of items, which keeps "nothing recorded"
        // distinct from a stored false or null. The value is passed on as it is, whatever its
        // type.
        if (v != posture->second.end()) items[g.Key] = *v;
      }
    }
    const std::string name = textOf(*o, "displayName");
    rows.push_back({toLower(name),
                    {{"id", o->ID},
                     {"name", name},
                     {"lastSync", textOf(*o, "m365LastSync")},
                     {"items", std::move(items)}}});
  }
  // Sorted by name regardless of case as far as toLower folds it. The stable sort keeps
  // organisations with equal names in the order in which Live delivered them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.lower < b.lower; });
  if (!rows.empty()) {
    Json list = Json::array();
    // Moves the rows out instead of copying them; the vector's contents must not be used after
    // this loop.
    for (Row& r : rows) list.push_back(std::move(r.row));
    ans["rows"] = std::move(list);
  }
  return ans;
}

}  // namespace pelkar
