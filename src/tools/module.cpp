/*
 * Builds the record of the "tools" module on the first call and hands out that one instance from
 * then on.
 */
#include "tools/module.h"

#include "tools/push_relay.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "tools";
  m.roles = {{{"push-relay"},
              runPushRelay,
              {{20, "push-relay [--listen ADRESSE] [--mock-listen ADRESSE]", ""}}}};
  return m;
}

}  // namespace

const Module& toolsModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
