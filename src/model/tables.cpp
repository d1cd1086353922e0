#include "model/tables.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"
#include "model/classes.h"
#include "model/m365_rules.h"

namespace pelkar {

namespace {

constexpr size_t kStepCount = static_cast<size_t>(TableStep::kExtLoggedOnUsers) + 1;

size_t indexOf(TableStep step) { return static_cast<size_t>(step); }

struct OwnStep {
  TableStep step;
  void (*build)();
};

// The tables of this folder, each in its step. Tables of folders below this one (the
// recovery alphabet, the key-protection records) join this list in their step; folders above
// it register their builders instead.
constexpr OwnStep kOwnSteps[] = {
    {TableStep::kClassRegistry, buildClassRegistry},
    {TableStep::kM365ReadOnly, buildM365Tables},
};

// Registration and the build happen on the first thread before any other exists.
struct StartUp {
  std::array<std::vector<TableBuilder>, kStepCount> registered;
  bool built = false;
};

StartUp& startUp() {
  static StartUp s;
  return s;
}

}  // namespace

void registerTableBuilder(TableStep step, TableBuilder build) {
  StartUp& s = startUp();
  if (s.built) throw Error("Starttabellen sind bereits aufgebaut");
  s.registered.at(indexOf(step)).push_back(std::move(build));
}

void initTables() {
  StartUp& s = startUp();
  if (s.built) return;
  for (size_t i = 1; i < kStepCount; ++i) {
    for (const OwnStep& own : kOwnSteps) {
      if (indexOf(own.step) == i) own.build();
    }
    for (const TableBuilder& build : s.registered[i]) build();
  }
  s.built = true;
}

std::unique_ptr<const re2::RE2> mustCompile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) throw Error(fmt::format("regexp: Compile(`{}`): {}", pattern, re->error()));
  return re;
}

}  // namespace pelkar
