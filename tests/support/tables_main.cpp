// The main of test binaries whose code reads the start-up tables: it runs the start-up step
// first, as the program's own main does, and stops with exit code 1 when it fails.
//
// PELKAR_TEST_BROKEN_PATTERN, when set, adds a table built from that pattern to the first
// step, so that a test can run this binary and watch a broken table stop it before any test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "model/tables.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* pattern = std::getenv("PELKAR_TEST_BROKEN_PATTERN")) {
    pelkar::registerTableBuilder(pelkar::TableStep::kApiSimulatorWords,
                                 [p = std::string(pattern)] { pelkar::mustCompile(p); });
  }
  try {
    pelkar::initTables();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return RUN_ALL_TESTS();
}
