// The Exchange Online settings cmdlets over the flat settings object of the tenant. Each policy
// exists once per tenant and is put together from the settings on every read, so "Identity"
// parameters are never looked at.

#include <array>
#include <utility>

#include "base/msgraph.h"
#include "m365sim/core/cfg.h"
#include "m365sim/graph/baseline.h"

namespace pelkar {

namespace {

// Only the JSON boolean true counts as true.
bool T(const Json& v) {
  return v.is_boolean() && v.get<bool>();
}

// Tells a parameter sent as null from one not sent at all, which param cannot do.
bool has(const Json& params, std::string_view key) {
  return params.is_object() && params.contains(key);
}

Json param(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? Json(nullptr) : *it;
}

// A value as text: texts as they are, numbers in their shortest decimal form.
std::string asText(const Json& v) {
  // Null, arrays and objects fall through to the empty text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return plainNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return {};
}

// What one cmdlet call works on. All members are references, so the const methods still write to
// the tenant's settings, and a Ctx must not outlive the call that made it. `exo` is the settings
// object inside `c`.
struct Ctx {
  simTenant& t;
  Json& exo;
  simCfg& c;
  const Json& p;

  // A setting as stored; null when it is missing.
  Json get(std::string_view key) const {
    const auto it = exo.find(key);
    return it == exo.end() ? Json(nullptr) : *it;
  }
  bool on(std::string_view key) const { return T(get(key)); }
  void setT(std::string_view setting, std::string_view parameter) const {
    // The setting is written in any case: a parameter that is missing, null or the text "true"
    // stores false. Use setIfPresent where a missing parameter must leave the setting alone.
    exo[setting] = T(param(p, parameter));
  }
  void setIfPresent(std::string_view setting, std::string_view parameter) const {
    if (has(p, parameter)) setT(setting, parameter);
  }
};

// The answer of a cmdlet: the "value" list, or nothing for the setters.
using Cmdlet = Json (*)(const Ctx&);

Json one(Json v) {
  // Get cmdlets answer with a list even for a single policy, so the record is wrapped in an array.
  return Json::array({std::move(v)});
}

Json none() {
  return Json::array();
}

Json newRetentionPolicy(const Ctx& x) {
  const Json all = Json::array({"All"});
  // Nothing looks for an existing policy of the same name, so a second call with that name adds a
  // second record with its own id.
  x.c.retention.push_back(Json{{"Guid", simRandomId("ret-")},
                               {"Name", param(x.p, "Name")},
                               {"Enabled", true},
                               {"Mode", "Enforce"},
                               {"ExchangeLocation", all},
                               {"SharePointLocation", all},
                               {"OneDriveLocation", all},
                               {"Workload", "Exchange, SharePoint, OneDriveForBusiness"}});
  return none();
}

Json newRetentionRule(const Ctx& x) {
  const Json policy = param(x.p, "Policy");
  std::string guid;
  // The loop runs on after a match, so among policies of the same name the last one gives the id.
  // If none matches, `guid` stays empty and the rule is still added.
  for (const Json& r : x.c.retention) {
    const auto name = r.find("Name");
    // The type is compared too because JSON numbers of different types can be equal, as 1 and 1.0
    // are. A rule sent without "Policy" matches a policy that was created without a name, since
    // both are null.
    if (name != r.end() && *name == policy && name->type() == policy.type()) {
      guid = asText(r.value("Guid", Json()));
    }
  }
  const Json name = param(x.p, "Name");
  x.c.retRules.push_back(
      Json{{"Name", name},
           {"Policy", guid},
           {"RetentionDuration", asText(param(x.p, "RetentionDuration"))},
           {"RetentionComplianceAction", param(x.p, "RetentionComplianceAction")}});
  const std::string label = asText(name);
  for (Json& m : x.t.Mailboxes) {
    const auto rp = m.find("RetentionPolicy");
    // Only mailboxes whose policy is missing, null or empty take the rule's name as their label;
    // one that already has a label keeps it. After a first rule "A", a second rule "B" therefore
    // leaves those mailboxes at "A".
    if (rp == m.end() || rp->is_null() || *rp == Json("")) m["RetentionPolicy"] = label;
  }
  return none();
}

// Each switch is touched only when its parameter was sent, so a call that sets one leaves the
// others as they are.
Json setOrganization(const Ctx& x) {
  x.setIfPresent("SendFromAliasEnabled", "SendFromAliasEnabled");
  if (has(x.p, "AutoExpandingArchive")) {
    x.setT("AutoExpandingArchiveEnabled", "AutoExpandingArchive");
    // Mirrors the service: the switch reaches every active archive, whatever its value.
    for (Json& m : x.t.Mailboxes) {
      // A mailbox without "ArchiveStatus" compares as null and is skipped.
      if (m.value("ArchiveStatus", Json()) == Json("Active"))
        m["AutoExpandingArchiveEnabled"] = true;
    }
  }
  x.setIfPresent("AuditDisabled", "AuditDisabled");
  x.setIfPresent("RejectDirectSend", "RejectDirectSend");
  return none();
}

// Rows are matched by exact name, letter case included. The lambdas capture nothing, which lets
// them convert to the plain function pointer `Cmdlet`. Keep the array size equal to the number of
// rows: a larger one would leave rows with an empty name and a null pointer.
const std::array<std::pair<std::string_view, Cmdlet>, 30> kBaselineCmdlets{{
    {"Get-TransportConfig",
     [](const Ctx& x) {
       return one(
           Json{{"SmtpClientAuthenticationDisabled", x.get("SmtpClientAuthenticationDisabled")}});
     }},
    {"Set-TransportConfig",
     [](const Ctx& x) {
       // Calling this without the parameter stores false, as setT does for each setter below that
       // uses it directly.
       x.setT("SmtpClientAuthenticationDisabled", "SmtpClientAuthenticationDisabled");
       return none();
     }},
    {"Get-AntiPhishPolicy",
     [](const Ctx& x) {
       // One stored setting, "Impersonation", feeds both protection switches, so they always show
       // the same value.
       return one(Json{{"Name", "Office365 AntiPhish Default"},
                       {"Enabled", true},
                       {"PhishThresholdLevel", 2},
                       {"EnableSpoofIntelligence", true},
                       {"EnableMailboxIntelligence", true},
                       {"EnableImpersonationProtection", x.get("Impersonation")},
                       {"EnableTargetedUserProtection", x.get("Impersonation")}});
     }},
    {"Get-SafeLinksPolicy",
     [](const Ctx& x) {
       return one(Json{{"Name", "Standard SafeLinks"},
                       {"IsEnabled", x.get("SafeLinks")},
                       {"ScanUrls", true},
                       {"EnableForInternalSenders", true}});
     }},
    {"Get-OwaMailboxPolicy",
     [](const Ctx& x) {
       return one(Json{{"Identity", "OwaMailboxPolicy-Default"},
                       {"AdditionalStorageProvidersAvailable", x.get("OwaStorage")}});
     }},
    {"Set-OwaMailboxPolicy",
     [](const Ctx& x) {
       // Setting and parameter have different names here: the value is kept as "OwaStorage", the
       // key the Get cmdlet above reads.
       x.setT("OwaStorage", "AdditionalStorageProvidersAvailable");
       return none();
     }},
    {"Get-DkimSigningConfig",
     [](const Ctx& x) {
       // "Enabled" shows the stored value, null if missing, while "Status" goes through `on`. A
       // missing setting thus reads as null with "CnameMissing".
       return one(Json{{"Domain", x.t.Domain},
                       {"Enabled", x.get("DkimEnabled")},
                       {"Status", x.on("DkimEnabled") ? "Valid" : "CnameMissing"}});
     }},
    {"Set-DkimSigningConfig",
     [](const Ctx& x) {
       x.setT("DkimEnabled", "Enabled");
       return none();
     }},
    {"Get-ExternalInOutlook",
     [](const Ctx& x) {
       return one(Json{{"Identity", x.t.ID},
                       {"Enabled", x.get("ExternalInOutlook")},
                       {"AllowList", Json::array()}});
     }},
    {"Set-ExternalInOutlook",
     [](const Ctx& x) {
       x.setT("ExternalInOutlook", "Enabled");
       return none();
     }},
    {"Get-OrganizationConfig",
     [](const Ctx& x) {
       // "SendFromAliasEnabled" is read through `on` and so is false when never set; the other
       // stored switches appear as null in that case.
       return one(Json{{"DisplayName", x.t.Name},
                       {"AutoExpandingArchiveEnabled", x.get("AutoExpandingArchiveEnabled")},
                       {"AuditDisabled", x.get("AuditDisabled")},
                       {"OAuth2ClientProfileEnabled", true},
                       {"RejectDirectSend", x.get("RejectDirectSend")},
                       {"SendFromAliasEnabled", x.on("SendFromAliasEnabled")}});
     }},
    {"Set-OrganizationConfig", setOrganization},
    {"Get-AdminAuditLogConfig",
     [](const Ctx& x) {
       return one(
           Json{{"UnifiedAuditLogIngestionEnabled", x.get("UnifiedAuditLogIngestionEnabled")},
                {"AdminAuditLogEnabled", true}});
     }},
    {"Set-AdminAuditLogConfig",
     [](const Ctx& x) {
       x.setT("UnifiedAuditLogIngestionEnabled", "UnifiedAuditLogIngestionEnabled");
       return none();
     }},
    {"Get-MalwareFilterPolicy",
     [](const Ctx& x) {
       return one(Json{{"Identity", "Default"},
                       {"EnableFileFilter", x.get("EnableFileFilter")},
                       {"ZapEnabled", true}});
     }},
    {"Set-MalwareFilterPolicy",
     [](const Ctx& x) {
       x.setT("EnableFileFilter", "EnableFileFilter");
       return none();
     }},
    {"Get-SafeAttachmentPolicy",
     [](const Ctx& x) {
       return one(Json{{"Name", "Standard SafeAttachments"},
                       {"Enable", x.get("SafeAttach")},
                       {"Action", "Block"}});
     }},
    {"Get-ReportSubmissionPolicy",
     [](const Ctx& x) {
       return one(Json{{"Identity", "DefaultReportSubmissionPolicy"},
                       {"EnableReportToMicrosoft", x.get("ReportToMicrosoft")},
                       {"ReportJunkToCustomizedAddress", false}});
     }},
    {"Set-ReportSubmissionPolicy",
     [](const Ctx& x) {
       x.setIfPresent("ReportToMicrosoft", "EnableReportToMicrosoft");
       return none();
     }},
    {"Get-ATPProtectionPolicyRule",
     [](const Ctx& x) {
       // The state is derived, not stored: both settings must be true, and "SafeAttach" has no
       // say. Turning off either one makes the rule read "Disabled".
       const bool on = x.on("SafeLinks") && x.on("Impersonation");
       return one(Json{{"Identity", "Standard Preset Security Policy"},
                       {"State", on ? "Enabled" : "Disabled"}});
     }},
    {"Enable-ATPProtectionPolicyRule",
     [](const Ctx& x) {
       // Sets both settings that the rule's state is derived from, so the next Get reports
       // "Enabled".
       for (const char* k : {"SafeLinks", "SafeAttach", "Impersonation"}) x.exo[k] = true;
       return none();
     }},
    {"Enable-EOPProtectionPolicyRule", [](const Ctx&) { return none(); }},
    {"Get-RetentionCompliancePolicy",
     [](const Ctx& x) {
       // The stored records already form the list, so they are not wrapped by `one`; an empty
       // store answers with an empty array.
       return Json(x.c.retention.empty() ? Json::array() : Json(x.c.retention));
     }},
    {"New-RetentionCompliancePolicy", newRetentionPolicy},
    {"Get-RetentionComplianceRule",
     [](const Ctx& x) { return Json(x.c.retRules.empty() ? Json::array() : Json(x.c.retRules)); }},
    {"New-RetentionComplianceRule", newRetentionRule},
    {"Get-HostedConnectionFilterPolicy",
     [](const Ctx& x) {
       return one(Json{{"Identity", "Default"},
                       {"EnableSafeList", x.get("ConnSafeList")},
                       {"IPAllowList", x.get("IPAllowList")},
                       {"IPBlockList", Json::array()}});
     }},
    {"Set-HostedConnectionFilterPolicy",
     [](const Ctx& x) {
       x.setIfPresent("ConnSafeList", "EnableSafeList");
       // The list is stored as sent and replaces the old one whole. To add an address, a caller
       // has to send the existing entries as well.
       if (has(x.p, "IPAllowList")) x.exo["IPAllowList"] = param(x.p, "IPAllowList");
       return none();
     }},
    {"Get-HostedOutboundSpamFilterPolicy",
     [](const Ctx& x) {
       Json v{{"Identity", "Default"}};
       for (const char* k :
            {"AutoForwardingMode", "RecipientLimitExternalPerHour", "RecipientLimitInternalPerHour",
             "RecipientLimitPerDay", "ActionWhenThresholdReached", "NotifyOutboundSpam"}) {
         // Each of the six keys is present in the answer, with null where the tenant has no such
         // setting.
         v[k] = x.get(k);
       }
       return one(std::move(v));
     }},
    {"Set-HostedOutboundSpamFilterPolicy",
     [](const Ctx& x) {
       // One flat object: a parameter named like another setting overwrites that one too.
       for (const auto& [k, v] : x.p.items()) {
         // Values are stored unconverted, so numbers and texts keep their type and a null
         // overwrites the old value. "Identity" names the policy and is no setting.
         if (k != "Identity") x.exo[k] = v;
       }
       return none();
     }},
}};

}  // namespace

bool exoBaseline(msSim&, ResponseWriter& w, simTenant& t, const std::string& cmdlet,
                 const Json& params) {
  simCfg& c = t.cfg();
  // 19 and 34 are the lengths of the shortest and longest names in the table, such as
  // "Get-TransportConfig" and "Set-HostedOutboundSpamFilterPolicy". This skips the search for
  // other lengths; a new row outside the range is never found until the bounds are widened.
  if (cmdlet.size() < 19 || cmdlet.size() > 34) return false;
  for (const auto& [name, run] : kBaselineCmdlets) {
    if (name != cmdlet) continue;
    // Must come before the Ctx is built, because the cmdlets look up and assign members by key,
    // which needs an object.
    if (!c.exo.is_object()) c.exo = Json::object();
    // A named object, since Ctx keeps only a reference to the parameters and this one has to live
    // until the cmdlet has run.
    const Json none = Json::object();
    const Ctx x{t, c.exo, c, params.is_object() ? params : none};
    // The cmdlet runs to its end before simJSON starts, so if it throws, no part of the answer has
    // been written.
    simJSON(w, 200, Json{{"value", run(x)}});
    return true;
  }
  return false;
}

}  // namespace pelkar
