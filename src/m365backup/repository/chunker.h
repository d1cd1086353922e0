#pragma once
// Content-defined chunking: content is cut where a rolling gear hash of its last bytes meets a
// mask, so that an insertion shifts only the chunks around it and the others keep their ids.
// The table, the seed and the parameter sets fix the cut positions and with them the
// deduplication against everything stored before: they are part of the stored format
// (docs/formats.md) and never change.
//
// A chunker belongs to one reader on one thread; the table is shared and constant.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "m365backup/repository/buffer.h"

namespace pelkar {

inline constexpr uint64_t kMbGearSeed = 0x5e1d7365a1c0ffee;

// SplitMix64 from the seed, one value per byte value.
constexpr std::array<uint64_t, 256> mbGearTable() {
  std::array<uint64_t, 256> t{};
  uint64_t x = kMbGearSeed;
  for (auto& v : t) {
    x += 0x9e3779b97f4a7c15;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  return t;
}
inline constexpr std::array<uint64_t, 256> mbGear = mbGearTable();

struct mbChunkParams {
  size_t min;     // no cut before this many bytes, which are not hashed either
  size_t max;     // a chunk never exceeds this
  uint64_t mask;  // a cut follows the byte after which hash AND mask is zero
  size_t buffer;  // the working buffer, at least max
};
// File and message content.
inline constexpr mbChunkParams kMbContentChunks{size_t(512) << 10, size_t(4) << 20, 0xFFFFF,
                                                size_t(8) << 20};
// The JSON documents of PutJSON.
inline constexpr mbChunkParams kMbJSONChunks{size_t(64) << 10, size_t(512) << 10, 0xFFFF,
                                             size_t(1) << 20};

// A pull source: a file download, a message body, a buffer in memory.
class mbReader {
 public:
  virtual ~mbReader() = default;
  struct Got {
    size_t n = 0;      // bytes placed at the start of the buffer
    bool end = false;  // the source has nothing more (n may still be above zero)
  };
  // Reads at most `cap` bytes into `buf`. Read errors are thrown.
  virtual Got read(char* buf, size_t cap) = 0;
};

// The bytes of a view, as much per read as asked; the view must outlive the reader.
class mbBytesReader : public mbReader {
 public:
  explicit mbBytesReader(std::string_view data) : data_(data) {}
  Got read(char* buf, size_t cap) override;

 private:
  std::string_view data_;
};

class mbChunker {
 public:
  // `r` must outlive the chunker.
  mbChunker(mbReader& r, const mbChunkParams& p);
  // The next chunk, a copy the caller owns; nothing at the end of the data. Read errors of
  // the source are thrown unchanged. The unread bytes are topped up to `max` before every
  // cut, so cut positions depend on the content alone, not on how the source splits it.
  std::optional<std::string> Next();
  // The same chunk as a view into the chunker's buffer, valid until the next call.
  std::optional<std::string_view> NextView();

 private:
  void fill();

  mbReader& r_;
  mbChunkParams p_;
  mbPooledBuf buf_;  // `buffer` bytes from the shelf, never zeroed
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// The same cuts for content that arrives piece by piece (an HTTP body sink): bytes are held
// until `max` of them are in view, so a chunk is cut exactly where mbChunker would cut it.
// At most `buffer` bytes are held, in a buffer of the shelf.
class mbChunkPush {
 public:
  explicit mbChunkPush(const mbChunkParams& p);
  // Takes all of `bytes`; `emit` gets every chunk that is complete now, in order, as a view
  // that lasts until the next call.
  template <class Emit>
  void push(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
      if (end_ == buf_->size()) compact();
      const size_t room = buf_->size() - end_;
      const size_t n = std::min(room, bytes.size());
      std::memcpy(buf_->data() + end_, bytes.data(), n);
      end_ += n;
      bytes.remove_prefix(n);
      while (end_ - start_ >= p_.max) emit(cut());
    }
  }
  // The rest, as the last chunks.
  template <class Emit>
  void finish(Emit&& emit) {
    while (end_ > start_) emit(cut());
    start_ = end_ = 0;
  }

 private:
  std::string_view cut();
  void compact();

  mbChunkParams p_;
  mbPooledBuf buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace pelkar
