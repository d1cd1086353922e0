// The customer's Defender XDR alerts as security incidents with readable evidence, and the
// monitoring alerts they raise on the synced computers they name.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "m365/sync/readers.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {

namespace {

using Labels = std::map<std::string_view, std::string_view, std::less<>>;
using LabelRow = std::pair<std::string_view, std::string_view>;

// Keyed by the alert's serviceSource. A value not listed is shown as it came, through orRaw, so a
// new service needs no change here to appear.
constexpr LabelRow kServiceRows[] = {
    {"microsoftDefenderForEndpoint", "Defender for Endpoint"},
    {"microsoftDefenderForOffice365", "Defender for Office 365"},
    {"microsoftDefenderForIdentity", "Defender for Identity"},
    {"microsoftDefenderForCloudApps", "Defender for Cloud Apps"},
    {"azureAdIdentityProtection", "Entra ID Protection"},
    {"microsoftDefenderForCloud", "Defender for Cloud"},
    {"microsoft365Defender", "Microsoft Defender XDR"},
    {"microsoftDataLossPrevention", "Purview DLP"},
    {"microsoftInsiderRiskManagement", "Insider-Risiko-Management"},
    {"microsoftSentinel", "Microsoft Sentinel"},
};

// Kept apart from kServiceRows because the same key can read differently:
// microsoftDefenderForEndpoint is "Defender for Endpoint" as a service and "Defender for Endpoint
// (EDR)" as a detection source.
constexpr LabelRow kDetectionRows[] = {
    {"antivirus", "Antivirus"},
    {"microsoftDefenderForEndpoint", "Defender for Endpoint (EDR)"},
    {"automatedInvestigation", "Automatische Untersuchung"},
    {"customDetection", "Benutzerdefinierte Erkennung"},
    {"smartScreen", "SmartScreen"},
    {"microsoftDefenderForOffice365", "Defender for Office 365"},
    {"azureAdIdentityProtection", "Entra ID Protection"},
    {"microsoft365Defender", "Defender XDR (Korrelation)"},
    {"cloudAppSecurity", "Defender for Cloud Apps"},
    {"manual", "Manuell"},
    {"custom", "Benutzerdefiniert"},
    {"microsoftThreatIntelligence", "Threat Intelligence"},
};

// Read through label, not orRaw: an unlisted determination yields "", just as "unknown" does here,
// and then stays out of the text.
constexpr LabelRow kDeterminationRows[] = {
    {"malware", "Schadsoftware"},
    {"phishing", "Phishing"},
    {"compromisedAccount", "Kompromittiertes Konto"},
    {"maliciousUserActivity", "Böswillige Benutzeraktivität"},
    {"unwantedSoftware", "Unerwünschte Software"},
    {"securityTesting", "Sicherheitstest"},
    {"lineOfBusinessApplication", "Branchenanwendung"},
    {"confirmedActivity", "Bestätigte Aktivität"},
    {"notMalicious", "Nicht böswillig"},
    {"insufficientData", "Unzureichende Daten"},
    {"multiStagedAttack", "Mehrstufiger Angriff"},
    {"other", "Sonstiges"},
    {"unknown", ""},
};

constexpr LabelRow kClassificationRows[] = {
    {"truePositive", "Echter Treffer"},
    {"falsePositive", "Fehlalarm"},
    {"informationalExpectedActivity", "Informativ / erwartete Aktivität"},
    {"unknown", ""},
};

// Maps Microsoft's status to the incident's own secStatus. Whatever is missing here becomes "new"
// in applySecurity.
constexpr LabelRow kStatusRows[] = {
    {"new", "new"},    {"inProgress", "investigating"}, {"resolved", "resolved"},
    {"active", "new"}, {"redirected", "resolved"},
};

// The keys are type names without the Graph prefix, which evidenceKind cuts off.
constexpr LabelRow kEvidenceRows[] = {
    {"deviceEvidence", "Gerät"},
    {"userEvidence", "Benutzer"},
    {"fileEvidence", "Datei"},
    {"ipEvidence", "IP-Adresse"},
    {"urlEvidence", "URL"},
    {"processEvidence", "Prozess"},
    {"mailboxEvidence", "Postfach"},
    {"analyzedMessageEvidence", "E-Mail"},
    {"registryKeyEvidence", "Registrierung"},
    {"registryValueEvidence", "Registrierungswert"},
    {"cloudApplicationEvidence", "Cloud-App"},
    {"mailClusterEvidence", "E-Mail-Cluster"},
    {"securityGroupEvidence", "Sicherheitsgruppe"},
    {"oauthApplicationEvidence", "OAuth-App"},
};

enum Table { kService, kDetection, kDetermination, kClassification, kStatus, kEvidence, kTables };

// The tables are empty until buildXdrTables has run; before that orRaw returns raw keys and label
// "". The keys and labels are views of string literals, which live as long as the program.
Labels& table(Table t) {
  static Labels tables[kTables];
  return tables[t];
}

// The label of `key`; "" for a key the table does not list.
std::string label(Table t, std::string_view key) {
  const Labels& l = table(t);
  auto it = l.find(key);
  return it == l.end() ? std::string() : std::string(it->second);
}

// An empty label counts as none, so this never turns a filled value into an empty one.
std::string orRaw(Table t, const std::string& raw) {
  std::string l = label(t, raw);
  return l.empty() ? raw : l;
}

// For example "#microsoft.graph.security.fileEvidence" becomes "fileEvidence"; a type without the
// prefix is returned unchanged.
std::string evidenceKind(const Json& e) {
  constexpr std::string_view prefix = "#microsoft.graph.security.";
  std::string kind = js(e, "@odata.type");
  if (kind.starts_with(prefix)) kind.erase(0, prefix.size());
  return kind;
}

// The order of keys is the order of preference; the first one with text wins, and "" comes back
// when none has any.
std::string firstOf(const Json* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string v = js(obj, k);
    if (!v.empty()) return v;
  }
  return {};
}

