#pragma once
// The directory families of the Graph dispatcher: the organisation, licences and users; groups,
// directory roles and the identity reports; the Entra and personal devices, sign-ins and app
// protection. Each is a core route family (m365sim/core/routing.h) and answers every request handed
// to it, ending in the dispatcher's fallback where it knows no answer.

#include "m365sim/core/routing.h"

namespace pelkar {

void graphOrganization(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                       const simSegments&, const Json& body);
void graphSkus(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
               const simSegments&, const Json& body);
void graphUsers(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                const simSegments&, const Json& body);
void graphGroups(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                 const simSegments&, const Json& body);
void graphDirectoryRoles(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                         const simSegments&, const Json& body);
void graphReports(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                  const simSegments&, const Json& body);
void graphRiskyUsers(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                     const simSegments&, const Json& body);
void graphEntraDevices(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                       const simSegments&, const Json& body);
void graphSignIns(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                  const simSegments&, const Json& body);
void graphAppRegistrations(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                           const simSegments&, const Json& body);
void graphAppPolicies(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                      const simSegments&, const Json& body);

// The break-glass accounts of a tenant, as the role members list them: {"id",
// "displayName", "userPrincipalName"}; none for most tenants. They are no entries of `Users`.
simList simBreakGlass(const simTenant& t);

// The first label of the tenant's domain followed by ".onmicrosoft.com".
std::string simInitialDomain(const simTenant& t);

}  // namespace pelkar
