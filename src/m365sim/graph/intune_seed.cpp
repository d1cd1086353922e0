// The seeding on top of the built tenants: mailbox permissions, Intune apps and policies,
// device control and the secure score (one tenant after another), then the Defender alerts,
// one service-health issue per tenant and the quarantine. The tenants are visited in the
// order they are built, and every draw is taken in the order written here.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/graph/device_control.h"

namespace pelkar {

namespace {

using std::chrono::hours;

// Both seedTenantData and seedServiceHealth walk this list and draw from the shared generator on
// the way, so reordering or inserting an entry changes the ids and numbers of the tenants after
// it.
constexpr std::array<std::string_view, 4> kVisit{demo::kBakery.tenantId, demo::kLawFirm.tenantId,
                                                 demo::kPractice.tenantId, demo::kProviderTenantId};

// The count is widened to 64 bits before it is multiplied into seconds; days(500) is 43,200,000
// seconds.
constexpr simDuration days(int n) {
  return simDuration(int64_t(n) * 86400);
}

// The lookup result is dereferenced at once, so the id must belong to a tenant that is already
// built. The reference points into the simulator's own map, so writes through it change the stored
// tenant.
simTenant& tenant(const simSeed& s, std::string_view id) {
  return s.sim.tenants.find(id)->second;
}

// This target needs no group id, which lets groupTarget use it as the fallback for a group it
// can't find.
Json allDevices() {
  return Json{{"@odata.type", "#microsoft.graph.allDevicesAssignmentTarget"}};
}

// The target of the first group named `name`; all devices when the tenant has none.
Json groupTarget(const simTenant& t, std::string_view name) {
  for (const Json& g : t.Groups) {
    if (js(g, "displayName") == name) {
      return Json{{"@odata.type", "#microsoft.graph.groupAssignmentTarget"},
                  {"groupId", js(g, "id")}};
    }
  }
  return allDevices();
}

// Grants rights on each shared mailbox to at most the first three entries of t.Users. It takes
// nothing from the generator, so it has no effect on the ids drawn after it.
void seedMailboxPermissions(simTenant& t) {
  for (const Json& m : t.Mailboxes) {
    if (js(m, "RecipientTypeDetails") != "SharedMailbox") continue;
    const std::string box = js(m, "PrimarySmtpAddress");
    // The bound counts positions in the list, not grants: if the second user is a shared account,
    // only the first and third get FullAccess. A tenant with fewer than three users just ends the
    // loop sooner.
    for (size_t i = 0; i < t.Users.size() && i <= 2; ++i) {
      const Json& u = t.Users[i];
      // A user without the "_shared" key counts as a person.
      if (u.value("_shared", false)) continue;
      const std::string upn = js(u, "userPrincipalName");
      t.MbxPerms.push_back(Json{{"Identity", box},
                                {"User", upn},
                                {"AccessRights", Json::array({"FullAccess"})},
                                {"IsInherited", false},
                                {"Deny", false}});
      // SendAs goes to position 0 alone. When that entry is a shared account, the skip above is
      // taken first and the mailbox gets no SendAs row.
      if (i == 0) {
        t.RcpPerms.push_back(Json{{"Identity", box},
                                  {"Trustee", upn},
                                  {"AccessRights", Json::array({"SendAs"})},
                                  {"IsInherited", false}});
      }
    }
  }
}

// Counts that the rules make negative in a tenant without Windows devices stay at zero.
double count(int n) {
  // For example, n - 1 with n = 0 is -1 and becomes 0.0. The result is a double, so these counts
  // are stored as floating-point JSON numbers like the literal 0.0 beside them.
  return static_cast<double>(std::max(n, 0));
}

// Bundles what the app and policy rows of one tenant have in common. It holds references to the
// seed and the tenant, so it must not outlive the call that creates it.
struct intuneSeed {
  const simSeed& s;
  simTenant& t;
  int n;  // Windows devices, those with detected applications

