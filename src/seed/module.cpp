#include "seed/module.h"

#include "seed/seed.h"

namespace pelkar {
namespace {

// The demo data and the help library build on the default configuration, so it comes
// first whatever the list order.
constexpr int kDefaultsRank = -1;

Module make() {
  Module m;
  m.name = "seed";
  m.seed = {{"Standardkonfiguration", [](App& app) { seedDefaults(app); }, kDefaultsRank}};
  return m;
}

}  // namespace

const Module& seedModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
