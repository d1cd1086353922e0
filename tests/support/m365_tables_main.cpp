// The main of the Microsoft 365 client's tests: the class registry's and the subsystem's own
// start-up tables (licence names, the security baseline) are built first.
#include "m365/module.h"
#include "model/module.h"
#include "tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(argc, argv, {&pelkar::modelModule(), &pelkar::m365Module()});
}
