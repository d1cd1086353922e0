#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkar {
namespace {

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Müller \n", "Müller"},
      {"\u00a0\u2003Wert\u3000\u2028\u0085", "Wert"},
      {"\u200bWert", "\u200bWert"},  // zero-width space is no white space
      {"a b", "a b"},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not space
      {" \xc2", "\xc2"},               // truncated sequence at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(Text, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"  ", "", true},
      {"Admin@Example.ORG", " admin@example.org\t", true},
      {"ÄRGER", "ärger", true},
      {"Öl und Übel", "öL UND üBEL", true},
      {"STRASSE", "straße", false},  // no full folding
      {"ẞ", "ß", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"ς", "Σ", true},
      {"K", "\u212a", true},  // Kelvin sign
      {"s", "\u017f", true},  // long s
      {"I", "ı", false},      // Turkish dotless i is no fold of I
      {"i", "İ", false},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"a\xff", "A\xff", true},
      {"\xff", "\xfe", true},  // Go reads every invalid byte as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
    EXPECT_EQ(foldKey(c.a) == foldKey(c.b), c.equal) << "the key must agree with equalFold";
  }
  EXPECT_FALSE(caseFoldEqual(" a", "a"));
  EXPECT_TRUE(caseFoldEqual("GRÜN", "grün"));
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(toLower("ÄÖÜ Straße ΣΑΣ İ"), "äöü straße σασ i");
  EXPECT_EQ(toUpper("äöü straße ǆ"), "ÄÖÜ STRAßE Ǆ");
  EXPECT_EQ(toLower("A\xffZ"), "a\xffz");
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string s;
    bool valid;
    size_t runes;
    std::string repaired;
  } cases[] = {
      {"", true, 0, ""},
      {"äb€😀", true, 4, "äb€😀"},
      {"a\xff\xfe!", false, 4, "a\ufffd!"},  // a run of bad bytes, one replacement
      {"\xe2\x82", false, 2, "\ufffd"},
      {"\xed\xa0\x80", false, 3, "\ufffd"},      // surrogate
      {"\xc0\x80", false, 2, "\ufffd"},          // overlong NUL
      {"\xf4\x90\x80\x80", false, 4, "\ufffd"},  // past U+10FFFF
      {"\xef\xbf\xbd", true, 1, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(validUtf8(c.s), c.valid);
    EXPECT_EQ(runeCount(c.s), c.runes);
    EXPECT_EQ(toValidUtf8(c.s), c.repaired);
  }
}

TEST(Text, CutRunesCountsCodePointsNotBytes) {
  struct Case {
    std::string s;
    size_t n;
    std::string want;
  } cases[] = {
      {"Grüße", 3, "Grü"},
      {"Grüße", 5, "Grüße"},
      {"Grüße", 99, "Grüße"},
      {"😀€a", 2, "😀€"},
      {"abc", 0, ""},
      // An invalid byte is one character and stays as it is.
      {"a\xff\xfe!", 2, "a\xff"},
      {"\xe2\x82", 1, "\xe2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(cutRunes(c.s, c.n), c.want);
  }
}

TEST(Text, Split) {
  using V = std::vector<std::string>;
  struct Case {
    const char* s;
    const char* sep;
    V out;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}}, {"", ",", {""}},        {",", ",", {"", ""}},
      {"abc", "", {"a", "b", "c"}},         {"äö", "", {"ä", "ö"}}, {"", "", {}},
      {"a--b--", "--", {"a", "b", ""}},     {"abc", "x", {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " / " + c.sep);
    EXPECT_EQ(split(c.s, c.sep), c.out);
  }
  EXPECT_TRUE(hasPrefix("smtp:x", "smtp:"));
  EXPECT_FALSE(hasPrefix("smt", "smtp:"));
  EXPECT_TRUE(hasSuffix("a.json", ".json"));
  EXPECT_TRUE(hasSuffix("a", ""));
}

