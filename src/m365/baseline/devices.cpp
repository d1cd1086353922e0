// The requirements of the devices: Windows, macOS, iOS/iPadOS and Android under Intune, the two
// tenant-wide Intune settings and the Entra ID switch that Windows LAPS needs.
#include "m365/baseline/content.h"

namespace pelkar {

// Builds the tables anew on each call and returns them by value, so the caller owns its copy. The
// variant IDs tie these tables to eval.cpp, which keeps its results under the same strings:
// "enc-win", "av-win", "fw-win", "mam-ios" and "mam-and" are written out there as literals.
// Renaming one here alone would leave its result under the old key, where a lookup by the new ID
// misses it. The prefix counts too: for an ID that starts with "comp-", policyCovers accepts only
// a policy of type "Konformitätsrichtlinie", so other kinds of variant must not take that prefix.
BlAreaTables blDeviceTables() {
  // The assignments below replace whole tables, so an entry appended to core, ext or added before
  // its assignment would be lost. Fields are set by name, and C++ wants designated initialisers in
  // the order the struct declares them: a variant's .Note comes after .Auto, .Name after .Note and
  // .Impact after .Name, and swapping two of them does not compile. A field that is left out keeps
  // its default. Long texts are split into adjacent string literals, which the language joins
  // without a separator, so the blank between two words has to stand inside one of the pieces.
  BlAreaTables t;
  // The list given to mp alternates a framework key with a comma-separated string of its controls.
  // To leave a framework out, drop both strings, as "bl-screenlock" does for nis2; dropping one
  // would shift the pairs after it. Platform is compared as exact text in eval.cpp, so
  // "iOS/iPadOS" must keep that spelling or the variant is no longer matched with its device
  // counts. Three variants here leave .Auto unset, "av-mac", "tamper-win" and "upd-and", and their
  // notes tell the user what has to be done or checked by hand. Only the two app protection
  // variants set .Group, and they need the apps permission instead of the configuration one.
  t.core = {
      {.ID = "bl-encryption",
       .Area = "Endgeräte",
       .Title = "Geräteverschlüsselung auf allen Geräten",
       .Desc = "Datenträger aller Endgeräte sind verschlüsselt; Wiederherstellungsschlüssel liegen "
               "zentral (Entra ID/Intune).",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.24,A.7.9,A.8.1", "nis2", "Art.21(2)(h)", "grundschutz",
                   "SYS.2.1,SYS.3.2.1,CON.1", "cis", "3.6", "nist", "PR.DS", "dsgvo",
                   "Art.32(1)(a)", "tom", "TOM.9"}),
       .Variants = {{.ID = "enc-win",
                     .Platform = "Windows",
                     .Title = "BitLocker (XTS-AES 256, TPM, Schlüssel in Entra ID, Rotation)",
                     .Path = "Intune Admin Center › Endpunktsicherheit › "
                             "Datenträgerverschlüsselung › BitLocker",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true},
                    {.ID = "enc-mac",
                     .Platform = "macOS",
                     .Title = "FileVault (persönlicher Wiederherstellungsschlüssel in Intune)",
                     .Path = "Intune Admin Center › Endpunktsicherheit › "
                             "Datenträgerverschlüsselung › FileVault",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true},
                    {.ID = "enc-ios",
                     .Platform = "iOS/iPadOS",
                     .Title = "Gerätecode erzwingen (aktiviert die iOS-Datenschutzverschlüsselung)",
                     .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue "
                             "Richtlinie › iOS/iPadOS › Geräteeinschränkungen › Kennwort",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true},
                    {.ID = "enc-and",
                     .Platform = "Android",
                     .Title = "Verschlüsselung des Gerätespeichers als Konformitätsbedingung",
                     .Path = "Intune Admin Center › Geräte › Konformität › Richtlinie erstellen › "
                             "Android Enterprise › Arbeitsprofil › Systemsicherheit",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-compliance",
       .Area = "Endgeräte",
       .Title = "Konformitätsrichtlinie je Plattform",
       .Desc = "Jede Plattform hat eine Konformitätsrichtlinie (Mindest-OS, Kennwort, "
               "Verschlüsselung, Schutz); nicht konforme Geräte werden blockiert.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.1,A.8.9", "nis2", "Art.21(2)(a)", "grundschutz",
                   "SYS.2.1,SYS.3.2.2", "cis", "4.1", "nist", "PR.PS", "dsgvo", "Art.32(1)(b)",
                   "tom", "TOM.11"}),
       .Variants =
           {{.ID = "comp-win",
             .Platform = "Windows",
             .Title = "BitLocker, Secure Boot, Codeintegrität, Firewall, Defender + "
                      "Echtzeitschutz, Mindest-OS",
             .Path = "Intune Admin Center › Geräte › Konformität › Richtlinie erstellen › Windows "
                     "10 und höher",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "comp-mac",
             .Platform = "macOS",
             .Title = "FileVault, Firewall, Gatekeeper, SIP, Kennwort, Mindest-OS",
             .Path = "Intune Admin Center › Geräte › Konformität › Richtlinie erstellen › macOS",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "comp-ios",
             .Platform = "iOS/iPadOS",
             .Title = "Gerätecode, Jailbreak blockieren, Mindest-OS",
             .Path =
                 "Intune Admin Center › Geräte › Konformität › Richtlinie erstellen › iOS/iPadOS",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "comp-and",
             .Platform = "Android",
             .Title = "Verschlüsselung, Kennwort, Root blockieren, Play Integrity, Mindest-OS",
             .Path = "Intune Admin Center › Geräte › Konformität › Richtlinie erstellen › Android "
                     "Enterprise (Arbeitsprofil)",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true}}},
      {.ID = "bl-screenlock",
       .Area = "Endgeräte",
       .Title = "Kennwort und automatische Bildschirmsperre",
       .Desc = "Geräte sind durch Kennwort/PIN geschützt und sperren sich nach kurzer Inaktivität.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.5,A.8.1,A.7.7", "grundschutz", "SYS.2.1,SYS.3.2.1", "cis",
                   "4.3,5.2", "nist", "PR.AA", "dsgvo", "Art.32(1)(b)", "tom", "TOM.2"}),
       .Variants = {{.ID = "lock-win",
                     .Platform = "Windows",
                     .Title = "Kennwort erforderlich (min. 12 Zeichen), Sperre nach 15 Minuten",
                     .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue "
                             "Richtlinie › Windows › Geräteeinschränkungen › Kennwort",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true},
                    {.ID = "lock-mac",
                     .Platform = "macOS",
                     .Title = "Kennwort (min. 12 Zeichen), Sperre nach 15 Minuten",
                     .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue "
                             "Richtlinie › macOS › Geräteeinschränkungen › Kennwort",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true},
                    {.ID = "lock-ios",
                     .Platform = "iOS/iPadOS",
                     .Title = "6-stelliger Code, keine einfachen Codes, Sperre nach 5 Minuten",
                     .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue "
                             "Richtlinie › iOS/iPadOS › Geräteeinschränkungen › Kennwort",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true},
                    {.ID = "lock-and",
                     .Platform = "Android",
                     .Title = "Komplexe PIN (6), Arbeitsprofil-Kennwort, Sperre nach 5 Minuten",
                     .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue "
                             "Richtlinie › Android Enterprise › Geräteeinschränkungen",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-av",
       .Area = "Endgeräte",
       .Title = "Virenschutz mit Echtzeit- und Cloudschutz",
       .Desc = "Echtzeitschutz, Verhaltensüberwachung, Cloudschutz „Hoch“, PUA-Blockierung, "
               "aktuelle Signaturen.",
       .Sev = "high",
       .Maps =
           mp({"iso27001", "A.8.7", "nis2", "Art.21(2)(a)", "grundschutz", "OPS.1.1.4,SYS.2.1",
               "cis", "10.1,10.2", "nist", "PR.PS,DE.CM", "dsgvo", "Art.32(1)(b)", "tom", "TOM.7"}),
       .Variants =
           {{.ID = "av-win",
             .Platform =
                 "Windows",
             .Title = "Microsoft Defender Antivirus: Echtzeit, Verhalten, Cloudschutz hoch, PUA "
                      "blockieren",
             .Path = "Intune Admin Center › Endpunktsicherheit › Antivirus › Windows › Microsoft "
                     "Defender Antivirus",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "av-mac",
             .Platform = "macOS",
             .Title = "Microsoft Defender for Endpoint (macOS) ausrollen",
             .Path = "Intune › Apps › macOS › Microsoft Defender for Endpoint + Onboarding-Paket",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Note = "Onboarding-Paket aus dem Defender-Portal nötig – manuell"}}},
      {.ID = "bl-tamper",
       .Area = "Endgeräte",
       .Title = "Manipulationsschutz für den Virenschutz",
       .Desc = "Schutz vor dem Abschalten von Defender durch Schadsoftware oder Benutzer.",
       .Sev = "medium",
       .Maps =
           mp({"iso27001", "A.8.7", "grundschutz", "OPS.1.1.4", "cis", "10.1", "nist", "PR.PS"}),
       .Variants = {{.ID = "tamper-win",
                     .Platform = "Windows",
                     .Title = "Manipulationsschutz aktivieren (Defender for Endpoint)",
                     .Path = "Defender-Portal › Einstellungen › Endpunkte › Erweiterte Features › "
                             "Manipulationsschutz bzw. Intune › Endpunktsicherheit › Antivirus › "
                             "Windows-Sicherheit",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Note = "Keine Schnittstelle: in Defender for Business/Endpoint mandantenweit "
                             "standardmäßig an – im Defender-Portal prüfen und bestätigen"}}},
      {.ID = "bl-firewall",
       .Area = "Endgeräte",
       .Title = "Firewall auf allen Geräten",
       .Desc = "Hostfirewall für alle Netzwerkprofile eingeschaltet, eingehende Verbindungen "
               "standardmäßig blockiert.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.20,A.8.22", "nis2", "Art.21(2)(a)", "grundschutz",
                   "SYS.2.1,NET.1.2", "cis", "4.4,4.5", "nist", "PR.IR", "dsgvo", "Art.32(1)(b)",
                   "tom", "TOM.7"}),
       .Variants = {{.ID = "fw-win",
                     .Platform = "Windows",
                     .Title = "Windows-Firewall Domäne/Privat/Öffentlich ein, eingehend blockieren",
                     .Path =
                         "Intune Admin Center › Endpunktsicherheit › Firewall › Windows-Firewall",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true},
                    {.ID = "fw-mac",
                     .Platform = "macOS",
                     .Title = "macOS-Firewall ein, Tarnmodus",
                     .Path = "Intune Admin Center › Endpunktsicherheit › Firewall › macOS-Firewall",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-updates",
       .Area = "Endgeräte",
       .Title = "Automatische Betriebssystem-Updates",
       .Desc = "Sicherheitsupdates werden automatisch mit kurzen Fristen installiert "
               "(Patchmanagement).",
       .Sev = "high",
       .Maps =
           mp({"iso27001", "A.8.8", "nis2", "Art.21(2)(e)", "grundschutz", "OPS.1.1.3,SYS.2.1",
               "cis", "7.3,7.4", "nist", "PR.PS,ID.RA", "dsgvo", "Art.32(1)(b)", "tom", "TOM.11"}),
       .Variants =
           {{.ID = "upd-win",
             .Platform =
                 "Windows",
             .Title =
                 "Update-Ring: Qualitätsupdates 3 Tage, Stichtag 2 Tage, Funktionsupdates 30 Tage",
             .Path = "Intune › Geräte › Windows › Updates für Windows 10 und höher › Update-Ringe",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "upd-mac",
             .Platform = "macOS",
             .Title = "Softwareupdates sofort installieren (kritisch, Konfiguration, Firmware, "
                      "sonstige)",
             .Path = "Intune › Geräte › macOS › Updaterichtlinien",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "upd-ios",
             .Platform = "iOS/iPadOS",
             .Title = "Updaterichtlinie: neueste Version außerhalb der Arbeitszeit",
             .Path = "Intune › Geräte › iOS/iPadOS › Updaterichtlinien",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "upd-and",
             .Platform = "Android",
             .Title = "Systemupdates automatisch (nur vollständig verwaltete Geräte)",
             .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue Richtlinie › "
                     "Android Enterprise (vollständig verwaltet) › Systemupdate",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Note = "Bei privaten Arbeitsprofil-Geräten nicht steuerbar – Mindest-OS über "
                     "Konformität"}}},
      {.ID = "bl-removable",
       .Area = "Endgeräte",
       .Title = "Wechseldatenträger sperren",
       .Desc = "USB-Speicher und andere Wechseldatenträger sind gesperrt; Ausnahmen nur für "
               "freigegebene Hardware-IDs.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.7.10,A.8.12", "nis2", "Art.21(2)(h)", "grundschutz",
                   "SYS.3.4,OPS.1.1.4", "cis", "10.3", "nist", "PR.DS", "dsgvo", "Art.32(1)(b)",
                   "tom", "TOM.4"}),
       .Variants =
           {{.ID = "rem-win",
             .Platform =
                 "Windows",
             .Title =
                 "Wechseldatenträger blockieren (Ausnahmen über Sicherheit › Wechseldatenträger)",
             .Path = "Intune Admin Center › Endpunktsicherheit › Verringerung der Angriffsfläche › "
                     "Gerätesteuerung",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true}}},
      {.ID = "bl-asr",
       .Area = "Endgeräte",
       .Title = "Regeln zur Verringerung der Angriffsfläche (ASR)",
       .Desc = "Office-Makros, Skripte aus E-Mail/Downloads, Credential-Diebstahl (LSASS) und "
               "untrusted USB-Prozesse werden blockiert.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.7,A.8.19", "nis2", "Art.21(2)(a)", "grundschutz",
                   "OPS.1.1.4,SYS.2.1", "cis", "10.5,2.7", "nist", "PR.PS", "tom", "TOM.11"}),
       .Variants = {{.ID = "asr-win",
                     .Platform = "Windows",
                     .Title = "ASR-Regeln: Office, Skripte, E-Mail-Inhalte, LSASS, USB, Adobe "
                              "Reader – blockieren",
                     .Path = "Intune Admin Center › Endpunktsicherheit › Verringerung der "
                             "Angriffsfläche › Regeln zur Verringerung der Angriffsfläche",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-smartscreen",
       .Area = "Endgeräte",
       .Title = "Web- und Downloadschutz (SmartScreen)",
       .Desc = "Warnungen vor schädlichen Websites und Downloads können nicht übergangen werden.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.23", "grundschutz", "NET.1.2,SYS.2.1", "cis", "9.3", "nist",
                   "PR.PS,DE.CM", "tom", "TOM.4"}),
       .Variants =
           {{.ID = "ss-win",
             .Platform =
                 "Windows",
             .Title = "SmartScreen: Warnungen für Apps und Dateien nicht übergehbar",
             .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue Richtlinie › "
                     "Windows › Geräteeinschränkungen › Microsoft Defender SmartScreen",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true},
            {.ID = "ss-mac",
             .Platform = "macOS",
             .Title = "Gatekeeper: nur App Store und verifizierte Entwickler",
             .Path = "Intune Admin Center › Endpunktsicherheit › macOS › Gatekeeper",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true}}},
      {.ID = "bl-laps",
       .Area = "Endgeräte",
       .Title = "Lokale Administratorkennwörter (LAPS)",
       .Desc = "Jedes Gerät hat ein eigenes, rotierendes lokales Admin-Kennwort, gesichert in "
               "Entra ID.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.5.17,A.8.2", "nis2", "Art.21(2)(i)", "grundschutz",
                   "ORP.4,SYS.2.1", "cis", "5.2,5.4", "nist", "PR.AA", "tom", "TOM.2"}),
       .Variants = {{.ID = "laps-win",
                     .Platform = "Windows",
                     .Title = "Windows LAPS: Sicherung in Entra ID, Rotation 30 Tage",
                     .Path = "Intune Admin Center › Endpunktsicherheit › Kontoschutz › Local admin "
                             "password solution (Windows LAPS)",
                     .Perm = "DeviceManagementConfiguration.ReadWrite.All",
                     .Auto = true}}},
      {.ID = "bl-mam",
       .Area = "Endgeräte",
       .Title = "App-Schutz für private Geräte (BYOD)",
       .Desc = "Outlook, Teams, OneDrive und Edge auf privaten Smartphones nur mit App-PIN, "
               "verschlüsselten App-Daten und ohne Weitergabe an private Apps.",
       .Sev = "medium",
       .Maps =
           mp({"iso27001", "A.6.7,A.8.1,A.8.12", "nis2", "Art.21(2)(i)", "grundschutz", "SYS.3.2.2",
               "cis", "4.1,3.3", "nist", "PR.DS", "dsgvo", "Art.32(1)(b)", "tom", "TOM.4"}),
       .Variants = {
           {.ID = "mam-ios",
            .Platform = "iOS/iPadOS",
            .Title = "App-Schutzrichtlinie iOS (Outlook, Teams, OneDrive, Edge)",
            .Path = "Intune › Apps › App-Schutzrichtlinien › Richtlinie erstellen › iOS/iPadOS",
            .Perm = "DeviceManagementApps.ReadWrite.All",
            .Auto = true,
            .Group = true},
           {.ID = "mam-and",
            .Platform = "Android",
            .Title = "App-Schutzrichtlinie Android (Outlook, Teams, OneDrive, Edge)",
            .Path = "Intune › Apps › App-Schutzrichtlinien › Richtlinie erstellen › Android",
            .Perm = "DeviceManagementApps.ReadWrite.All",
            .Auto = true,
            .Group = true}}}};
  // License is matched by substring in hasLicense: "Windows Enterprise E3" asks for the feature
  // WINE and "Defender for Business / Endpoint" for MDE. A text that hasLicense does not recognise
  // counts as licensed, so a reworded licence can silently stop the hint about a missing one. The
  // Windows variants here carry a .Name with the display name of a policy, while the two "Intune"
  // variants have none because they change tenant-wide settings. "Intune" is also not one of the
  // platforms that eval.cpp counts devices for, so those two are not marked as not applicable when
  // a tenant has no devices. Impact holds what users will notice.
  t.ext = {
      {.ID = "bl-credguard",
       .Area = "Endgeräte",
       .Title = "Schutz der Anmeldeinformationen (Credential Guard, LSA-Schutz)",
       .Desc = "Virtualisierungsbasierte Sicherheit schützt Anmeldedaten im Arbeitsspeicher vor "
               "Diebstahl (Pass-the-Hash, Mimikatz); der LSA-Prozess lädt nur signierten Code.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.5,A.8.7", "nis2", "Art.21(2)(j)", "grundschutz",
                   "SYS.2.1,SYS.2.2.3", "cis", "4.1,10.5", "nist", "PR.PS,PR.AA", "tom", "TOM.2"}),
       .Variants =
           {{.ID = "cg-win",
             .Platform = "Windows",
             .Title = "Credential Guard mit UEFI-Sperre, virtualisierungsbasierte Sicherheit, "
                      "System Guard",
             .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue Richtlinie › "
                     "Windows › Endpunktschutz › Microsoft Defender Credential Guard",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .License = "Windows Enterprise E3",
             .Auto = true,
             .Note = "Wirkt nur auf Windows Enterprise/Education mit TPM 2.0, Secure Boot und "
                     "Virtualisierung – auf Windows Pro/Business ohne Funktion",
             .Name = "Pelkar – Credential Guard (Windows)"},
            {.ID = "lsa-win",
             .Platform = "Windows",
             .Title = "LSA-Schutz (RunAsPPL) mit UEFI-Sperre",
             .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue Richtlinie › "
                     "Windows › Einstellungskatalog › Local Security Authority › Configure Lsa "
                     "Protected Process",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true,
             .Note =
                 "Treiber oder Plug-ins ohne Microsoft-Signatur (z. B. alte Smartcard-Software) "
                 "laden danach nicht mehr in LSA – Ereignisprotokoll „CodeIntegrity“ prüfen",
             .Name = "Pelkar – LSA-Schutz (Windows)"}}},
      {.ID = "bl-ntlm",
       .Area = "Endgeräte",
       .Title = "Sichere Netzwerkanmeldung (NTLMv2, SMB-Signatur)",
       .Desc = "Nur NTLMv2 mit 128-Bit-Sitzungssicherheit, keine LM-Hashes, SMB-Pakete werden "
               "immer signiert, keine anonyme Auflistung von Konten und Freigaben.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.20,A.8.5", "grundschutz", "SYS.2.1,NET.1.2", "cis", "4.8,3.10",
                   "nist", "PR.PS,PR.DS", "tom", "TOM.4"}),
       .Variants =
           {{.ID = "ntlm-win",
             .Platform = "Windows",
             .Title = "LAN-Manager-Authentifizierung nur NTLMv2, SMB-Client signiert immer, keine "
                      "anonyme Enumeration",
             .Path = "Intune Admin Center › Geräte › Konfiguration › Erstellen › Neue Richtlinie › "
                     "Windows › Endpunktschutz › Lokale Geräte-Sicherheitsoptionen",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true,
             .Note = "Zuerst einer Testgruppe zuweisen",
             .Name = "Pelkar – Netzwerkanmeldung NTLMv2 und SMB-Signatur (Windows)",
             .Impact = "Sehr alte NAS-Speicher, Scanner oder Drucker, die nur NTLMv1/SMB1 "
                       "beherrschen, sind danach nicht mehr erreichbar."}}},
      {.ID = "bl-ransomware",
       .Area = "Endgeräte",
       .Title = "Netzwerkschutz und überwachter Ordnerzugriff",
       .Desc = "Defender blockiert Verbindungen zu bösartigen Domänen in allen Programmen; der "
               "überwachte Ordnerzugriff schützt Dokumente vor Verschlüsselung durch Ransomware "
               "(zunächst im Überwachungsmodus).",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.7,A.8.23", "nis2", "Art.21(2)(a)", "grundschutz", "OPS.1.1.4",
                   "cis", "10.1,9.3", "nist", "PR.PS,DE.CM", "tom", "TOM.7"}),
       .Variants =
           {{.ID = "netprot-win",
             .Platform = "Windows",
             .Title = "Netzwerkschutz: Blockieren · Überwachter Ordnerzugriff: Überwachungsmodus",
             .Path = "Intune Admin Center › Endpunktsicherheit › Antivirus bzw. Verringerung der "
                     "Angriffsfläche",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .Auto = true,
             .Note = "Ordnerzugriff nach 2–4 Wochen Auswertung (Defender-Portal › Berichte) auf "
                     "„Blockieren“ stellen",
             .Name = "Pelkar – Netzwerkschutz und Ordnerzugriff (Windows)"}}},
      {.ID = "bl-edr",
       .Area = "Endgeräte",
       .Title = "Erkennung und Reaktion am Endpunkt (EDR)",
       .Desc =
           "Alle Windows-Geräte sind in Defender for Business/Endpoint eingebunden; verdächtiges "
           "Verhalten wird erkannt, Geräte können isoliert und automatisch untersucht werden.",
       .Sev = "high",
       .Maps = mp({"iso27001", "A.8.16,A.8.7", "nis2", "Art.21(2)(b)", "grundschutz",
                   "DER.1,OPS.1.1.4", "cis", "13.2,10.1", "nist", "DE.CM,RS.MI", "tom", "TOM.7"}),
       .Variants =
           {{.ID = "edr-win",
             .Platform = "Windows",
             .Title =
                 "EDR-Onboarding über den Defender-Connector (Paket automatisch aus dem Connector)",
             .Path = "Intune Admin Center › Endpunktsicherheit › Endpunkterkennung und -antwort",
             .Perm = "DeviceManagementConfiguration.ReadWrite.All",
             .License = "Defender for Business / Endpoint",
             .Auto = true,
             .Note = "Voraussetzung: Defender-Portal › Einstellungen › Endpunkte › Erweiterte "
                     "Features › „Microsoft Intune-Verbindung“ = Ein; dort auch „EDR im "
                     "Blockmodus“ und „Automatisierte Untersuchung“ einschalten",
             .Name = "Pelkar – EDR-Onboarding (Windows)"}}},
      {.ID = "bl-intune-tenant",
       .Area = "Endgeräte",
       .Title = "Intune-Grundeinstellungen",
       .Desc = "Geräte ohne zugewiesene Konformitätsrichtlinie gelten als nicht konform; private "
               "Windows-Geräte können sich nicht in Intune registrieren.",
       .Sev = "medium",
       .Maps = mp({"iso27001", "A.8.1,A.5.9", "grundschutz", "SYS.3.2.2,SYS.2.1", "cis", "1.1,4.1",
                   "nist", "ID.AM,PR.PS", "tom", "TOM.11"}),
       .Variants = {
           {.ID = "intune-securebydefault",
            .Platform = "Intune",
            .Title =
                "„Geräte ohne zugewiesene Konformitätsrichtlinie markieren als“ = Nicht konform",
            .Path =
                "Intune Admin Center › Geräte › Konformität › Konformitätsrichtlinieneinstellungen",
            .Perm = "DeviceManagementConfiguration.ReadWrite.All",
            .Auto = true,
            .Impact = "Geräte ohne Konformitätsrichtlinie verlieren über den bedingten Zugriff den "
                      "Zugang zu Microsoft 365."},
           {.ID = "intune-personal-win",
            .Platform = "Intune",
            .Title = "Registrierungsbeschränkung: private Windows-Geräte blockieren",
            .Path = "Intune Admin Center › Geräte › Geräteonboarding › Registrierung › "
                    "Geräteplattformbeschränkung › Windows",
            .Perm = "DeviceManagementServiceConfig.ReadWrite.All",
            .Auto = true,
            .Note = "Nur mit Windows Autopilot sinnvoll – sonst gelten auch neue Firmen-PCs als "
                    "„privat“",
            .Impact = "Neue Windows-PCs lassen sich nur noch über Autopilot oder durch die IT "
                      "registrieren."}}}};
  // Each entry pairs the ID of a requirement with one more variant for it, so the first string has
  // to equal an existing requirement ID exactly; "bl-laps" is defined in core with the variant
  // "laps-win". The tenant switch is a variant of its own because it needs another permission, the
  // Policy one instead of the Intune one, and because Windows devices can only back up their local
  // administrator passwords to Entra ID once it is on. Its platform is "Entra ID", so a tenant
  // without Windows devices does not make it not applicable, whereas "laps-win" without a matching
  // policy would be.
  t.added = {
      {"bl-laps",
       {.ID = "laps-entra",
        .Platform = "Entra ID",
        .Title = "Microsoft Entra LAPS im Mandanten aktivieren (Voraussetzung für Windows LAPS)",
        .Path = "Entra Admin Center › Entra ID › Geräte › Geräteeinstellungen › „Microsoft Entra "
                "Local Administrator Password Solution (LAPS) aktivieren“ = Ja",
        .Perm = "Policy.ReadWrite.DeviceConfiguration",
        .Auto = true}}};
  // The local is moved or built in place in the caller, so the nested vectors and strings are not
  // copied here. Nothing is cached in this function: a caller that wants references into the
  // tables has to keep the returned value alive.
  return t;
}

}  // namespace pelkar