// Array elements as text, joined; elements that are no text or number count as empty.
std::string listText(const Json& obj, std::string_view key) {
  const Json* list = memberArray(obj, key);
  std::string out;
  if (!list) return out;
  bool first = true;
  for (const Json& v : *list) {
    // A flag rather than out.empty() decides on the separator, so an empty first element keeps its
    // place: "" and "T1059" give ", T1059".
    if (!first) out += ", ";
    first = false;
    if (v.is_string()) {
      out += v.get<std::string>();
    } else if (v.is_number()) {
      out += plainNumber(v.get<double>());
    } else if (v.is_boolean()) {
      out += v.get<bool>() ? "true" : "false";
    }
  }
  return out;
}

// Builds one readable line per kind of evidence; the kind must come from evidenceKind, without its
// prefix. A kind with no branch of its own falls to the first of displayName, name and url that
// has text.
std::string evidenceValue(const std::string& kind, const Json& e) {
  if (kind == "deviceEvidence") {
    std::string v = firstOf(&e, {"deviceDnsName", "hostName"});
    if (std::string os = js(e, "osPlatform"); !os.empty()) v += " (" + os + ")";
    return v;
  }
  if (kind == "userEvidence")
    return firstOf(exactObject(e, "userAccount"),
                   {"userPrincipalName", "displayName", "accountName"});
  if (kind == "fileEvidence") {
    const Json* f = exactObject(e, "fileDetails");
    // The trailing backslash is cut before one is added again, so "C:\Temp\" and "C:\Temp" both
    // give "C:\Temp\a.exe"; without a path the file name stands alone.
    std::string path(trimRight(js(f, "filePath"), "\\"));
    std::string v = path.empty() ? js(f, "fileName") : path + "\\" + js(f, "fileName");
    if (const std::string sha = js(f, "sha256"); !sha.empty())
      v += " · SHA256 " + sha.substr(0, 16) + "…";
    return v;
  }
  if (kind == "ipEvidence") {
    std::string v = js(e, "ipAddress");
    if (std::string cc = js(e, "countryLetterCode"); !cc.empty()) v += " (" + cc + ")";
    return v;
  }
  if (kind == "urlEvidence") return js(e, "url");
  if (kind == "processEvidence") {
    std::string v = js(e, "processCommandLine");
    if (v.empty()) {
      // Without a command line the name of the image file stands in. image may be null and must be
      // checked before it is dereferenced for its details.
      const Json* image = exactObject(e, "imageFile");
      v = js(image ? exactObject(*image, "fileDetails") : nullptr, "fileName");
    }
    return v;
  }
  if (kind == "mailboxEvidence") return firstOf(&e, {"primaryAddress", "displayName"});
  if (kind == "analyzedMessageEvidence")
    return js(e, "subject") + " – von " + js(e, "senderIp") + " " +
           js(exactObject(e, "p1Sender"), "emailAddress");
  return firstOf(&e, {"displayName", "name", "url"});
}

}  // namespace

