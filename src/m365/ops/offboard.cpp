// The offboarding standard process of a departing user: the sign-in block is the one step that
// must work; every later step runs whatever the earlier ones gave and reports itself in the
// step list. The new random password is sent to the tenant only.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/client/passwords.h"
#include "m365/ops/actions.h"
#include "m365/sync/readers.h"
#include "m365/sync/sync.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

namespace {

struct MethodPath {
  std::string_view type;
  std::string_view segment;
};
constexpr MethodPath kMethodPaths[] = {
    {"microsoftAuthenticatorAuthenticationMethod", "microsoftAuthenticatorMethods"},
    {"phoneAuthenticationMethod", "phoneMethods"},
    {"fido2AuthenticationMethod", "fido2Methods"},
    {"softwareOathAuthenticationMethod", "softwareOathMethods"},
    {"windowsHelloForBusinessAuthenticationMethod", "windowsHelloForBusinessMethods"},
    {"emailAuthenticationMethod", "emailMethods"},
    {"temporaryAccessPassAuthenticationMethod", "temporaryAccessPassMethods"},
};

// Missing or anything but false counts as on.
bool unlessFalse(const Json& args, std::string_view key) {
  const Json* v = findKeyFold(args, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}

std::string segmentOf(std::string_view odataType) {
  constexpr std::string_view kPrefix = "#microsoft.graph.";
  if (odataType.starts_with(kPrefix)) odataType.remove_prefix(kPrefix.size());
  for (const MethodPath& m : kMethodPaths) {
    if (m.type == odataType) return std::string(m.segment);
  }
  return {};
}

// Runs one call; the error text when it failed, empty on success.
template <typename F>
std::string attempt(F&& call) {
  try {
    call();
    return {};
  } catch (const std::exception& e) {
    std::string t = e.what();
    return t.empty() ? "Fehler" : t;
  }
}

int removeMfa(m365Run& run, const std::string& U, std::vector<std::string>& steps) {
  MsList listed = run.client.List(run.ctx, run.ref.tenant, graphUrl(U + "/authentication/methods"));
  if (listed.error) {
    const std::string err = attempt([&] { listed.rethrow(); });
    steps.push_back("MFA-Methoden nicht gelesen: " + err);
    return -1;
  }
  std::vector<Json> methods;
  if (listed.items.is_array()) methods.assign(listed.items.begin(), listed.items.end());
  // A phone method may be what still lets the user approve the deletion of the others.
  std::stable_partition(methods.begin(), methods.end(), [](const Json& m) {
    return js(m, "@odata.type").find("phone") == std::string::npos;
  });
  int removed = 0;
  for (const Json& m : methods) {
    const std::string seg = segmentOf(js(m, "@odata.type"));
    if (seg.empty()) continue;
    const std::string url = graphUrl(U + "/authentication/" + seg + "/" + pathEscape(js(m, "id")));
    if (attempt([&] { run.client.Do(run.ctx, run.ref.tenant, "DELETE", url); }).empty()) ++removed;
  }
  return removed;
}

struct Memberships {
  std::vector<std::string> groups;   // entraId of each non-dynamic group
  std::vector<std::string> devices;  // intuneId of each managed device of the user
  std::string successor;             // "upn", else "email"
};

Memberships collect(m365Run& run, const std::string& successorID) {
  return run.app.store().Read([&](const Tx& tx) {
    Memberships m;
    if (!successorID.empty()) {
      if (const Obj* s = tx.Get(successorID)) {
        m.successor = s->S("upn");
        if (m.successor.empty()) m.successor = s->S("email");
      }
    }
    auto rel = run.ref.obj.Rel.find("memberOf");
    if (rel != run.ref.obj.Rel.end()) {
      for (const std::string& gid : rel->second) {
        const Obj* g = tx.Get(gid);
        if (!g || g->S("entraId").empty() || g->S("groupKind") == "dynamic") continue;
        m.groups.push_back(g->S("entraId"));
      }
    }
    for (const char* cls : {"WindowsComputer", "MobileDevice"}) {
      for (const Obj* d : tx.Live(cls)) {
        if (d->R1("primaryUser") != run.ref.obj.ID || d->S("intuneId").empty() ||
            d->B("m365Removed")) {
          continue;
        }
        m.devices.push_back(d->S("intuneId"));
      }
    }
    return m;
  });
}

void startSync(App& app, const std::string& orgID) {
  startSyncJob(app, orgID, "m365-offboard-sync", "nach dem Offboarding");
}

}  // namespace

void actOffboard(m365Run& run) {
  const std::string& U = run.userAddr;
  const std::string& tenant = run.ref.tenant;
  MSClient& c = run.client;
  const Json& a = run.args;

  const Json block{{"accountEnabled", false}};
  c.Do(run.ctx, tenant, "PATCH", graphUrl(U), &block);
  std::vector<std::string> steps{"Anmeldung gesperrt"};

  const Json empty = Json::object();
  if (attempt([&] {
        c.Do(run.ctx, tenant, "POST", graphUrl(U + "/revokeSignInSessions"), &empty);
      }).empty()) {
    steps.push_back("Sitzungen widerrufen");
  }

  if (unlessFalse(a, "resetPassword")) {
    const std::string err = attempt([&] {
      const Json body{{"passwordProfile",
                       {{"password", genPassword()}, {"forceChangePasswordNextSignIn", true}}}};
      c.Do(run.ctx, tenant, "PATCH", graphUrl(U), &body);
    });
    steps.push_back(err.empty() ? "Kennwort auf einen Zufallswert zurückgesetzt"
                                : "Kennwort nicht zurückgesetzt: " + err);
  }

  if (unlessFalse(a, "removeMfa")) {
    const int n = removeMfa(run, U, steps);
    if (n >= 0) steps.push_back(fmt::format("{} MFA-Methode(n) entfernt", n));
  }

  const std::string mail = run.ref.obj.S("email");
  const std::string successorID = argText(a, "successor");
  const std::string forward = argText(a, "forwardTo");
  const Memberships m = collect(run, successorID);

  if (!mail.empty()) {
    if (unlessFalse(a, "convertShared")) {
      const Json params{{"Identity", mail}, {"Type", "Shared"}};
      const std::string err = attempt([&] { c.EXO(run.ctx, tenant, "Set-Mailbox", &params); });
      steps.push_back(err.empty() ? "Postfach in freigegebenes Postfach umgewandelt"
                                  : "Postfach nicht umgewandelt: " + err);
    }
    if (!m.successor.empty()) {
      const Json params{{"Identity", mail},
                        {"User", m.successor},
                        {"AccessRights", Json::array({"FullAccess"})},
                        {"InheritanceType", "All"},
                        {"AutoMapping", true}};
      if (attempt([&] { c.EXO(run.ctx, tenant, "Add-MailboxPermission", &params); }).empty()) {
        steps.push_back("Vollzugriff für " + m.successor);
      }
    }
    if (!forward.empty()) {
      const Json params{{"Identity", mail},
                        {"ForwardingSmtpAddress", forward},
                        {"DeliverToMailboxAndForward", true}};
      if (attempt([&] { c.EXO(run.ctx, tenant, "Set-Mailbox", &params); }).empty()) {
        steps.push_back("Weiterleitung an " + forward);
      }
    }
  }

  if (unlessFalse(a, "removeLicenses")) {
    auto lic = run.ref.obj.P.find("licenseIds");
    if (lic != run.ref.obj.P.end() && lic->second.is_array() && !lic->second.empty()) {
      const Json body{{"addLicenses", Json::array()}, {"removeLicenses", lic->second}};
      const std::string err =
          attempt([&] { c.Do(run.ctx, tenant, "POST", graphUrl(U + "/assignLicense"), &body); });
      steps.push_back(err.empty() ? fmt::format("{} Lizenz(en) entzogen", lic->second.size())
                                  : "Lizenzen nicht entzogen: " + err);
    }
  }

  if (unlessFalse(a, "removeGroups") && !m.groups.empty()) {
    int n = 0;
    for (const std::string& g : m.groups) {
      const std::string url = graphUrl("/v1.0/groups/" + pathEscape(g) + "/members/" +
                                       pathEscape(run.ref.entra) + "/$ref");
      if (attempt([&] { c.Do(run.ctx, tenant, "DELETE", url); }).empty()) ++n;
    }
    steps.push_back(fmt::format("Aus {} Gruppe(n) entfernt", n));
  }

  if (memberTrue(a, "retireDevices") && !m.devices.empty()) {
    int n = 0;
    for (const std::string& d : m.devices) {
      const std::string url =
          graphUrl("/v1.0/deviceManagement/managedDevices/" + pathEscape(d) + "/retire");
      if (attempt([&] { c.Do(run.ctx, tenant, "POST", url, &empty); }).empty()) ++n;
    }
    steps.push_back(fmt::format("{} Gerät(e) abgekoppelt", n));
  }

  run.answer["steps"] = steps;
  std::string joined;
  for (const std::string& s : steps) joined += (joined.empty() ? "" : ", ") + s;
  m365Log(run.app, run.perm, run.ref.obj.ID, run.workItem, "Offboarding durchgeführt: " + joined,
          [](Tx&, Obj& o) {
            Json old = o.P.contains("accountEnabled") ? o.P["accountEnabled"] : Json();
            o.P["accountEnabled"] = false;
            return std::vector<Change>{{"accountEnabled", std::move(old), false}};
          });
  startSync(run.app, run.ref.orgID);
}

}  // namespace pelkar
