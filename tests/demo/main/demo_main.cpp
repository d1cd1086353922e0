// The main of the demo tests: the start-up tables of everything the demo's seeding, its
// simulation and its provider side reach (class registry, reports, frameworks, the agent's
// event catalogue, the Microsoft 365 tables and the operations' kinds and templates).
#include "agent/module.h"
#include "compliance/module.h"
#include "hilfe/module.h"
#include "m365/module.h"
#include "m365sim/module.h"
#include "model/module.h"
#include "msp/module.h"
#include "server/module.h"
#include "support/tables_run.h"

int main(int argc, char** argv) {
  return pelkar::runTestsAfterTables(
      argc, argv,
      {&pelkar::modelModule(), &pelkar::serverModule(), &pelkar::hilfeModule(),
       &pelkar::complianceModule(), &pelkar::agentModule(), &pelkar::m365Module(),
       &pelkar::m365simModule(), &pelkar::mspModule()});
}
