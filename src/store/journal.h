#pragma once
// The undo journal of a write transaction (Tx::Journal), shared by the store's own files and
// included by no one else. Every journaled accessor of a Tx records here what it is about to
// change, as it was, before it changes it: an object's fields before the first Mut, an added
// object (with the one it displaced), a removed object's node, the counter, one key of a map
// section, a list section or the outbox as a whole, or one step of a sample list or of the
// outbox. What is recorded whole is recorded once per transaction (and afresh inside each
// savepoint), so it costs what was touched, not how often; a step has an entry of its own (a
// run of appends to the outbox shares one). Tx::rollbackTo (store/journal.cpp) undoes the
// entries newest first and puts a removed or displaced object back at its old address, so
// that the indexes' pointers stay right.
//
// Beside the entries it keeps what the indexes need to catch up with the objects handed out
// for changing (store/indexes.cpp) and the classes whose marks move at commit. A Tx makes its
// journal on the first change and hands it, committed, to AfterCommitRun, which frees it
// after the store's lock. Used only under the store's exclusive lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "store/store.h"

namespace pelkar {

struct Tx::Journal {
  using ObjNode = TextMap<Obj>::node_type;

  struct ObjState {  // an object's fields before Mut
    Obj* target;
    Obj prior;
  };
  struct ObjAdded {  // an Add; `replaced` holds the object it displaced, if any
    std::string id;
    std::optional<ObjNode> replaced;
  };
  struct ObjRemoved {  // the removed object itself, so that it returns at its old address
    ObjNode node;
  };
  struct SeqState {
    int64_t prior;
  };
  template <typename V>
  struct KeyState {  // one key of a map section; nullopt when the key was absent
    TextMap<V>* map;
    std::string key;
    std::optional<V> prior;
  };
  struct ValueState {  // a list section as a whole
    Json* target;
    Json prior;
  };
  struct PerfStep {  // one step of a sample list (Tx::PerfAppend and its siblings)
    enum Kind { kAppended, kReplaced, kDropped } kind;
    std::string id;
    std::vector<PerfSample> prior;  // the replaced sample, or the dropped ones, oldest first
  };
  struct OutboxState {  // the outbox as a whole (Tx::Outbox)
    OutboxList prior;
  };
  struct OutboxStep {  // one step of Tx::OutboxAppend and its siblings
    enum Kind { kAppended, kDropped, kChanged } kind;
    // The dropped records at the places they held, ascending, or the changed one before.
    std::vector<std::pair<size_t, OutboxRecord>> prior;
    size_t appended = 1;  // appends in a row share one entry
  };
  using Entry =
      std::variant<ObjState, ObjAdded, ObjRemoved, SeqState, KeyState<std::string>, KeyState<Json>,
                   KeyState<PerfList>, ValueState, PerfStep, OutboxState, OutboxStep>;

  std::vector<Entry> entries;
  // Makes sure the next entry needs no allocation (growing geometrically, as push_back).
  void roomForOne() {
    if (entries.size() == entries.capacity())
      entries.reserve(std::max<size_t>(16, 2 * entries.size()));
  }
  // What already has its prior state recorded in this transaction.
  std::unordered_set<const void*> seen;
  std::unordered_set<std::string> seenKeys;  // map address + key
  bool seenSeq = false;
  // The outbox as a whole is recorded, and no step came after: the next whole access needs
  // no copy. After a step it does, since each step is undone against the list it left.
  bool seenOutbox = false;
  // Where the innermost savepoint began: entries before it are not merged into.
  size_t floor = 0;
  // Objects of indexed classes (Store::indexKeys) handed out for changing; their texts are
  // derived again before each lookup of their index and when the transaction ends. An
  // address may be stale (its Add undone): only addresses an index still holds are read.
  std::vector<Obj*> textSuspects;
  // Every object handed out for changing, with the relations the index holds for it; they
  // are compared with the object's own before each lookup of relations and when the
  // transaction ends, and so is its Deleted flag with the set of deleted objects. An object
  // leaving the document leaves this map too, so every address here is live.
  std::unordered_map<Obj*, Rels> relsEntered;
  // The classes of every object handed out for changing (Tx::ClassMark); never shrinks.
  std::set<std::string, std::less<>> heldClasses;
  bool settingsChanged = false;
};

}  // namespace pelkar
