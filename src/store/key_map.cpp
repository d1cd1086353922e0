#include "store/key_map.h"

#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <unordered_map>

namespace pelkar {
namespace {

// Far more names than any class table and document hold, small enough that a flood of
// invented names costs at most a few MiB.
constexpr size_t kMaxShared = size_t(1) << 15;
constexpr size_t kMaxSharedLength = 64;

}  // namespace

// The shared names: added under the lock and never freed, so a pointer handed out stays
// valid for the life of the process. Each thread remembers what it has looked up
// before, so that reading a document (a few million names) takes the lock once per name.
struct KeyPool {
  std::shared_mutex mu;
  std::unordered_map<std::string_view, const void*> byText;
};

namespace {

KeyPool& pool() {
  static KeyPool* p = new KeyPool;  // never destroyed: keys in static objects outlive main
  return *p;
}

}  // namespace

Key::Key(std::string_view name) {
  if (name.empty()) return;
  thread_local std::unordered_map<std::string_view, const Rep*> seen;
  if (auto it = seen.find(name); it != seen.end()) {
    rep_ = it->second;
    return;
  }
  KeyPool& p = pool();
  if (name.size() <= kMaxSharedLength) {
    {
      std::shared_lock lock(p.mu);
      if (auto it = p.byText.find(name); it != p.byText.end())
        rep_ = static_cast<const Rep*>(it->second);
    }
    if (!rep_) {
      std::unique_lock lock(p.mu);
      if (auto it = p.byText.find(name); it != p.byText.end()) {
        rep_ = static_cast<const Rep*>(it->second);
      } else if (p.byText.size() < kMaxShared) {
        auto* r = new Rep{std::string(name), true};  // lives as long as the process
        p.byText.emplace(r->text, r);
        rep_ = r;
      }
    }
    if (rep_) {
      seen.emplace(rep_->text, rep_);
      return;
    }
  }
  rep_ = new Rep{std::string(name), false};
}

const Key::Rep* Key::copy(const Rep* r) {
  return new Rep{r->text, false};
}

void Key::release(const Rep* r) {
  delete r;
}

const std::string& Key::str() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

size_t Key::sharedCount() {
  KeyPool& p = pool();
  std::shared_lock lock(p.mu);
  return p.byText.size();
}

std::ostream& operator<<(std::ostream& os, const Key& k) {
  return os << k.view();
}

}  // namespace pelkar
