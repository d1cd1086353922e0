// A small security story per customer: demo values only, from reserved ranges (RFC 5737
// addresses, ".example" and ".invalid" hosts, fixed hashes), persons and devices as seeded.

#include "m365sim/world/xdr_seed.h"

#include <vector>

#include "base/msgraph.h"
#include "base/text.h"

namespace pelkar {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr std::string_view kPortal = "https://security.microsoft.com";

// Seeds are written as positional lists, so the order of the fields matters: swapping two of the
// neighbouring strings would still compile. age, first and last are distances back from the build
// moment, so a larger value is an earlier time: age is when the alert was created, first and last
// bound the activity.
struct Seed {
  std::string id, inc, title, sev, status, svc, det, cat, desc, rec, threat, classif, determ;
  std::vector<std::string> mitre;
  simDuration age, first, last;
  Json evidence;
};

// Builds evidence, alerts and incidents for one tenant. The methods are const yet incident still
// adds to the tenant, since t is a reference. ts is also only referenced and has to live as long
// as the context.
struct Ctx {
  simTenant& t;
  const std::function<std::string(simDuration)>& ts;

  // The fields common to all evidence kinds. Verdict and remediation start at "suspicious" and
  // "none", and callers overwrite them where the story differs. The creation time is one hour back
  // for every item, whatever the age of its alert.
  Json base(std::string_view type) const {
    return Json{{"@odata.type", "#microsoft.graph.security." + std::string(type)},
                {"createdDateTime", ts(hours(1))},
                {"verdict", "suspicious"},
                {"remediationStatus", "none"},
                {"roles", Json::array()}};
  }
  // Looks the host up among the tenant's managed devices, ignoring case, to link the evidence to a
  // real device id. With managed set to false, or when no name matches, the id stays empty and the
  // rest is filled in all the same.
  Json device(std::string_view host, bool managed = true) const {
    Json e = base("deviceEvidence");
    std::string aad;
    if (managed) {
      for (const Json& d : t.Devices) {
        if (equalFold(js(d, "deviceName"), host)) {
          aad = js(d, "azureADDeviceId");
          break;
        }
      }
    }
    // Host names are given as the device list writes them and lowered here: "HARTMANN-NB-03"
    // becomes "hartmann-nb-03" followed by the tenant's domain.
    e["deviceDnsName"] = toLower(host) + "." + t.Domain;
    e["hostName"] = toLower(host);
    e["osPlatform"] = "Windows11";
    e["azureAdDeviceId"] = aad;
    e["riskScore"] = "medium";
    e["healthStatus"] = "active";
    return e;
  }
  std::string upn(std::string_view key) const { return std::string(key) + "@" + t.Domain; }
  // Takes name and address from the tenant's user when there is one. Otherwise the address is put
  // together from key and domain and the display name stays empty, so a missing person does not
  // stop the seeding.
  Json user(std::string_view key) const {
    Json e = base("userEvidence");
    const Json* u = t.user(upn(key));
    e["userAccount"] = Json{{"accountName", std::string(key)},
                            {"userPrincipalName", u ? js(*u, "userPrincipalName") : upn(key)},
                            {"displayName", u ? js(*u, "displayName") : ""}};
    return e;
  }
  Json ip(std::string_view addr, std::string_view country) const {
    Json e = base("ipEvidence");
    e["ipAddress"] = addr;
    e["countryLetterCode"] = country;
    return e;
  }
  Json mailbox(std::string_view addr, std::string_view name) const {
    Json e = base("mailboxEvidence");
    e["primaryAddress"] = addr;
    e["displayName"] = name;
    return e;
  }
  // The flag moves verdict and remediation together: a malicious address counts as dealt with, any
  // other keeps the "suspicious" and "none" of base.
  Json url(std::string_view u, bool malicious) const {
    Json e = base("urlEvidence");
    e["url"] = u;
    if (malicious) {
      e["verdict"] = "malicious";
      e["remediationStatus"] = "remediated";
    }
    return e;
  }
  // A size of 0 means that none is known; the member is then left out instead of reporting an
  // empty file.
  Json file(std::string_view name, std::string_view path, std::string_view sha, int size) const {
    Json e = base("fileEvidence");
    Json d{{"fileName", name}, {"filePath", path}, {"sha256", sha}};
    if (size > 0) d["fileSize"] = size;
    e["fileDetails"] = std::move(d);
    return e;
  }

