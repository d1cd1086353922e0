// The dispatcher's first step: a configuration appended to the executable chooses the role of
// a handed-out copy before any command-line word counts.
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkar {
namespace {

struct Call {
  std::string role;
  std::string word;
  Words args;
};

// A module list whose roles write down how they were called.
class Dispatch : public ::testing::Test {
 protected:
  std::vector<Call> calls;
  Module recorder;
  std::vector<const Module*> list;
  Modules modules;

  void SetUp() override {
    for (const char* name : {"hilfe", "fernwartung-agent", "console", "server"}) {
      recorder.roles.push_back({{name}, [this, name](const RoleCall& c) {
                                  calls.push_back({name, std::string(c.word), c.args});
                                  return 0;
                                }});
    }
    list = {&recorder, &commandLineModule()};
    modules = list;
  }

  Call run(const Words& args, const OverlayConfig& config) {
    calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch(modules, args, config), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? Call{"(version or usage)", "", {}} : calls.front();
  }
};

TEST_F(Dispatch, AppendedConfigurationChoosesTheRole) {
  const OverlayConfig helper = {{"mode", "hilfe"}, {"server", "http://10.8.0.1:8080"}};
  const OverlayConfig quick = {{"mode", "schnellhilfe"},
                               {"server", "https://rc.muster-it.de:8190"}};
  const Words quickWords = {"schnellhilfe", "--server", "https://rc.muster-it.de:8190"};
  struct Case {
    const char* what;
    Words args;
    OverlayConfig config;
    std::string role;
    Words words;
  } cases[] = {
      {"helper without words", {}, helper, "hilfe", {}},
      {"helper with a word", {"server", "-demo"}, helper, "server", {"-demo"}},
      {"helper with the Finder's word", {"-psn_0_4711"}, helper, "server", {"-psn_0_4711"}},
      {"quick help without words", {}, quick, "fernwartung-agent", quickWords},
      {"quick help from the Finder", {"-psn_0_4711"}, quick, "fernwartung-agent", quickWords},
      {"quick help with a word", {"hilfe"}, quick, "hilfe", {}},
      {"quick help with a flag", {"-demo"}, quick, "server", {"-demo"}},
      {"quick help without server",
       {},
       {{"mode", "schnellhilfe"}},
       "fernwartung-agent",
       {"schnellhilfe", "--server", ""}},
      {"unknown mode", {}, {{"mode", "Hilfe"}}, "console", {}},
      {"no configuration", {}, {}, "console", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Call got = run(c.args, c.config);
    EXPECT_EQ(got.role, c.role);
    EXPECT_EQ(got.args, c.words);
  }

  // With the mode "schnellhilfe" and a word, the word decides.
  calls.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(dispatch(modules, {"version"}, quick), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Pelkar ", 0), 0u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Dispatch, MissingRolesLeaveTheOrdinaryDispatch) {
  Module plain;
  for (const char* name : {"console", "server"}) {
    plain.roles.push_back({{name}, [this, name](const RoleCall& c) {
                             calls.push_back({name, std::string(c.word), c.args});
                             return 0;
                           }});
  }
  list = {&plain};
  modules = list;
  EXPECT_EQ(run({}, {{"mode", "hilfe"}}).role, "console");
  EXPECT_EQ(run({}, {{"mode", "schnellhilfe"}, {"server", "x"}}).role, "console");
  const Call finder = run({"-psn_0_4711"}, {{"mode", "schnellhilfe"}});
  EXPECT_EQ(finder.role, "server");
  EXPECT_EQ(finder.args, Words{"-psn_0_4711"});
}

}  // namespace
}  // namespace pelkar
