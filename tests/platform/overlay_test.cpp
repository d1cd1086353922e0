// The configuration block behind a handed-out executable: its bytes, stripping it off again,
// the reader's refusals and the choice of the Windows program to hand out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "platform/executable.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

const std::string kMagic = "PELKAR-CONFIG1";
const std::string kQuickHelp = R"({"mode":"schnellhilfe","server":"https://rc.muster-it.de:8190"})";

std::string le32(uint32_t n) {
  return {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
}

// A stand-in for a Windows program: "MZ", then `size` bytes in all.
std::string fakeExe(size_t size) {
  std::string b(size, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  for (size_t i = 2; i < size; ++i) b[i] = char(i * 7 % 251);
  return b;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Overlay, BlockLayoutAndStripping) {
  EXPECT_EQ(kQuickHelp.size(), 63u);
  const std::string block = overlay(kQuickHelp);
  ASSERT_EQ(block.size(), 95u);
  EXPECT_EQ(block, kMagic + kQuickHelp + le32(63) + kMagic);
  EXPECT_EQ(overlay(std::string(300, 'x')).substr(14 + 300, 4), le32(300));  // little-endian
  EXPECT_EQ(overlay("").size(), 32u);

  // Stripped, a 2-MiB program with its block is the program again, byte for byte.
  testing::TempDir dir;
  const std::string exe = fakeExe(2 << 20);
  writeBytes(dir.file("plain"), exe);
  writeBytes(dir.file("stripped"), std::string(stripOverlay(exe + block)));
  const std::string cmp = "cmp -s '" + dir.file("plain") + "' '" + dir.file("stripped") + "'";
  EXPECT_EQ(std::system(cmp.c_str()), 0);

  // A second hand-out from a copy replaces the block, it does not stack.
  EXPECT_EQ(stripOverlay(std::string(stripOverlay(exe + block)) + overlay("{}")), exe);

  const std::string wrongLen = "prog" + kMagic + kQuickHelp + le32(62) + kMagic;
  const std::string hugeLen = "prog" + kMagic + "{}" + le32(0xFFFFFFFF) + kMagic;
  const std::string noLead = "prog" + std::string(14, '-') + kQuickHelp + le32(63) + kMagic;
  struct Case {
    const char* what;
    std::string bytes;
    size_t keep;
  } cases[] = {
      {"no block", exe, exe.size()},
      {"block only, start 0", block, block.size()},
      {"one byte in front", "P" + block, 1},
      {"exactly 32 bytes", overlay(""), 32},
      {"empty JSON behind a byte", "P" + overlay(""), 1},
      {"length pointing elsewhere", wrongLen, wrongLen.size()},
      {"length pointing before the start", hugeLen, hugeLen.size()},
      {"leading magic damaged", noLead, noLead.size()},
      {"trailing magic damaged", "prog" + block.substr(0, 94) + "2", 99},
      {"short", "MZ", 2},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripOverlay(c.bytes).size(), c.keep) << c.what;
    EXPECT_EQ(stripOverlay(c.bytes), std::string_view(c.bytes).substr(0, c.keep)) << c.what;
  }
}

TEST(Overlay, ReaderTakesOnlyAWholeTrailer) {
  const OverlayConfig quick = {{"mode", "schnellhilfe"},
                               {"server", "https://rc.muster-it.de:8190"}};
  const std::string prog = "MZ" + std::string(100, 'p');
  const auto tailed = [](const std::string& json, uint32_t n) {
    return "MZprog" + kMagic + json + le32(n) + kMagic;
  };
  struct Case {
    const char* what;
    std::string file;
    OverlayConfig want;
  } cases[] = {
      {"hand-out", prog + overlay(kQuickHelp), quick},
      {"block alone", overlay(kQuickHelp), quick},
      // The reader does not look at the leading magic.
      {"leading magic damaged", "xxxxxxxxxxxxxx" + kQuickHelp + le32(63) + kMagic, quick},
      {"damaged trailing magic", prog + overlay(kQuickHelp).substr(0, 94) + "2", {}},
      {"no block", prog, {}},
      {"length 4097 with both magics", tailed(std::string(4097, ' '), 4097), {}},
      {"length 4096 is read",
       tailed(R"({"mode":"hilfe"})" + std::string(4080, ' '), 4096),
       {{"mode", "hilfe"}}},
      {"n = 0", prog + overlay(""), {}},
      {"length past the start of the file", kMagic + "{}" + le32(40) + kMagic, {}},
      {"not JSON", prog + overlay("mode=hilfe"), {}},
      {"not an object", prog + overlay(R"(["hilfe"])"), {}},
      {"trailing bytes after the object", prog + overlay(R"({"mode":"hilfe"} x)"), {}},
      // What decodes is kept: a value of another kind is passed over, null is empty.
      {"partly decodable",
       prog + overlay(R"({"mode":"hilfe","server":8080,"x":null,"y":{}})"),
       {{"mode", "hilfe"}, {"x", ""}}},
      {"31 bytes", std::string(31 - 18, 'a') + le32(0) + kMagic, {}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(parseOverlayTail(c.file, c.file.size()), c.want) << c.what;
    writeBytes(dir.file("exe"), c.file);
    EXPECT_EQ(readOverlayFrom(dir.file("exe")), c.want) << c.what;
  }
  // The tail handed over may be shorter than the file, but must hold the whole trailer.
  const std::string file = prog + overlay(kQuickHelp);
  EXPECT_EQ(parseOverlayTail(std::string_view(file).substr(file.size() - 81), file.size()), quick);
  EXPECT_EQ(parseOverlayTail(std::string_view(file).substr(file.size() - 80), file.size()),
            OverlayConfig{});
  EXPECT_EQ(readOverlayFrom(dir.file("missing")), OverlayConfig{});
  EXPECT_EQ(readOverlayFrom(dir.path()), OverlayConfig{});
  // The test binary itself carries none.
  EXPECT_EQ(readOverlay(), OverlayConfig{});
}

TEST(Overlay, WindowsProgramToHandOut) {
  testing::TempDir dir;
  const std::string self = dir.file("pelkar");
  const std::string big = fakeExe((1 << 20) + 1);
  struct Case {
    const char* what;
    std::string self, upper, lower;  // contents; "-" for no file
    std::string want;                // "" for the error
  } cases[] = {
      {"the running program qualifies", big, "-", "-", big},
      {"an ELF program beside a Windows one",
       "\x7f"
       "ELF" +
           big,
       big + "U", big + "l", big + "U"},
      {"the lower-case name last",
       "\x7f"
       "ELF",
       "-", big + "l", big + "l"},
      {"exactly 1 MiB is too small", fakeExe(1 << 20), "-", big + "l", big + "l"},
      {"no MZ",
       "\x7f"
       "ELF",
       "ZM" + big, "-", ""},
      {"none", "-", "-", "-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, bytes] : {std::pair{"pelkar", c.self}, std::pair{"Pelkar.exe", c.upper},
                                      std::pair{"pelkar.exe", c.lower}}) {
      std::filesystem::remove(dir.file(name));
      if (bytes != "-") writeBytes(dir.file(name), bytes);
    }
    if (c.want.empty()) {
      try {
        windowsExeBytes(self);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "keine Windows-Exe gefunden");
      }
    } else {
      EXPECT_EQ(windowsExeBytes(self), c.want);
    }
  }
  EXPECT_THROW(windowsExeBytes(""), Error);
  // The test binary is ELF and has no Windows program beside it.
  EXPECT_THROW(selfExeBytes(), Error);
}

}  // namespace
}  // namespace pelkar
