// The main of the stand-alone services' tests: the AI simulator's triage tables are start-up
// tables.
#include "standalone/module.h"
#include "tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(argc, argv, {&pelkar::standaloneModule()});
}
