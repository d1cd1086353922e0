/*
 * Checks the exact bytes CsvWriter produces and how csvRecords splits text back into records. A
 * writer takes its columns first, then cells from left to right; endRow closes the record and pads
 * it, and data() gives the byte order mark, an optional title line, the header and the rows. Text
 * cells pass a formula guard and then the quoting, while formatted numbers and checked numerals
 * skip the guard. The expectations compare whole strings, so a change to separator, line end,
 * padding or quoting shows up here.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/scoped_tz.h"

namespace pelkar {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

class CsvLocalTime : public ::testing::Test {
 private:
  // Held as a member so that the zone is set before the test body runs; the expected local times
  // depend on it.
  testing::ScopedTZ tz_{"Europe/Berlin"};
};

// The body after the header line, for checking the data lines alone.
std::string body(const CsvWriter& w) {
  const std::string& d = w.data();
  // The 2 skips the CRLF itself. This needs a CRLF document: without one, find gives npos, and
  // npos + 2 wraps round to 1.
  return d.substr(d.find("\r\n") + 2);
}

TEST(CsvCell, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain text, with comma", "plain text, with comma"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      // csvCell itself is the bare quoting; the guard belongs to the writer's text cells.
      {"=1+1", "=1+1"},
  };
  for (const Case& c : cases) EXPECT_EQ(csvCell(c.in), c.out) << c.in;
}

TEST(CsvWriter, DocumentShapeAndTypedCells) {
  CsvWriter w({{"Kunde"}, {"Stunden"}, {"Anzahl"}, {"Mit;Semikolon"}});
  w.text("Müller GmbH").number(1234.5).integer(12).text("x").endRow();
  w.text("").number(12).integer(-3).endRow();  // the missing last cell is padded
  // Numbers get a decimal comma, two places and no thousands separator, so 1e6 becomes 1000000,00
  // and 0.335 is rounded to 0,34.
  w.number(-1.5).number(0.335).number(1e6).endRow();
  EXPECT_EQ(w.data(), std::string(kBOM) +
                          "Kunde;Stunden;Anzahl;\"Mit;Semikolon\"\r\n"
                          "Müller GmbH;1234,50;12;x\r\n"
                          ";12,00;-3;\r\n"
                          // Numbers the writer formats are no formulas: no guard on "-1,50".
                          "-1,50;0,34;1000000,00;\r\n");
}

TEST(CsvWriter, HeaderOnlyDocument) {
  CsvWriter w({{"A"}, {"B"}});
  EXPECT_EQ(w.data(), std::string(kBOM) + "A;B\r\n");
}

TEST(CsvWriter, LineFeedDocumentKeepsQuotedLineBreaks) {
  // The chosen line end closes records but does not touch cell contents, so the CRLF inside the
  // quoted cell stays while the record ends in LF.
  CsvWriter w({{"A"}, {"B"}}, CsvLineEnd::LF);
  w.text("zwei\r\nZeilen").endRow();
  w.text("x").endRow();
  EXPECT_EQ(w.data(), std::string(kBOM) + "A;B\n\"zwei\r\nZeilen\";\nx;\n");
}

TEST(CsvWriter, GoQuotingAndTitleLine) {
  // Go quoting also quotes a cell that begins with a space, here even a no-break space, and a cell
  // that is exactly \. but not \.x. The title is one cell on its own line before the header; it
  // gets the guard and, for its semicolon, quotes.
  CsvWriter w({{"A"}, {" B"}}, CsvFormat{CsvLineEnd::LF, CsvQuoting::Go, "=Titel; 1"});
  w.text("\\.").text("\u00A0x").endRow();
  w.text("\\.x").text("").endRow();
  w.text(" =1").text("a b").endRow();
  EXPECT_EQ(w.data(), std::string(kBOM) +
                          "\"'=Titel; 1\"\nA;\" B\"\n\"\\.\";\"\u00A0x\"\n\\.x;\n\" =1\";a b\n");
  // The default keeps the old rule.
  CsvWriter plain({{" B"}});
  plain.text("\\.").endRow();
  EXPECT_EQ(plain.data(), std::string(kBOM) + " B\r\n\\.\r\n");
}

// The guard looks at the first character: =, +, -, @, tab or CR gets an apostrophe in front. It
// runs before the quoting, so the apostrophe ends up inside the quotes. A = after a space or a
// letter is left alone.
TEST(CsvWriter, TextCellsAreGuardedAgainstFormulas) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+49 89 1234", "'+49 89 1234"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {"\rCR", "\"'\rCR\""},
      {"a=b", "a=b"},
      {" =1", " =1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CsvWriter w({{"T"}});
    w.text(c.in).endRow();
    EXPECT_EQ(body(w), std::string(c.out) + "\r\n") << c.in;
  }
}

TEST(CsvWriter, AlwaysQuotedColumns) {
  // The flag quotes every data cell of that column, even an empty or padded one, but not its
  // header, as the last check shows.
  CsvWriter w({{"Nr"}, {"Benutzer", true}, {"IP"}, {"Details", true}});
  w.integer(7).text("Anna \"A\"").text("10.0.0.1").text("").endRow();
  w.integer(8).text("=cmd").text("::1").endRow();  // padded cell of a quoted column: ""
  EXPECT_EQ(body(w),
            "7;\"Anna \"\"A\"\"\";10.0.0.1;\"\"\r\n"
            "8;\"'=cmd\";::1;\"\"\r\n");
  // 22 is the length of the header line without its line end.
  EXPECT_EQ(w.data().substr(kBOM.size()).substr(0, 22), "Nr;Benutzer;IP;Details");
}

TEST(CsvWriter, PreformattedNumbersStayAsTheyAre) {
  CsvWriter w({{"N"}});
  // These keep their decimal point and exponent, and a leading minus gets no apostrophe, unlike
  // the text "-1".
  for (std::string_view n : {"-2", "0", "2048.5", "-1.5e+06", "2.5e-05"}) {
    EXPECT_TRUE(csvNumeral(n)) << n;
    w.numeral(n).endRow();
  }
  EXPECT_EQ(body(w), "-2\r\n0\r\n2048.5\r\n-1.5e+06\r\n2.5e-05\r\n");
  // Only a number's form passes: anything else is text and must take the guarded path.
  for (std::string_view t :
       {"", "-", "=1+2", "-1;2", "1,5", "1e", "-.5", "1.", "+1", " 1", "1e+"}) {
    // Digits are needed before the point, after it and after the e; a minus may lead, a plus may
    // not. numeral() throws on what csvNumeral refuses, so unchecked text can't slip past the
    // guard.
    EXPECT_FALSE(csvNumeral(t)) << t;
    CsvWriter x({{"N"}});
    EXPECT_THROW(x.numeral(t), std::invalid_argument) << t;
  }
}

TEST(CsvWriter, TooManyCellsIsAProgrammingError) {
  CsvWriter w({{"A"}});
  w.text("1");
  // A surplus cell throws at once instead of shifting into the next record.
  EXPECT_THROW(w.text("2"), std::logic_error);
}

TEST_F(CsvLocalTime, TimesInTheLocalZone) {
  struct Case {
    const char* utc;
    std::string_view minutes, seconds;
  } cases[] = {
      {"2026-03-31T12:05:09Z", "31.03.2026 14:05", "31.03.2026 14:05:09"},    // summer time
      {"2026-01-05T23:30:00Z", "06.01.2026 00:30", "06.01.2026 00:30:00"},    // winter, next day
      {"2026-12-13T21:15:46.9Z", "13.12.2026 22:15", "13.12.2026 22:15:46"},  // fraction cut
      {"1969-12-31T22:59:59Z", "31.12.1969 23:59", "31.12.1969 23:59:59"},    // before 1970
  };
  for (const Case& c : cases) {
    Time t = *parseRFC3339(c.utc);
    CsvWriter w({{"Zeit"}, {"Genau"}});
    w.minutes(t).seconds(t).endRow();
    EXPECT_EQ(body(w), std::string(c.minutes) + ";" + std::string(c.seconds) + "\r\n") << c.utc;
  }
  CsvWriter w({{"Zeit"}, {"Genau"}});
  // A default Time stands for no time and gives an empty cell, not a date.
  w.minutes(Time{}).seconds(Time{}).endRow();
  EXPECT_EQ(body(w), ";\r\n");
}

TEST(CsvRecords, ReadsLeniently) {
  using Recs = std::vector<std::vector<std::string>>;
  // Records may differ in length and blank lines give none, yet a lone separator gives two empty
  // fields. A quote closes a quoted field just before a separator, a line end or the end of the
  // text; an unclosed field runs to the end.
  struct Case {
    const char* in;
    Recs want;
  } cases[] = {
      {"a;b\r\nc;d;e\n", {{"a", "b"}, {"c", "d", "e"}}},
      {"\n\r\na\n\n", {{"a"}}},
      {"a;;\n;", {{"a", "", ""}, {"", ""}}},
      {"\"x;y\";\"zwei\nZeilen\";\"\"\"q\"\"\"", {{"x;y", "zwei\nZeilen", "\"q\""}}},
      {"ab\"c;d\"", {{"ab\"c", "d\""}}},  // quotes inside unquoted fields are text
      {"\"ab\"c\";d", {{"ab\"c", "d"}}},  // a stray quote in a quoted field too
      {"\"offen;bis\nzum Ende", {{"offen;bis\nzum Ende"}}},
      {"\"a\"\r\n\"b\"", {{"a"}, {"b"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(csvRecords(c.in), c.want) << c.in;
  // The separator is a semicolon unless given.
  EXPECT_EQ(csvRecords("a,b", ','), (Recs{{"a", "b"}}));
}

}  // namespace
}  // namespace pelkar
