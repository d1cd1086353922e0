#include "app/security_hooks.h"

#include "identity/module.h"
#include "mail/notifier.h"
#include "remote/policy.h"
#include "server/app.h"
#include "server/security.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "securityHooks";
  m.attach = [](App& a) {
    SecurityHooks& h = securityHooks(a);
    h.vaultKey = [](App& app) { return vaultKey(app); };
    h.rcFacts = [](const Tx& tx, std::string_view orgID, const Time& now) {
      const rcPolicy p = orgRCPolicy(tx, orgID);
      return RcOrgFacts{p.RequireMFA, p.IdleMinutes > 0, p.Record, p.unattendedValid(now)};
    };
    h.sendMail = [](App& app, const std::string& to, std::string_view subject,
                    std::string_view body) { notifier(app).send({to}, subject, body); };
  };
  return m;
}

}  // namespace

const Module& securityHooksModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