  // Appends one app with exactly one assignment. Two ids are drawn, first the app's and then the
  // assignment's; swapping them would give both different values. An empty version or package
  // leaves its key out of the object instead of storing an empty text.
  void addApp(std::string_view type, std::string_view name, std::string_view publisher,
              std::string_view version, std::string_view package, std::string_view intent,
              const Json& target, int installed) {
    Json a = Json::object();
    // The key is present with a null value, which a reader can tell apart from a missing key.
    a["description"] = nullptr;
    a["@odata.type"] = "#microsoft.graph." + std::string(type);
    a["id"] = gid(s.rng);
    a["displayName"] = name;
    a["publisher"] = publisher;
    a["createdDateTime"] = s.ts(days(300));
    a["lastModifiedDateTime"] = s.ts(days(40));
    a["publishingState"] = "published";
    a["isAssigned"] = true;
    if (!version.empty()) a["displayVersion"] = version;
    if (!package.empty()) a["packageIdentifier"] = package;
    a["_assignments"] =
        Json::array({Json{{"id", gid(s.rng)}, {"intent", intent}, {"target", target}}});
    // The failure test below uses this clamped value, not the raw argument. With n = 0 and
    // installed = -1, done is 0, 0 < 0 is false, and no failure is reported.
    const double done = count(installed);
    // A shortfall is reported as one failed device whatever its size: n = 4 with 3 installed gives
    // 3 and 1, and n = 4 with 1 installed gives 1 and 1. The counts therefore need not add up to
    // n.
    a["_summary"] = Json{{"installedDeviceCount", done},
                         {"failedDeviceCount", done < n ? 1.0 : 0.0},
                         {"pendingInstallDeviceCount", 0.0},
                         {"notInstalledDeviceCount", 0.0},
                         {"notApplicableDeviceCount", 0.0}};
    t.Apps.push_back(std::move(a));
  }

