// Retention and mailbox archives across the connected customers: the Purview retention
// policies judged against the ten years business mail and documents must be kept, every
// mailbox's archive, and enabling the archive of one mailbox.

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/error.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/ms.h"
#include "m365/sync/readers.h"
#include "m365/views/support.h"
#include "m365/views/views.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Ties a location list of a retention policy to its label; the order of kLocations is the order in
// the printed text.
struct Location {
  std::string_view prop;
  std::string_view label;
};
constexpr Location kLocations[] = {
    {"ExchangeLocation", "Exchange"},         {"SharePointLocation", "SharePoint"},
    {"OneDriveLocation", "OneDrive"},         {"ModernGroupLocation", "Microsoft-365-Gruppen"},
    {"TeamsChannelLocation", "Teams-Kanäle"},
};

// An unlisted action gives "", and so does the empty one a policy gets when no rule was found for
// it.
std::string actionLabel(std::string_view a) {
  if (a == "KeepAndDelete") return "Aufbewahren, dann löschen";
  if (a == "Keep") return "Nur aufbewahren";
  if (a == "Delete") return "Nur löschen";
  return {};
}

// A duration text as a whole number of days; anything else ("Unlimited") is 0.
int64_t durationDays(std::string_view s) {
  // std::from_chars accepts no leading plus, so it is dropped first: "+30" reads as 30.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number has to use up the whole text, so "30 days" gives 0 and not 30; a number too large
  // for int64_t gives 0 as well.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? n : 0;
}

// Lists just the locations with entries, each with its count: Exchange holding "All" and
// SharePoint holding three sites give "Exchange (alle), SharePoint (3)".
std::string locationsText(const Json& policy) {
  std::string out;
  for (const Location& l : kLocations) {
    auto it = policy.is_object() ? policy.find(l.prop) : policy.end();
    if (!policy.is_object() || it == policy.end() || !it->is_array() || it->empty()) continue;
    // "All" stands for everything only as the single entry; next to others it is counted like
    // them.
    const bool all = it->size() == 1 && (*it)[0].is_string() &&
                     equalFold((*it)[0].get_ref<const std::string&>(), "All");
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", l.label, all ? std::string("alle") : std::to_string(it->size()));
  }
  return out;
}

// The fields that the retention and the archive entry share. The tenant id stays out of the
// answer; it serves only the calls.
Json orgEntry(const ConnectedOrg& o) {
  return Json{{"id", o.id}, {"name", o.name}, {"domain", o.domain}};
}

