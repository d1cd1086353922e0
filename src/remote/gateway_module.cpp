#include "remote/gateway_module.h"

#include "remote/gateway/run.h"

namespace pelkar {
namespace {

Module makeGateway() {
  Module m;
  m.name = "gateway";
  m.roles = {{{"fernwartung-gateway"},
              [](const RoleCall& call) { return runRemoteGateway(call.args); },
              {{11, "fernwartung-gateway [OPTIONEN]",
                "Fernwartungs-Gateway (Optionen: fernwartung-gateway -h)"}}}};
  return m;
}

}  // namespace

const Module& gatewayModule() {
  static const Module m = makeGateway();
  return m;
}

}  // namespace pelkar
