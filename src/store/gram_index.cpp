#include "store/gram_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pelkar {

namespace {

uint32_t gramAt(std::string_view s, size_t i) {
  return uint32_t(static_cast<unsigned char>(s[i])) << 16 |
         uint32_t(static_cast<unsigned char>(s[i + 1])) << 8 |
         uint32_t(static_cast<unsigned char>(s[i + 2]));
}

// Calls fn with each text of a joined string (GramIndex::derive: each text after its length in
// four bytes, so that a text may hold any byte) until it answers true.
template <typename F>
bool anyText(std::string_view joined, F&& fn) {
  while (joined.size() >= 4) {
    uint32_t n = 0;
    std::memcpy(&n, joined.data(), 4);
    if (fn(joined.substr(4, n))) return true;
    joined.remove_prefix(4 + size_t(n));
  }
  return false;
}

void appendText(std::string& joined, std::string_view t) {
  const auto n = uint32_t(t.size());
  joined.append(reinterpret_cast<const char*>(&n), 4);
  joined += t;
}

// The distinct trigrams of the texts, ascending; none spans two texts.
std::vector<uint32_t> gramsOf(std::string_view joined) {
  std::vector<uint32_t> out;
  anyText(joined, [&](std::string_view t) {
    for (size_t i = 0; i + 3 <= t.size(); ++i) out.push_back(gramAt(t, i));
    return false;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool anyContains(std::string_view joined, std::string_view needle) {
  return anyText(joined, [needle](std::string_view t) { return t.find(needle) != t.npos; });
}

std::string_view firstText(std::string_view joined) {
  std::string_view first;
  anyText(joined, [&](std::string_view t) {
    first = t;
    return true;
  });
  return first;
}

}  // namespace

GramIndex::GramIndex(std::string name, GramTexts textsOf)
    : name_(std::move(name)), textsOf_(std::move(textsOf)) {}

std::string GramIndex::derive(const Obj& o) const {
  std::vector<std::string> texts;
  textsOf_(o, texts);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    if (i > 0 && anyContains(joined, t)) continue;
    appendText(joined, t);
  }
  return joined;
}

void GramIndex::enter(uint32_t slot, std::string_view texts) {
  for (uint32_t g : gramsOf(texts)) byGram_[g].insert(slot);
}

void GramIndex::leave(uint32_t slot, std::string_view texts) {
  for (uint32_t g : gramsOf(texts)) {
    auto it = byGram_.find(g);
    if (it == byGram_.end()) continue;
    it->second.erase(slot);
    if (it->second.empty()) byGram_.erase(it);
  }
}

void GramIndex::add(Obj* o) {
  if (held_.contains(o)) {
    refresh(o);
    return;
  }
  uint32_t slot = 0;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  // Held with no texts too, so that the index knows every object of the document (refresh).
  Slot& s = slots_[slot];
  s.o = o;
  s.texts = derive(*o);
  enter(slot, s.texts);
  held_.emplace(o, slot);
}

void GramIndex::drop(const Obj* o) {
  auto h = held_.find(o);
  if (h == held_.end()) return;
  Slot& s = slots_[h->second];
  leave(h->second, s.texts);
  s = Slot{};
  free_.push_back(h->second);
  held_.erase(h);
}

void GramIndex::refresh(Obj* o) {
  auto h = held_.find(o);
  if (h == held_.end()) return;
  const uint32_t slot = h->second;
  std::string texts = derive(*o);
  Slot& s = slots_[slot];
  if (texts == s.texts) return;
  // Only the trigrams that differ move: a changed state or title leaves most of them alone.
  const std::vector<uint32_t> was = gramsOf(s.texts), now = gramsOf(texts);
  std::vector<uint32_t> gone, come;
  std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(gone));
  std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(come));
  for (uint32_t g : gone) {
    auto it = byGram_.find(g);
    if (it == byGram_.end()) continue;
    it->second.erase(slot);
    if (it->second.empty()) byGram_.erase(it);
  }
  for (uint32_t g : come) byGram_[g].insert(slot);
  s.texts = std::move(texts);
}

const GramIndex::Holders* GramIndex::rarest(std::string_view needle) const {
  const Holders* best = nullptr;
  for (size_t i = 0; i + 3 <= needle.size(); ++i) {
    auto it = byGram_.find(gramAt(needle, i));
    if (it == byGram_.end()) return nullptr;
    if (!best || it->second.size() < best->size()) best = &it->second;
  }
  return best;
}

size_t GramIndex::cost(std::string_view needle) const {
  if (needle.size() < 3) return held_.size();
  const Holders* h = rarest(needle);
  return h ? h->size() : 0;
}

void GramIndex::eachContaining(std::string_view needle, const Each& each) const {
  if (needle.size() < 3) {
    for (const Slot& s : slots_) {
      if (s.o && anyContains(s.texts, needle) && !each(*s.o, firstText(s.texts))) return;
    }
    return;
  }
  const Holders* h = rarest(needle);
  if (!h) return;
  for (auto c = h->greatest(); !c.done(); c.next()) {
    const Slot& s = slots_[*c];
    if (anyContains(s.texts, needle) && !each(*s.o, firstText(s.texts))) return;
  }
}

}  // namespace pelkar