// Reads policies and rules separately and joins them here, because the duration and the action
// stand on the rules. If the policies can't be read, the entry carries "error" and neither figures
// nor a status; the exception goes no further, so the other customers are still read.
Json retentionOf(MSClient& c, const CancelCtx& ctx, const ConnectedOrg& o) {
  Json entry = orgEntry(o);
  Json policies;
  try {
    policies = c.EXO(ctx, o.tenant, "Get-RetentionCompliancePolicy");
  } catch (const std::exception& e) {
    entry["error"] = e.what();
    return entry;
  }
  Json rules;
  try {
    rules = c.EXO(ctx, o.tenant, "Get-RetentionComplianceRule");
  } catch (const std::exception&) {
    // Without rules the policies are still listed, but with 0 days and no action, and the status
    // comes out as "none".
    rules = nullptr;
  }
  std::map<std::string, int64_t, std::less<>> days;
  std::map<std::string, std::string, std::less<>> actions;
  if (rules.is_array()) {
    for (const Json& r : rules) {
      const int64_t d = durationDays(js(r, "RetentionDuration"));
      std::string key = js(r, "Policy");
      // A rule that names no policy is filed under its own name.
      if (key.empty()) key = js(r, "Name");
      days[key] = d;
      // Filed a second time under the rule's name, for the fallback below: a policy whose Guid
      // matches no key still finds its duration through a rule of the same name.
      days[js(r, "Name")] = d;
      actions[key] = js(r, "RetentionComplianceAction");
    }
  }
  // Works for both maps: a missing key gives the value type's default, 0 or "", and adds nothing
  // to the map, as operator[] would.
  auto lookup = [](const auto& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? typename std::decay_t<decltype(m)>::mapped_type() : it->second;
  };

  Json list;  // null when the tenant has none
  int64_t exoYears = 0, spoYears = 0;
  if (policies.is_array()) {
    for (const Json& pol : policies) {
      const std::string guid = js(pol, "Guid"), name = js(pol, "Name");
      int64_t d = lookup(days, guid);
      if (d == 0) d = lookup(days, name);
      // Whole years of 365 days, rounded down: 3650 days are 10 years, 3649 are 9.
      const int64_t years = d / 365;
      const std::string workload = js(pol, "Workload");
      const bool enabled = exactTrue(pol, "Enabled");
      list.push_back(Json{{"name", name},
                          {"workload", workload},
                          {"locations", locationsText(pol)},
                          {"years", years},
                          {"days", d},
                          {"action", actionLabel(lookup(actions, guid))},
                          {"enabled", enabled},
                          {"mode", js(pol, "Mode")}});
      // A disabled policy appears in the list but keeps nothing, so it must not raise the years
      // below.
      if (!enabled) continue;
      // Searched as a part of the text because one policy can name several workloads: "Exchange,
      // SharePoint" raises both figures. The longest enabled policy counts for each.
      if (workload.find("Exchange") != std::string::npos) exoYears = std::max(exoYears, years);
      if (workload.find("SharePoint") != std::string::npos ||
          workload.find("OneDrive") != std::string::npos) {
        spoYears = std::max(spoYears, years);
      }
    }
  }
  entry["policies"] = std::move(list);
  entry["exoYears"] = exoYears;
  entry["spoYears"] = spoYears;
  // "ok" needs ten years on both sides: 10 and 10 is "ok", 12 and 0 or 10 and 7 is "partial", 0
  // and 0 is "none".
  entry["status"] = exoYears >= 10 && spoYears >= 10 ? "ok"
                    : exoYears > 0 || spoYears > 0   ? "partial"
                                                     : "none";
  return entry;
}

// Returns the counts of one customer and appends its mailbox rows to `mailboxes`, which the caller
// shares between the customers. A failed mailbox read leaves that list untouched and puts "error"
// in the entry in place of the counts.
Json archiveOf(MSClient& c, const CancelCtx& ctx, const ConnectedOrg& o, Json& mailboxes) {
  Json entry = orgEntry(o);
  Json rows;
  try {
    // Get-Mailbox stops at 1000 results by default; without this the totals of a larger tenant
    // would be too low.
    const Json params = {{"ResultSize", "Unlimited"}};
    rows = c.EXO(ctx, o.tenant, "Get-Mailbox", &params);
  } catch (const std::exception& e) {
    entry["error"] = e.what();
    return entry;
  }
  // The tenant-wide switch is an extra: if it can't be read it stays false, and only the flag on
  // each mailbox counts.
  bool orgExpand = false;
  try {
    Json cfg = c.EXO(ctx, o.tenant, "Get-OrganizationConfig");
    orgExpand = cfg.is_array() && !cfg.empty() && exactTrue(cfg[0], "AutoExpandingArchiveEnabled");
  } catch (const std::exception&) {
  }
  int64_t total = 0, archived = 0, expand = 0, hold = 0;
  if (rows.is_array()) {
    for (const Json& m : rows) {
      ++total;
      const bool archive = js(m, "ArchiveStatus") == "Active";
      // The tenant-wide switch covers every mailbox, yet it means something only where an archive
      // is active: with it on and 25 of 40 mailboxes archived, the count is 25.
      const bool autoExpand = archive && (exactTrue(m, "AutoExpandingArchiveEnabled") || orgExpand);
      const bool held = exactTrue(m, "LitigationHoldEnabled");
      // The flags add as 0 or 1.
      archived += archive;
      expand += autoExpand;
      hold += held;
      mailboxes.push_back(Json{{"org", o.id},
                               {"orgName", o.name},
                               {"id", js(m, "ExternalDirectoryObjectId")},
                               {"name", js(m, "DisplayName")},
                               {"address", js(m, "PrimarySmtpAddress")},
                               {"type", js(m, "RecipientTypeDetails")},
                               {"archive", archive},
                               {"archiveName", js(m, "ArchiveName")},
                               {"autoExpand", autoExpand},
                               {"hold", held},
                               {"holdDuration", js(m, "LitigationHoldDuration")},
                               {"retention", js(m, "RetentionPolicy")}});
    }
  }
  entry["total"] = total;
  entry["archived"] = archived;
  entry["autoExpand"] = expand;
  entry["hold"] = hold;
  entry["orgAutoExpand"] = orgExpand;
  return entry;
}

}  // namespace

