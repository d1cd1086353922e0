#pragma once
// The simulator's fixed tables, built once in the start-up step (step 15, `kSimCore`) and only
// read afterwards, from any thread.

#include <span>
#include <string_view>
#include <utility>

namespace re2 {
class RE2;
}

namespace pelkar {

// The start-up step's place: the simulator core's tables.
inline constexpr int kSimCore = 15;

// Builds the tables below; throws Error when the pattern does not compile.
void buildSimTables();

// The newest version of each application the simulator knows, by display name.
using simVersion = std::pair<std::string_view, std::string_view>;
std::span<const simVersion> simLatest();
// The latest version of `app`, or nothing when the table has no row for it.
const std::string_view* simLatestOf(std::string_view app);

// The pattern of a simple equality filter: `(\w+) eq '([^']*)'`.
const re2::RE2& reFilterEq();

}  // namespace pelkar
