// The main of the mail tests: the start-up tables of the model, the mail patterns and the
// simulator's tables that the in-process simulator reads; the server's, the frameworks' and
// the help library's for the default seeding the import command runs.
#include "compliance/module.h"
#include "hilfe/module.h"
#include "m365/module.h"
#include "m365sim/module.h"
#include "mail/module.h"
#include "model/module.h"
#include "server/module.h"
#include "support/tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(
      argc, argv,
      {&pelkar::modelModule(), &pelkar::serverModule(), &pelkar::complianceModule(),
       &pelkar::hilfeModule(), &pelkar::mailModule(), &pelkar::m365Module(),
       &pelkar::m365simModule()});
}
