#pragma once
// The short guide of every audit document a person writes, approves or obtains: why it exists,
// what belongs into it, who approves it and how often it is reviewed. Built once at start-up,
// only read afterwards, from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

struct docGuide {
  std::string Why;                    // purpose and the norm clauses it answers
  std::vector<std::string> Contents;  // what belongs into it, in reading order
  std::string Approve;                // who approves or signs it
  std::string Review;                 // when it is reviewed
};

// The start-up step that builds the table.
inline constexpr int kDocGuides = 10;
void buildDocGuides();

// The guide of register key `key`; an empty guide (all fields empty) for the automatic rows and
// for any key outside the register: the reader then shows the row's own description.
const docGuide& docGuideFor(std::string_view key);

// The keys that have a guide, in register order.
std::vector<std::string> docGuideKeys();

}  // namespace pelkar