  // Turns a seed into the full alert record. The last update is placed halfway between the last
  // activity and the build moment: activity that ended 4 hours ago gives an update 2 hours ago.
  // That keeps it from ever lying before the activity or in the future.
  Json alert(const Seed& s) const {
    // Only the "da" prefix is cut off: "da638901000000001_-1" gives "638901000000001_-1", while
    // ids beginning with "ad" or "fa" are used whole.
    const std::string provider = s.id.starts_with("da") ? s.id.substr(2) : s.id;
    Json a{{"id", s.id},
           {"providerAlertId", provider},
           {"incidentId", s.inc},
           {"status", s.status},
           {"severity", s.sev},
           {"classification", s.classif},
           {"determination", s.determ},
           {"serviceSource", s.svc},
           {"detectionSource", s.det},
           {"title", s.title},
           {"description", s.desc},
           {"recommendedActions", s.rec},
           {"category", s.cat},
           {"threatDisplayName", s.threat},
           {"mitreTechniques", s.mitre},
           {"evidence", s.evidence},
           {"alertWebUrl", std::string(kPortal) + "/alerts/" + s.id + "?tid=" + t.ID},
           {"incidentWebUrl", std::string(kPortal) + "/incidents/" + s.inc + "?tid=" + t.ID},
           {"createdDateTime", ts(s.age)},
           {"firstActivityDateTime", ts(s.first)},
           {"lastActivityDateTime", ts(s.last)},
           {"lastUpdateDateTime", ts(s.last / 2)},
           {"assignedTo", nullptr}};
    // Only resolved alerts carry this member at all. A third of the distance to the last activity
    // keeps it after that activity: 72 hours back gives a resolution 24 hours back.
    if (s.status == "resolved") a["resolvedDateTime"] = ts(s.last / 3);
    return a;
  }

