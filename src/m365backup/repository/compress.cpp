#define ZSTD_STATIC_LINKING_ONLY  // the literal compression mode is an advanced parameter
#include "m365backup/repository/compress.h"

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "m365backup/repository/buffer.h"

namespace pelkar {

namespace {

constexpr size_t kSmall = 128, kDeflateMax = 32768;
constexpr size_t kProbeFrom = 262144, kProbe = 65536, kProbeLimit = 63569;

// A small pool of codec contexts: a context serves one call at a time, so each call takes
// one out and gives it back; at most kKeep idle ones are kept. `mu` guards the idle list.
template <typename Ctx, Ctx* (*Make)(), size_t (*Free)(Ctx*)>
class CtxPool {
 public:
  static constexpr size_t kKeep = 16;
  CtxPool(std::mutex& mu, std::function<void(Ctx*)> setup) : mu_(mu), setup_(std::move(setup)) {}
  ~CtxPool() {
    for (Ctx* c : idle_) Free(c);
  }
  CtxPool(const CtxPool&) = delete;
  CtxPool& operator=(const CtxPool&) = delete;

  class Lease {
   public:
    Lease(CtxPool& pool, Ctx* ctx) : pool_(pool), ctx_(ctx) {}
    ~Lease() { pool_.giveBack(ctx_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Ctx* get() const { return ctx_; }

   private:
    CtxPool& pool_;
    Ctx* ctx_;
  };

  Ctx* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Ctx* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    Ctx* c = Make();
    if (!c) throw std::bad_alloc();
    try {
      setup_(c);
    } catch (...) {
      Free(c);
      throw;
    }
    return c;
  }

 private:
  void giveBack(Ctx* c) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKeep) {
        idle_.push_back(c);
        return;
      }
    }
    Free(c);
  }
  std::mutex& mu_;
  std::function<void(Ctx*)> setup_;
  std::vector<Ctx*> idle_;
};

// Guards the encoder cache and the idle contexts of every encoder.
std::mutex mbZEncMu;

struct LevelParams {
  int level;
  int windowLog;  // 0: the level's own
  // Match finder settings on top of the level; 0: the level's own.
  int strategy = 0, minMatch = 0, hashLog = 0;
};

LevelParams paramsOf(std::string_view level) {
  if (level == "fast") return {1, 19};
  if (level == "balanced") return {3, 0};
  if (level == "better") return {7, 0};
  // "best" is the default of every repository, so it must still back up at a usable speed;
  // 19 and above cost ten times as much for a few per cent. Level 11 as it comes (lazy2, matches
  // from 5 bytes, a table of 2^21) spends its time on short matches inside words of text that
  // cost about as much as the letters, and on cache misses in its table: lazy matching from 6
  // bytes over a table of 2^18 stores office text a few per cent smaller at twice the speed.
  // The frame and its window stay what level 11 writes, so every decoder reads it.
  return {11, 0, ZSTD_lazy, 6, 18};
}

void check(size_t rc) {
  if (ZSTD_isError(rc)) throw Error(std::string("Zstandard: ") + ZSTD_getErrorName(rc));
}

void setupCCtx(ZSTD_CCtx* c, const LevelParams* p) {
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, p->level));
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0));
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_literalCompressionMode, ZSTD_ps_enable));
  if (p->windowLog > 0) check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, p->windowLog));
  if (p->strategy > 0) check(ZSTD_CCtx_setParameter(c, ZSTD_c_strategy, p->strategy));
  if (p->minMatch > 0) check(ZSTD_CCtx_setParameter(c, ZSTD_c_minMatch, p->minMatch));
  if (p->hashLog > 0) check(ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, p->hashLog));
}

class ZEnc : public mbZEnc {
 public:
  explicit ZEnc(LevelParams p)
      : params_(p), pool_(mbZEncMu, [this](ZSTD_CCtx* c) { setupCCtx(c, &params_); }) {}
  void encode(std::string_view data, std::string& out) override {
    Pool::Lease lease(pool_, pool_.take());
    // The bound is about the input's size, the frame a fraction of it for most data. A
    // thread's buffer for chunk-sized data is kept (one of 4 MiB beside a context of tens):
    // a fresh one a call was faulted in anew for every chunk.
    const size_t bound = ZSTD_compressBound(data.size());
    thread_local std::unique_ptr<char[]> kept;
    std::unique_ptr<char[]> own;
    char* buf = nullptr;
    if (bound <= kKeepBuffer) {
      if (!kept) kept.reset(new char[kKeepBuffer]);
      buf = kept.get();
    } else {
      own.reset(new char[bound]);
      buf = own.get();
    }
    const size_t n = ZSTD_compress2(lease.get(), buf, bound, data.data(), data.size());
    if (ZSTD_isError(n)) {
      // The options are fixed and the bound is enough, so the context is in a bad state.
      ZSTD_CCtx_reset(lease.get(), ZSTD_reset_session_and_parameters);
      setupCCtx(lease.get(), &params_);
      check(n);
    }
    out.append(buf, n);
  }
  size_t encodeTo(std::string_view data, char* dst) override {
    Pool::Lease lease(pool_, pool_.take());
    const size_t n = ZSTD_compress2(lease.get(), dst, bound(data.size()), data.data(), data.size());
    if (ZSTD_isError(n)) {
      ZSTD_CCtx_reset(lease.get(), ZSTD_reset_session_and_parameters);
      setupCCtx(lease.get(), &params_);
      check(n);
    }
    return n;
  }

