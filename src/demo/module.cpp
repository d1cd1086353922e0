#include "demo/module.h"

#include "demo/msp_tick.h"
#include "demo/seed_demo.h"
#include "demo/simulate.h"
#include "server/app.h"
#include "server/login.h"
#include "server/periodic.h"

namespace pelkar {
namespace {

// After the default configuration (rank -1), before the help library (rank 10).
constexpr int kDemoRank = 0;

void demoLoop(App& app, std::stop_token stop) {
  // The draws of the load steps; the loop is the only one that uses it.
  DemoRandom rnd;
  const auto every = app.config.demoEvery;
  runPeriodically(stop, every, every, [&] {
    if (!app.demo) return;
    simulate(app, [&] { return rnd.uniform(); });
    mspDemoTick(app);
  });
}

Module make() {
  Module m;
  m.name = "demo";
  m.seed = {{"Demo-Daten",
             [](App& app) {
               if (app.demo) seedDemo(app);
             },
             kDemoRank},
            {"Demo-Anbieterdaten", mspDemoTick, kDemoRank}};
  m.tasks = {{"Demo-Simulation", demoLoop}};
  m.attach = [](App& app) {
    DemoSignIn hint{
        {"admin", "technik", "support", "planung"}, {"kasse", "leitung", "partnerin"}, ""};
    if (demoPassword() == kBuiltinDemoPassword) hint.password = std::string(kBuiltinDemoPassword);
    app.attached().emplace<DemoSignIn>(std::move(hint));
  };
  return m;
}

}  // namespace

const Module& demoModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
