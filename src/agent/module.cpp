#include "agent/module.h"

#include "agent/agent.h"
#include "agent/download.h"
#include "agent/engine.h"
#include "agent/program.h"
#include "base/log.h"
#include "model/agent_key.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Before the default seeding: data of an earlier version may still carry the agent key as a
// property that every reader of the customer sees.
constexpr int kMoveKeysRank = -2;
// The heartbeat watch comes first in the job pass.
constexpr int kHeartbeatRank = -10;

void moveStoredAgentKeys(App& app) {
  const int n = app.store().Write([](Tx& tx) { return moveAgentKeys(tx); });
  if (n > 0) logf("Agent-Schlüssel von {} Kunden in den geschützten Speicher verschoben", n);
}

Module make() {
  Module m;
  m.name = "agent";
  m.seed = {{"Agent-Schlüssel", moveStoredAgentKeys, kMoveKeysRank}};
  m.tables = {{45, "winEventCatalog", buildWinEventCatalog}};
  m.attach = [](App& app) {
    app.attached().emplace<AgentState>();
    attachHealth(app);
  };
  m.listen = [](App&, ModelEvents& ev) { listenHealth(ev); };
  m.jobs = {{"Integritätsdienst", nullptr, kHeartbeatRank, healthPass}};
  m.routes = [](Routes& r) {
    App& app = r.app();
    r.open("GET /download/agent", hDownloadAgent);
    r.open("POST /agent/enroll", [&app](ResponseWriter& w, Request& q) { hEnroll(app, w, q); });
    r.open("POST /agent/report",
           [&app](ResponseWriter& w, Request& q) { hAgentReport(app, w, q); });
  };
  m.roles = {{{"agent"},
              [](const RoleCall& call) {
                return runAgentCmd(call.args, [&call] { usage(call.modules); });
              },
              {{4, "agent install --server URL --key SCHLÜSSEL", "(als root)"},
               {5, "agent uninstall", ""},
               {6, "agent run --server URL [--key SCHLÜSSEL] [--once]", ""}}}};
  return m;
}

}  // namespace

const Module& agentModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