 private:
  // The bound of the largest content chunk, 4 MiB.
  static constexpr size_t kKeepBuffer = (size_t(4) << 20) + (size_t(64) << 10);
  using Pool = CtxPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>;
  LevelParams params_;
  Pool pool_;
};

class ZDec : public mbZDec {
 public:
  ZDec() : pool_(mu_, [](ZSTD_DCtx*) {}) {}
  std::string decode(std::string_view data, size_t maxOut) override {
    // Refuse a frame that says it is too large before doing any work for it; a frame that
    // does not say, or says less than it holds, is stopped while it is decoded.
    const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared > maxOut) {
      throw tooLarge(maxOut);
    }
    Pool::Lease lease(pool_, pool_.take());
    ZSTD_DCtx_reset(lease.get(), ZSTD_reset_session_only);
    std::string out;
    std::string scratch(ZSTD_DStreamOutSize(), '\0');
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    size_t ret = 1;
    while (true) {
      ZSTD_outBuffer o{scratch.data(), scratch.size(), 0};
      ret = ZSTD_decompressStream(lease.get(), &o, &in);
      if (ZSTD_isError(ret)) {
        ZSTD_DCtx_reset(lease.get(), ZSTD_reset_session_only);
        check(ret);
      }
      if (o.pos > maxOut - out.size()) throw tooLarge(maxOut);
      out.append(scratch.data(), o.pos);
      // A short output does not mean the frame is flushed: a small frame of a long run keeps
      // output buffered after its last input byte. Only the decoder's zero says it is done;
      // without input left, a call that gives nothing means the data ends inside a frame.
      if (in.pos == in.size) {
        if (ret == 0) break;
        if (o.pos == 0) throw Error("Zstandard: Daten unvollständig");
      }
    }
    return out;
  }

 private:
  static Error tooLarge(size_t maxOut) {
    return Error(maxOut == kMbMaxContent ? "Zstandard: Ausgabe größer als 1 GiB"
                                         : "Zstandard: Ausgabe größer als erlaubt");
  }
  using Pool = CtxPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;
  std::mutex mu_;
  Pool pool_;
};

// libdeflate's compressors serve one call at a time; each thread keeps one per level.
struct DeflateFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
std::string deflateRaw(std::string_view data, int level) {
  thread_local std::map<int, std::unique_ptr<libdeflate_compressor, DeflateFree>> mine;
  auto& c = mine[level];
  if (!c) {
    c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw std::bad_alloc();
  }
  std::string out(1 + libdeflate_deflate_compress_bound(c.get(), data.size()), '\0');
  out[0] = 1;
  const size_t n = libdeflate_deflate_compress(c.get(), data.data(), data.size(), out.data() + 1,
                                               out.size() - 1);
  out.resize(1 + n);
  return out;
}

std::string inflateRaw(std::string_view data, size_t maxOut) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw Error("DEFLATE: Entpacken nicht möglich");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::string out;
  std::string scratch(size_t(64) << 10, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const size_t take = std::min<size_t>(left, 1u << 30);
      z.avail_in = uInt(take);
      left -= take;
    }
    z.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.avail_out = uInt(scratch.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw Error("DEFLATE: Daten beschädigt");
    const size_t got = scratch.size() - z.avail_out;
    if (got > maxOut - out.size()) throw Error("DEFLATE: Ausgabe größer als 1 GiB");
    out.append(scratch.data(), got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0)
      throw Error("DEFLATE: unerwartetes Ende der Daten");
  }
  return out;
}

bool startsWith(std::string_view data, size_t at, std::string_view magic) {
  return data.size() >= at + magic.size() && data.substr(at, magic.size()) == magic;
}

}  // namespace

