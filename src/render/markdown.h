#pragma once
// The program's own small Markdown dialect: headings (three levels), paragraphs, flat
// bullet and numbered lists, quotes, tables, rules, bold ("**") and code backquotes, plus
// the signature lines and metadata rows of the document templates. No nesting, no links,
// no images. Every function is pure and never fails: what the dialect does not know is
// paragraph text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

struct mdBlock {
  std::string Kind;                // "h1", "h2", "h3", "p", "ul", "ol", "quote", "table" or "hr"
  std::string Text;                // heading, paragraph or quote text, inline markers kept
  std::vector<std::string> Items;  // "ul" / "ol": items without their markers
  std::vector<std::vector<std::string>> Rows;  // "table": trimmed cells; first row = header
};

// A flat list of blocks. A leading byte-order mark and CR LF line ends are accepted.
std::vector<mdBlock> parseMarkdown(std::string_view text);

// Bold and regular runs: the text split at every "**", alternating regular and bold
// (style "b"), empty pieces dropped, backquotes removed, "\|" as "|". An unmatched "**"
// makes the rest bold.
std::vector<std::pair<std::string, std::string>> mdRuns(std::string_view text);

// The text without "**" and backquotes.
std::string mdPlain(std::string_view text);

// The one to four labels of a signature line ("Ort, Datum: ________  Unterschrift:
// ________"), or an empty list when the text is no signature line.
std::vector<std::string> signatureLabels(std::string_view text);

// Key/value rows of a metadata text: lines and " · " fragments, each "Key: value"; a
// fragment without a key is appended to the row before it, or is a row without key.
std::vector<std::pair<std::string, std::string>> metaRows(std::string_view text);

}  // namespace pelkar
