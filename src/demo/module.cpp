#include "demo/module.h"

#include "demo/seed_demo.h"
#include "server/app.h"

namespace pelkar {
namespace {

// After the default configuration (rank -1), before the help library (rank 10).
constexpr int kDemoRank = 0;

Module make() {
  Module m;
  m.name = "demo";
  m.seed = {{"Demo-Daten",
             [](App& app) {
               if (app.demo) seedDemo(app);
             },
             kDemoRank}};
  return m;
}

}  // namespace

const Module& demoModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
