#include "remote/rfb/zrle.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace pelkar {
namespace {

constexpr int kZrleTile = 64;
// The rectangle count of an update is a 16-bit field; far below it an update stops adding.
constexpr int kUpdateMaxRects = 60000;
constexpr size_t kInflateChunk = 64 * 1024;

}  // namespace

struct rfbZrleDecoder::Z {
  z_stream s{};
  bool ready = false;
  ~Z() {
    if (ready) inflateEnd(&s);
  }
};

rfbZrleDecoder::rfbZrleDecoder() : z_(std::make_unique<Z>()) {}
rfbZrleDecoder::~rfbZrleDecoder() = default;

void rfbZrleDecoder::feed(std::string_view compressed) {
  in_.append(compressed);
}

void rfbZrleDecoder::more() {
  if (!z_->ready) {
    // The stream of a connection never ends, so zlib would sum every byte for a check value it
    // never gets to compare: the two header bytes are checked here and the rest read raw.
    if (in_.size() - inPos_ < 2) throw Error("ZRLE-Daten unvollständig");
    const auto cmf = uint8_t(in_[inPos_]), flg = uint8_t(in_[inPos_ + 1]);
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) {
      throw Error("ZRLE: kein zlib-Datenstrom");
    }
    inPos_ += 2;
    if (inflateInit2(&z_->s, -15) != Z_OK) throw Error("ZRLE: Dekompressor nicht verfügbar");
    z_->ready = true;
    out_.resize(kInflateChunk);
  }
  outLen_ = outPos_ = 0;
  // zlib may still hold output from earlier input, so it is asked even when none is left.
  for (;;) {
    const size_t given = in_.size() - inPos_;
    z_->s.next_in = reinterpret_cast<Bytef*>(in_.data() + inPos_);
    z_->s.avail_in = static_cast<uInt>(given);
    z_->s.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_->s.avail_out = static_cast<uInt>(kInflateChunk);
    int rc = inflate(&z_->s, Z_SYNC_FLUSH);
    outLen_ = kInflateChunk - z_->s.avail_out;
    inPos_ += given - z_->s.avail_in;
    if (inPos_ == in_.size()) {
      in_.clear();
      inPos_ = 0;
    }
    if (outLen_ > 0) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      throw Error(fmt::format("ZRLE: {}", z_->s.msg ? z_->s.msg : "Dekompression fehlgeschlagen"));
    }
    if (rc == Z_STREAM_END || in_.empty() || in_.size() - inPos_ == given) {
      throw Error("ZRLE-Daten unvollständig");
    }
  }
}

uint8_t rfbZrleDecoder::byte() {
  if (outPos_ == outLen_) more();
  return uint8_t(out_[outPos_++]);
}

void rfbZrleDecoder::read(uint8_t* out, size_t n) {
  while (n > 0) {
    if (outPos_ == outLen_) more();
    size_t k = std::min(n, outLen_ - outPos_);
    std::memcpy(out, out_.data() + outPos_, k);
    outPos_ += k;
    out += k;
    n -= k;
  }
}

const uint8_t* rfbZrleDecoder::view(size_t n) {
  if (outLen_ - outPos_ < n) return nullptr;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(out_.data()) + outPos_;
  outPos_ += n;
  return p;
}

