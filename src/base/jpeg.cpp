#include "base/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>

#include "base/error.h"

namespace pelkar {

struct jpegEncoder::state {
  tjhandle tj = nullptr;
  unsigned char* buf = nullptr;  // tjAlloc'd, grown to the largest picture seen
  unsigned long cap = 0;

  ~state() {
    if (buf) tjFree(buf);
    if (tj) tjDestroy(tj);
  }
};

jpegEncoder::jpegEncoder() : s_(std::make_unique<state>()) {
  s_->tj = tjInitCompress();
  if (!s_->tj) throw Error(std::string("JPEG: ") + tjGetErrorStr2(nullptr));
}

jpegEncoder::~jpegEncoder() = default;
jpegEncoder::jpegEncoder(jpegEncoder&&) noexcept = default;
jpegEncoder& jpegEncoder::operator=(jpegEncoder&&) noexcept = default;

size_t jpegEncoder::appendRGBA(std::string& out, const uint8_t* pix, int w, int h, size_t stride,
                               int quality) {
  // The JPEG header holds 16-bit sizes.
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535 || stride > size_t(INT_MAX) ||
      stride < size_t(w) * 4) {
    throw Error("JPEG: ungültige Bildgröße " + std::to_string(w) + " × " + std::to_string(h));
  }
  const unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (need > s_->cap) {
    if (s_->buf) tjFree(s_->buf);
    s_->buf = tjAlloc(int(std::min<unsigned long>(need, INT_MAX)));
    s_->cap = s_->buf ? need : 0;
    if (!s_->buf) throw Error("JPEG: kein Speicher");
  }
  // The buffer is large enough for the worst case, so the library never has to grow it.
  unsigned long size = s_->cap;
  if (tjCompress2(s_->tj, pix, w, int(stride), h, TJPF_RGBA, &s_->buf, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    throw Error(std::string("JPEG: ") + tjGetErrorStr2(s_->tj));
  }
  out.append(reinterpret_cast<const char*>(s_->buf), size);
  return size;
}

}  // namespace pelkar
