// The identity-security view of one customer: second-factor coverage of its synced accounts,
// its Global Administrators, the users Microsoft flags as at risk and its conditional-access
// policies.

#include <string>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "m365/client/ms.h"
#include "m365/views/support.h"
#include "m365/views/views.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {

namespace {

// The rows a collection read gathered; a failed page leaves those read before it.
Json listRows(MSClient& c, const CancelCtx& ctx, const std::string& tenant,
              const std::string& path) {
  // The path goes straight behind the host name, so it must start with a slash and arrive already
  // escaped. Anything but an array becomes an empty one, so callers can loop without a check.
  MsList l = c.List(ctx, tenant, fmt::format("https://{}{}", kGraphHost, path));
  return l.items.is_array() ? std::move(l.items) : Json::array();
}

}  // namespace

void hIdentitySecurity(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const auto org = mailSecOrg(app, q, p);
  if (!org) throw ApiError(400, "Kein mit Microsoft 365 verbundener Kunde ausgewählt");

  int64_t counted = 0, covered = 0;
  Json noMfa = Json::array();
  app.store().Read([&](const Tx& tx) {
    for (const Obj* u : tx.Live("User")) {
      // Coverage is taken over enabled, synced accounts only: a disabled or removed one neither
      // lowers the percentage nor turns up in noMfa.
      if (u->R1("org") != org->id || u->S("entraId").empty() || u->B("m365Removed") ||
          !u->B("accountEnabled")) {
        continue;
      }
      ++counted;
      if (u->B("mfaRegistered")) {
        ++covered;
      } else {
        noMfa.push_back(Json{{"id", u->ID}, {"name", u->S("displayName")}, {"upn", u->S("upn")}});
      }
    }
  });

  // The three reads below share this one limit, so a slow first read leaves less time for the
  // others.
  const CancelCtx ctx = CancelCtx(q.stopToken()).withTimeout(kIdentityLimit);
  MSClient& c = ms(app);
  const Json policies =
      listRows(c, ctx, org->tenant,
               "/v1.0/identity/conditionalAccess/policies?$select=id,displayName,state");
  // The filter holds blanks and quotes, which must be escaped to stand in a URL.
  const Json riskyRows = listRows(
      c, ctx, org->tenant,
      "/beta/identityProtection/riskyUsers?$filter=" + queryEscape("riskState eq 'atRisk'"));
  const Json roles = listRows(c, ctx, org->tenant, "/v1.0/directoryRoles?$expand=members");

  Json ca = Json::array();
  int64_t enabled = 0;
  bool legacy = false, mfa = false;
  for (const Json& pol : policies) {
    const std::string name = js(pol, "displayName"), state = js(pol, "state");
    ca.push_back(Json{{"name", name}, {"state", state}});
    // A policy that is off or only reporting is still listed in ca, but counts neither as enabled
    // nor towards the two flags.
    if (state != "enabled") continue;
    ++enabled;
    // Only id, name and state were requested, so both flags go by the displayed name, in exact
    // case: an enabled "MFA for admins" sets mfa, an enabled "Block sign-in" sets neither.
    if (name.find("Legacy") != std::string::npos) legacy = true;
    if (name.find("MFA") != std::string::npos) mfa = true;
  }

  Json risky = Json::array();
  for (const Json& r : riskyRows) {
    risky.push_back(Json{{"name", js(r, "userDisplayName")},
                         {"upn", js(r, "userPrincipalName")},
                         {"level", js(r, "riskLevel")},
                         {"detail", js(r, "riskDetail")},
                         {"at", jtime(r, "riskLastUpdatedDateTime")}});
  }

  int64_t admins = 0;
  for (const Json& role : roles) {
    if (js(role, "displayName").find("Global Administrator") == std::string::npos) continue;
    // A role without a members array gives 0, the same as no matching role at all.
    auto m = role.is_object() ? role.find("members") : role.end();
    admins = role.is_object() && m != role.end() && m->is_array() ? int64_t(m->size()) : 0;
  }

  // Coverage is a whole percentage, rounded down: 2 of 3 accounts give 200 / 3 = 66. With no
  // account counted it is 0, which avoids dividing by zero.
  writeJSON(w, Json{{"org", org->id},
                    {"users", counted},
                    {"mfaCoverage", counted ? covered * 100 / counted : 0},
                    {"noMfa", std::move(noMfa)},
                    {"admins", admins},
                    {"ca", std::move(ca)},
                    {"caEnabled", enabled},
                    {"caLegacyBlock", legacy},
                    {"caMfa", mfa},
                    {"risky", std::move(risky)}});
}

}  // namespace pelkar
