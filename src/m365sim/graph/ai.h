#pragma once
// The AI-governance state of a simulated tenant: concealed names in usage reports, sensitivity
// labels, the data-loss-prevention policies, the enterprise applications, and, seeded once with
// it, the Copilot licence and the visibility of Microsoft 365 groups.

#include <string>

#include "m365sim/core/routing.h"

namespace pelkar {

// Held in the tenant's settings and made by simTenant::ai on its first call, which also changes
// the tenant's licences and groups, once.
struct simAI {
  bool reportConcealed = false;
  simList labels;
  simList dlp;  // in the form of the Exchange cmdlet's answer
  simList servicePrincipals;
};

// The first Graph area handler (see m365sim/core/routing.h); seeds the state first, whatever the
// path.
bool graphAI(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
             const Json& body);
// The last Exchange area handler: "Get-DlpCompliancePolicy", case included.
bool exoAI(msSim& sim, ResponseWriter& w, simTenant& t, const std::string& cmdlet,
           const Json& params);

}  // namespace pelkar
