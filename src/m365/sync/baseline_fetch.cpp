/*
 * Reads the tenant-wide settings for the baseline into one record, where a failed read leaves its
 * error text under a key and does not stop the reads after it. Two callbacks, one for Graph
 * objects and one for Exchange cmdlets, carry that rule and are handed on to the extension and the
 * expiry slot, so all of them write into the same record. The domain list must be read before the
 * extension, whose DNS step walks it. The expiry slots are process-wide and are published through
 * an atomic pointer.
 */
#include <atomic>
#include <exception>
#include <mutex>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/client/mail_dns.h"
#include "m365/sync/baseline_fetch.h"
#include "m365/sync/fetch.h"
#include "m365/sync/readers.h"

namespace pelkar {

namespace {

// Entra ID's Global Administrator role, whatever its display name.
constexpr std::string_view kGlobalAdminTemplate = "62e90394-69f5-4237-9190-012177145e10";

// An empty array is a present, empty list; any other JSON value counts as not read.
std::optional<JsonList> rowsOf(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  return JsonList(v.begin(), v.end());
}

// A collection whose items were all read is present even when it holds none; after a failed
// page it keeps what came before, present only when that was something.
std::optional<JsonList> collection(baselineData& b, std::string_view key, const MsList& l) {
  JsonList items = listItems(l.items);
  if (l.error) {
    b.errs[std::string(key)] = shortError(l.error);
    // Past this check a partial list is returned with its error still recorded, so whoever needs a
    // complete list must look at `errs` too.
    if (items.empty()) return std::nullopt;
  }
  return items;
}

// Relies on the members being expanded within each role. After an error the list stays empty, and
// only the "roles" entry in `errs` tells that apart from a tenant without administrators.
void gaMembers(baselineData& b, const MsList& roles) {
  if (roles.error) {
    b.errs["roles"] = shortError(roles.error);
    return;
  }
  for (const Json& role : listItems(roles.items)) {
    if (!role.is_object()) continue;
    const bool ga = js(role, "roleTemplateId") == kGlobalAdminTemplate ||
                    js(role, "displayName").find("Global Administrator") != std::string::npos;
    if (!ga) continue;
    auto m = role.find("members");
    if (m == role.end() || !m->is_array()) continue;
    // Members are not made unique: an account in two matching roles appears twice.
    for (const Json& member : *m) {
      if (member.is_object()) b.gaMembers.push_back(member);
    }
  }
}

bool initialDomain(std::string_view name) {
  return toLower(name).ends_with(kInitialDomainSuffix);
}

// The release store and the acquire load belong together: a thread that sees the pointer also sees
// the finished slots behind it.
std::atomic<const ExpirySlots*> gExpiry{nullptr};

}  // namespace

void fillExpirySlots(ExpirySlots slots) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Static, so the published pointer stays valid after the call returns.
    static const ExpirySlots kept = std::move(slots);
    gExpiry.store(&kept, std::memory_order_release);
  });
}

const ExpirySlots* expirySlots() {
  return gExpiry.load(std::memory_order_acquire);
}

void fetchBaseline(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d) {
  baselineData& b = d.baseline;
  // Starts from an empty record so that no value or error of an earlier read remains.
  b = baselineData{};
  const BaselineGet get = [&](std::string_view key, std::string_view url) -> std::optional<Json> {
    try {
      Json out = Json::object();
      client.Do(ctx, tenant, "GET", graphUrl(url), nullptr, &out);
      return out;
    } catch (...) {
      // The error key is the caller's and need not be the field's name: the preset rules report
      // under "preset", the enrolment configurations under "enroll".
      b.errs[std::string(key)] = shortError(std::current_exception());
      return std::nullopt;
    }
  };
  const BaselineEx ex = [&](std::string_view key,
                            std::string_view cmdlet) -> std::optional<JsonList> {
    try {
      return rowsOf(client.EXO(ctx, tenant, cmdlet));
    } catch (...) {
      b.errs[std::string(key)] = shortError(std::current_exception());
      return std::nullopt;
    }
  };

  b.authz = get("authz", "/v1.0/policies/authorizationPolicy");
  b.authMethods = get("authMethods", "/beta/policies/authenticationMethodsPolicy");
  b.adminConsent = get("adminConsent", "/v1.0/policies/adminConsentRequestPolicy");
  b.secDefaults = get("secDefaults", "/v1.0/policies/identitySecurityDefaultsEnforcementPolicy");
  b.spo = get("spo", "/v1.0/admin/sharepoint/settings");
  {
    const MsList l = client.List(ctx, tenant, graphUrl("/v1.0/domains"));
    // Domains read before a failed page are kept, and the DNS step still handles them.
    b.domains = listItems(l.items);
    if (l.error) b.errs["domains"] = shortError(l.error);
  }
  gaMembers(b, client.List(ctx, tenant, graphUrl("/v1.0/directoryRoles?$expand=members")));
  b.exoOutbound = ex("exoOutbound", "Get-HostedOutboundSpamFilterPolicy");
  b.exoMalware = ex("exoMalware", "Get-MalwareFilterPolicy");
  b.exoTransport = ex("exoTransport", "Get-TransportConfig");
  b.exoAudit = ex("exoAudit", "Get-AdminAuditLogConfig");
  b.presetRules = ex("preset", "Get-ATPProtectionPolicyRule");
  fetchBaselineExt(ctx, client, tenant, b, get, ex);
}

void fetchBaselineExt(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                      baselineData& b, const BaselineGet& get, const BaselineEx& ex) {
  b.devReg = get("devReg", "/beta/policies/deviceRegistrationPolicy");
  b.dmSettings = get("dmSettings", "/beta/deviceManagement?$select=settings");
  b.groupSettings =
      collection(b, "groupSettings", client.List(ctx, tenant, graphUrl("/v1.0/groupSettings")));
  b.enrollCfgs = collection(
      b, "enroll",
      client.List(ctx, tenant, graphUrl("/v1.0/deviceManagement/deviceEnrollmentConfigurations")));
  b.extInOutlook = ex("extInOutlook", "Get-ExternalInOutlook");
  b.connFilter = ex("connFilter", "Get-HostedConnectionFilterPolicy");
  b.owa = ex("owa", "Get-OwaMailboxPolicy");
  b.reportSub = ex("reportSub", "Get-ReportSubmissionPolicy");
  // Tests the pointer and the function, since the slots may be unfilled or filled without a fetch,
  // and calling an empty std::function throws.
  if (const ExpirySlots* s = expirySlots(); s && s->fetch) s->fetch(ctx, client, tenant, b, get);

  b.dns.clear();
  const bool live = client.config().Mode == "live";
  for (const Json& dom : b.domains) {
    const std::string name = js(dom, "id");
    // The object test must come first, as value() throws on anything else. Only a JSON true
    // passes; a missing flag or the text "true" does not.
    if (!dom.is_object() || dom.value("isVerified", Json()) != Json(true)) continue;
    if (initialDomain(name)) continue;
    dnsMail m;
    if (live) {
      m.DMARC = txtDMARC(name).second;
      m.SPF = txtSPF(name);
    } else {
      // The simulator's domains publish nothing; their length decides, so both answers occur.
      m.SPF = true;
      // "firma.de" has 8 characters and gets "reject", "beispiel.de" has 11 and gets "none".
      m.DMARC = name.size() % 2 == 0 ? "reject" : "none";
    }
    b.dns[name] = std::move(m);
  }
}

}  // namespace pelkar
