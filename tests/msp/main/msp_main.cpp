// The main of the operations tests: the start-up tables of the model, the Microsoft 365 client
// and simulator, the audit-document register, the administration guides, and of the operations
// themselves (templates, expiry kinds, address pattern).
#include "compliance/module.h"
#include "hilfe/module.h"
#include "m365/module.h"
#include "m365sim/module.h"
#include "model/module.h"
#include "msp/module.h"
#include "support/tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(
      argc, argv,
      {&pelkar::modelModule(), &pelkar::hilfeModule(), &pelkar::complianceModule(),
       &pelkar::m365Module(), &pelkar::m365simModule(), &pelkar::mspModule()});
}
