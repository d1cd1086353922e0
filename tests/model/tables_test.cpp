// The start-up step: tables are final once it has run, and a broken table stops the process
// before anything else runs.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/module.h"
#include "base/tables.h"
#include "model/classes.h"
#include "model/module.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartUp, TablesAreFinalAfterTheStep) {
  ASSERT_EQ(classes().size(), 50u);
  bool ran = false;
  Module late;
  late.tables = {{1, "late", [&] { ran = true; }}};
  const Module* modules[] = {&modelModule(), &late};
  initTables(modules);  // a second call changes nothing
  EXPECT_FALSE(ran);
  EXPECT_EQ(classes().size(), 50u);
}

// Steps run by their number across modules, equal numbers in list order; phases without a
// rank of their own keep the list order.
TEST(StartUp, PhasesRunInRankThenListOrder) {
  std::vector<std::string> order;
  auto step = [&](std::string name) { return [&order, name] { order.push_back(name); }; };
  Module a, b;
  a.tables = {{41, "a41", step("a41")}, {5, "a5", step("a5")}};
  b.tables = {{5, "b5", step("b5")}, {101, "b101", step("b101")}, {2, "b2", step("b2")}};
  const Module* modules[] = {&a, &b};
  for (const TableStep* s : inOrder(modules, &Module::tables)) s->build();
  EXPECT_EQ(order, (std::vector<std::string>{"b2", "a5", "b5", "a41", "b101"}));
}

TEST(StartUp, PatternsCompileOrFailWithTheLibraryMessage) {
  auto re = mustCompile(R"(^CAS-\d{6}$)");
  EXPECT_TRUE(RE2::FullMatch("CAS-123456", *re));
  try {
    mustCompile("(unbalanced");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "regexp: Compile(`(unbalanced`): missing ): (unbalanced");
  }
}

// The test main registers a table built from PELKAR_TEST_BROKEN_PATTERN in the first step;
// run this binary again with it and watch the start-up stop it before any test runs.
TEST(StartUp, BrokenPatternStopsTheProcessBeforeDispatch) {
  testing::TempDir dir;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = "PELKAR_TEST_BROKEN_PATTERN='a[' '" + self +
                    "' --gtest_filter='StartUp.TablesAreFinalAfterTheStep' >'" + dir.file("out") +
                    "' 2>'" + dir.file("err") + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(readFile(dir.file("err")).find("regexp: Compile(`a[`): missing ]"), std::string::npos)
      << readFile(dir.file("err"));
  EXPECT_EQ(readFile(dir.file("out")).find("[ RUN"), std::string::npos);
}

}  // namespace
}  // namespace pelkar
