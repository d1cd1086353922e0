#include "m365backup/repository/compress.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "mb_test.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::runTool;
using testing::TempDir;

// Office-like text: words from a small vocabulary in a fixed pseudo-random order.
std::string text(size_t n, uint32_t seed = 1) {
  static const char* kWords[] = {"Angebot", "Rechnung", "Kunde",  "Vertrag", "Termin",
                                 "der",     "die",      "und",    "bitte",   "Grüße",
                                 "Projekt", "Server",   "Lizenz", "2026"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) {
    out += kWords[rng() % std::size(kWords)];
    out += rng() % 9 == 0 ? ".\n" : " ";
  }
  out.resize(n);
  return out;
}

char typeOf(const std::string& payload) {
  return payload.empty() ? char(-1) : payload[0];
}

TEST(MbCompress, EveryLevelRoundTripsAndSmallDataStaysRaw) {
  const std::string inputs[] = {
      "",          "x",         std::string(128, 'a'), std::string(129, 'a'),
      text(20000), text(40000), randomBytes(5000),     text(300000)};
  for (std::string_view level : {"fast", "balanced", "better", "best", "max", "unbekannt"}) {
    for (const std::string& in : inputs) {
      SCOPED_TRACE(std::string(level) + " " + std::to_string(in.size()));
      const std::string p = mbCompress(in, level);
      EXPECT_EQ(mbDecompress(p), in);
      if (in.size() <= 128) {
        EXPECT_EQ(p, std::string(1, '\0') + in);
      }
      if (in.size() > 32768) {
        EXPECT_NE(typeOf(p), 1);
      }
      if (in.size() == 129 || in.size() >= 20000) {
        EXPECT_NE(typeOf(p), 0);
      }
    }
  }
  // Where DEFLATE is shorter for small data it is taken: 129 equal bytes cost it a few bytes
  // against the frame header of Zstandard.
  EXPECT_EQ(typeOf(mbCompress(std::string(129, 'a'), "best")), 1);
  EXPECT_EQ(typeOf(mbCompress(text(40000), "best")), 2);
}

TEST(MbCompress, StoresCompressedFormatsRawExceptAtMax) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + text(4000);
  for (std::string_view level : {"fast", "balanced", "better", "best"}) {
    EXPECT_EQ(typeOf(mbCompress(jpeg, level)), 0) << level;
    EXPECT_EQ(typeOf(mbCompress(text(4000), level, true)), 0) << level;
  }
  EXPECT_NE(typeOf(mbCompress(jpeg, "max")), 0);
  // At max a compressed form is kept only when it is shorter at all.
  const std::string noise = std::string("\xFF\xD8\xFF\xE0", 4) + randomBytes(4000);
  EXPECT_EQ(typeOf(mbCompress(noise, "max")), 0);

  struct Case {
    std::string data;
    bool compressed;
  };
  auto pad = [](std::string head) { return head + std::string(12, 'a'); };
  const Case cases[] = {
      {pad("\x89PNG\r\n\x1A\n"), true},
      {pad("GIF89a"), true},
      {pad("PK\x03\x04"), true},
      {pad("\x1F\x8B"), true},
      {pad("\x28\xB5\x2F\xFD"), true},
      {pad(std::string("\xFD"
                       "7zXZ\0",
                       6)),
       true},
      {pad("BZh9"), true},
      {pad("7z\xBC\xAF\x27\x1C"), true},
      {pad("Rar!\x1A\x07"), true},
      {pad("ID3"), true},
      {pad("OggS"), true},
      {pad("fLaC"), true},
      {pad("\x1A\x45\xDF\xA3"), true},
      {pad("MSCF"), true},
      {"RIFF\1\2\3\4WEBPxxxx", true},
      {"RIFF\1\2\3\4AVI xxxx", true},
      {"RIFF\1\2\3\4WAVExxxx", false},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       true},
      {"\xFF\xD8\xFF", false},
      {std::string("\0\0\0\x18"
                   "ftypxx",
                   10),
       false},
      {pad("PK\x05\x06"), false},
      {text(100), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mbIncompressible(c.data), c.compressed) << c.data;
  }
}

