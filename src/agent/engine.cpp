// The monitoring engine joined to the App: the agent's slots, the engine the object tasks
// call, the status flow's callback and the heartbeat step of the job pass.
#include "agent/engine.h"

#include "agent/agent.h"
#include "agent/health.h"
#include "model/events.h"
#include "server/app.h"
#include "server/monitor_engine.h"
#include "store/store.h"

namespace pelkar {
namespace {

class Engine final : public MonitorEngine {
 public:
  explicit Engine(Health& h) : h_(h) {}
  std::set<std::string> groupMembers(Tx& tx, const Obj& group) override {
    return pelkar::groupMembers(tx, group);
  }
  void setMaintenance(Tx& tx, const Obj& computer, const Time& until, std::string_view category,
                      std::string_view reason, const Actor& actor) override {
    pelkar::setMaintenance(h_, tx, computer, until, category, reason, actor);
  }
  void resetHealth(Tx& tx, const Obj& computer, const Actor& actor) override {
    pelkar::resetHealth(h_, tx, computer, actor);
  }
  void rollup(Tx& tx, const Obj& computer, const Time& at) override {
    pelkar::rollup(tx, *tx.Mut(&computer), at);
  }
  void closeAlert(Tx& tx, const Obj& alert, const Actor& actor, bool automatic,
                  const Time& at) override {
    pelkar::closeAlert(tx, alert, actor, at, automatic);
  }

 private:
  Health& h_;
};

}  // namespace

void attachHealth(App& app) {
  AgentState& st = agentState(app);
  Health& h = st.health;
  app.store().indexText("Alert", "key");
  AgentMonitoring& mon = st.monitoring;
  mon.watchedServices = [](const Tx& tx, const Obj& pc) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> names = watchedServices(tx, pc);
    if (names.empty()) return std::nullopt;
    return names;
  };
  mon.evaluate = [&h](Tx& tx, Obj& pc, const Time& now) { evaluate(h, tx, pc, now); };
  mon.ingestPrinters = [](Tx& tx, Obj& pc, const std::vector<PrinterInfo>& p, const Time& now,
                          std::string_view source) { ingestPrinters(tx, pc, p, now, source); };
  mon.ingestMedia = [](Tx& tx, Obj& pc, const std::vector<MediaInfo>& m, const Time& now) {
    ingestMedia(tx, pc, m, now);
  };
  mon.ingestWinEvents = [](Tx& tx, Obj& pc, const std::vector<WinEvent>& e, const Time& now) {
    ingestWinEvents(tx, pc, e, now);
  };
  registerMonitorEngine(app, std::make_shared<Engine>(h));
}

void listenHealth(ModelEvents& ev) {
  ev.incidentClosed.add([](Tx& tx, const Obj& inc) { onIncidentResolved(tx, inc); });
}

void healthPass(App& app, Store& store, const Time& now) {
  Health& h = agentState(app).health;
  heartbeatPass(h, store, now);
  store.Write([&](Tx& tx) { sweepClosedAlerts(h, tx, now); });
}

}  // namespace pelkar