// Has to run before alerts are applied. emplace keeps the first label of a key, so a repeated row
// has no effect, nor has a second run.
void buildXdrTables() {
  const std::pair<Table, std::span<const LabelRow>> all[] = {{kService, kServiceRows},
                                                             {kDetection, kDetectionRows},
                                                             {kDetermination, kDeterminationRows},
                                                             {kClassification, kClassificationRows},
                                                             {kStatus, kStatusRows},
                                                             {kEvidence, kEvidenceRows}};
  for (const auto& [t, rows] : all) {
    for (const auto& [key, text] : rows) table(t).emplace(key, text);
  }
}

// Only the type is looked up in a table; verdict and remediation are passed on as Microsoft sends
// them. trimSpace removes the blanks left when parts of a value are missing, as with a device that
// has a platform but no name.
Json evidenceRow(const Json& evidence) {
  const std::string kind = evidenceKind(evidence);
  return Json{{"type", orRaw(kEvidence, kind)},
              {"value", std::string(trimSpace(evidenceValue(kind, evidence)))},
              {"verdict", js(evidence, "verdict")},
              {"remediation", js(evidence, "remediationStatus")},
              {"roles", listText(evidence, "roles")}};
}

// Fills d.security and the defenderXdr item, and touches no stored object. A failed alert list
// ends the step with s.err set, which makes applySecurity return without changes; a failed
// incident list does not.
void fetchSecurity(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d) {
  const std::string graph = "https://" + std::string(kGraphHost);
  securityData& s = d.security;
  MsList alerts = client.List(ctx, tenant, graph + "/v1.0/security/alerts_v2?$top=500");
  if (alerts.error) {
    s.err = errorText(alerts.error);
    // The HTTP status sits in the typed exception, so the stored error is thrown again to be
    // caught as MSError. 401 and 403 mark the access as refused; any other failure leaves refused
    // as it was.
    try {
      std::rethrow_exception(alerts.error);
    } catch (const MSError& e) {
      s.refused = e.Status == 401 || e.Status == 403;
    } catch (...) {
    }
    d.extraPosture["defenderXdr"] = {
        std::nullopt, "Graph Security (alerts_v2) nicht lesbar: " + shortError(alerts.error)};
    return;
  }
  if (alerts.items.is_array()) s.alerts.assign(alerts.items.begin(), alerts.items.end());
  // Alerts without their incidents still tell the technician what happened; only the
  // incident names are missing then.
  MsList incidents = client.List(ctx, tenant, graph + "/v1.0/security/incidents?$top=200");
  if (!incidents.error && incidents.items.is_array()) {
    for (const Json& i : incidents.items) s.incidents[js(i, "id")] = i;
  }
  // Separates an empty answer from a failed one: for an existing incident, applySecurity writes
  // the incident name only when the list was read.
  s.incidentsRead = !incidents.error;
  size_t open = 0;
  // An alert counts as open unless its status is exactly "resolved", so one without a status is
  // open too.
  for (const Json& a : s.alerts) open += js(a, "status") != "resolved";
  d.extraPosture["defenderXdr"] = {true, fmt::format("{} Warnungen gelesen, {} offen, {} Vorfälle",
                                                     s.alerts.size(), open, s.incidents.size())};
}

