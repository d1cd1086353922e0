/*
 * Keeps each table in a function-local static, which C++ initialises once even when several
 * threads ask first. The pattern accessors check theirs on each call, so a bad pattern throws
 * whenever it is asked for, and the start-up build just calls each accessor once.
 */
#include "render/tables.h"

#include <re2/re2.h>

#include "base/error.h"

namespace pelkar {

namespace {

// A pattern of our own that does not compile is a programming error; fail at start-up.
const re2::RE2& compiled(const re2::RE2& re) {
  if (!re.ok()) throw Error("Markdown-Muster " + re.pattern() + ": " + re.error());
  return re;
}

}  // namespace

const std::map<char32_t, char>& cp1252() {
  // Four characters have no byte in the code page and get an ASCII look-alike: U+2713 becomes 'v',
  // U+2717 'x', and the arrows U+2192 and U+2197 both '>'.
  static const std::map<char32_t, char> table{
      {0x20AC, '\x80'}, {0x201A, '\x82'}, {0x201E, '\x84'}, {0x2026, '\x85'}, {0x2018, '\x91'},
      {0x2019, '\x92'}, {0x201C, '\x93'}, {0x201D, '\x94'}, {0x2022, '\x95'}, {0x2013, '\x96'},
      {0x2014, '\x97'}, {0x2122, '\x99'}, {0x2713, 'v'},    {0x2717, 'x'},    {0x203A, '\x9B'},
      {0x2039, '\x8B'}, {0x2192, '>'},    {0x2197, '>'},
  };
  return table;
}

const re2::RE2& mdOL() {
  static const re2::RE2 re(R"(^\s*\d+[.)]\s+)");
  return compiled(re);
}

const re2::RE2& mdUL() {
  static const re2::RE2 re(R"(^\s*[-*]\s+)");
  return compiled(re);
}

const re2::RE2& mdPara() {
  static const re2::RE2 re(R"(^\(\d+\)\s)");
  return compiled(re);
}

const re2::RE2& mdTblHr() {
  // Outer pipes are optional and each cell needs two dashes: "|---|:--:|" matches, "|-|" does not.
  static const re2::RE2 re(R"(^\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$)");
  return compiled(re);
}

const re2::RE2& sigLine() {
  static const re2::RE2 re("_{8,}");
  return compiled(re);
}

void buildMarkdownPatterns() {
  mdOL();
  mdUL();
  mdPara();
  mdTblHr();
  sigLine();
}

}  // namespace pelkar
