// Two emergency-access Global Administrators per tenant, whose passwords only the vault keeps.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "auth/vault.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "identity/module.h"
#include "m365/activate/activate.h"
#include "m365/baseline/baseline.h"
#include "m365/client/client.h"
#include "m365/client/passwords.h"
#include "model/actors.h"
#include "model/create.h"
#include "model/history.h"
#include "server/app.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Brings a tenant up to its number of break-glass administrators, counting the ones it finds
// before adding any. ensureBreakglass reads the role's members, puts each match into the group and
// counts it; if too few turn up, it works through numbered names on the tenant's initial domain.
// For a new account the order is fixed: seal the password, create the user, assign the role, join
// the group, then write the credential with its secret to the store. The returned text names the
// accounts found or created.
constexpr std::string_view kGlobalAdmin = "62e90394-69f5-4237-9190-012177145e10";
// The target for found and new accounts together: one found leaves one to create.
constexpr size_t kWanted = 2;
// The highest number tried in a name, so the search ends after notfall9 even if the names keep
// turning out to be taken.
constexpr int kMaxNumber = 9;
constexpr size_t kPasswordLength = 32;
constexpr std::string_view kEntraAdminCenter = "https://entra.microsoft.com";

void joinGroup(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
               const std::string& group, const std::string& userID) {
  // ensureBreakglass passes its group id on unchecked, so the case of no group is settled here and
  // no request is sent.
  if (group.empty()) return;
  const Json ref{{"@odata.id", fmt::format("https://{}/v1.0/directoryObjects/{}", kGraphHost,
                                           pathEscape(userID))}};
  try {
    client.Do(ctx, tenant, "POST", graphUrl("/v1.0/groups/" + pathEscape(group) + "/members/$ref"),
              &ref);
  } catch (const std::exception&) {
    // A member that is in the group already is refused; either way the account is in it.
  }
}

}  // namespace

// Strings pieces from genPassword together until there are at least n characters, then cuts off
// the surplus. If a piece had 12 characters, n = 32 would take three pieces, 36 characters, and
// drop the last 4.
std::string genLongPassword(size_t n, RandomFill fill) {
  std::string out;
  while (out.size() < n) out += genPassword(fill);
  out.resize(n);
  return out;
}