  // Stores the alerts of one incident and then the incident itself, which refers to them by id
  // only. The list must not be empty, and all its seeds must carry the same incident number,
  // because each alert writes its own while the incident takes that of the first.
  void incident(std::string_view name, const std::vector<Seed>& seeds) const {
    Json ids = Json::array();
    for (const Seed& s : seeds) {
      t.XdrAlerts.push_back(alert(s));
      ids.push_back(Json{{"id", s.id}});
    }
    // The first seed alone decides number, status, severity and times of the incident, so the
    // order of the list matters. Incident 41 is created 5 hours back with severity "medium"
    // because the PowerShell alert leads. A status other than "resolved", such as "new" or
    // "inProgress", makes the incident "active".
    const Seed& f = seeds.front();
    t.XdrIncidents.push_back(
        Json{{"id", f.inc},
             {"displayName", name},
             {"status", f.status == "resolved" ? "resolved" : "active"},
             {"severity", f.sev},
             {"createdDateTime", ts(f.age)},
             {"lastUpdateDateTime", ts(f.last)},
             {"incidentWebUrl", std::string(kPortal) + "/incidents/" + f.inc + "?tid=" + t.ID},
             {"alerts", std::move(ids)}});
  }
};

// These names fill the service source and often the detection source as well; alerts found by a
// particular component give "antivirus" or "smartScreen" for the latter.
constexpr std::string_view kMde = "microsoftDefenderForEndpoint";
constexpr std::string_view kMdo = "microsoftDefenderForOffice365";
constexpr std::string_view kIdp = "azureAdIdentityProtection";

// Three incidents: one with two alerts on two devices, one sign-in and one mail case already
// closed. Hosts and user keys must match what the tenant was seeded with, otherwise device ids and
// display names stay empty.
void lawFirm(const Ctx& c) {
  Json proc = c.base("processEvidence");
  // Process evidence occurs only here, so it is assembled on the spot from base instead of by a
  // method of its own.
  proc["processCommandLine"] =
      "powershell.exe -NoProfile -WindowStyle Hidden -EncodedCommand "
      "SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIABOAGUAdAAuAFcAZQBiAEMAbABpAGUAbgB0ACkA…";
  proc["processId"] = 7412;
  proc["imageFile"] = Json{{"fileDetails",
                            {{"fileName", "powershell.exe"},
                             {"filePath", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0"}}}};
  Json file = c.file("Rechnung_2026-1047.pdf.exe", "C:\\Users\\melanie\\Downloads",
                     "3f5d0c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a392817060f1e", 482304);
  // These three values replace or extend what base set, so that the file agrees with its alert,
  // which says the malware was blocked and quarantined.
  file["detectionStatus"] = "prevented";
  file["remediationStatus"] = "remediated";
  file["verdict"] = "malicious";
  // The times tell the order of events: the first activity lies 5 hours and 10 minutes back and
  // the alert follows ten minutes later. In the second alert the gap is five minutes. Empty
  // strings for threat, classification and determination mark an alert nobody has assessed yet.
  c.incident("Mehrstufiger Vorfall mit Ausführung und Schadsoftware auf mehreren Endpunkten",
             {{"da638901000000001_-1",
               "41",
               "Verdächtiges PowerShell-Befehlszeilenargument",
               "medium",
               "new",
               std::string(kMde),
               std::string(kMde),
               "Execution",
               "PowerShell wurde mit einem verschleierten, Base64-codierten Befehl gestartet – ein "
               "Weg, unbemerkt Code nachzuladen und Sicherheitsprodukte zu umgehen. Übergeordneter "
               "Prozess war WINWORD.EXE, was auf ein Makro in einem Office-Dokument hinweist.",
               "1. Prozessbaum untersuchen und das auslösende Dokument ermitteln.\n2. Gerät bei "
               "Bestätigung im Defender-Portal isolieren.\n3. Vollständige Antivirus-Überprüfung "
               "ausführen.\n4. Makros aus dem Internet per Richtlinie blockieren (ASR-Regel: "
               "Office-Apps dürfen keine untergeordneten Prozesse erstellen).",
               "",
               "",
               "",
               {"T1059.001", "T1027", "T1204.002"},
               hours(5),
               hours(5) + minutes(10),
               hours(4),
               Json::array({c.device("HARTMANN-NB-03"), c.user("stefan.vogel"), proc,
                            c.ip("203.0.113.45", "NL")})},
              {"da638901000000002_-1",
               "41",
               "Schadsoftware blockiert: 'Trojan:Win32/Wacatac.B!ml'",
               "high",
               "inProgress",
               std::string(kMde),
               "antivirus",
               "Malware",
               "Defender Antivirus hat die Schadsoftware in einem heruntergeladenen "
               "E-Mail-Anhang erkannt und unter Quarantäne gestellt. Diese Familie lädt weitere "
               "Schadsoftware nach und kann Anmeldedaten stehlen.",
               "1. In der Gerätezeitachse prüfen, ob die Datei ausgeführt wurde.\n2. Mails des "
               "Absenders im Explorer von Defender for Office 365 suchen und löschen.\n3. Wurde "
               "die Datei ausgeführt: Kennwort des Benutzers zurücksetzen.",
               "Trojan:Win32/Wacatac.B!ml",
               "truePositive",
               "malware",
               {"T1566.001", "T1204.002"},
               hours(2),
               hours(2) + minutes(5),
               hours(2),
               Json::array({c.device("HARTMANN-NB-02"), c.user("melanie"), file})}});
  // A single moment, so creation, first and last activity are all 20 hours back, and the derived
  // last update falls 10 hours back. The evidence names a user and an address but no device.
  c.incident("Anmeldung von ungewöhnlichem Standort",
             {{"ad638901000000003",
               "42",
               "Anmeldung von einem unbekannten Standort",
               "informational",
               "new",
               std::string(kIdp),
               std::string(kIdp),
               "InitialAccess",
               "Entra ID Protection hat eine erfolgreiche Anmeldung mit MFA von einem für den "
               "Benutzer ungewöhnlichen Standort (Amsterdam, NL) festgestellt.",
               "Benutzer befragen (Reise, VPN); andernfalls Kennwort zurücksetzen und Sitzungen "
               "widerrufen.",
               "",
               "",
               "",
               {"T1078"},
               hours(20),
               hours(20),
               hours(20),
               Json::array({c.user("stefan.vogel"), c.ip("198.51.100.23", "NL")})}});
  // Its only alert is resolved, which closes the incident too and gives the alert a resolution
  // time. The mailbox address is built from the tenant's domain and the display name is the
  // tenant's own name.
  c.incident(
      "Phishing-E-Mail nach Zustellung entfernt",
      {{"fa638901000000004",
        "40",
        "E-Mail-Nachrichten mit schädlicher URL nach der Zustellung entfernt",
        "low",
        "resolved",
        std::string(kMdo),
        std::string(kMdo),
        "InitialAccess",
        "Zero-Hour Auto Purge (ZAP) hat 3 Nachrichten nach der Zustellung aus Postfächern "
        "entfernt, weil ihre URL nachträglich als Phishing eingestuft wurde.",
        "Keine Aktion erforderlich; optional die URL-Klicks im Threat Explorer prüfen.",
        "",
        "truePositive",
        "phishing",
        {"T1566.002"},
        hours(72),
        hours(72),
        hours(72),
        Json::array({c.mailbox(c.upn("kanzlei"), c.t.Name),
                     c.url("https://docusign-review.phish.invalid/dokument/freigabe", true)})}});
}

// Three incidents with one alert each, in the states "inProgress", "new" and "resolved", so that
// the tenant shows two active incidents and one closed.
void bakery(const Ctx& c) {
  // The attempts start 9 hours back, the alert follows an hour later and the activity runs on for
  // another hour. The server is passed as not managed, so no device id is looked up for it.
  c.incident(
      "Brute-Force-Angriff auf Server",
      {{"da638902000000005_-1",
        "17",
        "Mehrere fehlgeschlagene Anmeldeversuche",
        "medium",
        "inProgress",
        std::string(kMde),
        std::string(kMde),
        "CredentialAccess",
        "Mehr als 400 fehlgeschlagene Anmeldungen von einer externen IP-Adresse innerhalb kurzer "
        "Zeit am Server (Verdacht auf Brute-Force über RDP).",
        "RDP nicht ins Internet freigeben (VPN oder Gateway), das Konto prüfen, die Adresse an "
        "der Firewall sperren.",
        "",
        "",
        "",
        {"T1110.001", "T1021.001"},
        hours(8),
        hours(9),
        hours(7),
        Json::array({c.device("BRANDT-SRV01", false), c.ip("192.0.2.77", "RU")})}});
  // The mailbox takes address and name from the user evidence instead of spelling them out, so
  // both items name the same person even when user falls back to the built address.
  c.incident(
      "Verdächtige Posteingangsregel",
      {{"fa638902000000006",
        "18",
        "Verdächtige Posteingangsregel zum Weiterleiten/Löschen erstellt",
        "low",
        "new",
        std::string(kMdo),
        std::string(kMdo),
        "DefenseEvasion",
        "Für das Postfach wurde eine Regel erstellt, die Nachrichten mit „Rechnung“ im Betreff "
        "in den Ordner „RSS-Feeds“ verschiebt – ein Trick nach Kontoübernahmen, um Antworten zu "
        "verbergen.",
        "Regel prüfen und entfernen, Anmeldungen des Benutzers der letzten 7 Tage prüfen, bei "
        "Bedarf Kennwort zurücksetzen.",
        "",
        "",
        "",
        {"T1564.008", "T1114.003"},
        hours(30),
        hours(30),
        hours(30),
        Json::array(
            {c.user("thomas"), c.mailbox(js(c.user("thomas")["userAccount"], "userPrincipalName"),
                                         js(c.user("thomas")["userAccount"], "displayName"))})}});
  // Resolved, with activity 120 hours back, so the resolution time comes out at 40 hours back.
  c.incident("Schädliche URL blockiert",
             {{"fa638902000000007",
               "16",
               "Klick auf potenziell schädliche URL wurde blockiert",
               "informational",
               "resolved",
               std::string(kMdo),
               std::string(kMdo),
               "InitialAccess",
               "Sichere Links hat eine als schädlich bekannte URL blockiert; der Benutzer hat die "
               "Warnseite nicht umgangen.",
               "Keine Aktion erforderlich.",
               "",
               "informationalExpectedActivity",
               "",
               {"T1204.001"},
               hours(120),
               hours(120),
               hours(120),
               Json::array({c.user("lena"),
                            c.url("http://paypal-konto-login.phish.invalid/anmelden", true)})}});
}

// Two incidents on the same device, one resolved and one new. The file is given without a size,
// and its verdict stays at the "suspicious" of base although it was removed.
void practice(const Ctx& c) {
  Json file = c.file("PDF-Converter-Setup.exe", "C:\\Users\\empfang\\Downloads",
                     "9a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9", 0);
  file["remediationStatus"] = "remediated";
  // The empty braces among the fields are the technique list, which becomes an empty JSON list;
  // they must stay, since the durations after them are matched by position.
  c.incident("Unerwünschte Software",
             {{"da638903000000008_-1",
               "7",
               "Potenziell unerwünschte Anwendung (PUA) blockiert",
               "low",
               "resolved",
               std::string(kMde),
               "antivirus",
               "UnwantedSoftware",
               "Defender Antivirus hat eine potenziell unerwünschte Anwendung (Adware oder "
               "Bundleware) beim Herunterladen blockiert und entfernt.",
               "Keine Aktion erforderlich; den PUA-Schutz im Blockiermodus lassen.",
               "PUA:Win32/Presenoker",
               "truePositive",
               "unwantedSoftware",
               {},
               hours(26),
               hours(26),
               hours(26),
               Json::array({c.device("LORENZ-EMPF"), file})}});
  // The address is passed as not malicious: the user heeded the warning, so nothing was remediated
  // and the verdict remains "suspicious".
  c.incident(
      "SmartScreen-Warnung",
      {{"da638903000000009_-1",
        "8",
        "Microsoft Defender SmartScreen hat eine unsichere Website gemeldet",
        "informational",
        "new",
        std::string(kMde),
        "smartScreen",
        "InitialAccess",
        "SmartScreen hat vor einer Website gewarnt, die als Verbreiter von Schadsoftware bekannt "
        "ist; der Benutzer hat die Warnung beachtet.",
        "Benutzer zu Phishing schulen; Netzwerkschutz in den Blockiermodus schalten.",
        "",
        "",
        "",
        {"T1189"},
        hours(4),
        hours(4),
        hours(4),
        Json::array({c.device("LORENZ-EMPF"),
                     c.url("https://gesundheit-ratgeber.example/download/ratgeber.zip", false)})}});
}

}  // namespace

// Each call appends without looking for earlier entries, so a second run would double all alerts
// and incidents.
void simSecurity(msSim& sim, const std::function<std::string(simDuration)>& ts) {
  // A tenant that is not in the simulation is passed over silently. The context lives only for the
  // one call, which is enough because the seeding functions keep nothing of it.
  const auto run = [&](std::string_view id, void (*seed)(const Ctx&)) {
    const auto it = sim.tenants.find(id);
    if (it != sim.tenants.end()) seed(Ctx{it->second, ts});
  };
  // The ids are written out and must equal the keys of the tenants in the simulation; if one
  // differs, that tenant simply ends up without incidents.
  run("7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34", lawFirm);
  run("3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10", bakery);
  run("c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91", practice);
}

}  // namespace pelkar
