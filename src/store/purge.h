#pragma once
// The purge of deleted objects: an object marked deleted longer ago than the setting
// "purgeDeletedDays" (default 90; zero or less turns the purge off) is removed for good.
// Its attachment files are destroyed afterwards, outside the transaction, with
// removeAttachments (store/attachments.h).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class SlicedReads;
class Tx;
struct Obj;

inline constexpr std::string_view kPurgeDaysSetting = "purgeDeletedDays";
inline constexpr int64_t kPurgeDaysDefault = 90;

// The age limit of `days` days; a limit past the range of a nanosecond count saturates at
// its maximum instead of wrapping into a short or negative span.
std::chrono::nanoseconds purgeLimit(int64_t days);

// The age limit the setting gives; nullopt when the purge is off.
std::optional<std::chrono::nanoseconds> purgeLimitOf(const Tx& tx);

// Whether the object is purgeable: deleted, with a deletion time strictly more than `limit`
// before `now`.
bool purgeable(const Obj& o, const Time& now, std::chrono::nanoseconds limit);

// The ids of the purgeable objects, by id, found among the deleted objects alone in the reads
// of `reads` (the setting in the first); none when the purge is off. Removing them is the caller's,
// each judged again by the write that removes it; no history is written, and relations that name a
// purged id stay.
std::vector<std::string> findPurgeable(const SlicedReads& reads, const Time& now);

}  // namespace pelkar
