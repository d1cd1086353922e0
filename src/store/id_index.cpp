#include "store/id_index.h"

#include <cstring>
#include <functional>
#include <utility>

namespace pelkar {

uint64_t IdIndex::hashOf(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

size_t IdIndex::slotOf(std::string_view id, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.obj) return i;
    if (s.size == id.size() && s.id() == id) return i;
  }
}

Obj* IdIndex::find(std::string_view id) const {
  if (used_ == 0) return nullptr;
  return slots_[slotOf(id, hashOf(id))].obj;
}

void IdIndex::insert(std::string_view id, Obj* o) {
  if ((used_ + 1) * 8 > slots_.size() * 7) grow(slots_.empty() ? 16 : slots_.size() * 2);
  const uint64_t h = hashOf(id);
  Slot& s = slots_[slotOf(id, h)];
  if (!s.obj) ++used_;
  s = Slot{};
  s.obj = o;
  s.size = uint32_t(id.size());
  if (id.size() <= kInline) {
    std::memcpy(s.text, id.data(), id.size());
  } else {
    const char* data = id.data();
    std::memcpy(s.text, &data, sizeof data);
  }
}

void IdIndex::erase(std::string_view id) {
  if (used_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t hole = slotOf(id, hashOf(id));
  if (!slots_[hole].obj) return;
  --used_;
  // Backward shift: every later entry of the run that may live in the hole moves into it,
  // so that lookups never meet a gap before their entry.
  for (size_t j = (hole + 1) & mask; slots_[j].obj; j = (j + 1) & mask) {
    const size_t home = size_t(hashOf(slots_[j].id())) & mask;
    // The entry at j may fill the hole when its home is not within (hole, j].
    const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!between) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
}

void IdIndex::clear() {
  slots_.clear();
  used_ = 0;
}

void IdIndex::reserve(size_t n) {
  size_t want = 16;
  while (want * 7 < n * 8) want *= 2;
  if (want > slots_.size()) grow(want);
}

void IdIndex::grow(size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  const size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (!s.obj) continue;
    size_t i = size_t(hashOf(s.id())) & mask;
    while (slots_[i].obj) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace pelkar
