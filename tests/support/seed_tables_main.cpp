// The main of the seeding's test binary: the default data reads the tables of the class
// registry, the report catalogue and the framework list.
#include "compliance/module.h"
#include "model/module.h"
#include "server/module.h"
#include "tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(
      argc, argv, {&pelkar::modelModule(), &pelkar::serverModule(), &pelkar::complianceModule()});
}
