#include "remote/device_module.h"

#include "remote/device/entry.h"
#include "remote/device/helper.h"

namespace pelkar {
namespace {

Module makeDevice() {
  Module m;
  m.name = "remote-device";
  m.roles = {{{"fernwartung-agent"},
              [](const RoleCall& call) { return runAgentRemote(call.args); },
              // Started by the device service, not by hand: no line in the usage text.
              {}},
             // The helper program; the general usage text names only the server's commands,
             // its flags have their own usage under "hilfe".
             {{"hilfe", "fernwartung", "help-session"},
              [](const RoleCall& call) { return runHelper(call.args); },
              {}}};
  return m;
}

}  // namespace

const Module& remoteDeviceModule() {
  static const Module m = makeDevice();
  return m;
}

}  // namespace pelkar
