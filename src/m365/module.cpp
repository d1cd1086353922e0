#include "m365/module.h"

#include "m365/sim_link.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "m365";
  m.attach = attachSimLink;
  return m;
}

}  // namespace

const Module& m365Module() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