std::string ensureBreakglass(App& app, const CancelCtx& ctx, MSClient& client,
                             const std::string& tenant, const std::string& orgID,
                             const std::string& groupID, const Actor& actor) {
  const MsList roles = client.List(ctx, tenant, graphUrl("/v1.0/directoryRoles?$expand=members"));
  if (roles.error) {
    // Rethrown only to get at the message, which then goes out with a prefix saying which step
    // failed.
    try {
      roles.rethrow();
    } catch (const std::exception& e) {
      throw Error(fmt::format("Rollen nicht lesbar: {}", e.what()));
    }
  }
  std::vector<std::string> existing;
  if (roles.items.is_array()) {
    for (const Json& role : roles.items) {
      // Compared by template id, which is the same in all tenants; the id of the directoryRole
      // object itself differs from tenant to tenant.
      if (js(role, "roleTemplateId") != kGlobalAdmin) continue;
      const auto members = role.find("members");
      if (members == role.end() || !members->is_array()) continue;
      for (const Json& m : *members) {
        if (!m.is_object()) continue;
        // Both names form one text, so a match in either is enough to count the account.
        const std::string text = js(m, "userPrincipalName") + " " + js(m, "displayName");
        if (!RE2::PartialMatch(text, breakGlassRe())) continue;
        existing.push_back(js(m, "userPrincipalName"));
        // Runs before the count is checked, so a later run also brings accounts into the group
        // when there is nothing to create.
        joinGroup(ctx, client, tenant, groupID, js(m, "id"));
      }
    }
  }
  auto joinNames = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  if (existing.size() >= kWanted) return "Notfallkonten vorhanden: " + joinNames(existing);

  const MsList domains = client.List(ctx, tenant, graphUrl("/v1.0/domains"));
  domains.rethrow();
  std::string initial;
  if (domains.items.is_array()) {
    for (const Json& d : domains.items) {
      const auto flag = d.find("isInitial");
      if (flag != d.end() && flag->is_boolean() && flag->get<bool>()) initial = js(d, "id");
    }
  }
  if (initial.empty()) {
    throw Error(fmt::format("Keine …{}-Domäne gefunden", kInitialDomainSuffix));
  }

  std::vector<std::string> created;
  // With notfall1 found, number 1 is skipped as taken, number 2 is created, and 1 + 1 reaches the
  // target.
  for (int i = 1; i <= kMaxNumber && existing.size() + created.size() < kWanted; ++i) {
    const std::string upn = fmt::format("notfall{}@{}", i, initial);
    bool taken = false;
    for (const std::string& e : existing) taken = taken || equalFold(e, upn);
    if (taken) continue;

    // The password is sealed before the account exists: an administrator whose password
    // nobody keeps would be worse than none, and later runs would count it as done.
    const std::string credID = newID();
    const std::string password = genLongPassword(kPasswordLength);
    const std::string sealed = vaultSeal(vaultKey(app), credID, password);

    const std::string display = fmt::format("Notfallkonto {} (Break-Glass)", i);
    // No change of password is forced at the first sign-in, since the vault would then hold an
    // outdated one.
    const Json user{
        {"accountEnabled", true},
        {"displayName", display},
        {"mailNickname", fmt::format("notfall{}", i)},
        {"userPrincipalName", upn},
        {"usageLocation", "DE"},
        {"passwordProfile", {{"forceChangePasswordNextSignIn", false}, {"password", password}}}};
    Json made;
    try {
      client.Do(ctx, tenant, "POST", graphUrl("/v1.0/users"), &user, &made);
    } catch (const std::exception& e) {
      // A name in use is no failure: the next number gets its turn with a fresh id and password.
      // The case is known only by the message text; other errors go to the caller.
      if (std::string_view(e.what()).find("already exists") != std::string_view::npos) continue;
      throw;
    }
    const std::string userID = js(made, "id");
    const Json assignment{
        {"principalId", userID}, {"roleDefinitionId", kGlobalAdmin}, {"directoryScopeId", "/"}};
    try {
      client.Do(ctx, tenant, "POST", graphUrl("/v1.0/roleManagement/directory/roleAssignments"),
                &assignment);
    } catch (const std::exception& e) {
      // The user exists by now, so the message carries its name for whoever has to finish or
      // remove it.
      throw Error(fmt::format("{} angelegt, Rolle nicht zugewiesen: {}", upn, e.what()));
    }
    joinGroup(ctx, client, tenant, groupID, userID);

    app.store().Write([&](Tx& tx) {
      // The object takes the id its password was sealed with; a new id here would separate the
      // two.
      Obj* cred = createObject(tx, "Credential",
                               Props{{"displayName", display},
                                     {"kind", "cred.breakglass"},
                                     {"url", std::string(kEntraAdminCenter)},
                                     {"username", upn},
                                     {"rotateMonths", 12}},
                               Rels{{"org", {orgID}}}, actor, CreateOpts{{}, false, credID});
      tx.Secrets()[vaultEntryKey(cred->ID)] = sealed;
      cred->P["hasSecret"] = true;
      cred->SetT("lastRotated", tx.now());
      addHist(tx, *cred, actor,
              "Notfallkonto angelegt (Richtlinienaktivierung), Kennwort im Tresor", {});
    });
    created.push_back(upn);
  }
  return fmt::format(
      "Notfallkonten angelegt: {} (Kennwort im Tresor; FIDO2-Schlüssel bitte zusätzlich "
      "registrieren)",
      joinNames(created));
}

}  // namespace pelkar
