#include "m365backup/repository/buffer.h"

#include <mutex>
#include <vector>

namespace pelkar {

namespace {

// Idle buffers of every size in all: enough for the chunkers, chunks, outputs and open packs
// of a few backups at once; what a burst left beyond it goes back to the system.
constexpr size_t kShelfBytes = size_t(384) << 20;
// Smaller buffers are the allocator's business: it keeps them without faulting anything in.
constexpr size_t kShelfMin = size_t(1) << 20;

struct Shelf {
  std::mutex mu;
  std::vector<mbBuf> idle;
  size_t bytes = 0;
};

Shelf& shelf() {
  static Shelf* s = new Shelf;  // never destroyed: threads may still give buffers back at exit
  return *s;
}

}  // namespace

void mbBuf::reserve(size_t n) {
  if (n <= cap_) return;
  std::unique_ptr<char[]> p(new char[n]);
  if (size_ > 0) std::memcpy(p.get(), p_.get(), size_);
  p_ = std::move(p);
  cap_ = n;
}

mbBuf mbTakeBuf(size_t cap) {
  Shelf& s = shelf();
  mbBuf out;
  if (cap >= kShelfMin / 2) {
    std::lock_guard lock(s.mu);
    // The smallest that fits and is at most twice the size asked for, so that a small taker
    // does not hold a pack's buffer; a grown buffer would be fresh pages anyway.
    size_t best = s.idle.size();
    for (size_t i = 0; i < s.idle.size(); ++i) {
      const size_t c = s.idle[i].capacity();
      if (c < cap || c / 2 > cap) continue;
      if (best == s.idle.size() || c < s.idle[best].capacity()) best = i;
    }
    if (best < s.idle.size()) {
      out = std::move(s.idle[best]);
      s.idle[best] = std::move(s.idle.back());
      s.idle.pop_back();
      s.bytes -= out.capacity();
    }
  }
  out.clear();
  out.reserve(cap);
  return out;
}

void mbGiveBuf(mbBuf b) {
  if (b.capacity() < kShelfMin) return;
  Shelf& s = shelf();
  std::lock_guard lock(s.mu);
  if (s.bytes + b.capacity() > kShelfBytes) return;
  s.bytes += b.capacity();
  s.idle.push_back(std::move(b));
}

}  // namespace pelkar
