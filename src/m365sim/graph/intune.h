#pragma once
// The Graph route families of Intune, SharePoint, keys and passwords, service health and the
// security feeds, for the dispatcher's family table.

#include <string>
#include <string_view>

#include "m365sim/core/routing.h"

namespace pelkar {

// deviceManagement/managedDevices: the device list, one device, its detected applications,
// protection and policy states, and the remote actions.
void graphManagedDevices(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                         const simSegments& segs, const Json& body);
// deviceAppManagement/mobileApps.
void graphMobileApps(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                     const simSegments& segs, const Json& body);
// deviceManagement/deviceConfigurations, deviceCompliancePolicies and configurationPolicies.
void graphPolicies(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                   const simSegments& segs, const Json& body);
// deviceManagement/deviceHealthScripts: the printer-inventory script and its run states.
void graphHealthScripts(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                        const simSegments& segs, const Json& body);
// sites and drives.
void graphSites(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                const simSegments& segs, const Json& body);
void graphDrives(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                 const simSegments& segs, const Json& body);
// informationProtection/{any}/recoveryKeys, directory/deviceLocalCredentials,
// admin/serviceAnnouncement and security (alerts_v2, incidents, secureScores).
void graphRecoveryKeys(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                       const simSegments& segs, const Json& body);
void graphLocalCredentials(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                           const simSegments& segs, const Json& body);
void graphServiceHealth(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                        const simSegments& segs, const Json& body);
void graphSecurity(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
                   const simSegments& segs, const Json& body);

// The sharing permissions of one item of a drive, made up per call.
simList simItemPerms(const simTenant& t, std::string_view drive, std::string_view item);

// The detection output of the printer-inventory script on one device of a tenant.
std::string simPrinterOutput(std::string_view tenantId, std::string_view deviceName);

}  // namespace pelkar
