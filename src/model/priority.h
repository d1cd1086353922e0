#pragma once
// The priority of incidents and problems from impact and urgency, and the target
// resolution time of incidents from their priority. The tables are settings that
// administrators may change; whatever is missing or malformed falls back to the built-in
// tables cell by cell, so none of these fails. They only read the transaction.

#include <array>
#include <cstdint>
#include <string_view>

namespace pelkar {

class Tx;
struct Obj;

// Setting keys of the two matrices.
inline constexpr std::string_view kIncidentMatrix = "incidentPriorityMatrix";
inline constexpr std::string_view kProblemMatrix = "problemPriorityMatrix";

// Row = impact 1..3, column = urgency 1..3.
using PriorityMatrix = std::array<std::array<int64_t, 3>, 3>;

// The matrix under the setting `key` over the built-in one (1..9 row by row).
PriorityMatrix priorityMatrix(const Tx& tx, std::string_view key);
// The cell for the object's "impact" and "urgency" (decimal texts; anything outside 1..3,
// missing or not a text counts as 2).
int64_t calcPriority(const Tx& tx, const Obj& o, std::string_view key);
// Minutes from creation to the target resolution time: a positive entry of the setting
// "incidentResolutionTimes", else the built-in time, 0 outside 1..9.
int64_t resolutionMinutes(const Tx& tx, int64_t priority);

}  // namespace pelkar
