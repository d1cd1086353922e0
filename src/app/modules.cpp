#include "app/modules.h"

#include "admin/data_protection.h"
#include "admin/security.h"
#include "agent/module.h"
#include "app/dispatch.h"
#include "compliance/module.h"
#include "demo/module.h"
#include "hilfe/module.h"
#include "identity/module.h"
#include "m365/module.h"
#include "m365backup/module.h"
#include "m365sim/module.h"
#include "mail/module.h"
#include "model/module.h"
#include "msp/module.h"
#include "portal/module.h"
#include "remote/device_module.h"
#include "remote/gateway_module.h"
#include "remote/module.h"
#include "render/module.h"
#include "seed/module.h"
#include "server/module.h"
#include "standalone/module.h"

namespace pelkar {

Modules programModules() {
  // A subsystem joins the program with one line here, in the layer order of the folders.
  static const Module* const kModules[] = {
      &modelModule(),        &serverModule(),      &dataProtectionModule(), &identityModule(),
      &complianceModule(),   &seedModule(),        &hilfeModule(),          &agentModule(),
      &renderModule(),       &mailModule(),        &m365Module(),           &m365simModule(),
      &mspModule(),          &portalModule(),      &remoteModule(),         &gatewayModule(),
      &remoteDeviceModule(), &commandLineModule(), &securityModule(),       &m365backupModule(),
      &standaloneModule(),   &demoModule(),
  };
  return kModules;
}

}  // namespace pelkar
