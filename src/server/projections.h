#pragma once
// What the console receives of an object: the compact list row of every grid, search
// result and nested list (`writeLite`, `LiteRows`), the form projection of an opened object
// (`writeFull`) and the small references to related objects (`refs`). They only read the
// caller's transaction; what they write is text, done when they return. Every object they
// write has its members in ascending byte order of key, as a map of it is encoded, but a
// list row's references, which keep their own field order.
//
// What the caller may not read never leaves through these: a reference to such an object
// keeps its id and class but no name, and the form's nested lists leave such objects out.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "model/slo.h"
#include "store/obj.h"

namespace pelkar {

class JsonWriter;
class Tx;
struct Perm;

struct RelRef {
  std::string id;
  std::string name;
  std::string cls;
  // {"id","name","class"}.
  void write(JsonWriter& w) const;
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

// The list row of an object, written straight to `w`, or read back as a value.
void writeLite(JsonWriter& w, const Tx& tx, const Obj& o, const Perm* caller = nullptr);
Json lite(const Tx& tx, const Obj& o, const Perm* caller = nullptr);

class RefCache;

// writeLite in two steps, for listings of many rows: take copies out of the transaction what
// the row shows (the object but its heavy parts and history, the references' names, which
// service levels apply), finish writes the row after the transaction, with the calendar walks
// of its service level, so that the store's lock is held for the copy only.
// finish(take(tx, o)) is the text writeLite writes. Made in a transaction; rows may be taken
// in later ones too, which then see the service-level objectives and each reference as the
// first that looked at them did. `caller` must outlive it.
class LiteRows {
 public:
  LiteRows(const Tx& tx, const Perm* caller);
  ~LiteRows();
  LiteRows(const LiteRows&) = delete;
  LiteRows& operator=(const LiteRows&) = delete;
  struct Row {
    Obj obj;  // what the row shows of the object, its relations aside
    // The references of each relation that names any, kept by the rows' RefCache.
    std::vector<std::pair<Key, std::vector<const RelRef*>>> rels;
    bool slo = false;  // whether it shows a service level
    SLOPlan::Pick pick;
  };
  Row take(const Tx& tx, const Obj& o);
  std::string finish(const Row& row) const;

 private:
  std::shared_ptr<const SLOPlan> plan_;
  Time now_;
  const Perm* caller_;
  std::unique_ptr<RefCache> refs_;
};

// The form projection of an object the caller may read: its list row with every property
// uncut, its stored lists and the lists of related objects its class shows, whose rows hold
// their references in ascending order of key as the form's own do.
void writeFull(JsonWriter& w, const Tx& tx, const Obj& o, const Perm& caller);

}  // namespace pelkar
