// The main of the compliance tests: the start-up steps run over the modules that assemble the
// compliance catalogue (the class registry, the security baseline and the compliance
// subsystem), so that every test reads the tables in their final form.
#include "compliance/module.h"
#include "m365/module.h"
#include "model/module.h"
#include "tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(
      argc, argv, {&pelkar::modelModule(), &pelkar::complianceModule(), &pelkar::m365Module()});
}
