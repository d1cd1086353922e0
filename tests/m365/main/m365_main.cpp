// The main of the Microsoft 365 tests: the start-up tables of the model, the client and sync
// (licence names, sync names) and the simulator's tables that the in-process simulator reads.
#include "m365/module.h"
#include "m365sim/module.h"
#include "model/module.h"
#include "support/tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(
      argc, argv, {&pelkar::modelModule(), &pelkar::m365Module(), &pelkar::m365simModule()});
}
