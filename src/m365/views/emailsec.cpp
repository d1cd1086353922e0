// The mail-security view of one customer (SPF, DKIM, DMARC, the Defender for Office 365
// policies, the spam filter's actions, the quarantine and the message trace) and the release
// or deletion of one quarantined message.

#include <map>
#include <string>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "base/msgraph.h"
#include "m365/client/mail_dns.h"
#include "m365/client/ms.h"
#include "m365/sync/readers.h"
#include "m365/views/support.h"
#include "m365/views/views.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {

namespace {

// All rows of a cmdlet; a failed call counts as none.
Json exoRows(MSClient& c, const CancelCtx& ctx, const std::string& tenant, const char* cmdlet,
             const Json* params = nullptr) {
  try {
    Json rows = c.EXO(ctx, tenant, cmdlet, params);
    return rows.is_array() ? rows : Json::array();
  } catch (const std::exception&) {
    return Json::array();
  }
}

// The first row of a cmdlet; a failed call or an empty result is an empty row.
Json exoFirst(MSClient& c, const CancelCtx& ctx, const std::string& tenant, const char* cmdlet,
              const Json* params = nullptr) {
  Json rows = exoRows(c, ctx, tenant, cmdlet, params);
  return !rows.empty() && rows[0].is_object() ? rows[0] : Json::object();
}

}  // namespace

std::optional<MailSecChoice> mailSecOrg(App& app, const Request& q, const Perm& p) {
  const std::string want = q.query("org");
  return app.store().Read([&](const Tx& tx) -> std::optional<MailSecChoice> {
    const std::string mode = tx.SettingStr("m365Mode", "off");
    const Obj* o = tx.Get(want);
    if (!o) {
      for (const Obj* x : tx.Live("Organisation")) {
        if (!x->S("tenantId").empty() && p.SeesOrg(x->ID)) {
          o = x;
          break;
        }
      }
    }
    if (!o || o->Class != "Organisation" || !p.SeesOrg(o->ID) || o->S("tenantId").empty()) {
      return std::nullopt;
    }
    return MailSecChoice{o->ID, o->S("tenantId"), o->S("tenantDomain"), mode};
  });
}

void hMailSecurity(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const auto org = mailSecOrg(app, q, p);
  if (!org) throw ApiError(400, "Kein mit Microsoft 365 verbundener Kunde ausgewählt");
  const CancelCtx ctx = CancelCtx(q.stopToken()).withTimeout(kMailLimit);
  MSClient& c = ms(app);
  const Json dkimParams = {{"Domain", org->domain}};
  const Json dkim = exoFirst(c, ctx, org->tenant, "Get-DkimSigningConfig", &dkimParams);
  const Json phish = exoFirst(c, ctx, org->tenant, "Get-AntiPhishPolicy");
  const Json links = exoFirst(c, ctx, org->tenant, "Get-SafeLinksPolicy");
  const Json attach = exoFirst(c, ctx, org->tenant, "Get-SafeAttachmentPolicy");
  const Json spam = exoFirst(c, ctx, org->tenant, "Get-HostedContentFilterPolicy");
  const Json quarantined = exoRows(c, ctx, org->tenant, "Get-QuarantineMessage");
  const Json traced = exoRows(c, ctx, org->tenant, "Get-MessageTrace");

  // Only a live tenant's domain is looked up. Elsewhere nothing was published that could be
  // shown: the simulation shows its made-up records, every other case shows none, so that a
  // domain never looks protected without a lookup.
  bool spf = false, dmarcFound = false;
  std::string policy;
  if (org->mode == "live" && !org->domain.empty()) {
    spf = txtSPF(org->domain);
    std::tie(dmarcFound, policy) = txtDMARC(org->domain);
  } else if (org->mode == "sim") {
    spf = true;
    dmarcFound = true;
    policy = org->domain.size() % 2 == 0 ? "reject" : "none";
  }

  Json quarantine = Json::array();
  Json counts = Json::object();
  std::map<std::string, int64_t> byType;
  for (const Json& m : quarantined) {
    const std::string type = js(m, "Type");
    quarantine.push_back(Json{{"id", js(m, "Identity")},
                              {"subject", js(m, "Subject")},
                              {"sender", js(m, "SenderAddress")},
                              {"recipient", js(m, "RecipientAddress")},
                              {"type", type},
                              {"received", jtime(m, "ReceivedTime")}});
    ++byType[type];
  }
  for (const auto& [type, n] : byType) counts[type] = n;

  Json trace = Json::array();
  int64_t delivered = 0, blocked = 0;
  for (const Json& m : traced) {
    const std::string status = js(m, "Status");
    trace.push_back(Json{{"received", jtime(m, "Received")},
                         {"sender", js(m, "SenderAddress")},
                         {"recipient", js(m, "RecipientAddress")},
                         {"subject", js(m, "Subject")},
                         {"status", status}});
    if (status == "Delivered") ++delivered;
    if (status == "Quarantined" || status == "FilteredAsSpam" || status == "Failed") ++blocked;
  }

  Json posture = {
      {"spf", {{"ok", spf}}},
      {"dkim", {{"ok", exactTrue(dkim, "Enabled")}, {"status", js(dkim, "Status")}}},
      {"dmarc",
       {{"ok", dmarcFound},
        {"policy", policy},
        {"strong", policy == "reject" || policy == "quarantine"}}},
      {"safeLinks", {{"ok", exactTrue(links, "IsEnabled")}}},
      {"safeAttach", {{"ok", exactTrue(attach, "Enable")}}},
      {"antiPhish",
       {{"ok", exactTrue(phish, "Enabled")},
        {"impersonation", exactTrue(phish, "EnableImpersonationProtection")},
        {"spoof", exactTrue(phish, "EnableSpoofIntelligence")}}},
      {"spam",
       {{"phishAction", js(spam, "PhishSpamAction")},
        {"highSpamAction", js(spam, "HighConfidenceSpamAction")}}},
  };
  writeJSON(w, Json{{"org", org->id},
                    {"domain", org->domain},
                    {"posture", std::move(posture)},
                    {"quarantine", std::move(quarantine)},
                    {"quarantineCounts", std::move(counts)},
                    {"trace", std::move(trace)},
                    {"traceDelivered", delivered},
                    {"traceBlocked", blocked}});
}

void hQuarantineAction(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireProfile(p, {"advop", "incident"});
  Json body = readBodyObject(q);
  // Releasing goes to every recipient, so only the two words the console sends count: a
  // typo must not deliver what the filter held back as possible malware.
  const std::string action = bodyTextOrEmpty(body, "action");
  if (action != "release" && action != "delete") throw ApiError(400, "ungültige Anfrage");
  const std::string orgId = bodyTextOrEmpty(body, "org");
  const std::string id = bodyTextOrEmpty(body, "id");
  const std::string tenant = app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(orgId);
    return o && p.SeesOrg(o->ID) ? o->S("tenantId") : std::string();
  });
  if (tenant.empty()) throw ApiError(400, "Kunde nicht verbunden");
  Json params = {{"Identity", id}};
  if (action == "release") params["ReleaseToAll"] = true;
  try {
    ms(app).EXO(CancelCtx(q.stopToken()).withTimeout(kActionLimit), tenant,
                action == "delete" ? "Delete-QuarantineMessage" : "Release-QuarantineMessage",
                &params);
  } catch (const std::exception& e) {
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace pelkar
