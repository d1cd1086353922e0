#pragma once
// Payload compression of the repository's blobs. A payload is one type byte and the data:
// 0 the content unchanged, 1 a raw DEFLATE stream (RFC 1951), 2 one Zstandard frame (RFC 8878)
// without content checksum. Compression decides per blob whether it is worth the effort:
// small data, data that is compressed already and data that does not shrink to below 97 %
// stay raw.
//
// Everything here is safe from many threads at once: the encoders and the decoder are made
// once per process and hand each call a codec context of its own.

#include <array>
#include <string>
#include <string_view>

namespace pelkar {

class mbBuf;

// The level names, fastest first; any other name counts as "best". "max" is "best" without
// the shortcuts that store compressed or incompressible data raw.
inline constexpr std::array<std::string_view, 5> kMbCompLevels = {"fast", "balanced", "better",
                                                                  "best", "max"};

// Never fails. `incompressible` is the caller's hint that the data is compressed already
// (taken from the first chunk of a file for all its chunks).
std::string mbCompress(std::string_view data, std::string_view level, bool incompressible = false);
// The same payload as its type byte and its body, without a copy of its own: the body is
// `data` itself for type 0, else bytes of `scratch` (overwritten, grown when too small).
struct mbPayload {
  char type = 0;
  std::string_view body;
};
mbPayload mbCompressTo(std::string_view data, std::string_view level, bool incompressible,
                       mbBuf& scratch);
// The content of any payload of the three types. Throws "leerer Inhalt" for an empty payload,
// "unbekannter Blob-Typ" for another type byte, and the codec's error for damaged data; no
// payload decodes to more than 1 GiB ("Zstandard: Ausgabe größer als 1 GiB", "DEFLATE: …").
std::string mbDecompress(std::string_view payload);

// Whether the data begins like a format that is compressed already (JPEG, PNG, ZIP, …).
bool mbIncompressible(std::string_view data);
// Whether a sample of 64 KiB from the middle of data of at least 256 KiB fails to shrink
// below 97 % at the fastest level.
bool mbProbeIncompressible(std::string_view data);

// The older DEFLATE-only form (level 5, kept below 95 %), only to estimate what it would
// have cost; new blobs are never written in it.
std::string mbCompressDeflate(std::string_view data);
// A payload of type 1 at libdeflate's `level` (1..12), however large it comes out; for
// comparing what DEFLATE would store.
std::string mbDeflateRaw(std::string_view data, int level);

// The Zstandard encoder of a level name, made on first use and kept.
class mbZEnc {
 public:
  virtual ~mbZEnc() = default;
  // Appends one frame of `data` to `out`.
  virtual void encode(std::string_view data, std::string& out) = 0;
  // Writes one frame of `data` to `dst`, which holds at least bound(data.size()) bytes, and
  // returns its length.
  virtual size_t encodeTo(std::string_view data, char* dst) = 0;
  static size_t bound(size_t n);
};
mbZEnc& mbZstdEncoder(std::string_view level);

// The shared Zstandard decoder: decodes the frames of `data`, refusing to produce more than
// `maxOut` bytes in all; a frame that declares a larger content size is refused before any
// of it is decoded, and the declared size is never trusted for an allocation.
class mbZDec {
 public:
  virtual ~mbZDec() = default;
  virtual std::string decode(std::string_view data, size_t maxOut) = 0;
};
mbZDec& mbZstdDecoder();

inline constexpr size_t kMbMaxContent = size_t(1) << 30;

}  // namespace pelkar
