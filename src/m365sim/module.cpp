#include "m365sim/module.h"

#include "m365sim/block.h"
#include "m365sim/mail.h"
#include "m365sim/role.h"
#include "m365sim/tables.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "m365sim";
  m.tables = {{kSimCore, "simLatest, reFilterEq", buildSimTables},
              {kSimMail, "simTagRe", buildSimMailTables},
              {kSimMail, "simWellKnown", buildSimBlockTables}};
  // Not in the usage text, like the program's other test peers.
  m.roles = {{{"m365-sim"}, runM365Sim, {}}};
  return m;
}

}  // namespace

const Module& m365simModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
