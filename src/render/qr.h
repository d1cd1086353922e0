#pragma once
// QR Code symbols (ISO/IEC 18004) for short texts: byte mode, error-correction level M,
// versions 1 to 10 (at most 213 bytes of text), drawn as SVG. Pure computation; safe to
// call from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// One symbol under construction. Both grids hold `size` rows of `size` modules, row by
// row (index row × size + column).
struct qrCode {
  int version = 0;
  int size = 0;              // modules per side, 4 × version + 17
  std::vector<uint8_t> mod;  // 1 = dark
  std::vector<uint8_t> fn;   // 1 = function module, left alone by data and masks

  bool dark(int row, int col) const { return mod[size_t(row * size + col)] != 0; }
  bool isFunction(int row, int col) const { return fn[size_t(row * size + col)] != 0; }

  // Both copies of the format information for the mask, and the dark module.
  void drawFormat(int mask);
  // Inverts the non-function modules the mask selects; applying it twice restores them.
  void applyMask(int mask);
  // The mask-choice score: runs of five or more, 2 × 2 squares, dark/light balance.
  int penalty() const;
};

// The finished, masked symbol of the text's UTF-8 bytes. Throws Error("Text zu lang für
// QR-Code") beyond the capacity of version 10.
qrCode qrEncode(std::string_view text);

// The symbol as one line of SVG, `pixels` wide and high, with a four-module quiet zone.
// Throws what qrEncode throws.
std::string qrSVG(std::string_view text, int pixels);

// Reed-Solomon over GF(256) with 0x11D: the generator of the given degree (leading 1
// implied) and the error-correction codewords of one block.
std::vector<uint8_t> qrDivisor(int degree);
std::vector<uint8_t> qrRemainder(const std::vector<uint8_t>& data,
                                 const std::vector<uint8_t>& generator);

}  // namespace pelkar
