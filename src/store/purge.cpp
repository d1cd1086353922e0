#include "store/purge.h"

#include <limits>

#include "store/store.h"

namespace pelkar {

std::chrono::nanoseconds purgeLimit(int64_t days) {
  using std::chrono::nanoseconds;
  constexpr int64_t kNanosPerDay = int64_t(86400) * 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (days > kMax / kNanosPerDay) return nanoseconds(kMax);
  return nanoseconds(days * kNanosPerDay);
}

std::vector<std::string> purgeJob(Tx& tx, const Time& now) {
  const int64_t days = tx.SettingInt(kPurgeDaysSetting, kPurgeDaysDefault);
  if (days <= 0) return {};
  const std::chrono::nanoseconds limit = purgeLimit(days);
  std::vector<std::string> removed;
  for (const Obj* o : tx.All()) {  // a copy: removing does not disturb the walk
    if (!o->Deleted || !o->DeletedAt) continue;
    if (since(*o->DeletedAt, now) <= limit) continue;
    removed.push_back(o->ID);
  }
  for (const std::string& id : removed) tx.Remove(id);
  return removed;
}

}  // namespace pelkar
