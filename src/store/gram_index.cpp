#include "store/gram_index.h"

#include <algorithm>
#include <utility>

namespace pelkar {

namespace {

uint32_t gramAt(std::string_view s, size_t i) {
  return uint32_t(static_cast<unsigned char>(s[i])) << 16 |
         uint32_t(static_cast<unsigned char>(s[i + 1])) << 8 |
         uint32_t(static_cast<unsigned char>(s[i + 2]));
}

// The distinct trigrams of the texts, ascending.
std::vector<uint32_t> gramsOf(const std::vector<std::string>& texts) {
  std::vector<uint32_t> out;
  for (const std::string& t : texts) {
    for (size_t i = 0; i + 3 <= t.size(); ++i) out.push_back(gramAt(t, i));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool anyContains(const std::vector<std::string>& texts, std::string_view needle) {
  return std::any_of(texts.begin(), texts.end(), [needle](const std::string& t) {
    return t.find(needle) != std::string::npos;
  });
}

}  // namespace

GramIndex::GramIndex(std::string name, GramTexts textsOf)
    : name_(std::move(name)), textsOf_(std::move(textsOf)) {}

std::vector<std::string> GramIndex::derive(const Obj& o) const {
  std::vector<std::string> texts;
  textsOf_(o, texts);
  return texts;
}

void GramIndex::enter(Obj* o, const std::vector<std::string>& texts) {
  for (uint32_t g : gramsOf(texts)) byGram_[g].insert(o);
}

void GramIndex::leave(Obj* o, const std::vector<std::string>& texts) {
  for (uint32_t g : gramsOf(texts)) {
    auto it = byGram_.find(g);
    if (it == byGram_.end()) continue;
    it->second.erase(o);
    if (it->second.empty()) byGram_.erase(it);
  }
}

void GramIndex::add(Obj* o) {
  if (held_.contains(o)) {
    refresh(o);
    return;
  }
  // Held with no texts too, so that the index knows every object of the document (refresh).
  std::vector<std::string> texts = derive(*o);
  enter(o, texts);
  held_.emplace(o, std::move(texts));
}

void GramIndex::drop(const Obj* o) {
  auto h = held_.find(o);
  if (h == held_.end()) return;
  leave(const_cast<Obj*>(o), h->second);
  held_.erase(h);
}

void GramIndex::refresh(Obj* o) {
  auto h = held_.find(o);
  if (h == held_.end()) return;
  std::vector<std::string> texts = derive(*o);
  if (texts == h->second) return;
  // Only the trigrams that differ move: a changed state or title leaves most of them alone.
  const std::vector<uint32_t> was = gramsOf(h->second), now = gramsOf(texts);
  std::vector<uint32_t> gone, come;
  std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(gone));
  std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(come));
  for (uint32_t g : gone) {
    auto it = byGram_.find(g);
    if (it == byGram_.end()) continue;
    it->second.erase(o);
    if (it->second.empty()) byGram_.erase(it);
  }
  for (uint32_t g : come) byGram_[g].insert(o);
  h->second = std::move(texts);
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
    for (const auto& [o, texts] : held_) {
      if (texts.empty()) continue;
      if (anyContains(texts, needle) && !each(*o, texts)) return;
    }
    return;
  }
  const Holders* h = rarest(needle);
  if (!h) return;
  for (auto c = h->greatest(); !c.done(); c.next()) {
    const Obj* o = *c;
    const std::vector<std::string>& texts = held_.find(o)->second;
    if (anyContains(texts, needle) && !each(*o, texts)) return;
  }
}

}  // namespace pelkar
