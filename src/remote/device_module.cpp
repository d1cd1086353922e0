#include "remote/device_module.h"

#include "remote/device/entry.h"

namespace pelkar {
namespace {

Module makeDevice() {
  Module m;
  m.name = "remote-device";
  m.roles = {{{"fernwartung-agent"},
              [](const RoleCall& call) { return runAgentRemote(call.args); },
              // Started by the device service, not by hand: no line in the usage text.
              {}}};
  return m;
}

}  // namespace

const Module& remoteDeviceModule() {
  static const Module m = makeDevice();
  return m;
}

}  // namespace pelkar
