#pragma once
// The store's index of objects by id: an open-addressing table whose slots hold the id's
// hash, length and bytes pointer beside the object, so that a lookup touches one slot and
// the id's own bytes and nothing else (a node-based map adds a node and, for texts as long
// as ids, a separate text). The table does not own the ids: each one's bytes must stay in
// place while its entry exists (the document's map keys do). Not thread-safe; the store's
// lock guards it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pelkar {

struct Obj;

class IdIndex {
 public:
  Obj* find(std::string_view id) const;
  // Adds the entry, or points an existing one for the same id at `o`.
  void insert(std::string_view id, Obj* o);
  void erase(std::string_view id);
  void clear();
  void reserve(size_t n);
  size_t size() const { return used_; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t size = 0;
    const char* data = nullptr;
    Obj* obj = nullptr;  // null: free
  };
  static uint64_t hashOf(std::string_view id);
  size_t slotOf(std::string_view id, uint64_t h) const;  // the id's slot, or the free one
  void grow(size_t slots);

  std::vector<Slot> slots_;  // a power of two long, never more than 7/8 full
  size_t used_ = 0;
};

}  // namespace pelkar