  // Appends one policy of any kind to the tenant's single policy list; "_kind" is what tells
  // compliance, configuration and catalog entries apart. The generator is used three times in a
  // fixed sequence: policy id, age of the last change, assignment id.
  void addPolicy(std::string_view kind, std::string_view type, std::string_view name,
                 std::string_view platform, const Json& target, int success, int error, int pending,
                 std::initializer_list<std::string_view> settings) {
    Json p = Json::object();
    p["description"] = nullptr;
    p["id"] = gid(s.rng);
    p["@odata.type"] = "#microsoft.graph." + std::string(type);
    p["displayName"] = name;
    p["_kind"] = kind;
    p["_platform"] = platform;
    p["createdDateTime"] = s.ts(days(500));
    // The draw is added to a floor of 5 days, so a draw of 12 dates the change 17 days back, well
    // after the creation date of 500 days.
    p["lastModifiedDateTime"] = s.ts(days(5 + static_cast<int>(s.rng.below(80))));
    p["_assignments"] = Json::array({Json{{"id", gid(s.rng)}, {"target", target}}});
    p["_overview"] = Json{
        {"successCount", count(success)}, {"errorCount", count(error)}, {"failedCount", 0.0},
        {"pendingCount", count(pending)}, {"notApplicableCount", 0.0},  {"conflictCount", 0.0}};
    // The settings are display lines of the form "name: value", copied in the order given.
    Json list = Json::array();
    for (std::string_view e : settings) list.push_back(e);
    p["_settings"] = std::move(list);
    t.Policies.push_back(std::move(p));
  }
};

// Fills the app and policy lists of one tenant. The order of the calls is the order of the entries
// in t.Apps and t.Policies and also the order of the draws, so a new entry placed in the middle
// changes the ids of everything seeded later.
void seedIntune(const simSeed& s, simTenant& t) {
  intuneSeed q{s, t, static_cast<int>(t.Detected.size())};
  const int n = q.n;
  const Json devices = allDevices();
  const Json licensed{{"@odata.type", "#microsoft.graph.allLicensedUsersAssignmentTarget"}};
  // In a tenant without this group the target becomes all devices, so the assignment is never left
  // without a target.
  const Json staff = groupTarget(t, "Alle Mitarbeiter");

  q.addApp("officeSuiteApp", "Microsoft 365 Apps für Windows", "Microsoft", "", "", "required",
           staff, n);
  q.addApp("winGetApp", "Unternehmensportal", "Microsoft Corporation", "", "9WZDNCRFJ3PZ",
           "required", devices, n);
  // One device short of n, so with n = 4 the summary shows 3 installed and 1 failed.
  q.addApp("winGetApp", "Adobe Acrobat Reader DC", "Adobe Inc.", "", "XPDP273C0XHQH2", "required",
           devices, n - 1);
  q.addApp("win32LobApp", "Google Chrome", "Google LLC", "141.0.7390.66", "", "required", devices,
           n);
  // The only app offered as available instead of required, aimed at licensed users, with a fixed
  // installed count of 1 that does not follow n.
  q.addApp("win32LobApp", "7-Zip", simPublisher("7-Zip"), "25.01", "", "available", licensed, 1);

  constexpr std::string_view windowsGroup = "Alle Windows-Geräte";
  constexpr std::string_view catalog = "deviceManagementConfigurationPolicy";
  // One device fails the compliance check: n = 4 gives 3 successes and 1 error.
  q.addPolicy(
      "compliance", "windows10CompliancePolicy",
      "Windows 11 – Konformität (BitLocker, Defender, Firewall)", "Windows", devices, n - 1, 1, 0,
      {"BitLocker erforderlich: Ja", "Secure Boot erforderlich: Ja", "Firewall erforderlich: Ja",
       "Antivirus erforderlich: Ja", "Mindestversion Betriebssystem: 10.0.26100",
       "Kennwort erforderlich: Ja (min. 8 Zeichen)"});
  q.addPolicy("compliance", "iosCompliancePolicy", "iOS – Konformität", "iOS", devices, 1, 0, 0,
              {"Kennwort erforderlich: Ja", "Mindestversion: 18.0", "Jailbreak blockieren: Ja"});
  q.addPolicy("config", "windows10EndpointProtectionConfiguration",
              "Windows – BitLocker und Firewall", "Windows", groupTarget(t, windowsGroup), n, 0, 0,
              {"BitLocker-Verschlüsselung: XTS-AES 256",
               "Wiederherstellungsschlüssel in Entra ID sichern: Ja",
               "Firewall (Domäne/Privat/Öffentlich): Ein"});
  // Here the missing device is pending, not in error: n = 4 gives 3 successes and 1 pending.
  q.addPolicy(
      "config", "windowsUpdateForBusinessConfiguration", "Windows Update – Ring Produktiv",
      "Windows", groupTarget(t, windowsGroup), n - 1, 0, 1,
      {"Rückstellung Qualitätsupdates: 3 Tage", "Rückstellung Funktionsupdates: 30 Tage",
       "Stichtag Qualitätsupdates: 2 Tage", "Neustart außerhalb der Nutzungszeit: 08:00–18:00"});
  // Catalog policies share one type name, so they differ by display name and settings, not by
  // "@odata.type".
  q.addPolicy("catalog", catalog, "Edge – Sicherheitsbaseline", "Windows",
              groupTarget(t, windowsGroup), n, 0, 0,
              {"SmartScreen aktivieren: Aktiviert", "Kennwort-Manager: Deaktiviert",
               "Erweiterungen nur aus Liste: Aktiviert"});
  q.addPolicy("catalog", catalog, "OneDrive – Ordnersicherung und Anmeldung", "Windows",
              groupTarget(t, "Alle Mitarbeiter"), n, 0, 0,
              {"Automatische Anmeldung mit Windows-Konto: Aktiviert",
               "Bekannte Ordner automatisch verschieben: Desktop, Dokumente, Bilder",
               "Dateien bei Bedarf: Aktiviert"});

  // Two tenants get device control, one in "block" and one in "audit" mode; the other two visited
  // tenants get neither it nor the antivirus policy. The number of draws therefore differs from
  // tenant to tenant.
  const bool lawFirm = t.ID == demo::kLawFirm.tenantId;
  if (lawFirm || t.ID == demo::kBakery.tenantId) {
    // This call is handed the tenant but not the seed, unlike the addPolicy calls around it, which
    // draw their ids from s.rng.
    simSeedDeviceControl(t, lawFirm ? "block" : "audit", groupTarget(t, windowsGroup), n);
    q.addPolicy("catalog", catalog, "Microsoft Defender Antivirus – Echtzeitschutz", "Windows",
                groupTarget(t, windowsGroup), n, 0, 0,
                {"Echtzeitschutz: Aktiviert", "Cloudbasierter Schutz: Hoch",
                 "Manipulationsschutz: Aktiviert", "PUA-Schutz: Blockieren"});
  }
  if (lawFirm) {
    q.addPolicy(
        "catalog", catalog, "Windows LAPS – lokales Administratorkennwort", "Windows",
        groupTarget(t, windowsGroup), n, 0, 0,
        {"Kennwort-Sicherung: Microsoft Entra ID", "Kennwortalter: 30 Tage", "Kennwortlänge: 16"});
  }
}

// Texts that are literals are kept as views; host and upn are real strings because they are put
// together at run time and a view would point at a destroyed temporary.
struct alertDef {
  char suffix;
  std::string_view title, severity, status, category;
  std::string host;
  std::string_view description, remediation, determination;
  std::string upn;
  int ageHours;
};

Json makeMdeAlert(const simSeed& s, const alertDef& a) {
  // The base keeps the number at eight digits, so ids have one length: a draw of 42 with suffix
  // 'a' gives da63810000042a. The suffix also keeps two alerts distinct should their draws
  // coincide.
  const uint64_t number = 10000000 + s.rng.below(89999999);
  return Json{{"id", fmt::format("da638{}{}", number, a.suffix)},
              {"title", a.title},
              {"severity", a.severity},
              {"status", a.status},
              {"category", a.category},
              {"computerDnsName", a.host},
              {"machineId", ""},
              {"alertCreationTime", s.ts(hours(a.ageHours))},
              {"description", a.description},
              {"remediationAction", a.remediation},
              {"determination", a.determination},
              {"userPrincipalName", a.upn}};
}

// A private address of a person, outside every demo tenant.
std::string privateAddress(std::string_view given) {
  // A first name of Anna would give anna@privat-mail.example.
  return toLower(given) + "@privat-mail.example";
}

}  // namespace

// Finishes one tenant completely before the next. Within a tenant the score is drawn last, after
// the ids of its apps and policies, so adding a policy changes the score too.
void seedTenantData(const simSeed& s) {
  for (std::string_view id : kVisit) {
    simTenant& t = tenant(s, id);
    seedMailboxPermissions(t);
    seedIntune(s, t);
    // The draw is added to 38, so a draw of 12 gives a score of 50.0 out of 100.0.
    t.Score = Json{{"currentScore", 38.0 + static_cast<double>(s.rng.below(40))},
                   {"maxScore", 100.0},
                   {"createdDateTime", s.ts(hours(6))}};
  }
}

// Builds the alerts as one list and then hands them to their tenants. The provider tenant receives
// none.
void seedDefenderAlerts(const simSeed& s) {
  // Host names are the lower-cased customer key plus a device suffix, so they follow the key if it
  // changes.
  const std::string law = toLower(demo::kLawFirm.key), bakery = toLower(demo::kBakery.key),
                    practice = toLower(demo::kPractice.key);
  const std::string secretary = privateAddress(demo::kLawFirmPeople[1].first);
  const alertDef defs[] = {
      {'a', "Verdächtiges PowerShell-Befehlszeilenargument", "Medium", "New", "Execution",
       law + "-nb-03",
       "Ein Prozess hat ein verschleiertes, Base64-codiertes PowerShell-Skript gestartet.",
       "Automatische Untersuchung läuft – verdächtiger Prozess wird analysiert",
       "Verdächtige Aktivität", secretary, 5},
      {'b', "Schadsoftware blockiert: 'Trojan:Win32/Wacatac.B!ml'", "High", "New", "Malware",
       law + "-nb-02",
       "Microsoft Defender Antivirus hat eine Bedrohung in einem E-Mail-Anhang erkannt.",
       "Datei in Quarantäne verschoben und Bedrohung entfernt", "Schadsoftware", secretary, 2},
      {'c', "Mehrere fehlgeschlagene Anmeldeversuche", "Medium", "InProgress", "CredentialAccess",
       bakery + "-srv01",
       "Ungewöhnlich viele fehlgeschlagene Anmeldungen von einer externen IP-Adresse "
       "(Brute-Force-Verdacht).",
       "Konto vorübergehend gesperrt, Untersuchung läuft", "Verdächtige Aktivität", "", 8},
      {'d', "Potenziell unerwünschte Anwendung (PUA) blockiert", "Low", "Resolved",
       "UnwantedSoftware", practice + "-empf",
       "Eine potenziell unerwünschte Anwendung wurde beim Downloadversuch blockiert.",
       "Download blockiert und Datei entfernt", "Unerwünschte Software",
       privateAddress(demo::kPracticePeople[1].first), 26},
  };
  // The alerts are made in array order, one draw each, before any is handed out. The assignments
  // below pick them by index, so a definition inserted in the middle shifts both the drawn numbers
  // and the owners of those after it.
  simList built;
  for (const alertDef& d : defs) built.push_back(makeMdeAlert(s, d));
  // These assignments replace the tenant's alert list instead of adding to it.
  tenant(s, demo::kLawFirm.tenantId).MdeAlerts = {built[0], built[1]};
  tenant(s, demo::kBakery.tenantId).MdeAlerts = {built[2]};
  tenant(s, demo::kPractice.tenantId).MdeAlerts = {built[3]};
}

// Gives each visited tenant a single open issue with the same text; only the number differs. The
// assignment replaces any list already there.
void seedServiceHealth(const simSeed& s) {
  for (std::string_view id : kVisit) {
    // The base keeps the number at six digits: a draw of 1234 gives EX901234.
    const uint64_t number = 900000 + s.rng.below(99999);
    tenant(s, id).Issues = {Json{
        {"id", fmt::format("EX{}", number)},
        {"title", "Verzögerte Zustellung eingehender E-Mails"},
        {"service", "Exchange Online"},
        {"status", "serviceDegradation"},
        {"classification", "advisory"},
        {"isResolved", false},
        {"startDateTime", s.ts(hours(3))},
        {"impactDescription",
         "Benutzer erhalten externe E-Mails mit bis zu 30 Minuten Verzögerung."},
        {"featureGroup", "E-Mail und Kalender"},
    }};
  }
}

// Uses the seed only for its clock and tenants and draws nothing, so entries can be added or moved
// here without changing any random value.
void seedQuarantine(const simSeed& s) {
  // The customer supplies the key, the tenant id and the mail domain, so recipient holds only the
  // part before the @ sign.
  struct entry {
    const demo::Customer* c;
    int number;
    std::string_view subject, sender, recipient, type;
    int ageHours;
  };
  // The number must be unique within one customer, because Identity and MessageId are built from
  // the key and the number alone.
  const entry entries[] = {
      {&demo::kBakery, 1, "Ihre Rechnung 2026-0987 ist überfällig",
       "rechnung@paypa1-zahlungen.example", "info", "Phish", 3},
      {&demo::kBakery, 2, "Sie haben 1 neue Sprachnachricht", "voicemail@micros0ft-voice.example",
       "thomas", "Spam", 20},
      {&demo::kLawFirm, 1, "DocuSign: Dokument zur Unterschrift", "no-reply@docusign-sign.example",
       "melanie", "Phish", 2},
      {&demo::kLawFirm, 2, "Microsoft 365: Kennwort läuft heute ab",
       "account-security@m365-supp0rt.example", "hartmann", "Phish", 9},
      {&demo::kLawFirm, 3, "Gewinnbenachrichtigung", "gewinn@euro-lotterie-gewinner.example",
       "kanzlei", "Spam", 40},
      {&demo::kPractice, 1, "Terminbestätigung – bitte Anhang öffnen",
       "termine@patientenportal-gesundheitsinfo.example", "empfang", "Malware", 6},
  };
  // One expiry for every entry: 15 days, or 1,296,000 seconds, after the seed's moment, not after
  // the time each mail was received.
  const std::string expires = formatRFC3339(Time::fromUnix(s.moment.sec + 15 * 86400));
  for (const entry& e : entries) {
    const std::string identity = fmt::format("q-{}-{}", toLower(e.c->key), e.number);
    tenant(s, e.c->tenantId)
        .Quarantine.push_back(Json{
            {"Identity", identity},
            {"MessageId", "<" + identity + "@quarantaene.example>"},
            {"Subject", e.subject},
            {"SenderAddress", e.sender},
            {"RecipientAddress", fmt::format("{}@{}", e.recipient, e.c->domain)},
            {"Type", e.type},
            {"ReceivedTime", s.ts(hours(e.ageHours))},
            {"Released", false},
            {"Expires", expires},
            {"Direction", "Inbound"},
        });
  }
}

}  // namespace pelkar