TEST(Text, ReplaceAndTrim) {
  struct Case {
    const char* s;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n"},
      {"**fett** und **mehr**", "**", "", "fett und mehr"},
      {"aaa", "aa", "b", "ba"},  // matches do not overlap
      {"abc", "x", "y", "abc"},
      {"", "x", "y", ""},
      {"äb", "", "-", "-ä-b-"},  // an empty pattern matches around every code point
      {"", "", "-", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceAll(c.s, c.from, c.to), c.out) << c.s;

  EXPECT_EQ(trim("||a|b||", "|"), "a|b");
  EXPECT_EQ(trim(" \t x y\t ", " \t"), "x y");
  EXPECT_EQ(trim("|||", "|"), "");
  EXPECT_EQ(trimRight(" a \t", " \t"), " a");
  EXPECT_EQ(trimRight("", " "), "");
}

// The five characters both escapers share, then what only XML needs: line breaks kept as
// references, and what XML cannot hold replaced, so no input breaks a document.
TEST(Text, EscapesForHtmlAndXml) {
  struct Case {
    const char* in;
    const char* html;
    const char* xml;
  } cases[] = {
      {"a & b", "a &amp; b", "a &amp; b"},
      {"<x y=\"1\" z='2'>", "&lt;x y=&#34;1&#34; z=&#39;2&#39;&gt;",
       "&lt;x y=&#34;1&#34; z=&#39;2&#39;&gt;"},
      {"\t\n\r", "\t\n\r", "&#x9;&#xA;&#xD;"},
      {"a\x01"
       "b",
       "a\x01"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xFF", "\xFF", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},
      {"Größe € – &amp;", "Größe € – &amp;amp;", "Größe € – &amp;amp;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlEscape(c.in), c.html) << c.in;
    EXPECT_EQ(xmlEscapeText(c.in), c.xml) << c.in;
  }
}

TEST(Text, RuneCodec) {
  for (char32_t r : {char32_t(0), char32_t(0x7f), char32_t(0x80), char32_t(0x7ff), char32_t(0x800),
                     char32_t(0xffff), char32_t(0x10000), char32_t(0x10ffff)}) {
    std::string s;
    appendRune(s, r);
    auto [got, n] = decodeRune(s);
    EXPECT_EQ(got, r);
    EXPECT_EQ(n, s.size());
  }
  std::string s;
  appendRune(s, 0xd800);
  appendRune(s, 0x110000);
  EXPECT_EQ(s, "\ufffd\ufffd");
  EXPECT_EQ(decodeRune(""), std::make_pair(char32_t(0xfffd), size_t(0)));
}

// The sequence lengths by Go's acceptance, at the edges of each lead byte's range, and where
// the text ends inside a sequence.
TEST(Text, Utf8SequenceLength) {
  struct Case {
    std::string s;
    size_t len;
  } cases[] = {
      {"a", 1},
      {"\x7f", 1},
      {"\x80", 0},
      {"\xc1\xbf", 0},  // overlong
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xc2\x7f", 0},
      {"\xc2\xc0", 0},
      {"\xe0\x9f\xbf", 0},  // overlong
      {"\xe0\xa0\x80", 3},
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0},  // surrogate
      {"\xef\xbf\xbd", 3},
      {"\xe2\x82", 0},          // the text ends inside
      {"\xf0\x8f\xbf\xbf", 0},  // overlong
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xf0\x9f\x98", 0},
      {"\xf0\x9f\x98\x80!", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(utf8SeqLen(c.s.data(), c.s.data() + c.s.size()), c.len);
    const auto [r, n] = decodeRune(c.s);
    EXPECT_EQ(n, c.len == 0 ? 1 : c.len);
    if (c.len == 0) {
      EXPECT_EQ(r, char32_t(0xfffd));
    }
  }
}

TEST(Text, GoQuote) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"Speicher \"A\" \\ B", R"("Speicher \"A\" \\ B")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Grüße € 😀 <&>", "\"Grüße € 😀 <&>\""},
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},    // C1 controls
      {"\xc2\xa0\xc2\xad", "\"\xc2\xa0\\u00ad\""},  // no-break space stays, soft hyphen not
      {"\u2028\u2029\ufeff", R"("\u2028\u2029\ufeff")"},
      {"a\xff\xfe"
       "b",
       R"("a\xff\xfeb")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // cut off
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(goQuote(c.in), c.out);
  }
}

}  // namespace
}  // namespace pelkar