// The size rule at its edge: a payload of exactly 97 % of the content (integer division)
// stays raw, one byte less is kept. Zeros followed by noise shrink by about the zeros, so
// the edge is found by the length of the noise.
TEST(MbCompress, KeepsAPayloadOnlyBelowNinetySevenPercent) {
  const size_t n = 20000, edge = n * 97 / 100;
  const std::string noise = randomBytes(n);
  bool foundEdge = false, foundBelow = false;
  for (size_t zeros = 300; zeros < 900 && !(foundEdge && foundBelow); ++zeros) {
    const std::string data = std::string(zeros, '\0') + noise.substr(0, n - zeros);
    const size_t len = mbCompress(data, "max").size();  // max keeps anything shorter
    if (len == edge) {
      foundEdge = true;
      EXPECT_EQ(typeOf(mbCompress(data, "best")), 0);
    } else if (len == edge - 1) {
      foundBelow = true;
      EXPECT_NE(typeOf(mbCompress(data, "best")), 0);
    }
  }
  EXPECT_TRUE(foundEdge);
  EXPECT_TRUE(foundBelow);
}

TEST(MbCompress, SamplesLargeChunksForIncompressibleData) {
  const std::string noise = randomBytes(1 << 20);
  EXPECT_FALSE(mbIncompressible(noise));
  EXPECT_TRUE(mbProbeIncompressible(noise));
  EXPECT_EQ(mbCompress(noise, "best"), std::string(1, '\0') + noise);
  // Only the middle is sampled: compressible ends around noise still count as noise.
  std::string mixed = text(300000) + randomBytes(200000) + text(300000);
  EXPECT_TRUE(mbProbeIncompressible(mixed));
  EXPECT_FALSE(mbProbeIncompressible(randomBytes(262143)));
  EXPECT_FALSE(mbProbeIncompressible(text(1 << 20)));
  EXPECT_NE(typeOf(mbCompress(text(1 << 20), "best")), 0);
}

TEST(MbCompress, OlderDeflateForm) {
  EXPECT_EQ(typeOf(mbCompressDeflate(std::string(256, 'a'))), 0);
  const std::string t = text(10000);
  const std::string p = mbCompressDeflate(t);
  EXPECT_EQ(typeOf(p), 1);
  EXPECT_EQ(mbDecompress(p), t);
  EXPECT_EQ(typeOf(mbCompressDeflate(randomBytes(10000))), 0);
}

TEST(MbDecompress, RefusesBadPayloads) {
  EXPECT_EQ(errorOf([] { mbDecompress(""); }), "leerer Inhalt");
  EXPECT_EQ(errorOf([] { mbDecompress("\x03xyz"); }), "unbekannter Blob-Typ");
  EXPECT_EQ(errorOf([] { mbDecompress("\xFFxyz"); }), "unbekannter Blob-Typ");
  const std::string z = mbCompress(text(40000), "best");
  const std::string d = mbCompress(std::string(129, 'a'), "best");
  ASSERT_EQ(typeOf(z), 2);
  ASSERT_EQ(typeOf(d), 1);
  EXPECT_NE(errorOf([&] { mbDecompress(z.substr(0, z.size() / 2)); }), "");
  EXPECT_NE(errorOf([&] { mbDecompress(d.substr(0, d.size() - 2)); }), "");
  EXPECT_NE(errorOf([] { mbDecompress("\x02"); }), "");
  EXPECT_NE(errorOf([] { mbDecompress("\x01"); }), "");
  std::string flipped = z;
  flipped[flipped.size() / 2] ^= 0x55;
  EXPECT_NE(errorOf([&] { mbDecompress(flipped); }), "");
  // Two frames one after the other decode as one content.
  std::string two = z;
  mbZstdEncoder("fast").encode("Ende", two);
  EXPECT_EQ(mbDecompress(two), text(40000) + "Ende");
}

// A frame of 2 GiB of zeros in RLE blocks of 128 KiB: 64 KiB on the wire.
std::string zeroFrame(bool declareSize) {
  std::string f("\x28\xB5\x2F\xFD", 4);
  f += declareSize ? '\xC0' : '\x00';  // 8-byte content size, or none
  f += '\x38';                         // window 2^17
  if (declareSize) {
    const uint64_t size = uint64_t(1) << 31;
    for (int i = 0; i < 8; ++i) f += char((size >> (8 * i)) & 0xFF);
  }
  const uint32_t blocks = (uint32_t(1) << 31) / (128 * 1024);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t header = (b + 1 == blocks ? 1u : 0u) | (1u << 1) | ((128u * 1024) << 3);
    f += char(header & 0xFF);
    f += char((header >> 8) & 0xFF);
    f += char((header >> 16) & 0xFF);
    f += '\0';
  }
  return f;
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(MbDecompress, StopsFramesThatWouldPassTheLimit) {
  const long before = maxRssKiB();
  EXPECT_EQ(errorOf([] { mbDecompress("\x02" + zeroFrame(true)); }),
            "Zstandard: Ausgabe größer als 1 GiB");
  EXPECT_LT(maxRssKiB() - before, 256 * 1024);
  // Without a size in its header the frame is stopped while it is decoded.
  EXPECT_EQ(errorOf([] { mbZstdDecoder().decode(zeroFrame(false), 1 << 20); }),
            "Zstandard: Ausgabe größer als erlaubt");
  const std::string frame = zeroFrame(false);
  EXPECT_NE(errorOf([&] { mbZstdDecoder().decode(frame.substr(0, 6 + 4 * 3), 1 << 20); }), "");
}

