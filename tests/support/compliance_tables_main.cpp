// The main of the compliance tests: a check of the compliance subsystem's own is registered
// ahead of the start-up, as the subsystem's static table will hold it, so that the tests see
// what the start-up steps make of a check that is not the baseline's.
#include "compliance/catalog.h"
#include "compliance/module.h"
#include "m365/module.h"
#include "model/module.h"
#include "tables_run.h"

int main(int argc, char** argv) {
  pelkar::registerComplianceCheck({.ID = "mfa-all",
                                   .Cat = "Identität & Zugriff",
                                   .Title = "MFA für alle Benutzer",
                                   .Kind = "technical",
                                   .Resp = "msp",
                                   .Sev = "high",
                                   .Maps = {{"iso27001", {"A.8.5"}}}});
  return pelkar::runTestsAfterTables(
      argc, argv, {&pelkar::modelModule(), &pelkar::complianceModule(), &pelkar::m365Module()});
}
