/*
 * Lays stored settings over built-in values to get priorities and resolution times. calcPriority
 * picks one cell of the matrix that priorityMatrix puts together. The settings are read on every
 * call, so nothing here has to be refreshed when one changes.
 */
#include "model/priority.h"

#include <string>

#include "model/sanitize.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr int64_t kBuiltinMinutes[] = {240, 480, 960, 480, 1440, 2880, 1440, 2880, 4320};

const Json* setting(const Tx& tx, std::string_view key) {
  const auto& s = tx.D().Settings;
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

// Impact or urgency as 1..3; anything else is "Mittel".
int64_t level(const Obj& o, std::string_view key) {
  int64_t n = 0;
  // A failed parse may already have written a number, as for "3x", hence the reset to 0, which
  // then counts as 2.
  if (!parseDecimal(o.S(key), n)) n = 0;
  return n >= 1 && n <= 3 ? n : 2;
}

}  // namespace

PriorityMatrix priorityMatrix(const Tx& tx, std::string_view key) {
  PriorityMatrix m;
  // Impact 2 with urgency 3 is i = 1, j = 2 and gives 6.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = 3 * i + j + 1;
  const Json* s = setting(tx, key);
  if (!s || !s->is_array() || s->size() != 3) return m;
  for (size_t i = 0; i < 3; ++i) {
    const Json& row = (*s)[i];
    if (!row.is_array()) continue;
    for (size_t j = 0; j < 3 && j < row.size(); ++j) {
      int64_t v = 0;
      if (jsonToInt(row[j], v)) m[i][j] = v;
    }
  }
  return m;
}

int64_t calcPriority(const Tx& tx, const Obj& o, std::string_view key) {
  return priorityMatrix(tx, key)[level(o, "impact") - 1][level(o, "urgency") - 1];
}

int64_t resolutionMinutes(const Tx& tx, int64_t priority) {
  // The setting is asked for any priority, even one outside 1..9.
  if (const Json* s = setting(tx, "incidentResolutionTimes"); s && s->is_object()) {
    auto it = s->find(std::to_string(priority));
    if (it != s->end() && it->is_number() && it->get<double>() > 0) {
      int64_t v = 0;
      jsonToInt(*it, v);
      return v;
    }
  }
  return priority >= 1 && priority <= 9 ? kBuiltinMinutes[priority - 1] : 0;
}

}  // namespace pelkar
