#include "model/module.h"

#include "model/classes.h"
#include "model/jobs.h"
#include "model/m365_rules.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "model";
  m.tables = {
      {5, "wiCommon, the field lists of all classes, classByName", buildClassRegistry},
      {41, "m365ROClasses, m365UserLocal, m365Allowed, m365LocalFields", buildM365Tables},
  };
  // The rules of the work items come last in a pass, after the per-tick jobs of the other
  // subsystems (which may resolve or touch work items first).
  m.jobs = {
      {"Automatisches Schließen", [](App&, Tx& tx, const Time& now) { autoCloseJob(tx, now); }, 1},
      {"Service Level", nullptr, 1,
       [](App&, Store& store, const Time& now) { sloFlagPass(store, now); }},
  };
  return m;
}

}  // namespace

const Module& modelModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
