#pragma once
// Working buffers of the backup's hot path: read buffers of the chunkers, chunks on their way
// to the compression workers, compression and sealing outputs, open packs.
//
// mbBuf is a growable byte buffer that never fills what it is about to overwrite: a fresh
// megabyte string is zeroed first, and the zeroing faults in every page of it, which costs
// more than the compression of the same bytes. Buffers come from a process-wide shelf and go
// back to it when dropped (mbPooledBuf), so a backup faults in its working set once instead of
// once per file or chunk. The shelf is safe from any thread; a buffer belongs to one thread at
// a time.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace pelkar {

class mbBuf {
 public:
  mbBuf() = default;
  mbBuf(mbBuf&& o) noexcept
      : p_(std::move(o.p_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  mbBuf& operator=(mbBuf&& o) noexcept {
    p_ = std::move(o.p_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }

  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_.get(), size_}; }

  void clear() { size_ = 0; }
  // Room for `n` bytes in all; the content is kept.
  void reserve(size_t n);
  // The size becomes `n`; bytes past the old size are left as they are, for the caller to
  // write.
  void resizeUninit(size_t n) {
    if (n > cap_) reserve(n);
    size_ = n;
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    if (size_ + s.size() > cap_) reserve(grown(size_ + s.size()));
    std::memcpy(p_.get() + size_, s.data(), s.size());
    size_ += s.size();
  }
  void push(char c) { append(std::string_view(&c, 1)); }

 private:
  size_t grown(size_t need) const { return need < 2 * cap_ ? 2 * cap_ : need; }

  std::unique_ptr<char[]> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// An empty buffer with room for at least `cap` bytes, from the shelf when one fits.
mbBuf mbTakeBuf(size_t cap);
// Puts the buffer back on the shelf; beyond its bound (a few hundred MiB idle) it is freed.
void mbGiveBuf(mbBuf b);

// A buffer of the shelf held for one scope.
class mbPooledBuf {
 public:
  mbPooledBuf() = default;
  explicit mbPooledBuf(size_t cap) : b_(mbTakeBuf(cap)) {}
  ~mbPooledBuf() { release(); }
  mbPooledBuf(mbPooledBuf&& o) noexcept = default;
  mbPooledBuf& operator=(mbPooledBuf&& o) noexcept {
    release();
    b_ = std::move(o.b_);
    return *this;
  }
  mbBuf& operator*() { return b_; }
  mbBuf* operator->() { return &b_; }
  const mbBuf& operator*() const { return b_; }
  const mbBuf* operator->() const { return &b_; }
  void release() {
    if (b_.capacity() > 0) mbGiveBuf(std::move(b_));
  }

 private:
  mbBuf b_;
};

}  // namespace pelkar
