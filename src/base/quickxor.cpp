#include "base/quickxor.h"

#include <algorithm>

#include "base/encoding.h"

namespace pelkar {

namespace {

constexpr int kWidth = 160;
constexpr int kShift = 11;

// XORs the byte `v` into the 160-bit state at bit `pos`, wrapping past bit 159 to bit 0.
void place(std::array<uint64_t, 3>& data, int pos, uint8_t v) {
  const int word = pos / 64;
  const int off = pos % 64;
  const int bits = word == 2 ? 32 : 64;
  data[word] ^= static_cast<uint64_t>(v) << off;
  if (word == 2) data[2] &= 0xffffffffu;
  if (off > bits - 8) data[(word + 1) % 3] ^= static_cast<uint64_t>(v) >> (bits - off);
}

}  // namespace

size_t mbQuickXor::Write(std::string_view bytes) {
  const size_t n = bytes.size();
  // Bytes one period apart land on the same bit, so each position is placed once.
  const size_t period = std::min<size_t>(n, kWidth);
  int pos = shift_;
  for (size_t i = 0; i < period; ++i) {
    uint8_t x = 0;
    for (size_t j = i; j < n; j += kWidth) x ^= static_cast<uint8_t>(bytes[j]);
    place(data_, pos, x);
    pos = (pos + kShift) % kWidth;
  }
  shift_ = static_cast<int>((shift_ + kShift * (n % kWidth)) % kWidth);
  length_ += static_cast<int64_t>(n);
  return n;
}

std::string mbQuickXor::Sum() const {
  std::string out(20, '\0');
  for (int i = 0; i < 20; ++i) {
    out[i] = static_cast<char>(data_[i / 8] >> (8 * (i % 8)));
  }
  const auto len = static_cast<uint64_t>(length_);
  for (int i = 0; i < 8; ++i) out[12 + i] = static_cast<char>(out[12 + i] ^ (len >> (8 * i)));
  return base64Encode(out);
}

}  // namespace pelkar
