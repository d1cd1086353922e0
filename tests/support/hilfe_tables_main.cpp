// The main of the help library's test binary: creating articles reads the class registry,
// and the guides are a start-up table of their own.
#include "hilfe/module.h"
#include "model/module.h"
#include "server/module.h"
#include "tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(
      argc, argv, {&pelkar::modelModule(), &pelkar::serverModule(), &pelkar::hilfeModule()});
}