// Copies what the callers need out of the store, so that their slow tenant calls run after the
// read has ended and hold no pointer into it.
std::vector<ConnectedOrg> connectedOrgs(App& app, const Perm& p, std::string_view filter) {
  std::vector<ConnectedOrg> out = app.store().Read([&](const Tx& tx) {
    std::vector<ConnectedOrg> v;
    for (const Obj* o : tx.Live("Organisation")) {
      const std::string tenant = o->S("tenantId");
      // The filter can only narrow the selection: the id of a customer the user may not see gives
      // an empty list, just like an unknown id. An empty filter lets all visible customers
      // through.
      if (tenant.empty() || !p.SeesOrg(o->ID) || (!filter.empty() && o->ID != filter)) continue;
      v.push_back({o->ID, o->S("displayName"), tenant, o->S("tenantDomain")});
    }
    return v;
  });
  // Compares names byte by byte; customers of the same name keep the store's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ConnectedOrg& a, const ConnectedOrg& b) { return a.name < b.name; });
  return out;
}

// One time limit covers all customers together, as they are read one after another with the same
// ctx. The client is fetched only when there is somebody to ask; otherwise the answer is an empty
// list.
void hRetention(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const CancelCtx ctx = CancelCtx(q.stopToken()).withTimeout(kArchiveLimit);
  const auto orgs = connectedOrgs(app, p, q.query("org"));
  Json customers = Json::array();
  if (!orgs.empty()) {
    MSClient& c = ms(app);
    for (const ConnectedOrg& o : orgs) customers.push_back(retentionOf(c, ctx, o));
  }
  writeJSON(w, Json{{"customers", std::move(customers)}});
}

// Answers with two lists: one entry of counts per customer, and the mailboxes of all customers in
// one flat list, where "org" tells whose each is.
void hArchiveOverview(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const CancelCtx ctx = CancelCtx(q.stopToken()).withTimeout(kArchiveLimit);
  const auto orgs = connectedOrgs(app, p, q.query("org"));
  Json customers = Json::array(), mailboxes = Json::array();
  if (!orgs.empty()) {
    MSClient& c = ms(app);
    for (const ConnectedOrg& o : orgs) customers.push_back(archiveOf(c, ctx, o, mailboxes));
  }
  writeJSON(w, Json{{"customers", std::move(customers)}, {"mailboxes", std::move(mailboxes)}});
}

// The profile is checked before the body is read. The tenant id comes from the store and never
// from the request, so the caller can reach only tenants of organisations they may see.
void hArchiveEnable(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireProfile(p, {"advop", "incident"});
  Json body = readBodyObject(q);
  const std::string orgId = bodyTextOrEmpty(body, "org");
  const std::string mailbox = bodyTextOrEmpty(body, "mailbox");
  const std::string tenant = app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(orgId);
    // An unknown organisation, one the user may not see and one without a tenant all end as "", so
    // the answer doesn't tell them apart.
    return o && p.SeesOrg(o->ID) ? o->S("tenantId") : std::string();
  });
  if (tenant.empty() || mailbox.empty()) {
    throw ApiError(400, "Kunde nicht verbunden oder Postfach fehlt");
  }
  const Json params = {{"Identity", mailbox}, {"Archive", true}};
  try {
    // Runs after the read has ended, so the store isn't held while the tenant answers.
    ms(app).EXO(CancelCtx(q.stopToken()).withTimeout(kActionLimit), tenant, "Enable-Mailbox",
                &params);
  } catch (const std::exception& e) {
    // The tenant's own message goes to the user, for example when it refuses the change.
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace pelkar
