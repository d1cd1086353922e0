#pragma once
// Readers the tenant code shares: one member of a decoded answer or of a stored value, a
// stored property, and the objects a tenant still delivers. None of them fails.
//
// Two ways of matching a key meet here, and each name says which it uses. The member*
// readers match as memberValue does (base/json.h), the way the decoder fills a record's
// field: the exact key first, else one equal without regard to case, and a null member
// counts as absent. The exact* readers (base/json_members.h) match the key exactly, as a map
// look-up and js/jf (base/msgraph.h) do. Which of the two a caller uses is part of what it reads:
// keep it when moving a reader from one to the other.

#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_members.h"
#include "m365/sync/data.h"

namespace pelkar {

class Tx;
struct Obj;

// The member when it is an object; nullptr otherwise (also when `obj` is no object).
const Json* memberObject(const Json& obj, std::string_view key);
// Whether the member is the JSON true; false for anything else.
bool memberTrue(const Json& obj, std::string_view key);

// The elements of a list in their order; none for anything that is no list.
JsonList listItems(const Json& list);

// A stored property as it is kept; null when the object has none under `key`.
const Json& propOrNull(const Obj& o, std::string_view key);

// The organisation's live objects of `cls` that its tenant still delivers (not marked
// "m365Removed"), in Live order. Inside the caller's transaction.
std::vector<const Obj*> deliveredObjects(const Tx& tx, std::string_view cls, std::string_view org);

// The bytes of a gigabyte, the unit the services' byte counts are shown in.
inline constexpr double kGiB = 1073741824.0;

}  // namespace pelkar
