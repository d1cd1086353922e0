/*
 * Finds the deleted objects whose age exceeds the configured limit; findPurgeable reads that limit
 * once, before the walk, so one limit and one time judge every object although the walk may span
 * several reads.
 */
#include "store/purge.h"

#include <limits>

#include "store/read_slices.h"
#include "store/store.h"

namespace pelkar {

std::chrono::nanoseconds purgeLimit(int64_t days) {
  using std::chrono::nanoseconds;
  constexpr int64_t kNanosPerDay = int64_t(86400) * 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The quotient is 106751: that many days still multiply without overflow, 106752 already
  // saturate. Dividing first keeps the test itself from overflowing.
  if (days > kMax / kNanosPerDay) return nanoseconds(kMax);
  return nanoseconds(days * kNanosPerDay);
}

std::optional<std::chrono::nanoseconds> purgeLimitOf(const Tx& tx) {
  const int64_t days = tx.SettingInt(kPurgeDaysSetting, kPurgeDaysDefault);
  if (days <= 0) return std::nullopt;
  return purgeLimit(days);
}

bool purgeable(const Obj& o, const Time& now, std::chrono::nanoseconds limit) {
  return o.Deleted && o.DeletedAt && since(*o.DeletedAt, now) > limit;
}

std::vector<std::string> findPurgeable(const SlicedReads& reads, const Time& now) {
  std::optional<std::chrono::nanoseconds> limit;
  reads.once([&](const Tx& tx) { limit = purgeLimitOf(tx); });
  std::vector<std::string> found;
  if (!limit) return found;
  reads.deleted([&](const Tx&, const Obj& o) {
    if (purgeable(o, now, *limit)) found.push_back(o.ID);
  });
  return found;
}

}  // namespace pelkar
