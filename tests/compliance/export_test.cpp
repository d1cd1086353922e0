// The compliance CSV: its affected-object text, its rows and columns, and its file name.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/timeutil.h"
#include "compliance/api_support.h"
#include "compliance/frameworks.h"
#include "compliance/routes_export.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

// Checks the CSV export from its smallest part outwards: the text for affected objects, then
// header and rows, then the file name. The helpers build results in memory and take the finished
// text apart again, so no store or server is involved. Rows are compared as literal text, because
// quoting and the guard against formulas only show there. The file name depends on the local date,
// so its test sets the time zone first.
CheckResult withAffected(std::vector<std::string> names) {
  CheckResult r;
  for (std::string& n : names) r.Affected.push_back({{"id", "x"}, {"name", std::move(n)}});
  return r;
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("PC" + std::to_string(i));
  return out;
}

// Twelve names are the most that are written out. With 13 the text ends in "(+1)", so the number
// counts the names left out, not the total.
TEST(AffectedNames, ShowsTwelveThenCountsTheRest) {
  const std::string twelve = join(numbered(12), ", ");
  struct Case {
    int n;
    std::string want;
  } cases[] = {
      {0, ""}, {1, "PC1"}, {12, twelve}, {13, twelve + " … (+1)"}, {14, twelve + " … (+2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(affectedNames(withAffected(numbered(c.n))), c.want) << c.n << " Objekte";
  }

  // An entry without a name keeps its place.
  CheckResult r = withAffected({"a", "c"});
  r.Affected.insert(r.Affected.begin() + 1, AffectedEntry{{"id", "b"}});
  EXPECT_EQ(affectedNames(r), "a, , c");
}

// The lines of a CSV document after its byte-order mark, each without its LF.
std::vector<std::string> lines(const std::string& csv) {
  // The document must start with the three bytes of the UTF-8 mark and end its lines with LF
  // alone. The loop below relies on the closing LF to find the end of the last line.
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(csv.find('\r'), std::string::npos);
  EXPECT_EQ(csv.back(), '\n');
  std::vector<std::string> out;
  size_t at = 3;
  // Splits at every LF, also inside quotes, so one row with a line break in a field yields two
  // entries.
  while (at < csv.size()) {
    const size_t end = csv.find('\n', at);
    out.push_back(csv.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

constexpr std::string_view kFixed =
    "Kategorie;Prüfpunkt;Beschreibung;Zuständigkeit;Art;Status;Ergebnis;Betroffen";

TEST(ComplianceCSV, HeaderHasOneColumnPerFrameworkOrTheChosenOne) {
  std::string all(kFixed);
  for (const Framework& f : frameworks()) all += ";" + f.Name;
  ASSERT_EQ(frameworks().size(), 8u);

  // An unknown framework is not an error: its name is empty, which leaves " Control" as the
  // heading.
  struct Case {
    std::string framework, header;
  } cases[] = {
      {"", all},
      {"nis2", std::string(kFixed) + ";NIS2 Control"},
      {"nope", std::string(kFixed) + "; Control"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines(complianceCSV({}, c.framework)), std::vector<std::string>{c.header})
        << c.framework;
  }
}

TEST(ComplianceCSV, RowGuardsTenantTextAndQuotesSeparators) {
  // The joined text starts with "=", so it gets an apostrophe in front, and its inner quotes are
  // doubled. The hyphen in "PC-2" is not at the start and triggers nothing.
  CheckResult r = withAffected({"=HYPERLINK(\"x\")", "PC-2"});
  r.Cat = "Geräte";
  r.Title = "+Titel; mit Semikolon";
  r.Desc = "Zwei\nZeilen";
  r.Resp = "shared";
  r.Kind = "technical";
  r.Status = "partial";
  r.Value = "-3 Geräte";
  r.Maps = {{"nis2", {"Art.21(2)(h)", "Art.21(2)(i)"}}, {"tom", {"TOM.9"}}};

  const auto got = lines(complianceCSV({r}, "nis2"));
  ASSERT_EQ(got.size(), 3u);  // the description's line break splits the row in two lines
  EXPECT_EQ(got[1] + "\n" + got[2],
            "Geräte;\"'+Titel; mit Semikolon\";\"Zwei\nZeilen\";Gemeinsam;Technisch gemessen;"
            "Teilweise;'-3 Geräte;\"'=HYPERLINK(\"\"x\"\"), PC-2\";"
            "Art.21(2)(h), Art.21(2)(i)");

  // Without a framework every framework has its column, empty where the check maps none.
  const auto all = lines(complianceCSV({r}, ""));
  ASSERT_EQ(all.size(), 3u);
  std::string tail;
  for (const Framework& f : frameworks()) {
    tail += ";";
    if (f.ID == "nis2") tail += "Art.21(2)(h), Art.21(2)(i)";
    if (f.ID == "tom") tail += "TOM.9";
  }
  // Only the end is compared: this is the second half of the split row, and it starts inside the
  // description.
  EXPECT_TRUE(all[2].ends_with(tail)) << all[2];
}

TEST(ComplianceCSVName, LocalDateAndSafeParts) {
  // Must stand before the names are built, since the date in them is the local one.
  testing::ScopedTZ tz("Europe/Berlin");
  // 23:30 UTC on 28 February is already 1 March in Berlin.
  const Time t = *parseRFC3339("2025-02-28T23:30:00Z");
  // "ü" becomes "ue", "&" becomes "und", the "é" is dropped, and blanks turn into hyphens.
  EXPECT_EQ(complianceCSVName("Büro & Café Nord", "", t),
            "Compliance-Buero-und-Caf-Nord-2025-03-01.csv");
  EXPECT_EQ(complianceCSVName("Büro & Café Nord", "nis2", t),
            "Compliance-Buero-und-Caf-Nord-nis2-2025-03-01.csv");
  // Dots and slashes of the framework id do not reach the file name.
  EXPECT_EQ(complianceCSVName("Büro", "../x y", t), "Compliance-Buero-x-y-2025-03-01.csv");
}

}  // namespace
}  // namespace pelkar
