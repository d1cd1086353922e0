// The main of the seeding's test binary: the default data reads the tables of the class
// registry, the report catalogue and the framework list, so the start-up step runs over the
// modules that build them, as the program's own main does over every module, and stops with
// exit code 1 when it fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "base/tables.h"
#include "compliance/module.h"
#include "model/module.h"
#include "server/module.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const pelkar::Module* const modules[] = {&pelkar::modelModule(), &pelkar::serverModule(),
                                           &pelkar::complianceModule()};
  try {
    pelkar::initTables(modules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return RUN_ALL_TESTS();
}
