#include "base/safe_file.h"

#include <gtest/gtest.h>

#include <string>

namespace pelkar {
namespace {

TEST(SafeFile, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Büro & Café Nord", "Buero-und-Caf-Nord"},
      {"Straße/Nr. 5", "Strasse-Nr.-5"},
      {"Größe_1.pdf", "Groesse-1.pdf"},
      {"Pelkar", "Pelkar"},
      {"&", "und"},
      {"ÄÖÜ äöü", "AeOeUe-aeoeue"},
      {"a..b...c....d", "a.b..c..d"},
      {"-.-Name.-.", "Name"},
      {"a - / \\ : b", "a-b"},
      {"..\\..\\etc/passwd", "etc-passwd"},
      {"€€€", ""},
      {"", ""},
      {"x\xff\xfey", "x-y"},
      {"Rechnung 2026/0042", "Rechnung-2026-0042"},
      // A replacement's letters are not looked at again, and "-" in the input is one more dash.
      {"ü-&-ß", "ue-und-ss"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFile(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelkar
