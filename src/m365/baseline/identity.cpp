// The requirements of identity and access: conditional access, sign-in methods, directory
// settings, administrator roles, emergency-access accounts and the banned-password list.
#include "m365/baseline/content.h"

#include "base/msgraph.h"

namespace pelkar {

// Builds the tables anew on each call and keeps no static state, so a caller may change its copy
// without touching another's. A requirement owns its Variants, while an added entry names its
// requirement only by an ID string that the compiler does not check. Designated initialisers must
// follow the order in which the members are declared, so a new member goes in its declared place;
// members left out keep their defaults. The list given to mp alternates framework key and
// comma-separated references, as in "cis", "6.3,6.4", so its length must stay even and a framework
// that does not apply is left out as a whole pair.
BlAreaTables blIdentityTables() {
  BlAreaTables t;
  // Requirements with several steps split them into variants: bl-ca-admin has one policy for MFA
  // and a second for the four-hour session, each with its own ID. Every variant marked CA also
  // names a licence and the same two permissions, separated by a comma and a space. Auto and
  // Manual are not opposites: ga-count sets neither and asks only for a read permission, because
  // its Note leaves the change to a person, so code reading these flags has to cope with that
  // third state. Limits such as "4 Stunden" or "2–4" exist here only as display text, and editing
  // them changes the wording alone.
  t.core = {
      {.ID = "bl-ca-mfa",
       .Area = "Identität & Zugriff",
       .Title = "MFA für alle Benutzer (bedingter Zugriff)",
       .Desc = "Jede Anmeldung an Microsoft 365 verlangt einen zweiten Faktor.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.5", "nis2", "Art.21(2)(j)", "grundschutz", "ORP.4,IDM.1", "cis",
                   "6.3,6.4", "nist", "PR.AA", "dsgvo", "Art.32(1)(b)", "tom", "TOM.2"}),
       .Variants = {{.ID = "ca-mfa",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: alle Benutzer, alle Apps → MFA",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true}}},
      {.ID = "bl-ca-admin",
       .Area = "Identität & Zugriff",
       .Title = "Strenge Anmeldung für Administratoren",
       .Desc = "Administratorrollen benötigen immer MFA; Sitzungen sind auf 4 Stunden begrenzt, "
               "kein „angemeldet bleiben“.",
       .Sev = "high",
       .Maps =
           mp({"iso27001", "A.8.2,A.8.5,A.5.15", "nis2", "Art.21(2)(i),Art.21(2)(j)", "grundschutz",
               "ORP.4,OPS.1.1.2", "cis", "6.5,5.4", "nist", "PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "ca-admin-mfa",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: Administratorrollen → MFA",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true},
                    {.ID = "ca-admin-session",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: Administratorrollen → Anmeldehäufigkeit 4 h, kein "
                              "persistenter Browser",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true}}},
      {.ID = "bl-ca-legacy",
       .Area = "Identität & Zugriff",
       .Title = "Veraltete Authentifizierung blockieren",
       .Desc = "Protokolle ohne MFA-Unterstützung (POP, IMAP, SMTP-Basic, ActiveSync-Basic) sind "
               "gesperrt.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.5,A.8.20", "nis2", "Art.21(2)(j)", "grundschutz",
                   "ORP.4,APP.5.3", "cis", "4.8,6.3", "nist", "PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "ca-legacy",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: Exchange ActiveSync + andere Clients → blockieren",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true}}},
      {.ID = "bl-ca-device",
       .Area = "Identität & Zugriff",
       .Title = "Zugriff nur von konformen oder verwalteten Geräten",
       .Desc = "Microsoft-365-Daten nur von Intune-konformen bzw. Entra-hybrid-verbundenen Geräten "
               "(Browser/Apps).",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.1,A.5.15", "nis2", "Art.21(2)(i)", "grundschutz",
                   "SYS.3.2.2,ORP.4", "cis", "6.7,4.1", "nist", "PR.AA", "tom", "TOM.3"}),
       .Variants =
           {{.ID = "ca-device",
             .Platform = "Entra ID",
             .Title = "Richtlinie: alle Benutzer → konformes oder hybrid-verbundenes Gerät",
             .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie",
             .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
             .License = "Entra ID P1",
             .Auto = true,
             .CA = true,
             .Note =
                 "Zunächst „Nur Bericht“ – sonst werden private Geräte ohne App-Schutz gesperrt"}}},
      {.ID = "bl-ca-risk",
       .Area = "Identität & Zugriff",
       .Title = "Risikobasierter Zugriff",
       .Desc = "Riskante Anmeldungen verlangen MFA, Benutzer mit hohem Risiko müssen ihr Kennwort "
               "ändern.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.5,A.8.16", "nis2", "Art.21(2)(a)", "grundschutz", "ORP.4,DER.1",
                   "cis", "13.1", "nist", "DE.CM,PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "ca-signinrisk",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: Anmelderisiko mittel/hoch → MFA",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P2",
                     .Auto = true,
                     .CA = true},
                    {.ID = "ca-userrisk",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: Benutzerrisiko hoch → MFA + Kennwortänderung",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P2",
                     .Auto = true,
                     .CA = true}}},
      {.ID = "bl-app-consent",
       .Area = "Identität & Zugriff",
       .Title = "Keine Benutzerzustimmung zu Apps",
       .Desc = "Benutzer können Drittanbieter-Apps keinen Zugriff auf Unternehmensdaten erteilen "
               "(Schutz vor OAuth-Phishing).",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.5.15,A.8.2", "grundschutz", "ORP.4", "cis", "2.5,6.8", "nist",
                   "PR.AA", "tom", "TOM.3"}),
       .Variants = {{.ID = "consent-off",
                     .Platform = "Entra ID",
                     .Title = "Benutzerzustimmung zu Apps deaktivieren",
                     .Path = "Entra Admin Center › Identität › Anwendungen › "
                             "Unternehmensanwendungen › Zustimmung und Berechtigungen",
                     .Perm = "Policy.ReadWrite.Authorization",
                     .Auto = true}}},
      {.ID = "bl-app-reg",
       .Area = "Identität & Zugriff",
       .Title = "Benutzer dürfen keine App-Registrierungen anlegen",
       .Desc = "Nur Administratoren registrieren Anwendungen im Mandanten.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.2", "grundschutz", "ORP.4", "cis", "2.5", "nist", "PR.AA",
                   "tom", "TOM.3"}),
       .Variants = {{.ID = "appreg-off",
                     .Platform = "Entra ID",
                     .Title = "„Benutzer können Anwendungen registrieren“ = Nein",
                     .Path = "Entra Admin Center › Identität › Benutzer › Benutzereinstellungen",
                     .Perm = "Policy.ReadWrite.Authorization",
                     .Auto = true}}},
      {.ID = "bl-guest",
       .Area = "Identität & Zugriff",
       .Title = "Gasteinladungen beschränken",
       .Desc = "Gäste werden nur von Administratoren bzw. der Rolle „Gasteinlader“ eingeladen.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.15,A.5.19", "grundschutz", "ORP.4", "cis", "6.1", "nist",
                   "PR.AA", "tom", "TOM.3"}),
       .Variants = {{.ID = "guest-invite",
                     .Platform = "Entra ID",
                     .Title = "Einladungen nur durch Admins und Gasteinlader",
                     .Path = "Entra Admin Center › Identität › Externe Identitäten › Einstellungen "
                             "für externe Zusammenarbeit",
                     .Perm = "Policy.ReadWrite.Authorization",
                     .Auto = true}}},
      {.ID = "bl-weak-mfa",
       .Area = "Identität & Zugriff",
       .Title = "MFA-Methoden härten",
       .Desc = "SMS, Sprachanruf und E-Mail-Code sind als MFA-Methode deaktiviert (SIM-Swapping, "
               "Postfachübernahme); das System fragt die stärkste Methode zuerst ab und Benutzer "
               "können unerwartete MFA-Anfragen melden.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.5", "grundschutz", "ORP.4", "cis", "6.3", "nist", "PR.AA",
                   "tom", "TOM.2"}),
       .Variants = {{.ID = "mfa-weak-off",
                     .Platform = "Entra ID",
                     .Title = "Authentifizierungsmethoden: SMS und Sprachanruf deaktivieren",
                     .Path =
                         "Entra Admin Center › Schutz › Authentifizierungsmethoden › Richtlinien",
                     .Perm = "Policy.ReadWrite.AuthenticationMethod",
                     .Auto = true,
                     .Note =
                         "Vorher prüfen, dass alle Benutzer den Authenticator registriert haben"}}},
      {.ID = "bl-pw-expiry",
       .Area = "Identität & Zugriff",
       .Title = "Kein erzwungener Kennwortablauf (NIST SP 800-63B)",
       .Desc = "Kennwörter laufen nicht periodisch ab; stattdessen MFA und Schutz vor "
               "bekannten/kompromittierten Kennwörtern.",
       .Sev = "low",
       .Maps = mp({"iso27001", "A.5.17", "grundschutz", "ORP.4", "cis", "5.2", "nist", "PR.AA"}),
       .Variants = {{.ID = "pw-noexpire",
                     .Platform = "Entra ID",
                     .Title = "Kennwortablauf der Domänen: „läuft nie ab“",
                     .Path =
                         "Microsoft 365 Admin Center › Einstellungen › Organisationseinstellungen "
                         "› Sicherheit und Datenschutz › Kennwortablaufrichtlinie",
                     .Perm = "Domain.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-admins",
       .Area = "Identität & Zugriff",
       .Title = "2–4 globale Administratoren",
       .Desc = "Mindestens zwei (Ausfallsicherheit), höchstens vier globale Administratoren; "
               "getrennte Admin-Konten.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.2,A.5.3", "nis2", "Art.21(2)(i)", "grundschutz",
                   "ORP.4,OPS.1.1.2", "cis", "5.4", "nist", "PR.AA", "tom", "TOM.3"}),
       .Variants = {{.ID = "ga-count",
                     .Platform = "Entra ID",
                     .Title = "Anzahl der globalen Administratoren prüfen und anpassen",
                     .Path = "Entra Admin Center › Identität › Rollen und Administratoren › "
                             "Globaler Administrator",
                     .Perm = "RoleManagement.Read.Directory",
                     .Note = "Organisatorisch – manuell anpassen"}}},
      {.ID = "bl-admin-consent",
       .Area = "Identität & Zugriff",
       .Title = "Workflow für Administratorzustimmung",
       .Desc =
           "Benutzer können Zugriffe für Apps beantragen; Administratoren prüfen und genehmigen.",
       .Sev = "low",
       .Maps = mp({"iso27001", "A.5.15", "cis", "2.5", "nist", "PR.AA"}),
       .Variants = {
           {.ID = "admin-consent-wf",
            .Platform = "Entra ID",
            .Title = "Administratorzustimmungsanforderungen aktivieren (Prüfer festlegen)",
            .Path = "Entra Admin Center › Unternehmensanwendungen › Einstellungen für "
                    "Administratorzustimmung",
            .Perm = "Policy.ReadWrite.ConsentRequest",
            .Auto = true,
            .Note = "Prüfer: alle globalen Administratoren (im Entra Admin Center änderbar)"}}}};
  // Same shape as core, with more cases to respect. In bl-ca-phishres the passkey method is listed
  // before the policy that demands it, since enforcing the policy before administrators have
  // registered a passkey would shut them out; that first variant is not marked CA despite the
  // requirement's ID. For sspr, Perm holds a phrase instead of a permission name, so Perm cannot
  // be split blindly into scopes. Text using kInitialDomainSuffix starts with a std::string
  // because two literals cannot be joined with +. The breakglass Note spells out account names,
  // password length and group name as literals, which must be kept in step with whatever creates
  // them.
  t.ext = {
      {.ID = "bl-devreg",
       .Area = "Identität & Zugriff",
       .Title = "Geräte-Beitritt in Entra ID absichern",
       .Desc =
           "Höchstens 20 Geräte je Benutzer, keine automatischen lokalen Administratorrechte für "
           "globale Admins oder registrierende Benutzer, BitLocker-Schlüssel nur für die IT.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.2,A.8.1", "grundschutz", "ORP.4,SYS.2.1", "cis", "5.4,4.7",
                   "nist", "PR.AA", "tom", "TOM.3"}),
       .Variants =
           {{.ID = "devreg-quota",
             .Platform = "Entra ID",
             .Title = "Maximale Anzahl Geräte je Benutzer: 20",
             .Path = "Entra Admin Center › Entra ID › Geräte › Geräteeinstellungen",
             .Perm = "Policy.ReadWrite.DeviceConfiguration",
             .Auto = true},
            {.ID = "devreg-admins",
             .Platform = "Entra ID",
             .Title = "Globale Admins und registrierende Benutzer werden nicht automatisch lokale "
                      "Administratoren",
             .Path = "Entra Admin Center › Entra ID › Geräte › Geräteeinstellungen › Lokale "
                     "Administratoreinstellungen",
             .Perm = "Policy.ReadWrite.DeviceConfiguration",
             .Auto = true,
             .Impact = "Wer einen PC selbst einrichtet, ist dort nicht mehr automatisch "
                       "Administrator – Programme kommen über das Unternehmensportal.",
             .Help = {"win-software"}},
            {.ID = "devreg-bitlocker",
             .Platform = "Entra ID",
             .Title = "Benutzer dürfen BitLocker-Schlüssel eigener Geräte nicht selbst abrufen",
             .Path = "Entra Admin Center › Entra ID › Geräte › Geräteeinstellungen › „Benutzer am "
                     "Wiederherstellen der BitLocker-Schlüssel hindern“ = Ja",
             .Perm = "Policy.ReadWrite.Authorization",
             .Auto = true,
             .Impact =
                 "Für einen BitLocker-Wiederherstellungsschlüssel rufen Benutzer die IT an."}}},
      {.ID = "bl-ca-devicecode",
       .Area = "Identität & Zugriff",
       .Title = "Gerätecode-Anmeldung und Authentifizierungsübertragung blockieren",
       .Desc = "Schützt vor Device-Code-Phishing (2026 stark zunehmend): Anmeldungen per Code auf "
               "einem anderen Gerät und die Übertragung von Anmeldungen zwischen Geräten werden "
               "blockiert.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.5", "nis2", "Art.21(2)(j)", "grundschutz", "ORP.4", "cis",
                   "6.3", "nist", "PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "ca-devicecode",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: alle Benutzer, Authentifizierungsflüsse "
                              "„Gerätecodefluss“ und „Authentifizierungsübertragung“ → blockieren",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie › "
                             "Bedingungen › Authentifizierungsflüsse",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true,
                     .Note = "Konferenzraum-Konten über die Gruppe ausnehmen",
                     .Impact = "Anmeldung per Code an Teams-Raumsystemen oder Geräten ohne "
                               "Tastatur funktioniert nur noch für ausgenommene Konten."}}},
      {.ID = "bl-ca-phishres",
       .Area = "Identität & Zugriff",
       .Title = "Phishing-resistente Anmeldung für Administratoren (Passkeys)",
       .Desc = "Administratoren melden sich mit Passkey (FIDO2-Schlüssel, Microsoft Authenticator) "
               "oder Windows Hello for Business an – Codes und Push-Bestätigungen lassen sich "
               "nicht abphishen.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.5,A.8.2", "nis2", "Art.21(2)(j)", "grundschutz", "ORP.4", "cis",
                   "6.5", "nist", "PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "passkey-on",
                     .Platform = "Entra ID",
                     .Title = "Authentifizierungsmethode „Passkey (FIDO2)“ inkl. Microsoft "
                              "Authenticator aktivieren",
                     .Path = "Entra Admin Center › Entra ID › Authentifizierungsmethoden › "
                             "Richtlinien › Passkey (FIDO2)",
                     .Perm = "Policy.ReadWrite.AuthenticationMethod",
                     .Auto = true,
                     .Help = {"m365-passkey"}},
                    {.ID = "ca-admin-phish",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: Administratorrollen → Authentifizierungsstärke "
                              "„Phishing-resistente MFA“",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie › "
                             "Gewähren › Authentifizierungsstärke erforderlich",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true,
                     .Note = "Erst scharf schalten, wenn alle Administratoren einen Passkey "
                             "registriert haben – Notfallkonten über die Gruppe ausnehmen",
                     .Impact =
                         "Administratoren benötigen einen Passkey oder Sicherheitsschlüssel."}}},
      {.ID = "bl-ca-secinfo",
       .Area = "Identität & Zugriff",
       .Title = "Registrierung von Sicherheitsinformationen absichern",
       .Desc = "MFA-Methoden können nur von verwalteten Geräten registriert werden – wer nur das "
               "Kennwort gestohlen hat, kann keinen eigenen zweiten Faktor hinterlegen.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.5", "grundschutz", "ORP.4", "cis", "6.3", "nist", "PR.AA",
                   "tom", "TOM.2"}),
       .Variants = {{.ID = "ca-secinfo",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: Benutzeraktion „Sicherheitsinformationen registrieren“ "
                              "→ konformes oder hybrid-verbundenes Gerät",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie › "
                             "Zielressourcen › Benutzeraktionen",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true,
                     .Impact =
                         "Neue Mitarbeiter und neue Handys richten den Authenticator am Firmen-PC "
                         "ein oder erhalten von der IT einen befristeten Zugriffspass.",
                     .Help = {"m365-mfa-einrichten", "m365-neues-handy"}}}},
      {.ID = "bl-ca-enroll",
       .Area = "Identität & Zugriff",
       .Title = "Intune-Registrierung nur mit frischer MFA",
       .Desc = "Beim Registrieren eines Geräts in Intune ist jedes Mal eine vollständige MFA nötig "
               "(Anmeldehäufigkeit „Jedes Mal“).",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.1,A.8.5", "grundschutz", "SYS.3.2.2,ORP.4", "cis", "4.1,6.3",
                   "nist", "PR.AA", "tom", "TOM.3"}),
       .Variants =
           {{.ID = "ca-enroll",
             .Platform = "Entra ID",
             .Title =
                 "Richtlinie: App „Microsoft Intune Enrollment“ → MFA, Anmeldehäufigkeit jedes Mal",
             .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie › "
                     "Zielressourcen › Microsoft Intune Enrollment",
             .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
             .License = "Entra ID P1",
             .Auto = true,
             .CA = true,
             .Note = "Fehlt die App „Microsoft Intune Enrollment“ in den Unternehmensanwendungen, "
                     "legt Microsoft sie bei der ersten Registrierung an"}}},
      {.ID = "bl-ca-mam",
       .Area = "Identität & Zugriff",
       .Title = "Mobile Zugriffe nur mit geschützten Apps",
       .Desc = "Auf iOS und Android ist der Zugriff auf Microsoft 365 nur mit geschützten Apps "
               "(Outlook, Teams, OneDrive, Edge) oder von verwalteten Geräten möglich – keine "
               "fremden Mail-Apps.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.1,A.6.7", "nis2", "Art.21(2)(i)", "grundschutz", "SYS.3.2.2",
                   "cis", "4.1,3.3", "nist", "PR.DS", "tom", "TOM.4"}),
       .Variants = {{.ID = "ca-mam",
                     .Platform = "Entra ID",
                     .Title = "Richtlinie: iOS/Android → App-Schutzrichtlinie oder konformes Gerät",
                     .Path = "Entra Admin Center › Schutz › Bedingter Zugriff › Neue Richtlinie › "
                             "Bedingungen › Geräteplattformen",
                     .Perm = "Policy.ReadWrite.ConditionalAccess, Policy.Read.All",
                     .License = "Entra ID P1",
                     .Auto = true,
                     .CA = true,
                     .Note = "Vorher die App-Schutzrichtlinien zuweisen (Anforderung „App-Schutz "
                             "für private Geräte“)",
                     .Impact = "Auf dem Handy funktionieren Firmen-Mails nur noch in der "
                               "Outlook-App (nicht in Apple Mail oder der Samsung-App).",
                     .Help = {"sec-privates-handy"}}}},
      {.ID = "bl-user-settings",
       .Area = "Identität & Zugriff",
       .Title = "Benutzereinstellungen in Entra ID härten",
       .Desc = "Benutzer können keine neuen Mandanten und Sicherheitsgruppen anlegen; Gäste sehen "
               "nur ihre eigenen Verzeichnisdaten.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.15,A.8.2", "grundschutz", "ORP.4", "cis", "5.4,6.1", "nist",
                   "PR.AA", "tom", "TOM.3"}),
       .Variants = {{.ID = "tenant-create-off",
                     .Platform = "Entra ID",
                     .Title = "„Benutzer können Mandanten erstellen“ = Nein",
                     .Path = "Entra Admin Center › Entra ID › Benutzer › Benutzereinstellungen",
                     .Perm = "Policy.ReadWrite.Authorization",
                     .Auto = true},
                    {.ID = "secgroup-off",
                     .Platform = "Entra ID",
                     .Title = "Benutzer können keine Sicherheitsgruppen erstellen",
                     .Path = "Entra Admin Center › Entra ID › Gruppen › Allgemein",
                     .Perm = "Policy.ReadWrite.Authorization",
                     .Auto = true},
                    {.ID = "guest-restricted",
                     .Platform = "Entra ID",
                     .Title =
                         "Gastbenutzer: eingeschränkter Zugriff (nur eigene Verzeichnisobjekte)",
                     .Path = "Entra Admin Center › Externe Identitäten › Einstellungen für externe "
                             "Zusammenarbeit",
                     .Perm = "Policy.ReadWrite.Authorization",
                     .Auto = true}}},
      {.ID = "bl-banned-pw",
       .Area = "Identität & Zugriff",
       .Title = "Liste gesperrter Kennwörter",
       .Desc = std::string("Firmenname, Domäne und typische Muster (z. B. „Sommer2025!“) sind als "
                           "Kennwort gesperrt; nach wiederholten Fehlversuchen wird das Konto kurz "
                           "gesperrt (Smart Lockout)."),
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.17", "grundschutz", "ORP.4", "cis", "5.2", "nist", "PR.AA",
                   "tom", "TOM.2"}),
       .Variants =
           {{.ID = "banned-pw",
             .Platform =
                 "Entra ID",
             .Title = "Benutzerdefinierte gesperrte Kennwörter erzwingen (Firmenname, Domäne, "
                      "Jahreszeiten, „Passwort“)",
             .Path = "Entra Admin Center › Schutz › Authentifizierungsmethoden › Kennwortschutz",
             .Perm = "Directory.ReadWrite.All",
             .License = "Entra ID P1",
             .Auto = true,
             .Impact = std::string("Kennwörter mit dem Firmennamen oder mit Mustern wie "
                                   "„Sommer2025“ werden bei der nächsten Änderung abgelehnt."),
             .Help = {"m365-kennwort-aendern", "sec-gutes-kennwort"}}}},
      {.ID = "bl-breakglass",
       .Area = "Identität & Zugriff",
       .Title = "Zwei Notfallkonten (Break-Glass)",
       .Desc = std::string("Zwei reine Cloud-Konten (…") + std::string(kInitialDomainSuffix) +
               ") mit globaler Administratorrolle und FIDO2-Schlüssel, vom bedingten Zugriff "
               "ausgenommen; jede Anmeldung löst eine Warnung aus.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.5.29,A.8.2", "nis2", "Art.21(2)(c)", "grundschutz", "ORP.4,DER.4",
                   "cis", "5.4", "nist", "PR.AA,RC.RP", "tom", "TOM.3"}),
       .Variants =
           {{.ID = "breakglass",
             .Platform =
                 "Entra ID",
             .Title = "Notfallkonten anlegen (Name enthält „Notfall“ oder „Breakglass“), "
                      "FIDO2-Schlüssel im Tresor",
             .Path =
                 "Entra Admin Center › Benutzer › Neuer Benutzer · Rolle „Globaler Administrator“",
             .Perm = "User.ReadWrite.All, RoleManagement.ReadWrite.Directory, Group.ReadWrite.All",
             .Auto = true,
             .Note = std::string("Pelkar legt fehlende Konten notfall1/notfall2@…") +
                     std::string(kInitialDomainSuffix) +
                     " an (Kennwort 32 Zeichen im Tresor) und nimmt sie über die Gruppe „Pelkar – "
                     "Notfallkonten (Ausnahme bedingter Zugriff)“ vom bedingten Zugriff aus – "
                     "FIDO2-Schlüssel danach registrieren"}}},
      {.ID = "bl-pim",
       .Area = "Identität & Zugriff",
       .Title = "Administratorrollen nur bei Bedarf (PIM)",
       .Desc =
           "Administratorrollen sind berechtigt statt dauerhaft zugewiesen; Aktivierung mit "
           "Begründung, MFA und – für globale Admins – Genehmigung; Zugriffsüberprüfung monatlich.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.2,A.5.18", "nis2", "Art.21(2)(i)", "grundschutz",
                   "ORP.4,OPS.1.1.2", "cis", "5.4,6.8", "nist", "PR.AA", "tom", "TOM.3"}),
       .Variants = {{.ID = "pim",
                     .Platform = "Entra ID",
                     .Title = "Rollen in Privileged Identity Management als „berechtigt“ zuweisen, "
                              "Genehmigung für „Globaler Administrator“",
                     .Path = "Entra Admin Center › Identity Governance › Privileged Identity "
                             "Management › Microsoft Entra-Rollen",
                     .Perm = "RoleManagement.ReadWrite.Directory",
                     .License = "Entra ID P2",
                     .Manual = true}}},
      {.ID = "bl-sspr",
       .Area = "Identität & Zugriff",
       .Title = "Self-Service-Kennwortzurücksetzung",
       .Desc = "Alle Benutzer können ihr Kennwort nach MFA selbst zurücksetzen – kein Kennwort am "
               "Telefon, keine Wartezeit.",
       .Sev = "low",
       .Maps = mp({"iso27001", "A.5.17", "grundschutz", "ORP.4", "cis", "5.2", "nist", "PR.AA"}),
       .Variants = {
           {.ID = "sspr",
            .Platform = "Entra ID",
            .Title = "SSPR für alle Benutzer aktivieren (Methoden aus der Richtlinie für "
                     "Authentifizierungsmethoden)",
            .Path = "Entra Admin Center › Schutz › Kennwortzurücksetzung › Eigenschaften › „Alle“",
            .Perm = "– (keine Schnittstelle)",
            .License = "Entra ID P1",
            .Manual = true,
            .Help = {"m365-kennwort-vergessen"}}}}};
  // Each entry pairs a requirement ID with one further variant for it. The three here belong to
  // bl-weak-mfa in core, whose Desc already promises more than its own variant delivers:
  // mfa-weak-off covers SMS and voice calls, while the e-mail code, the strongest-method-first
  // prompt and the reporting of unexpected requests come from these entries. Joined, the
  // requirement has 1 + 3 = 4 variants. The same ID occurs three times on purpose, so the
  // container and its readers must keep repeated keys; holding one entry per ID would drop two of
  // them. Renaming bl-weak-mfa in core means renaming it here as well.
  t.added = {{"bl-weak-mfa",
              {.ID = "mfa-email-off",
               .Platform = "Entra ID",
               .Title = "E-Mail-Einmalkennung als Anmeldemethode deaktivieren",
               .Path = "Entra Admin Center › Authentifizierungsmethoden › Richtlinien › E-Mail-OTP",
               .Perm = "Policy.ReadWrite.AuthenticationMethod",
               .Auto = true,
               .Note = "Die Einmalkennung für Gäste (B2B) ist davon nicht betroffen"}},
             {"bl-weak-mfa",
              {.ID = "mfa-sysprefer",
               .Platform = "Entra ID",
               .Title = "Vom System bevorzugte MFA (stärkste registrierte Methode zuerst)",
               .Path = "Entra Admin Center › Authentifizierungsmethoden › Einstellungen",
               .Perm = "Policy.ReadWrite.AuthenticationMethod",
               .Auto = true}},
             {"bl-weak-mfa",
              {.ID = "mfa-report",
               .Platform = "Entra ID",
               .Title = "„Verdächtige Aktivität melden“ für alle Benutzer",
               .Path = "Entra Admin Center › Authentifizierungsmethoden › Einstellungen",
               .Perm = "Policy.ReadWrite.AuthenticationMethod",
               .Auto = true,
               .Impact = "Benutzer können eine unerwartete MFA-Anfrage als Betrug melden – das "
                         "Konto wird dann als riskant markiert.",
               .Help = {"m365-mfa-anmelden"}}}};
  // The additions are handed back unmerged: at this point bl-weak-mfa in core still holds its
  // single variant, and the other three are found only in added. A caller that reads core and ext
  // alone therefore sees that requirement incomplete and has to match the added entries by ID
  // first. The local object is moved or built directly in the caller's storage, so returning these
  // large tables by value does not copy them.
  return t;
}

}  // namespace pelkar
