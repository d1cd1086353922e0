#pragma once
// The tenant-wide settings record of a simulated tenant. The directory routes read the few
// values below; the tenant-settings handlers complete the record with the rest of what they
// keep (conditional access, authorisation and mail settings) and seed it per tenant.

#include <map>
#include <string>

#include "m365sim/sim.h"

namespace pelkar {

struct simCfg {
  // The Exchange Online and Defender for Office 365 settings, keyed by setting name.
  Json exo = Json::object();
  // Users given the Global Administrator role at run time: {"id", "displayName",
  // "userPrincipalName"}, in the order they were given it.
  simList extraGA;
  // Users whose Global Administrator role is only eligible, by id.
  std::map<std::string, bool, std::less<>> pimEligible;
  // Self-service password reset switched on for the tenant.
  bool sspr = false;
  // Reusable removable-storage groups of device control.
  simList reusable;
};

}  // namespace pelkar
