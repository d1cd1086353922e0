/*
 * Tests the QR encoder at three depths: the Reed-Solomon arithmetic alone, the module matrix that
 * qrEncode returns, and the SVG text that qrSVG produces. The matrix tests read modules by row and
 * column, or go through the flat arrays mod and fn, which run in parallel by index. The last test
 * leaves the process: it renders the SVG to PNG and has an outside reader decode it, so it depends
 * on installed tools while the others do not.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"
#include "render/qr.h"
#include "render/render_support.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

TEST(Qr, ReedSolomonOfAKnownBlock) {
  // "HELLO WORLD" in version 1-M (alphanumeric mode): its data codewords and the ten
  // error-correction codewords the standard's worked example gives.
  std::vector<uint8_t> data{32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17};
  EXPECT_EQ(qrRemainder(data, qrDivisor(10)),
            (std::vector<uint8_t>{196, 35, 39, 119, 235, 215, 231, 226, 93, 23}));
}

TEST(Qr, VersionFollowsTheByteLength) {
  struct Case {
    std::string text;
    int version;
  } cases[] = {
      {"", 1},
      {std::string(14, 'a'), 1},
      {std::string(15, 'a'), 2},
      {"äääääää", 1},   // 14 bytes
      {"äääääääa", 2},  // 15 bytes
      {std::string(122, 'a'), 7},
      {std::string(213, 'a'), 10},
  };
  // The steps between versions are counted in bytes, not characters: seven "ä" take two UTF-8
  // bytes each and just fill version 1. The size grows by four modules a version, from 21 at
  // version 1 to 57 at version 10.
  for (const auto& c : cases) {
    auto q = qrEncode(c.text);
    EXPECT_EQ(q.version, c.version) << c.text.size();
    EXPECT_EQ(q.size, 4 * c.version + 17);
  }
  // An empty text still gives a version 1 code: 21 modules plus a margin of 4 on both sides make
  // 29. At version 10 it is 57 + 8 = 65.
  EXPECT_NE(qrSVG("", 200).find("viewBox=\"0 0 29 29\" width=\"200\" height=\"200\""),
            std::string::npos);
  EXPECT_NE(qrSVG(std::string(213, 'a'), 200).find("viewBox=\"0 0 65 65\""), std::string::npos);
  // 213 bytes is the last accepted length; one byte more has to throw, and the message is compared
  // word for word.
  try {
    qrSVG(std::string(214, 'a'), 200);
    FAIL() << "214 Bytes angenommen";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Text zu lang für QR-Code");
  }
}

TEST(Qr, FixedPatternsOfEveryVersion) {
  for (int v = 1; v <= 10; ++v) {
    // The largest text of each version.
    static const int maxBytes[] = {0, 14, 26, 42, 62, 84, 106, 122, 152, 180, 213};
    // Entry 0 only pads the table so that v indexes it directly.
    auto q = qrEncode(std::string(size_t(maxBytes[v]), 'x'));
    ASSERT_EQ(q.version, v);
    const int n = q.size;
    EXPECT_TRUE(q.dark(n - 8, 8)) << v;  // the dark module (column 8, row size − 8)
    // Finder corners and the timing row between them.
    for (auto [row, col] : {std::pair{0, 0}, std::pair{0, n - 1}, std::pair{n - 1, 0}}) {
      EXPECT_TRUE(q.dark(row, col)) << v;
    }
    // Row 6 alternates between the finders, dark on even columns. The range 8 to n - 9 leaves out
    // the finders and their light separators.
    for (int i = 8; i < n - 8; ++i) EXPECT_EQ(q.dark(6, i), i % 2 == 0) << v << " " << i;
    // The version blocks exist from version 7 on.
    EXPECT_EQ(q.isFunction(0, n - 11), v >= 7) << v;
    if (v >= 7) {
      // Both copies hold the same 18 bits; the top six are the version itself.
      int upperRight = 0, lowerLeft = 0;
      for (int i = 0; i < 18; ++i) {
        // The second block is the first one transposed. For v = 7, n is 45, so bit 17 is read at
        // row 5, column 36 and again at row 36, column 5.
        upperRight |= int(q.dark(i / 3, n - 11 + i % 3)) << i;
        lowerLeft |= int(q.dark(n - 11 + i % 3, i / 3)) << i;
      }
      EXPECT_EQ(upperRight, lowerLeft) << v;
      EXPECT_EQ(upperRight >> 12, v);
    }
  }
}

TEST(Qr, MaskIsItsOwnInverseAndLeavesFunctionModules) {
  auto q = qrEncode("otpauth://totp/Pelkar:anna?secret=JBFHX9CSUMMI2IFV&issuer=Pelkar");
  const auto before = q.mod;
  for (int m = 0; m < 8; ++m) {
    q.applyMask(m);
    // Function modules are compared after a single application, since the second one restores the
    // whole matrix and would hide a change to them.
    for (size_t i = 0; i < q.mod.size(); ++i) {
      if (q.fn[i]) {
        ASSERT_EQ(q.mod[i], before[i]);
      }
    }
    q.applyMask(m);
    EXPECT_EQ(q.mod, before) << m;
  }
}

TEST(Qr, SvgKeepsTheQuietZone) {
  std::string svg = qrSVG("https://pelkar.example/enroll", 200);  // version 3
  EXPECT_TRUE(
      svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 37 37\" "
                      "width=\"200\" height=\"200\" shape-rendering=\"crispEdges\">"
                      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
                      "<path fill=\"#000\" d=\"M4,4h1v1h-1z"))
      << svg.substr(0, 300);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  // The piece only points into svg, and FindAndConsume moves it past each match, so svg must stay
  // alive and unchanged during the loop.
  re2::StringPiece in(svg);
  int x, y, modules = 0;
  while (RE2::FindAndConsume(&in, R"(M(\d+),(\d+)h1v1h-1z)", &x, &y)) {
    EXPECT_TRUE(x >= 4 && x < 33 && y >= 4 && y < 33) << x << "," << y;
    ++modules;
  }
  auto q = qrEncode("https://pelkar.example/enroll");
  EXPECT_EQ(modules, std::count(q.mod.begin(), q.mod.end(), uint8_t(1)));
}

TEST(Qr, ZbarReadsTheCodesBack) {
  // On a missing tool the macro returns from the enclosing function, so it has to stand in the
  // test body itself.
  REQUIRE_TOOL("rsvg-convert");
  REQUIRE_TOOL("zbarimg");
  testing::TempDir dir;
  const std::string otp =
      "otpauth://totp/Pelkar:anna.schaefer%40mueller.example?secret=JBFHX9CSUMMI2IFV&issuer=Pelkar";
  std::string longText;
  while (longText.size() < 213) longText += "Pelkar-" + std::to_string(longText.size()) + ";";
  longText.resize(213);
  // 14 and 15 bytes lie on either side of the step from version 1 to 2, and 213 fills version 10.
  // The file names below come from the length, so texts of equal length would share their files.
  const std::string texts[] = {"A", "Wartung 2026!?", "Wartung 2026!?X", std::string(100, '7'),
                               otp, longText};
  for (const auto& text : texts) {
    std::string svg = qrSVG(text, 200);
    std::string base = dir.file(fmt::format("qr-{}", text.size()));
    testing::writeBytes(base + ".svg", svg);
    auto png =
        testing::runTool(fmt::format("rsvg-convert -w 400 -h 400 -o {} {}",
                                     testing::shq(base + ".png"), testing::shq(base + ".svg")));
    ASSERT_EQ(png.status, 0) << png.out;
    // stderr is kept out because the output is compared byte for byte; with --raw, zbarimg prints
    // the decoded text and a newline.
    auto read = testing::runTool("zbarimg --quiet --raw " + testing::shq(base + ".png"),
                                 /*withStderr=*/false);
    EXPECT_EQ(read.status, 0) << text.size() << " " << read.out;
    EXPECT_EQ(read.out, text + "\n") << text.size();
  }
}

}  // namespace
}  // namespace pelkar
