// The requirements of mail, logging, SharePoint/OneDrive and Teams: Exchange Online and Defender
// for Office 365, the mail domains' DNS records, the audit log, sharing and sessions, Teams
// external access and meetings.
#include "m365/baseline/content.h"

namespace pelkar {

// Builds the mail, logging, sharing and Teams part of the baseline as plain data: nothing here
// contacts a tenant or applies a setting. Each call assembles both lists anew and hands them to
// the caller by value. A requirement says what should hold and how severe a gap is; its variants
// say where and how it is set. readiness() looks up state by variant ID and not by requirement ID,
// so renaming a variant ID makes that lookup use a different key. Two variants with the same ID
// would read the same state.
BlAreaTables blMailTables() {
  BlAreaTables t;
  // The entries use designated initialisers, which C++ accepts only in the order the fields are
  // declared, so Note goes after Auto and Help after Cmd. Maps is a flat list that alternates
  // framework key and comma-separated references: "cis", "9.6,9.7" is one pair, and a new
  // framework needs two strings. Every variant in this list sets Auto, so readiness() offers it
  // for activation by click unless its state names a missing licence or is partial. A requirement
  // with two variants, such as bl-mbxaudit, counts twice in that report and can be half done.
  t.core = {
      {.ID = "bl-fwd",
       .Area = "E-Mail",
       .Title = "Automatische externe Weiterleitung blockieren",
       .Desc = "Postfächer können E-Mails nicht automatisch an externe Adressen weiterleiten "
               "(Datenabfluss nach Kontoübernahme).",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.12,A.5.14", "nis2", "Art.21(2)(a)", "grundschutz", "APP.5.3",
                   "cis", "3.3", "nist", "PR.DS", "dsgvo", "Art.32", "tom", "TOM.4"}),
       .Variants =
           {{.ID = "exo-fwd",
             .Platform = "Exchange Online",
             .Title = "Ausgehende Spamfilterrichtlinie: automatische Weiterleitung „Aus“",
             .Path =
                 "Defender-Portal › E-Mail & Zusammenarbeit › Richtlinien › Antispam › Ausgehend",
             .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
             .Auto = true}}},
      {.ID = "bl-dkim",
       .Area = "E-Mail",
       .Title = "DKIM-Signatur aktiv",
       .Desc = "Ausgehende E-Mails aller Domänen werden mit DKIM signiert (zusammen mit SPF und "
               "DMARC Schutz vor Spoofing).",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.20,A.5.14", "nis2", "Art.21(2)(a)", "grundschutz", "APP.5.3",
                   "cis", "9.5", "nist", "PR.DS", "tom", "TOM.4"}),
       .Variants = {{.ID = "exo-dkim",
                     .Platform = "Exchange Online",
                     .Title = "DKIM für alle Domänen aktivieren",
                     .Path = "Defender-Portal › Richtlinien › E-Mail-Authentifizierung › DKIM",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true,
                     .Note =
                         "Die CNAME-Einträge selector1/selector2 müssen vorher im DNS stehen"}}},
      {.ID = "bl-preset",
       .Area = "E-Mail",
       .Title = "Schutz vor Phishing und Schadsoftware (Standardschutz)",
       .Desc = "Voreingestellte Sicherheitsrichtlinie „Standard“: Safe Links, Safe Attachments, "
               "Anti-Phishing mit Identitätswechselschutz.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.7,A.8.23", "nis2", "Art.21(2)(a)", "grundschutz",
                   "APP.5.3,OPS.1.1.4", "cis", "9.6,9.7", "nist", "PR.PS", "dsgvo", "Art.32(1)(b)",
                   "tom", "TOM.4"}),
       .Variants = {{.ID = "exo-preset",
                     .Platform = "Exchange Online",
                     .Title = "Voreingestellte Richtlinie „Standardschutz“ für alle Empfänger",
                     .Path = "Defender-Portal › Richtlinien › Voreingestellte "
                             "Sicherheitsrichtlinien › Standardschutz",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .License = "Defender for Office 365 Plan 1",
                     .Auto = true}}},
      {.ID = "bl-attfilter",
       .Area = "E-Mail",
       .Title = "Filter für gefährliche Dateianhänge",
       .Desc = "Ausführbare und gefährliche Dateitypen werden in E-Mails blockiert.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.7", "grundschutz", "APP.5.3", "cis", "9.6", "nist", "PR.PS",
                   "tom", "TOM.4"}),
       .Variants = {{.ID = "exo-attfilter",
                     .Platform = "Exchange Online",
                     .Title = "Antischadsoftware-Richtlinie: allgemeinen Anlagenfilter aktivieren",
                     .Path = "Defender-Portal › Richtlinien › Antischadsoftware",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true}}},
      {.ID = "bl-smtpauth",
       .Area = "E-Mail",
       .Title = "SMTP AUTH deaktivieren",
       .Desc = "Clientübermittlung per SMTP-Basic-Authentifizierung ist organisationsweit "
               "abgeschaltet.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.5,A.8.20", "grundschutz", "APP.5.3", "cis", "4.8", "nist",
                   "PR.AA", "tom", "TOM.2"}),
       .Variants =
           {{.ID = "exo-smtpauth",
             .Platform = "Exchange Online",
             .Title = "Transportkonfiguration: SmtpClientAuthenticationDisabled",
             .Path =
                 "Exchange Admin Center › Einstellungen › E-Mail-Fluss bzw. Set-TransportConfig",
             .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
             .Auto = true}}},
      {.ID = "bl-mbxaudit",
       .Area = "Protokollierung",
       .Title = "Postfach-Überwachung und einheitliches Überwachungsprotokoll",
       .Desc = "Postfachzugriffe und Administratoraktivitäten werden protokolliert und sind "
               "durchsuchbar.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.15,A.8.16", "nis2", "Art.21(2)(a),Art.21(2)(b)", "grundschutz",
                   "OPS.1.1.5,DER.1", "cis", "8.2,8.5", "nist", "DE.CM,PR.PS", "dsgvo",
                   "Art.32(1)(d)", "tom", "TOM.5"}),
       .Variants = {{.ID = "exo-mbxaudit",
                     .Platform = "Exchange Online",
                     .Title = "Postfachüberwachung organisationsweit ein (AuditDisabled = False)",
                     .Path =
                         "Exchange Online PowerShell: Set-OrganizationConfig -AuditDisabled $false",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true},
                    {.ID = "exo-ual",
                     .Platform = "Exchange Online",
                     .Title = "Einheitliches Überwachungsprotokoll aktivieren",
                     .Path = "Purview › Überwachung › „Aufzeichnung von Benutzer- und "
                             "Administratoraktivitäten starten“",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true}}},
      {.ID = "bl-archive",
       .Area = "E-Mail",
       .Title = "E-Mail-Archivierung",
       .Desc = "Jedes Postfach hat ein In-Place-Archiv mit automatischer Erweiterung.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.33,A.8.13", "grundschutz", "APP.5.3,OPS.1.2.2", "nist", "PR.DS",
                   "dsgvo", "Art.32(1)(c)", "tom", "TOM.10"}),
       .Variants = {{.ID = "exo-archive",
                     .Platform = "Exchange Online",
                     .Title = "Archiv für alle Postfächer + automatisch erweiterbares Archiv",
                     .Path = "Exchange Admin Center › Postfächer › Archiv verwalten",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true}}},
      {.ID = "bl-retention",
       .Area = "E-Mail",
       .Title = "Aufbewahrung 10 Jahre (GoBD)",
       .Desc = "Purview-Aufbewahrungsrichtlinie für Exchange, SharePoint und OneDrive (10 Jahre, "
               "danach löschen).",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.33,A.8.10", "grundschutz", "OPS.1.2.2,CON.2", "nist", "PR.DS",
                   "dsgvo", "Art.5(1)(e)", "tom", "TOM.10"}),
       .Variants = {{.ID = "exo-retention",
                     .Platform = "Exchange Online",
                     .Title = "Aufbewahrungsrichtlinie „Pelkar – GoBD 10 Jahre“",
                     .Path = "Purview › Datenlebenszyklusverwaltung › Aufbewahrungsrichtlinien",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator + Rolle "
                             "Compliance-Administrator",
                     .Auto = true,
                     .Note = "Läuft über Security & Compliance – mit echtem Tenant prüfen"}}},
      {.ID = "bl-sharing",
       .Area = "SharePoint/OneDrive",
       .Title = "Externe Freigabe einschränken",
       .Desc = "Keine anonymen Links; Freigabe nur an bereits bekannte externe Benutzer.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.5.14,A.8.12", "nis2", "Art.21(2)(a)", "grundschutz", "OPS.2.3",
                   "cis", "3.3", "nist", "PR.DS", "dsgvo", "Art.32", "tom", "TOM.4"}),
       .Variants = {
           {.ID = "spo-sharing",
            .Platform = "SharePoint/OneDrive",
            .Title = "Freigabestufe: nur vorhandene Gäste („existingExternalUserSharingOnly“)",
            .Path = "SharePoint Admin Center › Richtlinien › Freigabe",
            .Perm = "SharePointTenantSettings.ReadWrite.All",
            .Auto = true}}}};
  // This list also holds variants without Auto: the two DNS records and those marked Manual.
  // readiness() tests only Auto, so both kinds end in its manual group while open. Cmd is text for
  // a person to copy: a PowerShell command for Teams, a TXT record for DNS. Where Title, Desc or
  // Impact repeat numbers from Cmd, change them together: spo-links names 30 and 15 days in its
  // title and passes the same 30 and 15 in its command. The constants are wrapped in std::string
  // so that + can join them with the literals.
  t.ext = {
      {.ID = "bl-dmarc",
       .Area = "E-Mail",
       .Title = "SPF und DMARC für alle Domänen",
       .Desc = "Jede E-Mail-Domäne hat einen SPF-Eintrag und eine DMARC-Richtlinie mit "
               "„quarantine“ oder „reject“ – Fremde können nicht in ihrem Namen senden.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.20,A.5.14", "nis2", "Art.21(2)(a)", "grundschutz", "APP.5.3",
                   "cis", "9.5", "nist", "PR.DS", "tom", "TOM.4"}),
       .Variants =
           {{.ID = "dns-spf",
             .Platform = "DNS",
             .Title = "SPF-Eintrag mit Microsoft 365 und „-all“",
             .Path = "DNS-Verwaltung beim Domänenanbieter",
             .Perm = "– (DNS beim Domänenanbieter)",
             .Cmd =
                 std::string("TXT  @  v=spf1 include:") + std::string(kSpfIncludeHost) + " -all"},
            {.ID = "dns-dmarc",
             .Platform = "DNS",
             .Title = "DMARC mit p=quarantine oder p=reject (stufenweise ab p=none)",
             .Path = "DNS-Verwaltung beim Domänenanbieter",
             .Perm = "– (DNS beim Domänenanbieter)",
             .Note =
                 "Erst p=none mit Berichten, nach 1–2 Wochen Auswertung auf quarantine bzw. reject",
             .Cmd = "TXT  _dmarc  v=DMARC1; p=quarantine; pct=100; rua=mailto:dmarc@<domäne>"}}},
      {.ID = "bl-extsender",
       .Area = "E-Mail",
       .Title = "Externe Absender kennzeichnen",
       .Desc = "Outlook zeigt bei E-Mails von außerhalb den Hinweis „Extern“ – gefälschte "
               "„Chef-Mails“ fallen sofort auf.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.23,A.6.3", "grundschutz", "APP.5.3", "cis", "9.6", "nist",
                   "PR.AT", "tom", "TOM.4"}),
       .Variants = {{.ID = "exo-extsender",
                     .Platform = "Exchange Online",
                     .Title = "Kennzeichnung „Extern“ in Outlook aktivieren",
                     .Path = "Exchange Online PowerShell",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true,
                     .Impact = "E-Mails von außerhalb tragen in Outlook den Hinweis „Extern“.",
                     .Cmd = "Set-ExternalInOutlook -Enabled $true",
                     .Help = {"sec-phishing-erkennen"}}}},
      {.ID = "bl-directsend",
       .Area = "E-Mail",
       .Title = "Direct Send ablehnen",
       .Desc =
           "Nicht angemeldete E-Mails, die sich als eigene Domäne ausgeben und direkt an Exchange "
           "Online zugestellt werden, werden abgewiesen (häufiger Phishing-Weg seit 2025).",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.20,A.8.23", "grundschutz", "APP.5.3", "cis", "9.5", "nist",
                   "PR.PS", "tom", "TOM.4"}),
       .Variants = {{.ID = "exo-directsend",
                     .Platform = "Exchange Online",
                     .Title = "Organisationseinstellung „RejectDirectSend“ = Ein",
                     .Path = "Exchange Online PowerShell",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true,
                     .Note = "Vorher in der Nachrichtenablaufverfolgung prüfen, welche Geräte per "
                             "Direct Send senden",
                     .Impact = "Scanner, Drucker oder Fachprogramme, die ohne Anmeldung direkt an "
                               "Exchange senden, brauchen vorher einen Partner-Connector.",
                     .Cmd = "Set-OrganizationConfig -RejectDirectSend $true"}}},
      {.ID = "bl-outbound",
       .Area = "E-Mail",
       .Title = "Grenzen und Warnung für ausgehende E-Mails",
       .Desc = "Ein übernommenes Konto kann keine Massen-Mails versenden: Grenzen je Stunde und "
               "Tag, Sperre des Absenders, Benachrichtigung der IT.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.16,A.8.7", "nis2", "Art.21(2)(b)", "grundschutz", "APP.5.3",
                   "nist", "DE.CM", "tom", "TOM.5"}),
       .Variants = {{.ID = "exo-outbound",
                     .Platform = "Exchange Online",
                     .Title = "Ausgehende Spamfilterrichtlinie: 500 extern/h, 1000 intern/h, "
                              "1000/Tag, Absender sperren, IT benachrichtigen",
                     .Path = "Defender-Portal › Richtlinien › Antispam › Ausgehende "
                             "Spamfilterrichtlinie (Standard)",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true}}},
      {.ID = "bl-connfilter",
       .Area = "E-Mail",
       .Title = "Verbindungsfilter ohne Ausnahmen",
       .Desc = "Keine IP-Adressen auf der Zulassungsliste und keine „sichere Liste“ – sonst "
               "umgehen E-Mails die Spamprüfung.",
       .Sev = "low",
       .Maps = mp({"iso27001", "A.8.7", "grundschutz", "APP.5.3", "cis", "9.6", "nist", "PR.PS"}),
       .Variants = {{.ID = "exo-connfilter",
                     .Platform = "Exchange Online",
                     .Title =
                         "Verbindungsfilterrichtlinie: sichere Liste aus, IP-Zulassungsliste leer",
                     .Path =
                         "Defender-Portal › Richtlinien › Antispam › Verbindungsfilterrichtlinie",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true,
                     .Note = "Pelkar schaltet nur die sichere Liste ab; Einträge der "
                             "IP-Zulassungsliste bitte einzeln prüfen"}}},
      {.ID = "bl-report",
       .Area = "E-Mail",
       .Title = "Melden von Phishing in Outlook und Teams",
       .Desc = "Benutzer melden verdächtige E-Mails mit „Melden“ in Outlook und verdächtige Chats "
               "in Teams; die Meldung geht an Microsoft und die IT.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.6.8,A.6.3", "nis2", "Art.21(2)(g)", "grundschutz",
                   "DER.2.1,ORP.3", "cis", "14.6", "nist", "DE.AE,PR.AT"}),
       .Variants =
           {{.ID = "exo-report",
             .Platform =
                 "Exchange Online",
             .Title = "Benutzermeldungen: „An Microsoft melden“ aktiv",
             .Path =
                 "Defender-Portal › Einstellungen › E-Mail & Zusammenarbeit › Benutzermeldungen",
             .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
             .Auto = true,
             .Help = {"sec-phishing-melden"}},
            {.ID = "teams-report",
             .Platform = "Teams",
             .Title = "Meldung von Sicherheitsbedenken in Teams-Chats",
             .Path = "Teams Admin Center › Messaging › Messagingrichtlinien › Global",
             .Perm = "Teams-Administrator (PowerShell)",
             .Manual = true,
             .Cmd = "Set-CsTeamsMessagingPolicy -Identity Global -AllowSecurityEndUserReporting "
                    "$true"}}},
      {.ID = "bl-shared-mbx",
       .Area = "E-Mail",
       .Title = "Keine Anmeldung an freigegebenen Postfächern",
       .Desc = "Die Benutzerkonten freigegebener Postfächer (info@, buchhaltung@) sind für die "
               "Anmeldung gesperrt – Zugriff nur über Berechtigungen.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.16,A.8.5", "grundschutz", "ORP.4,APP.5.3", "cis", "5.3", "nist",
                   "PR.AA", "tom", "TOM.3"}),
       .Variants = {{.ID = "shared-signin",
                     .Platform = "Entra ID",
                     .Title = "Anmeldung für die Konten freigegebener Postfächer blockieren",
                     .Path = "Microsoft 365 Admin Center › Benutzer › Aktive Benutzer › Konto › "
                             "Anmeldung blockieren",
                     .Perm = "User.ReadWrite.All",
                     .Auto = true,
                     .Help = {"outlook-freigegebenes-postfach"}}}},
      {.ID = "bl-owa",
       .Area = "E-Mail",
       .Title = "Keine fremden Cloudspeicher in Outlook im Web",
       .Desc = "In Outlook im Web können keine Dropbox-, Google-Drive- oder Box-Konten verbunden "
               "werden (Datenabfluss).",
       .Sev = "low",
       .Maps = mp({"iso27001", "A.8.12", "grundschutz", "APP.5.3", "cis", "3.3", "nist", "PR.DS",
                   "tom", "TOM.4"}),
       .Variants = {{.ID = "exo-owa",
                     .Platform = "Exchange Online",
                     .Title = "OWA-Postfachrichtlinie: zusätzliche Speicheranbieter aus",
                     .Path = "Exchange Online PowerShell",
                     .Perm = "Exchange.ManageAsApp + Rolle Exchange-Administrator",
                     .Auto = true,
                     .Impact = "In Outlook im Web lassen sich keine Dateien aus Dropbox oder "
                               "Google Drive mehr anhängen.",
                     .Cmd = "Set-OwaMailboxPolicy -Identity OwaMailboxPolicy-Default "
                            "-AdditionalStorageProvidersAvailable $false"}}},
      {.ID = "bl-spo-legacy",
       .Area = "SharePoint/OneDrive",
       .Title = "Moderne Authentifizierung für SharePoint",
       .Desc = "Alte Anmeldeprotokolle ohne MFA sind für SharePoint und OneDrive abgeschaltet.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.5", "grundschutz", "ORP.4,OPS.2.3", "cis", "4.8", "nist",
                   "PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "spo-legacy",
                     .Platform = "SharePoint/OneDrive",
                     .Title = "Apps ohne moderne Authentifizierung blockieren",
                     .Path = "SharePoint Admin Center › Richtlinien › Zugriffssteuerung › Apps "
                             "ohne moderne Authentifizierung",
                     .Perm = "SharePointTenantSettings.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-spo-guests",
       .Area = "SharePoint/OneDrive",
       .Title = "Gastzugriff auf Dateien absichern",
       .Desc = "Gäste dürfen fremde Dateien nicht weiterteilen und müssen sich mit genau dem "
               "eingeladenen Konto anmelden.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.14,A.8.12", "grundschutz", "OPS.2.3", "cis", "3.3", "nist",
                   "PR.DS", "tom", "TOM.4"}),
       .Variants = {{.ID = "spo-guests",
                     .Platform = "SharePoint/OneDrive",
                     .Title = "Weiterteilen durch Gäste aus, Konto muss der Einladung entsprechen",
                     .Path = "SharePoint Admin Center › Richtlinien › Freigabe › Weitere "
                             "Einstellungen für die externe Freigabe",
                     .Perm = "SharePointTenantSettings.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-spo-idle",
       .Area = "SharePoint/OneDrive",
       .Title = "Abmeldung bei Inaktivität im Browser",
       .Desc = "Auf nicht verwalteten Geräten wird man in SharePoint, OneDrive und Outlook im Web "
               "nach 3 Stunden Inaktivität abgemeldet.",
       .Sev = "low",
       .Maps = mp({"iso27001", "A.8.5,A.7.7", "grundschutz", "OPS.2.3", "cis", "4.3", "nist",
                   "PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "spo-idle",
                     .Platform = "SharePoint/OneDrive",
                     .Title = "Abmeldung im Leerlauf nach 3 Stunden (Warnung 15 Minuten vorher)",
                     .Path = "SharePoint Admin Center › Richtlinien › Zugriffssteuerung › "
                             "Abmeldung bei inaktiver Sitzung",
                     .Perm = "SharePointTenantSettings.ReadWrite.All",
                     .Auto = true,
                     .Impact = "Auf privaten PCs wird man nach 3 Stunden ohne Aktivität im Browser "
                               "abgemeldet."}}},
      {.ID = "bl-spo-links",
       .Area = "SharePoint/OneDrive",
       .Title = "Freigabelinks: „Bestimmte Personen“ und Ablauf für Gäste",
       .Desc = "Neue Links gelten standardmäßig nur für bestimmte Personen mit Leserecht; "
               "Gastzugriff läuft nach 30 Tagen ab, Gäste bestätigen sich alle 15 Tage neu; "
               "infizierte Dateien sind nicht herunterladbar.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.14,A.8.12", "grundschutz", "OPS.2.3", "cis", "3.3", "nist",
                   "PR.DS", "dsgvo", "Art.32", "tom", "TOM.4"}),
       .Variants =
           {{.ID = "spo-links",
             .Platform =
                 "SharePoint/OneDrive",
             .Title = "Standardlink „Bestimmte Personen“ + „Anzeigen“, Gastablauf 30 Tage, "
                      "Neuprüfung 15 Tage",
             .Path =
                 "SharePoint Admin Center › Richtlinien › Freigabe (unten: Datei- und Ordnerlinks)",
             .Perm = "SharePoint-Administrator (PowerShell)",
             .Manual = true,
             .Impact = "Beim Teilen ist „Bestimmte Personen“ vorausgewählt.",
             .Cmd = "Set-SPOTenant -DefaultSharingLinkType Direct -DefaultLinkPermission View "
                    "-ExternalUserExpirationRequired $true -ExternalUserExpireInDays 30 "
                    "-EmailAttestationRequired $true -EmailAttestationReAuthDays 15 "
                    "-DisallowInfectedFileDownload $true",
             .Help = {"onedrive-freigeben"}}}},
      {.ID = "bl-teams-external",
       .Area = "Teams",
       .Title = "Externen Zugriff in Teams einschränken",
       .Desc = "Keine Chats mit privaten Teams-Konten und Testmandanten; externe Personen können "
               "keine Unterhaltung beginnen (Schutz vor „Helpdesk“-Phishing über Teams).",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.5.14,A.8.23", "nis2", "Art.21(2)(a)", "grundschutz", "OPS.2.3",
                   "nist", "PR.PS", "tom", "TOM.4"}),
       .Variants =
           {{.ID = "teams-external",
             .Platform =
                 "Teams",
             .Title = "Externer Zugriff: keine privaten Konten, Testmandanten blockiert",
             .Path = "Teams Admin Center › Benutzer › Externer Zugriff",
             .Perm = "Teams-Administrator (PowerShell)",
             .Manual = true,
             .Impact = std::string("Chats mit privaten Teams-Konten (z. B. @") +
                       std::string(kConsumerMailDomain) + ") sind nicht mehr möglich.",
             .Cmd = "Set-CsTenantFederationConfiguration -AllowTeamsConsumer $false "
                    "-AllowTeamsConsumerInbound $false -ExternalAccessWithTrialTenants Blocked"}}},
      {.ID = "bl-teams-meetings",
       .Area = "Teams",
       .Title = "Sichere Teams-Besprechungen",
       .Desc = "Anonyme Teilnehmer und Einwahl per Telefon warten im Wartebereich, externe "
               "Teilnehmer übernehmen keine Steuerung, anonyme Personen starten keine Besprechung.",
       .Sev = "medium",
       .Maps = mp(
           {"iso27001", "A.5.14,A.8.3", "grundschutz", "OPS.2.3", "nist", "PR.AA", "tom", "TOM.3"}),
       .Variants = {
           {.ID = "teams-meetings",
            .Platform = "Teams",
            .Title = "Besprechungsrichtlinie Global: Wartebereich für Externe, keine Steuerung "
                     "durch Externe",
            .Path = "Teams Admin Center › Besprechungen › Besprechungsrichtlinien › Global",
            .Perm = "Teams-Administrator (PowerShell)",
            .Manual = true,
            .Impact = "Externe Gäste warten im Wartebereich, bis der Organisator sie hereinlässt.",
            .Cmd = "Set-CsTeamsMeetingPolicy -Identity Global -AllowAnonymousUsersToStartMeeting "
                   "$false -AutoAdmittedUsers EveryoneInCompanyExcludingGuests "
                   "-AllowPSTNUsersToBypassLobby $false "
                   "-AllowExternalParticipantGiveRequestControl $false",
            .Help = {"teams-wartebereich"}}}}};
  // The caller owns the returned tables outright; no static copy is kept here, so changing them
  // does not affect a later call.
  return t;
}

}  // namespace pelkar