// Repositories hold blobs of "best" as level 11 wrote them with its own match finder before
// the finder was tuned: such a frame still reads, and the tuned one is not larger.
TEST(MbDecompress, FramesOfTheFormerBestSettingStillRead) {
  const std::optional<std::string> frame = hexDecode(
      "28B52FFD605801250700A2C81A1EA0291D7315026070FC3604C8D04CEE9CF4E1F2F73D1F2702"
      "213451010D1476E72E75CED5BB0EB14EEFA3EBEA121DFA83738F76AEE9D17AD7DDB98BE95D97"
      "1AE6280386129AF408032889921A67344A30FD436F30E79A937770604F09193BDA0E79228F0A"
      "0CE5E642F14238A8E18E59D87A6C6C062042A324D3031010E48CA20529660C0008FBA4076E88"
      "3649305C2DCD45934A00A468C49112FB7CA7D35C1801599CB45A098E483D8508C51D48B4D2FE"
      "B2C55294798171D461728EDB87952306068A76D8387CB05B46B6F0F68239A370DF796BBB0BE4"
      "13ED6E6F01BC4AB27815");
  ASSERT_TRUE(frame);
  EXPECT_EQ(mbDecompress("\x02" + *frame), text(600, 5));
  EXPECT_LE(mbCompress(text(600, 5), "best").size(), 1 + frame->size());
}

// What is written is read by the standard tools: the Zstandard command-line tool and
// Python's zlib with a raw DEFLATE window.
TEST(MbCompress, StandardToolsReadThePayloads) {
  TempDir dir;
  const std::string t = text(100000, 7);
  for (std::string_view level : {"fast", "balanced", "better", "best"}) {
    const std::string p = mbCompress(t, level);
    ASSERT_EQ(typeOf(p), 2) << level;
    writeFileAtomic(dir.file("frame.zst"), std::string_view(p).substr(1));
    const auto r = runTool("zstd -q -d -c " + dir.file("frame.zst") + " > " + dir.file("out"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(dir.file("out")), t) << level;
    // No content checksum: the frame header's descriptor has its checksum bit clear.
    EXPECT_EQ(p[5] & 0x04, 0) << level;
  }
  for (const std::string& in : {std::string(129, 'a'), text(10000)}) {
    const std::string p = in.size() == 129 ? mbCompress(in, "best") : mbCompressDeflate(in);
    ASSERT_EQ(typeOf(p), 1);
    writeFileAtomic(dir.file("raw.deflate"), std::string_view(p).substr(1));
    const auto r = runTool(
        "/usr/bin/python3 -c 'import sys, zlib; "
        "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "
        "\"rb\").read(), -15))' " +
        dir.file("raw.deflate") + " > " + dir.file("out"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(dir.file("out")), in);
  }
  // And the other way: a frame of the tool decodes here.
  writeFileAtomic(dir.file("in"), t);
  ASSERT_EQ(runTool("zstd -q -19 -c " + dir.file("in") + " > " + dir.file("in.zst")).status, 0);
  EXPECT_EQ(mbDecompress("\x02" + readFile(dir.file("in.zst"))), t);
}

TEST(MbCompress, ManyThreadsShareTheEncoders) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        const std::string t = text(3000 + 500 * k, uint32_t(i * 100 + k));
        if (mbDecompress(mbCompress(t, k % 2 ? "fast" : "best")) != t) ++bad;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace pelkar

namespace pelkar {
namespace {

// A frame far smaller than its content leaves output buffered after the last input byte.
TEST(MbDecompress, HighlyCompressibleContentComesBackWhole) {
  for (size_t n : {size_t(1) << 20, size_t(4) << 20, (size_t(4) << 20) - 3}) {
    SCOPED_TRACE(n);
    const std::string data(n, '\n');
    for (std::string_view level : kMbCompLevels) {
      const std::string payload = mbCompress(data, level);
      EXPECT_EQ(payload[0], 2);
      EXPECT_EQ(mbDecompress(payload), data);
    }
  }
}

}  // namespace
}  // namespace pelkar
