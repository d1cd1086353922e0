/*
 * Turns a text into a QR symbol in byte mode at error-correction level M, versions 1 to 10, and
 * prints it as SVG. qrEncode picks the smallest version that fits, draws the fixed patterns,
 * places the data and check codewords, then tries the eight masks and keeps the one with the
 * lowest penalty. The steps share the module array and the `fn` array of equal size: what setFn
 * marks there is skipped by data placement and masking. The fixed patterns must therefore be
 * complete before the first data bit is placed.
 */
#include "render/qr.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"

namespace pelkar {

namespace {

// One row of the capacity table at level M.
struct qrVer {
  // `ecLen` is per block, and so are the data counts. Version 8 has 2 * 38 + 2 * 39 = 154 data
  // codewords and 4 * 22 = 88 for error correction.
  int ecLen, blocks1, data1, blocks2, data2;
  int dataCodewords() const { return blocks1 * data1 + blocks2 * data2; }
};

constexpr std::array<qrVer, 11> qrTable{{
    {0, 0, 0, 0, 0},
    {10, 1, 16, 0, 0},
    {16, 1, 28, 0, 0},
    {26, 1, 44, 0, 0},
    {18, 2, 32, 0, 0},
    {24, 2, 43, 0, 0},
    {16, 4, 27, 0, 0},
    {18, 4, 31, 0, 0},
    {22, 2, 38, 2, 39},
    {22, 3, 36, 2, 37},
    {26, 4, 43, 1, 44},
}};

// Alignment-pattern centre coordinates; none for version 1.
const std::vector<int>& qrAlign(int version) {
  static const std::array<std::vector<int>, 11> table{{
      {},
      {},
      {6, 18},
      {6, 22},
      {6, 26},
      {6, 30},
      {6, 34},
      {6, 22, 38},
      {6, 24, 42},
      {6, 26, 46},
      {6, 28, 50},
  }};
  return table[size_t(version)];
}

// Multiplies in GF(256) modulo 0x11D, taking the bits of `b` from the top and reducing at each
// doubling, so r stays below 256: 0x80 times 2 becomes 0x100 and then 0x1D.
uint8_t gfMul(uint8_t a, uint8_t b) {
  unsigned r = 0;
  for (int i = 7; i >= 0; --i) {
    r = (r << 1) ^ ((r >> 7) * 0x11D);
    r ^= ((b >> i) & 1u) * a;
  }
  return uint8_t(r);
}

class bitBuffer {
 public:
  void put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1u) != 0);
  }
  size_t size() const { return bits_.size(); }
  // The size must be a multiple of 8, since the byte count is rounded down; dataCodewords pads
  // before it calls this.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(bits_.size() / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= uint8_t(bits_[i] << (7 - i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

std::vector<uint8_t> dataCodewords(std::string_view text, int version) {
  const qrVer& ver = qrTable[size_t(version)];
  const size_t capacity = size_t(ver.dataCodewords()) * 8;
  bitBuffer bb;
  bb.put(0b0100, 4);
  // The length counts bytes, and its field widens to 16 bits at version 10. qrEncode uses the same
  // rule when it chooses a version; the two must agree, or the subtraction below could wrap.
  bb.put(unsigned(text.size()), version < 10 ? 8 : 16);
  for (unsigned char c : text) bb.put(c, 8);
  bb.put(0, int(std::min<size_t>(4, capacity - bb.size())));
  bb.put(0, int((8 - bb.size() % 8) % 8));
  auto out = bb.bytes();
  // Pad bytes alternate between 0xEC and 0x11. Five text bytes in version 1 fill 4 + 8 + 40 + 4 =
  // 56 bits or 7 bytes, so 9 pad bytes follow to reach 16.
  for (uint8_t pad = 0xEC; out.size() < size_t(ver.dataCodewords()); pad ^= 0xEC ^ 0x11) {
    out.push_back(pad);
  }
  return out;
}

std::vector<uint8_t> interleave(const std::vector<uint8_t>& data, int version) {
  const qrVer& ver = qrTable[size_t(version)];
  const auto gen = qrDivisor(ver.ecLen);
  std::vector<std::vector<uint8_t>> blocks, ecc;
  size_t pos = 0;
  for (int b = 0; b < ver.blocks1 + ver.blocks2; ++b) {
    size_t len = size_t(b < ver.blocks1 ? ver.data1 : ver.data2);
    blocks.emplace_back(data.begin() + long(pos), data.begin() + long(pos + len));
    ecc.push_back(qrRemainder(blocks.back(), gen));
    pos += len;
  }
  std::vector<uint8_t> out;
  const size_t longest = size_t(std::max(ver.data1, ver.data2));
  // Codewords go out column by column across the blocks, which spreads local damage over several
  // of them. In version 8 the last column comes from the two longer blocks alone.
  for (size_t i = 0; i < longest; ++i) {
    for (const auto& blk : blocks) {
      if (i < blk.size()) out.push_back(blk[i]);
    }
  }
  for (size_t i = 0; i < size_t(ver.ecLen); ++i) {
    for (const auto& e : ecc) out.push_back(e[i]);
  }
  return out;
}

