#pragma once
// The renderer's read-only tables: the WinAnsi code-page table of `pdfEnc` and the
// compiled line patterns of the Markdown parser. Each is built once, on first use, and only
// read afterwards, so sharing them between threads is safe. The start-up step builds them
// before any role runs: `cp1252` in its step for the code page, `buildMarkdownPatterns` in
// the Markdown step; a pattern that does not compile then stops the start-up.

#include <map>

namespace re2 {
class RE2;
}

namespace pelkar {

// Compiles the five Markdown patterns below; throws Error when one does not compile.
void buildMarkdownPatterns();

// The characters outside ASCII that `pdfEnc` maps to a single WinAnsi byte.
const std::map<char32_t, char>& cp1252();

// The Markdown line patterns (RE2 syntax; \s is blank, tab, LF, FF or CR).
const re2::RE2& mdOL();     // "^\s*\d+[.)]\s+"  an ordered-list item
const re2::RE2& mdUL();     // "^\s*[-*]\s+"     a bullet item
const re2::RE2& mdPara();   // "^\(\d+\)\s"      a line that starts a new paragraph
const re2::RE2& mdTblHr();  // a table separator row
const re2::RE2& sigLine();  // "_{8,}"          a line to sign on

}  // namespace pelkar
