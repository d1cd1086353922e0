#pragma once
// The store's index of objects by id: an open-addressing table whose slots hold the id
// beside the object, so that a lookup touches one slot and nothing else (a node-based map
// adds a node and, for texts as long as ids, a separate text). An id longer than a slot
// holds is not copied: its bytes must stay in place while its entry exists (the document's
// map keys do). Not thread-safe; the store's lock guards it.

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // 32 bytes. Ids of up to kInline bytes (those the store makes have 20) are kept in the
  // slot itself, so that a lookup reads one cache line; longer ones by pointer.
  static constexpr size_t kInline = 20;
  struct Slot {
    Obj* obj = nullptr;  // null: free
    uint32_t size = 0;
    char text[kInline];  // the id, or for a longer one the address of its bytes
    std::string_view id() const {
      if (size <= kInline) return {text, size};
      const char* data;
      std::memcpy(&data, text, sizeof data);
      return {data, size};
    }
  };
  static uint64_t hashOf(std::string_view id);
  size_t slotOf(std::string_view id, uint64_t h) const;  // the id's slot, or the free one
  void grow(size_t slots);

  std::vector<Slot> slots_;  // a power of two long, never more than 7/8 full
  size_t used_ = 0;
};

}  // namespace pelkar
