#pragma once
// What the console receives of an object: the compact list row of every grid, search
// result and nested list (`lite`), the form projection of an opened object (`full`) and the
// small references to related objects (`refs`). All of them only read the caller's
// transaction and build fresh values, so they may be encoded after the transaction ends.
//
// What the caller may not read never leaves through these: a reference to such an object
// keeps its id and class but no name, and the form's nested lists leave such objects out.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkar {

class JsonWriter;
class Tx;
struct Obj;
struct Perm;

struct RelRef {
  std::string id;
  std::string name;
  std::string cls;
  // {"id","name","class"}.
  void write(JsonWriter& w) const;
  Json toJson() const;
};

// The longest text value of a list row in bytes, before the "…" that marks the cut.
inline constexpr size_t kRowTextMax = 300;

// The property keys that list rows leave out.
const std::set<std::string, std::less<>>& heavy();

// The first `max` bytes of `s` or fewer, ending on a character boundary and valid UTF-8,
// followed by "…" when anything was cut; shorter texts come back unchanged (made valid).
std::string cutText(std::string_view s, size_t max);

// References to the objects with these ids in their order; empty and unknown ids are
// skipped, deleted objects kept. With a caller, the names of objects it may not read
// stay empty.
std::vector<RelRef> refs(const Tx& tx, const std::vector<std::string>& ids,
                         const Perm* caller = nullptr);

// The list row of an object, written straight to `w` (listings of many rows), or as a value
// (forms, which add to their nested rows).
void writeLite(JsonWriter& w, const Tx& tx, const Obj& o, const Perm* caller = nullptr);
Json lite(const Tx& tx, const Obj& o, const Perm* caller = nullptr);

// The form projection of an object the caller may read.
Json full(const Tx& tx, const Obj& o, const Perm& caller);

}  // namespace pelkar