bool maskHit(int mask, int i, int j) {  // i row, j column
  switch (mask) {
    case 0:
      return (i + j) % 2 == 0;
    case 1:
      return i % 2 == 0;
    case 2:
      return j % 3 == 0;
    case 3:
      return (i + j) % 3 == 0;
    case 4:
      return (i / 2 + j / 3) % 2 == 0;
    case 5:
      return (i * j) % 2 + (i * j) % 3 == 0;
    case 6:
      return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default:
      return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
  }
}

// Drawing helpers take (column, row), as the symbol's geometry is usually stated.
void setFn(qrCode& q, int x, int y, bool dark) {
  size_t at = size_t(y * q.size + x);
  q.mod[at] = dark;
  q.fn[at] = 1;
}

void drawFunctionPatterns(qrCode& q) {
  const int n = q.size;
  // The timing lines run the full length here; the finder patterns drawn next overwrite their
  // ends.
  for (int i = 0; i < n; ++i) {
    setFn(q, 6, i, i % 2 == 0);
    setFn(q, i, 6, i % 2 == 0);
  }
  for (auto [cx, cy] : {std::pair{3, 3}, std::pair{n - 4, 3}, std::pair{3, n - 4}}) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        int x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= n || y >= n) continue;
        int dist = std::max(std::abs(dx), std::abs(dy));
        setFn(q, x, y, dist != 2 && dist != 4);
      }
    }
  }
  const auto& align = qrAlign(q.version);
  const size_t last = align.empty() ? 0 : align.size() - 1;
  for (size_t i = 0; i < align.size(); ++i) {
    for (size_t j = 0; j < align.size(); ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0)) continue;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          setFn(q, align[i] + dx, align[j] + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
      }
    }
  }
  // The mask is not known yet; this call only reserves the format modules so that no data lands on
  // them.
  q.drawFormat(0);
  if (q.version >= 7) {
    unsigned rem = unsigned(q.version);
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    unsigned bits = unsigned(q.version) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      bool bit = (bits >> i) & 1u;
      int a = n - 11 + i % 3, b = i / 3;
      setFn(q, a, b, bit);
      setFn(q, b, a, bit);
    }
  }
}

void placeData(qrCode& q, const std::vector<uint8_t>& codewords) {
  const size_t total = codewords.size() * 8;
  size_t bit = 0;
  bool upward = true;
  for (int right = q.size - 1; right >= 1; right -= 2) {
    // Column 6 is the vertical timing line; stepping over it makes the remaining pairs 5/4, 3/2
    // and 1/0.
    if (right == 6) right = 5;
    for (int vert = 0; vert < q.size; ++vert) {
      int y = upward ? q.size - 1 - vert : vert;
      for (int x = right; x >= right - 1; --x) {
        size_t at = size_t(y * q.size + x);
        if (q.fn[at] || bit >= total) continue;
        q.mod[at] = (codewords[bit / 8] >> (7 - bit % 8)) & 1;
        ++bit;
      }
    }
    upward = !upward;
  }
}

}  // namespace

// Builds the product of (x - 2^i) for i below `degree`, highest power first and with the leading 1
// left out; degree 2 gives {3, 2}, for x² + 3x + 2.
std::vector<uint8_t> qrDivisor(int degree) {
  std::vector<uint8_t> result(size_t(degree), 0);
  if (degree == 0) return result;
  result.back() = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (size_t j = 0; j < result.size(); ++j) {
      result[j] = gfMul(result[j], root);
      if (j + 1 < result.size()) result[j] ^= result[j + 1];
    }
    root = gfMul(root, 2);
  }
  return result;
}

// Polynomial division kept in a shift register of the generator's length; what remains after the
// last byte is the block's check codewords.
std::vector<uint8_t> qrRemainder(const std::vector<uint8_t>& data,
                                 const std::vector<uint8_t>& generator) {
  std::vector<uint8_t> result(generator.size(), 0);
  if (result.empty()) return result;
  for (uint8_t b : data) {
    uint8_t factor = b ^ result.front();
    std::rotate(result.begin(), result.begin() + 1, result.end());
    result.back() = 0;
    for (size_t i = 0; i < result.size(); ++i) result[i] ^= gfMul(generator[i], factor);
  }
  return result;
}

