// The main of the tools tests: the AI simulator's triage tables are start-up tables.
#include "tables_run.h"
#include "tools/module.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(argc, argv, {&pelkar::toolsModule()});
}