mbZEnc& mbZstdEncoder(std::string_view level) {
  static std::map<std::string, std::unique_ptr<ZEnc>, std::less<>> cache;
  const std::string_view name = paramsOf(level).level == 11 ? std::string_view("best") : level;
  std::lock_guard lock(mbZEncMu);
  auto it = cache.find(name);
  if (it == cache.end())
    it = cache.emplace(std::string(name), std::make_unique<ZEnc>(paramsOf(name))).first;
  return *it->second;
}

mbZDec& mbZstdDecoder() {
  static ZDec dec;
  return dec;
}

bool mbIncompressible(std::string_view d) {
  using namespace std::string_view_literals;
  if (d.size() < 8) return false;
  static constexpr std::string_view kMagics[] = {
      "\xFF\xD8\xFF"sv,       // JPEG
      "\x89PNG\r\n\x1A\n"sv,  // PNG
      "GIF8"sv,               // GIF
      "PK\x03\x04"sv,         // ZIP and the documents built on it
      "\x1F\x8B"sv,           // gzip
      "\x28\xB5\x2F\xFD"sv,   // Zstandard
      "\xFD"
      "7zXZ\x00"sv,            // xz
      "BZh"sv,                 // bzip2
      "7z\xBC\xAF\x27\x1C"sv,  // 7-Zip
      "Rar!\x1A\x07"sv,        // RAR
      "ID3"sv,                 // MP3 with tag
      "OggS"sv,                // Ogg
      "fLaC"sv,                // FLAC
      "\x1A\x45\xDF\xA3"sv,    // Matroska, WebM
      "MSCF"sv,                // Cabinet
  };
  for (std::string_view m : kMagics) {
    if (startsWith(d, 0, m)) return true;
  }
  if (d.size() >= 12) {
    if (startsWith(d, 0, "RIFF") && (startsWith(d, 8, "WEBP") || startsWith(d, 8, "AVI ")))
      return true;
    if (startsWith(d, 4, "ftyp")) return true;
  }
  return false;
}

bool mbProbeIncompressible(std::string_view data) {
  if (data.size() < kProbeFrom) return false;
  std::string frame;
  mbZstdEncoder("fast").encode(data.substr(data.size() / 2 - kProbe / 2, kProbe), frame);
  return frame.size() > kProbeLimit;
}

size_t mbZEnc::bound(size_t n) {
  return ZSTD_compressBound(n);
}

mbPayload mbCompressTo(std::string_view data, std::string_view level, bool incompressible,
                       mbBuf& scratch) {
  const size_t n = data.size();
  const mbPayload raw{0, data};
  if (n <= kSmall) return raw;
  const bool max = level == "max";
  if (!max && (incompressible || mbIncompressible(data) || mbProbeIncompressible(data))) return raw;
  scratch.resizeUninit(mbZEnc::bound(n));
  scratch.resizeUninit(mbZstdEncoder(level).encodeTo(data, scratch.data()));
  mbPayload out{2, scratch.view()};
  if (n <= kDeflateMax) {
    const std::string d = deflateRaw(data, 9);
    if (d.size() < 1 + out.body.size()) {
      scratch.clear();
      scratch.append(std::string_view(d).substr(1));
      out = {1, scratch.view()};
    }
  }
  if (1 + out.body.size() < (max ? n : n * 97 / 100)) return out;
  return raw;
}

std::string mbCompress(std::string_view data, std::string_view level, bool incompressible) {
  mbBuf scratch;
  const mbPayload p = mbCompressTo(data, level, incompressible, scratch);
  std::string out;
  out.reserve(1 + p.body.size());
  out += p.type;
  out.append(p.body);
  return out;
}

std::string mbCompressDeflate(std::string_view data) {
  const size_t n = data.size();
  if (n > 256) {
    std::string d = deflateRaw(data, 5);
    if (d.size() - 1 < n * 95 / 100) return d;
  }
  std::string out;
  out.reserve(1 + n);
  out += '\0';
  out.append(data);
  return out;
}

std::string mbDeflateRaw(std::string_view data, int level) {
  return deflateRaw(data, level);
}

std::string mbDecompress(std::string_view payload) {
  if (payload.empty()) throw Error("leerer Inhalt");
  const std::string_view data = payload.substr(1);
  switch (payload[0]) {
    case 0:
      return std::string(data);
    case 1:
      return inflateRaw(data, kMbMaxContent);
    case 2:
      return mbZstdDecoder().decode(data, kMbMaxContent);
    default:
      throw Error("unbekannter Blob-Typ");
  }
}

}  // namespace pelkar
