#pragma once
// The content hash OneDrive and SharePoint report for files: 160 bits, each byte XORed in
// 11 bits after the one before, the length folded into the last 8 bytes. Streaming, so a
// file can be hashed while it is read, in pieces of any size.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkar {

class mbQuickXor {
 public:
  // Takes all of `bytes`; returns their number.
  size_t Write(std::string_view bytes);
  // The hash of everything written so far in standard base64 (28 characters); more may be
  // written afterwards.
  std::string Sum() const;

 private:
  std::array<uint64_t, 3> data_{};  // bits 0-63, 64-127, 128-159 (low half of the third)
  int shift_ = 0;                   // where the next byte goes, 0 .. 159
  int64_t length_ = 0;
};

}  // namespace pelkar
