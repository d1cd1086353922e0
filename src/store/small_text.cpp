/*
 * Streams a SmallText and converts it to and from JSON through its view.
 */
#include "store/small_text.h"

#include <ostream>

#include "base/json.h"

namespace pelkar {

std::ostream& operator<<(std::ostream& os, const SmallText& t) { return os << t.view(); }

void to_json(Json& j, const SmallText& t) { j = t.view(); }

// A non-string j throws in get_ref, before t is touched.
void from_json(const Json& j, SmallText& t) { t = j.get_ref<const std::string&>(); }

}  // namespace pelkar
