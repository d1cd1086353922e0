#pragma once
// Texts of objects found by any piece of them (Store::indexGrams): for each object the texts a
// function derives from it, and for every three bytes in a row (a trigram) of those texts the
// objects holding them. A needle of three bytes or more lies in a text only if each of its
// trigrams does, so the objects under its rarest trigram are all that need a look; a shorter
// needle has no trigram and costs every object.
//
// Kept by the store under its lock as its other indexes are (store/indexes.h): entered when an
// object enters the document, refreshed from the object when a transaction may have changed it,
// dropped when it leaves. Not thread-safe beyond what the store's lock gives.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/run_list.h"

namespace pelkar {

struct Obj;

// The texts an object is found by, appended to `texts` (none: the object is found by none),
// in the form its searches take their needles (lower-cased, say). Must depend on the object
// alone, and must neither throw nor open a transaction.
using GramTexts = std::function<void(const Obj& o, std::vector<std::string>& texts)>;

class GramIndex {
 public:
  GramIndex(std::string name, GramTexts textsOf);
  const std::string& name() const { return name_; }

  // `o` enters with its texts as they are now (held also with none, so that refresh knows the
  // objects of the document); an object held already is refreshed.
  void add(Obj* o);
  // Whether `o` is held: for an index that holds every object of the document, whether the
  // address is one of a live object. Does not read the object.
  bool holds(const Obj* o) const { return held_.contains(o); }
  // `o` leaves; nothing when it is not held.
  void drop(const Obj* o);
  // The texts of a held object derived again and its trigrams brought up to date; nothing for
  // an object not held (the address may be stale: it is not read then).
  void refresh(Obj* o);

  // The objects one of whose texts contains `needle` byte for byte, each once, in no particular
  // order, handed with the first of their texts to `each` until it answers false.
  using Each = std::function<bool(const Obj& o, std::string_view first)>;
  void eachContaining(std::string_view needle, const Each& each) const;
  // How many objects eachContaining looks at for the needle: those under its rarest trigram,
  // every held object for a needle shorter than three bytes, 0 when a trigram is in no text.
  size_t cost(std::string_view needle) const;

 private:
  // The objects under a trigram by their slots' numbers: half the room of pointers, and a
  // text is in thousands of lists.
  using Holders = RunList<uint32_t, std::less<uint32_t>>;
  struct Slot {
    Obj* o = nullptr;  // null: free
    std::string texts;
  };

  // An object's texts as one string, each after its length; a text that an earlier one holds is
  // left out (what lies in it lies in the other), the first never.
  std::string derive(const Obj& o) const;
  void enter(uint32_t slot, std::string_view texts);
  void leave(uint32_t slot, std::string_view texts);
  const Holders* rarest(std::string_view needle) const;

  std::string name_;
  GramTexts textsOf_;
  std::unordered_map<uint32_t, Holders> byGram_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;  // slots in no list
  std::unordered_map<const Obj*, uint32_t> held_;
};

}  // namespace pelkar