namespace {

// A CPIXEL (blue, green, red) as the four bytes of an opaque RGBA pixel.
uint32_t rgbaOf(const uint8_t* c) {
  const uint8_t px[4] = {c[2], c[1], c[0], 255};
  uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

// Writes a tile's pixels in order, row by row: the decoder's runs cross rows, and a division
// per pixel to find its place cost more than the decoding around it.
class TileWriter {
 public:
  TileWriter(rgbaPicture& img, int x, int y, int w, int h)
      : img_(img), x_(x), y_(y), w_(w), h_(h), left_(size_t(w) * size_t(h)), row_(img.at(x, y)) {}

  size_t left() const { return left_; }

  // Up to n pixels of one colour; fewer where the tile ends.
  void fill(uint32_t v, size_t n) {
    n = std::min(n, left_);
    left_ -= n;
    while (n > 0) {
      const size_t k = std::min(n, size_t(w_ - col_));
      uint8_t* p = row_ + size_t(col_) * 4;
      for (size_t i = 0; i < k; ++i, p += 4) std::memcpy(p, &v, 4);
      n -= k;
      col_ += int(k);
      if (col_ == w_) {
        col_ = 0;
        if (++r_ < h_) row_ = img_.at(x_, y_ + r_);
      }
    }
  }

 private:
  rgbaPicture& img_;
  int x_, y_, w_, h_;
  size_t left_;
  uint8_t* row_;
  int col_ = 0, r_ = 0;
};

}  // namespace

void rfbZrleDecoder::decode(rgbaPicture& img, int x0, int y0, int w, int h) {
  uint8_t palette[128][3] = {};
  uint32_t pal[128] = {};
  std::vector<uint8_t> raw;
  for (int ty = y0; ty < y0 + h; ty += kZrleTile) {
    const int th = std::min(kZrleTile, y0 + h - ty);
    for (int tx = x0; tx < x0 + w; tx += kZrleTile) {
      const int tw = std::min(kZrleTile, x0 + w - tx);
      auto runLength = [&] {
        size_t len = 1;
        for (;;) {
          uint8_t b = byte();
          len += b;
          if (b != 255) return len;
        }
      };
      auto readPalette = [&](int n) {
        read(&palette[0][0], size_t(n) * 3);
        for (int i = 0; i < n; ++i) pal[i] = rgbaOf(palette[i]);
      };
      const uint8_t s = byte();
      if (s == 0) {
        const size_t bytes = size_t(tw) * size_t(th) * 3;
        const uint8_t* src = view(bytes);
        if (!src) {
          raw.resize(bytes);
          read(raw.data(), raw.size());
          src = raw.data();
        }
        for (int row = 0; row < th; ++row) {
          uint8_t* p = img.at(tx, ty + row);
          const uint8_t* c = src + size_t(row) * size_t(tw) * 3;
          for (int i = 0; i < tw; ++i, p += 4, c += 3) {
            p[0] = c[2];
            p[1] = c[1];
            p[2] = c[0];
            p[3] = 255;
          }
        }
      } else if (s == 1) {
        uint8_t c[3];
        read(c, 3);
        TileWriter out(img, tx, ty, tw, th);
        out.fill(rgbaOf(c), out.left());
      } else if (s <= 16) {
        readPalette(s);
        const int bits = s == 2 ? 1 : s <= 4 ? 2 : 4;
        const int rowBytes = (tw * bits + 7) / 8;
        raw.resize(size_t(rowBytes));
        for (int row = 0; row < th; ++row) {
          read(raw.data(), raw.size());
          uint8_t* p = img.at(tx, ty + row);
          for (int i = 0; i < tw; ++i, p += 4) {
            const int bit = i * bits;
            int idx = (raw[size_t(bit / 8)] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
            if (idx >= s) idx = 0;
            std::memcpy(p, &pal[idx], 4);
          }
        }
      } else if (s == 128) {
        TileWriter out(img, tx, ty, tw, th);
        while (out.left() > 0) {
          uint8_t c[3];
          read(c, 3);
          const size_t len = runLength();
          out.fill(rgbaOf(c), len);
        }
      } else if (s >= 130) {
        const int n = s - 128;
        readPalette(n);
        TileWriter out(img, tx, ty, tw, th);
        while (out.left() > 0) {
          const uint8_t idx = byte();
          const size_t len = (idx & 0x80) ? runLength() : 1;
          out.fill(pal[(idx & 0x7F) % n], len);
        }
      } else {
        throw Error(fmt::format("ZRLE-Unterkodierung {} unbekannt", s));
      }
    }
  }
}

rfbPixelForm::rfbPixelForm(const rfbPF& format) : pf(format) {
  fast = pf == rfbDefaultPF;
  if (pf.Depth > 24) return;
  uint64_t bits = 0;
  auto add = [&](uint16_t max, uint8_t shift) {
    if (shift < 32) bits |= uint64_t(max) << shift;
  };
  add(pf.RMax, pf.RShift);
  add(pf.GMax, pf.GShift);
  add(pf.BMax, pf.BShift);
  bits &= 0xFFFFFFFFu;
  if ((bits & ~uint64_t(0xFFFFFF)) == 0) {
    cpixelSize = 3;
    cpixelOffset = pf.BigEndian ? 1 : 0;
  } else if ((bits & 0xFF) == 0) {
    cpixelSize = 3;
    cpixelOffset = pf.BigEndian ? 0 : 1;
  }
}

void rfbPixelForm::pixel(const uint8_t* rgba, uint8_t out[4]) const {
  auto part = [](uint8_t v, uint16_t max, uint8_t shift) -> uint32_t {
    if (shift >= 32) return 0;
    return uint32_t(uint32_t(v) * max / 255) << shift;
  };
  const uint32_t v = part(rgba[0], pf.RMax, pf.RShift) | part(rgba[1], pf.GMax, pf.GShift) |
                     part(rgba[2], pf.BMax, pf.BShift);
  if (pf.BigEndian) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
  } else {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v >> 16);
    out[3] = uint8_t(v >> 24);
  }
}

struct rfbZrleEncoder::Z {
  z_stream s{};
  bool ready = false;
  ~Z() {
    if (ready) deflateEnd(&s);
  }
};

