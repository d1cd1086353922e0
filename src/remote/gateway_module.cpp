#include "remote/gateway_module.h"

#include "remote/gateway/run.h"
#include "remote/sign/sign.h"

namespace pelkar {
namespace {

Module makeGateway() {
  Module m;
  m.name = "gateway";
  m.roles = {{{"fernwartung-gateway"},
              [](const RoleCall& call) { return runRemoteGateway(call.args); },
              {{11, "fernwartung-gateway [OPTIONEN]",
                "Fernwartungs-Gateway (Optionen: fernwartung-gateway -h)"}}},
             {{"update-schluessel", "update-signieren", "update-rotation"},
              [](const RoleCall& call) { return runUpdateSign(call.word, call.args); },
              // Run on the signing computer, each word with its own -h: no line in the usage
              // text of the server's commands.
              {}}};
  return m;
}

}  // namespace

const Module& gatewayModule() {
  static const Module m = makeGateway();
  return m;
}

}  // namespace pelkar
