// The main of test binaries whose code reads the start-up tables: it runs the start-up step
// over the model's module first, as the program's own main does over every module, and stops
// with exit code 1 when it fails.
//
// PELKAR_TEST_BROKEN_PATTERN, when set, adds a module whose first table step compiles that
// pattern, so that a test can run this binary and watch a broken table stop it before any
// test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/tables.h"
#include "model/module.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pelkar::Module broken;
  std::vector<const pelkar::Module*> modules{&pelkar::modelModule()};
  if (const char* pattern = std::getenv("PELKAR_TEST_BROKEN_PATTERN")) {
    broken.name = "broken";
    broken.tables = {
        {1, "a broken pattern", [p = std::string(pattern)] { pelkar::mustCompile(p); }}};
    modules.push_back(&broken);
  }
  try {
    pelkar::initTables(modules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return RUN_ALL_TESTS();
}