rfbZrleEncoder::rfbZrleEncoder() : z_(std::make_unique<Z>()) {
  if (deflateInit(&z_->s, 1) != Z_OK) throw Error("ZRLE: Kompressor nicht verfügbar");
  z_->ready = true;
}
rfbZrleEncoder::~rfbZrleEncoder() = default;

std::string rfbZrleEncoder::compress(std::string_view raw) {
  std::string out(deflateBound(&z_->s, uLong(raw.size())) + 16, '\0');
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z_->s.avail_in = static_cast<uInt>(raw.size());
  size_t used = 0;
  for (;;) {
    z_->s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z_->s.avail_out = static_cast<uInt>(out.size() - used);
    int rc = deflate(&z_->s, Z_SYNC_FLUSH);
    used = out.size() - z_->s.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error("ZRLE: Kompression fehlgeschlagen");
    // A flush is complete once it left room in the output.
    if (z_->s.avail_out > 0 && z_->s.avail_in == 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

std::string rfbEncodeUpdate(const rgbaPicture& pic, const rgbaPicture* prev, bool full,
                            bool resized, bool zrle, const rfbPixelForm& form, rfbZrleEncoder& z,
                            int* rectsOut) {
  std::string msg(4, '\0');  // type 0, padding, the count filled in at the end
  int rects = 0;
  if (resized) {
    rfbPut16(msg, 0);
    rfbPut16(msg, 0);
    rfbPut16(msg, uint16_t(pic.W));
    rfbPut16(msg, uint16_t(pic.H));
    rfbPut32(msg, uint32_t(int32_t(-223)));
    ++rects;
    full = true;
  }
  const bool compare = !full && prev && prev->W == pic.W && prev->H == pic.H;
  std::string raw;
  for (int ty = 0; ty < pic.H && rects < kUpdateMaxRects; ty += kZrleTile) {
    const int th = std::min(kZrleTile, pic.H - ty);
    for (int tx = 0; tx < pic.W && rects < kUpdateMaxRects; tx += kZrleTile) {
      const int tw = std::min(kZrleTile, pic.W - tx);
      const size_t rowBytes = size_t(tw) * 4;
      if (compare) {
        bool same = true;
        for (int row = 0; row < th && same; ++row) {
          same = std::memcmp(pic.at(tx, ty + row), prev->at(tx, ty + row), rowBytes) == 0;
        }
        if (same) continue;
      }
      rfbPut16(msg, uint16_t(tx));
      rfbPut16(msg, uint16_t(ty));
      rfbPut16(msg, uint16_t(tw));
      rfbPut16(msg, uint16_t(th));
      ++rects;
      if (!zrle) {
        rfbPut32(msg, 0);
        for (int row = 0; row < th; ++row) {
          const uint8_t* p = pic.at(tx, ty + row);
          for (int i = 0; i < tw; ++i, p += 4) {
            uint8_t px[4];
            if (form.fast) {
              px[0] = p[2], px[1] = p[1], px[2] = p[0], px[3] = 0;
            } else {
              form.pixel(p, px);
            }
            msg.append(reinterpret_cast<const char*>(px), 4);
          }
        }
        continue;
      }
      rfbPut32(msg, 16);
      const uint8_t* first = pic.at(tx, ty);
      bool solid = true;
      for (int row = 0; row < th && solid; ++row) {
        const uint8_t* p = pic.at(tx, ty + row);
        for (int i = 0; i < tw; ++i, p += 4) {
          if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) {
            solid = false;
            break;
          }
        }
      }
      const size_t cs = form.cpixelSize, co = form.cpixelOffset;
      raw.clear();
      if (solid) {
        raw.push_back(1);
        uint8_t px[4];
        form.pixel(first, px);
        raw.append(reinterpret_cast<const char*>(px) + co, cs);
      } else {
        raw.resize(1 + size_t(tw) * size_t(th) * cs);
        raw[0] = 0;
        auto* out = reinterpret_cast<uint8_t*>(raw.data() + 1);
        for (int row = 0; row < th; ++row) {
          const uint8_t* p = pic.at(tx, ty + row);
          if (form.fast) {
            for (int i = 0; i < tw; ++i, p += 4, out += 3) {
              out[0] = p[2];
              out[1] = p[1];
              out[2] = p[0];
            }
          } else {
            for (int i = 0; i < tw; ++i, p += 4, out += cs) {
              uint8_t px[4];
              form.pixel(p, px);
              std::memcpy(out, px + co, cs);
            }
          }
        }
      }
      const std::string packed = z.compress(raw);
      rfbPut32(msg, uint32_t(packed.size()));
      msg += packed;
    }
  }
  if (rects == 0) return {};
  msg[2] = char(rects >> 8);
  msg[3] = char(rects);
  if (rectsOut) *rectsOut = rects;
  return msg;
}

}  // namespace pelkar
