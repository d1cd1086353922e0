#pragma once
// What the mains of test binaries that read start-up tables share: the start-up step runs
// over the given modules first, as the program's own main does over every module, and the
// binary stops with exit code 1 when it fails.
//
// PELKAR_TEST_BROKEN_PATTERN, when set, adds a module whose first table step compiles that
// pattern, so that a test can run the binary and watch a broken table stop it before any
// test.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/module.h"
#include "base/tables.h"

namespace pelkar {

inline int runTestsAfterTables(int argc, char** argv, std::vector<const Module*> modules) {
  testing::InitGoogleTest(&argc, argv);
  Module broken;
  if (const char* pattern = std::getenv("PELKAR_TEST_BROKEN_PATTERN")) {
    broken.name = "broken";
    broken.tables = {{1, "a broken pattern", [p = std::string(pattern)] { mustCompile(p); }}};
    modules.push_back(&broken);
  }
  try {
    initTables(modules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace pelkar