void qrCode::drawFormat(int mask) {
  const unsigned value = unsigned(mask);  // level M contributes the bits 00
  unsigned rem = value;
  // Ten check bits follow the value. For mask 1 the remainder is 0x137, and 0x537 ^ 0x5412 gives
  // 0x5125.
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  const unsigned bits = ((value << 10) | rem) ^ 0x5412;
  auto bit = [&](int i) { return ((bits >> i) & 1u) != 0; };
  // One copy goes around the upper-left finder pattern, stepping over the timing lines at 6; the
  // second is split between the other two.
  for (int i = 0; i <= 5; ++i) setFn(*this, 8, i, bit(i));
  setFn(*this, 8, 7, bit(6));
  setFn(*this, 8, 8, bit(7));
  setFn(*this, 7, 8, bit(8));
  for (int i = 9; i < 15; ++i) setFn(*this, 14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) setFn(*this, size - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) setFn(*this, 8, size - 15 + i, bit(i));
  setFn(*this, 8, size - 8, true);
}

// An exclusive or, so a second call with the same mask restores the modules.
void qrCode::applyMask(int mask) {
  const int n = size;
  uint8_t* m = mod.data();
  const uint8_t* f = fn.data();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const int at = i * n + j;
      if (!f[at] && maskHit(mask, i, j)) m[at] ^= 1;
    }
  }
}

int qrCode::penalty() const {
  // Local copies: the compiler cannot keep members in registers across the score updates.
  const int n = size;
  const uint8_t* m = mod.data();
  int score = 0;
  for (int a = 0; a < n; ++a) {
    int rowRun = 1, colRun = 1;
    // One step past the edge closes a run that reaches it; a run of 5 scores 3, one of 7 scores 5.
    for (int b = 1; b <= n; ++b) {
      if (b < n && m[a * n + b] == m[a * n + b - 1]) {
        ++rowRun;
      } else {
        if (rowRun >= 5) score += rowRun - 2;
        rowRun = 1;
      }
      if (b < n && m[b * n + a] == m[(b - 1) * n + a]) {
        ++colRun;
      } else {
        if (colRun >= 5) score += colRun - 2;
        colRun = 1;
      }
    }
  }
  int dark = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const uint8_t c = m[i * n + j];
      dark += c;
      if (i + 1 < n && j + 1 < n && c == m[i * n + j + 1] && c == m[(i + 1) * n + j] &&
          c == m[(i + 1) * n + j + 1]) {
        score += 3;
      }
    }
  }
  const int total = n * n;
  score += 10 * ((std::abs(20 * dark - 10 * total) + total - 1) / total);
  return score;
}

qrCode qrEncode(std::string_view text) {
  int version = 0;
  for (int v = 1; v <= 10; ++v) {
    // Version 1 holds 128 bits and so 14 bytes of text; version 10 holds 1728 bits and so 213
    // bytes. Anything longer throws.
    size_t bits = 4 + (v < 10 ? 8 : 16) + 8 * text.size();
    if (bits <= size_t(qrTable[size_t(v)].dataCodewords()) * 8) {
      version = v;
      break;
    }
  }
  if (version == 0) throw Error("Text zu lang für QR-Code");

  qrCode q;
  q.version = version;
  q.size = 4 * version + 17;
  q.mod.assign(size_t(q.size * q.size), 0);
  q.fn.assign(size_t(q.size * q.size), 0);
  drawFunctionPatterns(q);
  placeData(q, interleave(dataCodewords(text, version), version));

  int best = 0, bestScore = std::numeric_limits<int>::max();
  for (int m = 0; m < 8; ++m) {
    q.applyMask(m);
    q.drawFormat(m);
    int p = q.penalty();
    if (p < bestScore) {
      best = m;
      bestScore = p;
    }
    q.applyMask(m);
  }
  q.applyMask(best);
  // The format bits still show mask 7 from the last trial and have to be drawn again.
  q.drawFormat(best);
  return q;
}

std::string qrSVG(std::string_view text, int pixels) {
  const qrCode q = qrEncode(text);
  std::string out;
  out.reserve(size_t(q.size * q.size) * 8 + 256);
  auto it = std::back_inserter(out);
  // Four light modules on each side form the quiet zone: a version 1 symbol of 21 modules gets a
  // view box of 29.
  fmt::format_to(it,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{1}\" "
                 "height=\"{1}\" shape-rendering=\"crispEdges\"><rect width=\"100%\" "
                 "height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
                 q.size + 8, pixels);
  for (int row = 0; row < q.size; ++row) {
    for (int col = 0; col < q.size; ++col) {
      if (q.dark(row, col)) fmt::format_to(it, "M{},{}h1v1h-1z", col + 4, row + 4);
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace pelkar