// Upserts one SecurityIncident per alert, keyed by the alert id, and links it to a computer where
// one matches. False means the alerts were not read and nothing was touched; true is also returned
// for an empty list.
bool applySecurity(ApplyRun& run) {
  const securityData& s = run.d.security;
  if (!s.err.empty()) return false;

  std::vector<const Obj*> computers;
  for (const Obj* c : run.tx.Referrers("WindowsComputer", "org", run.oid)) {
    if (c->R1("org") == run.oid) computers.push_back(c);
  }

  for (const Json& a : s.alerts) {
    Json rows = Json::array();
    std::string deviceName, user;
    const Obj* pc = nullptr;
    if (const Json* evidence = memberArray(a, "evidence")) {
      for (const Json& e : *evidence) {
        if (!e.is_object()) continue;
        rows.push_back(evidenceRow(e));
        const std::string kind = evidenceKind(e);
        // Device evidence is read until one gives a name; after that later devices are ignored.
        if (kind == "deviceEvidence" && deviceName.empty()) {
          deviceName = firstOf(&e, {"deviceDnsName", "hostName"});
          const std::string aad = js(e, "azureAdDeviceId");
          // The name is compared up to its first dot: "PC01.example.local" gives "PC01", and a
          // name without a dot is used whole, because npos is capped to its length.
          const std::string_view host =
              std::string_view(deviceName)
                  .substr(0, std::min(deviceName.find('.'), deviceName.size()));
          for (const Obj* c : computers) {
            // Either the Entra device id or the host name is enough. The loop goes on after a hit,
            // so of several matches the last counts.
            if ((!aad.empty() && c->S("entraDeviceId") == aad) ||
                equalFold(c->S("displayName"), host))
              pc = c;
          }
        } else if (kind == "userEvidence" && user.empty()) {
          user = firstOf(exactObject(e, "userAccount"), {"userPrincipalName", "accountName"});
        }
      }
    }

    const std::string id = js(a, "id"), status = js(a, "status");
    std::string severity = js(a, "severity");
    if (severity.empty()) severity = "informational";
    const std::string service = orRaw(kService, js(a, "serviceSource"));
    std::string incidentName;
    if (auto it = s.incidents.find(js(a, "incidentId")); it != s.incidents.end())
      incidentName = js(it->second, "displayName");
    const std::string classification = label(kClassification, js(a, "classification"));
    const std::string determination = label(kDetermination, js(a, "determination"));
    // The dash appears only between two labels: "Echter Treffer – Schadsoftware", but plain
    // "Schadsoftware" when the classification is unknown.
    const std::string sep = !classification.empty() && !determination.empty() ? " – " : "";
    std::string threat = js(a, "threatDisplayName");
    if (threat.empty()) threat = js(a, "threatFamilyName");
    std::string action;
    if (status == "resolved") {
      action = "Von Microsoft als gelöst markiert";
    } else if (status == "inProgress") {
      action = "In Untersuchung (Microsoft Defender)";
    } else if (status == "new") {
      action = "Neu – noch nicht untersucht";
    }

    auto [o, created] = run.upsert("SecurityIncident", "externalId", id);
    Props p{{"displayName", js(a, "title")},
            {"source", "Microsoft Defender XDR · " + service},
            {"serviceSource", service},
            {"detectionSource", orRaw(kDetection, js(a, "detectionSource"))},
            {"category", js(a, "category")},
            {"secSeverity", severity},
            {"externalId", id},
            {"description", js(a, "description")},
            {"recommendations", js(a, "recommendedActions")},
            {"mitre", listText(a, "mitreTechniques")},
            {"evidence", std::move(rows)},
            {"threatName", threat},
            {"deviceName", deviceName},
            {"affectedUser", user},
            {"determination", std::string(trimSpace(classification + sep + determination))},
            {"alertUrl", js(a, "alertWebUrl")},
            {"incidentExternalId", js(a, "incidentId")},
            {"incidentUrl", js(a, "incidentWebUrl")},
            {"incidentName", incidentName},
            {"firstActivity", jtime(a, "firstActivityDateTime")},
            {"lastActivity", jtime(a, "lastActivityDateTime")},
            {"lastUpdate", jtime(a, "lastUpdateDateTime")},
            {"detectedAt", jtime(a, "createdDateTime")},
            {"msStatus", status},
            {"assignedToMs", js(a, "assignedTo")},
            {"m365Removed", false},
            {"defenderAction", action}};
    if (std::string resolved = jtime(a, "resolvedDateTime"); !resolved.empty())
      p["resolvedAt"] = std::move(resolved);
    // A technician's own status stands until Microsoft closes the alert.
    std::string mapped = label(kStatus, status);
    if (mapped.empty()) mapped = "new";
    // An incident a technician set to "investigating" keeps that while Microsoft reports "new" or
    // "inProgress"; "resolved" and "redirected" both map to "resolved" and overwrite it.
    if (created || mapped == "resolved") p["secStatus"] = mapped;
    // After a failed incident list the name is empty for want of data, so it is kept out of the
    // write to an existing incident.
    if (!created && !s.incidentsRead) p.erase("incidentName");
    Rels rels{{"org", {run.oid}}};
    if (pc) rels["device"] = {pc->ID};
    setSynced(run.tx, *o, p, rels, created);
    run.seen.insert(o->ID);

    // Only high and medium alerts with a known computer reach monitoring: high as critical, medium
    // as warning. The key built from the alert id is the same at each sync, and the flag turns
    // false once the alert is resolved, so the call is made for closed alerts too.
    if (pc && (severity == "high" || severity == "medium")) {
      run.alert(*pc, "mon.m365.defender", "xdr|" + id, mapped != "resolved",
                severity == "high" ? "critical" : "warning",
                js(a, "title") + "\n" + js(a, "description"));
    }
  }
  return true;
}

}  // namespace pelkar
