/*
 * Packs data with gzip and unpacks it again, both as whole buffers and through the streaming
 * writer, and checks the exact error text for damaged or oversized input. The whole-buffer reader
 * is the common yardstick: what either writer produces must come back through it unchanged. Input
 * is chosen as empty, repetitive or random, so that both good and hopeless compression are met.
 */
#include "base/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "base/error.h"

namespace pelkar {
namespace {

// Gives the message of the failure, or an empty text when unpacking succeeds, which matches none
// of the expected messages. The default limit of 16 GiB is out of reach for these inputs.
std::string errorOf(std::string_view data, size_t maxOut = size_t(1) << 34) {
  try {
    gzipDecompress(data, maxOut);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(Gzip, RoundTripAtEveryLevel) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "Zeile " + std::to_string(i) + " äöü\n";
  const std::string noise = randomBytes(100000);
  // The levels -3 and 99 lie outside the usual scale and must still give a valid member instead of
  // an error.
  for (int level : {-3, 1, 6, 12, 99}) {
    SCOPED_TRACE(level);
    for (const std::string& data : {std::string(), text, noise}) {
      std::string packed = gzipCompress(data, level);
      // A 10-byte header and an 8-byte trailer are the least a member can have, even for empty
      // data.
      ASSERT_GE(packed.size(), 18u);
      EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
      EXPECT_EQ(gzipDecompress(packed), data);
    }
  }
  EXPECT_LT(gzipCompress(text).size(), text.size() / 4);
}

TEST(Gzip, ReadsEveryMember) {
  const std::string big(300000, 'x');  // larger than the last member's size hint
  // The trailing size field of the whole text says 4, for "Ende", while 300004 bytes come out, so
  // the output buffer has to grow.
  std::string joined = gzipCompress(big) + gzipCompress("") + gzipCompress("Ende");
  EXPECT_EQ(gzipDecompress(joined), big + "Ende");
}

// The streaming writer gives one member the whole-buffer reader takes, whatever the pieces.
TEST(Gzip, WriterStreamsOneMemberInPieces) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "Zeile " + std::to_string(i) + "\n";
  const std::string noise = randomBytes(300000);
  for (const std::string& data : {std::string(), text, noise}) {
    // The last size puts all data into one write and stays above zero for empty data, where only
    // finish is called.
    for (size_t piece : {size_t(1), size_t(4096), data.size() + 1}) {
      if (piece == 1 && data.size() > 5000) continue;
      std::string packed;
      size_t largest = 0;
      GzipWriter w([&](std::string_view out) {
        packed += out;
        largest = std::max(largest, out.size());
      });
      for (size_t at = 0; at < data.size(); at += piece) w.write(data.substr(at, piece));
      w.finish();
      EXPECT_EQ(gzipDecompress(packed), data) << data.size() << " in " << piece;
      EXPECT_LE(largest, size_t(64) << 10);
      // finish closes the member, so a later write is an error rather than the start of a second
      // one.
      EXPECT_THROW(w.write("mehr"), Error);
    }
  }
}

TEST(Gzip, ReportsDamage) {
  const std::string packed = gzipCompress(std::string(1000, 'a') + "b");
  std::string flipped = packed;
  // The trailer is four bytes of CRC followed by four of length, so the sixth byte from the end
  // belongs to the CRC.
  flipped[flipped.size() - 6] ^= 0x55;  // inside the checksum
  std::string body = packed;
  // Past the 10-byte header, within the deflate data.
  body[12] ^= 0x7f;

  // Whatever follows a complete member is read as another one: a single byte is too short for it,
  // while twelve zeros are long enough but lack the gzip signature.
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {"", "gzip: unerwartetes Ende der Daten"},
      {"kein gzip, nur Text", "gzip: ungültiger Header"},
      {packed + "x", "gzip: unerwartetes Ende der Daten"},
      {packed + std::string(12, '\0'), "gzip: ungültiger Header"},  // zero padding
      {flipped, "gzip: Daten beschädigt"},
      {body, "gzip: Daten beschädigt"},
      {packed.substr(0, packed.size() - 3), "gzip: Daten beschädigt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(errorOf(c.data), c.error);
  }
}

TEST(Gzip, EnforcesOutputLimit) {
  const std::string data(100000, 'z');
  const std::string packed = gzipCompress(data);
  // The limit is inclusive: exactly 100000 bytes pass, and one byte less is refused.
  EXPECT_EQ(gzipDecompress(packed, data.size()), data);
  EXPECT_EQ(errorOf(packed, data.size() - 1), "gzip: entpackte Daten zu groß");
  // A small first member does not exempt the next one from the limit.
  EXPECT_EQ(errorOf(gzipCompress("a") + packed, 50000), "gzip: entpackte Daten zu groß");
}

}  // namespace
}  // namespace pelkar
