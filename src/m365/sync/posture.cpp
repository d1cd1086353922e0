/*
 * Turns what one sync read from a tenant, together with the organisation's stored objects, into
 * checklist items that each hold a verdict and a German detail text. fetchPosture does the remote
 * calls and leaves rows or error texts in d.posture; computePosture runs after it, combines them
 * with the stored users, devices and policies, and replaces org.P["posture"]. attachPosture hands
 * computePosture to the tenant evaluation. The policy checks share one table of compiled patterns,
 * so buildPolicyPatterns has to run before anything that reads a pattern.
 */
#include "m365/sync/posture.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>

#include "base/json.h"
#include "base/local_time.h"
#include "base/msgraph.h"
#include "base/tables.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "m365/sync/readers.h"
#include "store/store.h"

namespace pelkar {

namespace {

// kPatterns has to stay last: it is the number of patterns and sizes the array in pattern().
enum Pattern { kRemovable, kLAPS, kAV, kFirewall, kBitLocker, kPatterns };

// Returns a reference so that buildPolicyPatterns can fill the slot; until then the slot is null.
std::unique_ptr<const re2::RE2>& pattern(Pattern p) {
  static std::unique_ptr<const re2::RE2> patterns[kPatterns];
  return patterns[p];
}

// Looks at the settings only when the name missed and stops at the first hit, so a policy adds its
// name once however many lines match. computePosture calls it with policies it has already loaded,
// policyMatch loads them first.
std::vector<std::string> matching(const std::vector<const Obj*>& policies, const re2::RE2& re) {
  std::vector<std::string> names;
  for (const Obj* p : policies) {
    const std::string name = p->S("displayName");
    bool match = RE2::PartialMatch(name, re);
    if (auto it = p->P.find("settings"); !match && it != p->P.end() && it->second.is_array()) {
      for (const Json& s : it->second) {
        if (RE2::PartialMatch(s.is_string() ? s.get<std::string>() : goPrint(s), re)) {
          match = true;
          break;
        }
      }
    }
    if (match) names.push_back(name);
  }
  return names;
}

// Only text is lowered, so word has to be passed in lower case: a word "MFA" would never be found.
bool containsFold(std::string_view text, std::string_view word) {
  return toLower(text).find(word) != std::string::npos;
}

// The stored form of the computation time: the same instant for every item, written with the
// server's local offset so that the guides show the technician's own clock.
std::string localRFC3339(const Time& t) {
  // The offset is looked up for t itself, not for the present moment: in a zone at UTC+1 with
  // summer time, a July instant gets 7200 seconds and a January one 3600.
  const date::sys_seconds s{std::chrono::seconds(t.sec)};
  Time local = t.truncateToSeconds();
  local.offset = int32_t(localZone()->get_info(s).offset.count());
  return formatRFC3339(local);
}

// nullopt means the cmdlet failed or gave no array, an empty list that it answered without rows.
// computePosture relies on the difference: for nullopt it leaves the item out, for an empty DKIM
// or Safe Links list it writes false.
std::optional<JsonList> cmdletRows(MSClient& client, const CancelCtx& ctx, std::string_view tenant,
                                   std::string_view cmdlet) {
  try {
    Json rows = client.EXO(ctx, tenant, cmdlet);
    if (!rows.is_array()) return std::nullopt;
    return JsonList(rows.begin(), rows.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Patterns are searched anywhere in a text and regardless of case, without word borders, so a
// short word added here also hits inside longer ones.
void buildPolicyPatterns() {
  pattern(kRemovable) =
      mustCompile("(?i)wechseldatentr|removable|device ?control|gerätesteuerung|usb");
  pattern(kLAPS) = mustCompile("(?i)laps|lokales administrator");
  pattern(kAV) = mustCompile("(?i)antivirus|defender");
  pattern(kFirewall) = mustCompile("(?i)firewall");
  pattern(kBitLocker) = mustCompile("(?i)bitlocker|verschlüsselung");
}

const re2::RE2& reRemovable() {
  return *pattern(kRemovable);
}
const re2::RE2& reLAPS() {
  return *pattern(kLAPS);
}
const re2::RE2& reAV() {
  return *pattern(kAV);
}
const re2::RE2& reFirewall() {
  return *pattern(kFirewall);
}
const re2::RE2& reBitLocker() {
  return *pattern(kBitLocker);
}

std::vector<std::string> policyMatch(const Tx& tx, std::string_view oid, const re2::RE2& re) {
  return matching(deliveredObjects(tx, "IntunePolicy", oid), re);
}

void fetchPosture(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d) {
  postureData& p = d.posture;
  MsList ca = client.List(
      ctx, tenant,
      "https://" + std::string(kGraphHost) + "/v1.0/identity/conditionalAccess/policies");
  // Rows that arrive together with an error are kept, but computePosture ignores them once caErr
  // is set.
  if (ca.items.is_array()) p.ca.assign(ca.items.begin(), ca.items.end());
  if (ca.error) p.caErr = errorText(ca.error);

  p.dkim = cmdletRows(client, ctx, tenant, "Get-DkimSigningConfig");
  p.safeLinks = cmdletRows(client, ctx, tenant, "Get-SafeLinksPolicy");
  p.safeAttach = cmdletRows(client, ctx, tenant, "Get-SafeAttachmentPolicy");
  p.antiPhish = cmdletRows(client, ctx, tenant, "Get-AntiPhishPolicy");
  // Retention does not go through cmdletRows because that drops the error text, and retErr is what
  // lets computePosture tell unreadable policies from missing ones.
  try {
    Json rows = client.EXO(ctx, tenant, "Get-RetentionCompliancePolicy");
    if (rows.is_array()) p.retPols.assign(rows.begin(), rows.end());
  } catch (const std::exception& e) {
    p.retErr = e.what();
  }
  if (auto cfg = cmdletRows(client, ctx, tenant, "Get-OrganizationConfig"); cfg && !cfg->empty())
    p.orgCfg = cfg->front();
}

void computePosture(App&, Tx& tx, Obj& org, const m365Data& d) {
  const std::string oid = org.ID;
  std::map<std::string, postureItem, std::less<>> items;
  auto set = [&](std::string key, std::optional<bool> ok, std::string detail) {
    items[std::move(key)] = postureItem{ok, std::move(detail)};
  };

  int users = 0, mfa = 0;
  for (const Obj* u : deliveredObjects(tx, "User", oid)) {
    // Accounts without an Entra ID or not enabled stay out of the count, so they cannot lower the
    // MFA share.
    if (u->S("entraId").empty() || !u->B("accountEnabled")) continue;
    ++users;
    mfa += u->B("mfaRegistered");
  }
  set("users", users > 0, fmt::format("{} aktive Benutzer gelesen", users));
  // Without users 0 == 0 would pass, so the item is left out; the device and mailbox shares below
  // are guarded the same way. With 12 users and 11 registered the verdict is false and the text
  // says "11 von 12".
  if (users > 0)
    set("mfaRegistered", mfa == users,
        fmt::format("{} von {} Benutzern für MFA registriert", mfa, users));

  const postureData& in = d.posture;
  if (!in.caErr.empty()) {
    constexpr std::string_view unreadable =
        "Conditional Access nicht lesbar (Entra ID P1 / Policy.Read.All)";
    set("caMfa", std::nullopt, std::string(unreadable));
    set("caLegacy", std::nullopt, std::string(unreadable));
  } else {
    std::vector<std::string> mfaPols, legacyPols;
    for (const Json& pol : in.ca) {
      if (js(pol, "state") != "enabled") continue;
      const std::string name = js(pol, "displayName");
      // A policy is recognised by its display name alone; one name can count for both lists.
      if (containsFold(name, "mfa")) mfaPols.push_back(name);
      if (containsFold(name, "legacy") || containsFold(name, "veraltet"))
        legacyPols.push_back(name);
    }
    set("caMfa", !mfaPols.empty(), namesOr(mfaPols, "keine aktive MFA-Richtlinie"));
    set("caLegacy", !legacyPols.empty(),
        namesOr(legacyPols, "Legacy-Authentifizierung nicht blockiert"));
  }

  std::vector<const Obj*> windows;
  for (const Obj* c : deliveredObjects(tx, "WindowsComputer", oid)) {
    if (!c->S("intuneId").empty()) windows.push_back(c);
  }
  int mobile = 0, nonCompliant = 0;
  for (const Obj* m : deliveredObjects(tx, "MobileDevice", oid))
    mobile += !m->S("intuneId").empty();
  // Everything but the exact text "compliant" counts against the device, an empty value too.
  for (const Obj* c : windows) nonCompliant += c->S("compliance") != "compliant";
  const int nWin = int(windows.size());
  set("intuneDevices", nWin + mobile > 0,
      fmt::format("{} Windows-, {} Mobilgeräte in Intune", nWin, mobile));

  const std::vector<const Obj*> policies = deliveredObjects(tx, "IntunePolicy", oid);
  std::vector<std::string> compliancePols, rings;
  for (const Obj* p : policies) {
    const std::string type = p->S("policyType");
    if (type == "Update-Ring") rings.push_back(p->S("displayName"));
    if (type == "Konformitätsrichtlinie") compliancePols.push_back(p->S("displayName"));
  }
  set("compliancePolicy", !compliancePols.empty(),
      namesOr(compliancePols, "keine Konformitätsrichtlinie"));
  set("updateRing", !rings.empty(), namesOr(rings, "kein Update-Ring"));
  if (nWin > 0)
    set("deviceCompliance", nonCompliant == 0,
        fmt::format("{} von {} Windows-Geräten konform", nWin - nonCompliant, nWin));

  // A further check by name needs a row here, a value in Pattern before kPatterns and its
  // expression in buildPolicyPatterns.
  const struct {
    const char* key;
    Pattern re;
    const char* none;
  } byName[] = {
      {"removablePolicy", kRemovable, "keine Gerätesteuerungs-Richtlinie für Wechseldatenträger"},
      {"lapsPolicy", kLAPS, "keine Windows-LAPS-Richtlinie"},
      {"avPolicy", kAV, "keine Antivirus-Richtlinie"},
      {"firewallPolicy", kFirewall, "keine Firewall-Richtlinie"},
      {"bitlockerPolicy", kBitLocker, "keine BitLocker-Richtlinie"},
  };
  for (const auto& row : byName) {
    const std::vector<std::string> found = matching(policies, *pattern(row.re));
    set(row.key, !found.empty(), namesOr(found, row.none));
  }

  if (nWin > 0) {
    int prot = 0, fw = 0, enc = 0;
    for (const Obj* c : windows) {
      prot += c->B("defenderOn") && c->B("rtpOn");
      fw += c->B("firewallOn");
      enc += c->B("encrypted");
    }
    set("defenderActive", prot == nWin,
        fmt::format("Defender + Echtzeitschutz auf {} von {} Geräten", prot, nWin));
    set("firewallActive", fw == nWin,
        fmt::format("Firewall aktiv auf {} von {} Geräten", fw, nWin));
    set("encrypted", enc == nWin, fmt::format("BitLocker auf {} von {} Geräten", enc, nWin));
  }

  const size_t nMbx = d.mailboxes.size();
  set("mailboxes", nMbx > 0, fmt::format("{} Postfächer gelesen (Exchange Online)", nMbx));
  set("licenses", !d.skus.empty(), fmt::format("{} Lizenzprodukte", d.skus.size()));
  set("sharepoint", !d.sites.empty(), fmt::format("{} SharePoint-Websites", d.sites.size()));

  if (in.dkim) {
    // Every domain has to sign and there must be at least one: 2 of 3 gives false, and so does 0
    // of 0.
    size_t on = 0;
    for (const Json& r : *in.dkim) on += exactTrue(r, "Enabled");
    set("dkim", on >= 1 && on == in.dkim->size(),
        fmt::format("DKIM aktiv für {} von {} Domänen", on, in.dkim->size()));
  }
  auto anyFlag = [](const JsonList& rows, std::initializer_list<std::string_view> flags) {
    for (const Json& r : rows) {
      for (std::string_view f : flags) {
        if (exactTrue(r, f)) return true;
      }
    }
    return false;
  };
  if (in.safeLinks)
    set("safeLinks", anyFlag(*in.safeLinks, {"IsEnabled", "EnableSafeLinksForEmail"}),
        "Safe Links (Defender for Office 365)");
  if (in.safeAttach)
    set("safeAttach", anyFlag(*in.safeAttach, {"Enable"}),
        "Safe Attachments (Defender for Office 365)");
  if (in.antiPhish)
    set("antiPhish",
        anyFlag(*in.antiPhish, {"EnableImpersonationProtection", "EnableTargetedUserProtection"}),
        "Identitätswechselschutz in der Anti-Phishing-Richtlinie");

  if (!in.retErr.empty()) {
    set("retention", std::nullopt,
        "Aufbewahrungsrichtlinien nicht lesbar (Security & Compliance, Rolle "
        "Compliance-Administrator)");
  } else {
    std::vector<std::string> names;
    for (const Json& r : in.retPols) {
      if (exactTrue(r, "Enabled")) names.push_back(js(r, "Name"));
    }
    set("retention", !names.empty(), namesOr(names, "keine aktive Aufbewahrungsrichtlinie"));
  }

  // The archive has to be active on every mailbox, a litigation hold on just one: of 20 mailboxes
  // with 5 archives and 1 hold, archive is false and litigationHold true.
  if (nMbx > 0) {
    size_t archived = 0, held = 0;
    for (const Json& m : d.mailboxes) {
      archived += js(m, "ArchiveStatus") == "Active";
      held += exactTrue(m, "LitigationHoldEnabled");
    }
    set("archive", archived == nMbx,
        fmt::format("In-Place-Archiv bei {} von {} Postfächern", archived, nMbx));
    set("litigationHold", held > 0, fmt::format("Beweissicherung bei {} Postfächern", held));
  }
  if (in.orgCfg)
    set("autoExpand", exactTrue(*in.orgCfg, "AutoExpandingArchiveEnabled"),
        "Automatisch erweiterbares Archiv (Organisation)");

  // Items from other fetch steps, such as printerScript and defenderXdr, replace a computed one of
  // the same key; backupConnector is set afterwards and so stays as computed here.
  for (const auto& [key, item] : d.extraPosture) items[key] = item;

  if (org.B("hornetConnected")) {
    set("backupConnector", true, "Hornetsecurity-Connector eingerichtet");
  } else {
    set("backupConnector", false, "kein API-Schlüssel für Hornetsecurity am Kunden");
  }

  const std::string at = localRFC3339(tx.now());
  Json posture = Json::object();
  for (const auto& [key, item] : items) {
    Json j = item;
    j["at"] = at;
    posture[key] = std::move(j);
  }
  // The new object also drops items that were left out this time, such as the device shares once
  // no Windows computer is in Intune.
  org.P["posture"] = std::move(posture);
}

void attachPosture(App& app) {
  tenantEvaluation(app).posture = computePosture;
}

}  // namespace pelkar
