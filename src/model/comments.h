#pragma once
// Comments and time entries on the log of an object, with the total working time, an
// incident's first response and an end user's answer taking a waiting incident back into
// work. Runs inside the caller's write transaction and opens none.

#include <cstdint>
#include <string_view>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

// The longest time entry, in minutes (one day).
inline constexpr int64_t kMaxEntryMinutes = 1440;

// Adds a log entry of kind "analyst" (or "enduser" for an end user, whose minutes and
// private flag are ignored); an empty text with minutes reads "Arbeitszeit erfasst".
// Throws "Kommentar ist leer" or "Arbeitszeit muss zwischen 0 und 1440 Minuten liegen"
// before anything is written.
void addComment(Tx& tx, const Obj& o, const Actor& actor, std::string_view text, bool priv,
                int64_t minutes, bool endUser);

}  // namespace pelkar
