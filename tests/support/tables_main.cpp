// The main of test binaries whose code reads the class registry's start-up tables.
#include "model/module.h"
#include "tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(argc, argv, {&pelkar::modelModule()});
}
