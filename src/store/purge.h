#pragma once
// The purge of deleted objects: an object marked deleted longer ago than the setting
// "purgeDeletedDays" (default 90; zero or less turns the purge off) is removed for good.
// Its attachment files are destroyed afterwards, outside the transaction, with
// removeAttachments (store/attachments.h).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class Tx;

inline constexpr std::string_view kPurgeDaysSetting = "purgeDeletedDays";
inline constexpr int64_t kPurgeDaysDefault = 90;

// The age limit of `days` days; a limit past the range of a nanosecond count saturates at
// its maximum instead of wrapping into a short or negative span.
std::chrono::nanoseconds purgeLimit(int64_t days);

// Removes every purgeable object (deleted, with a deletion time strictly more than the
// limit before `now`) inside the caller's write transaction and returns their ids, in no
// particular order. No history is written; relations that name a purged id stay.
std::vector<std::string> purgeJob(Tx& tx, const Time& now);

}  // namespace pelkar
