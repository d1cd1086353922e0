#pragma once
// The tenant-wide settings record of a simulated tenant: what the security baseline reads about
// conditional access, authorisation, mail and device settings, and what its activation changes.
// Made and seeded per tenant class on first use (simTenant::cfg), then changed in place by the
// settings handlers; it lives as long as the simulator.
//
// Values are stored as the requests sent them, so every reader checks the JSON type of what it
// reads and takes a value of another type as absent.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "m365sim/core/sim.h"

namespace pelkar {

struct simAI;

struct simCfg {
  simList ca;                          // conditional-access policies, in creation order
  Json authz = Json::object();         // the authorization policy
  Json authMethods = Json::object();   // the authentication-methods policy
  Json adminConsent = Json::object();  // the administrator-consent request policy
  Json spo = Json::object();           // SharePoint tenant settings
  simList domains;
  // The Exchange Online and Defender for Office 365 settings, keyed by setting name.
  Json exo = Json::object();
  simList retention;             // retention compliance policies
  simList retRules;              // retention compliance rules
  Json devReg = Json::object();  // the device-registration policy
  simList groupSettings;
  Json dmSettings = Json::object();  // {"settings": {...}}
  simList enrollCfgs;
  // Users given the Global Administrator role at run time: {"id", "displayName",
  // "userPrincipalName"}, in the order they were given it.
  simList extraGA;
  // Users whose Global Administrator role is only eligible, by id.
  std::map<std::string, bool, std::less<>> pimEligible;
  // Self-service password reset switched on for the tenant.
  bool sspr = false;
  // Reusable removable-storage groups of device control.
  simList reusable;
  // The AI-governance state (m365sim/graph/ai.h), made by its first user.
  std::shared_ptr<simAI> ai;

  // Whether `userId` is marked eligible for Global Administrator.
  bool eligible(std::string_view userId) const;
};

// A new conditional-access policy: a random "ca-" id, the creation time (the system clock),
// and the given objects; grant and session controls only when given.
Json caPolicy(const std::string& name, const std::string& state, Json conditions,
              std::optional<Json> grant = std::nullopt, std::optional<Json> session = std::nullopt);

// The simulator's time moved by `d` days (negative: the past), RFC 3339 in UTC, whole seconds.
std::string simDays(const msSim& sim, int d);

// `prefix` followed by a decimal number below 2^30 from the process-wide random source, for
// the ids made at request time ("ca-", "req-", "ra-", "gs-", "mamp-", "ret-").
std::string simRandomId(std::string_view prefix);

// Whether the tenant's users may send from their aliases: only the boolean true in the
// Exchange setting "SendFromAliasEnabled" allows it; the mail flow replaces the from address
// with the primary address otherwise.
bool simSendFromAliasEnabled(simTenant& t);

// The seeded settings of tenant `t`, as `cfg` makes them on first use.
simCfg simSeedCfg(const simTenant& t);

}  // namespace pelkar
