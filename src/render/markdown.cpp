/*
 * Turns Markdown text into a flat list of blocks, line by line, and takes the text of a block
 * apart in separate functions. parseMarkdown keeps at most one block open: a line extends it, or
 * closes it and starts another, and the order of the tests decides what an ambiguous line is.
 * Block texts keep their "**" and backquotes, so a renderer can still pass them to mdRuns,
 * mdPlain, signatureLabels or metaRows. The line patterns come from the accessors of
 * render/tables.h.
 */
#include "render/markdown.h"

#include <optional>

#include <re2/re2.h>

#include "base/text.h"
#include "render/tables.h"

namespace pelkar {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

// The length of the match of an anchored pattern at the start of s, if it matches.
std::optional<size_t> prefixMatch(const re2::RE2& re, std::string_view s) {
  re2::StringPiece m;
  if (!re.Match(s, 0, s.size(), re2::RE2::ANCHOR_START, &m, 1)) return std::nullopt;
  return m.size();
}

bool matches(const re2::RE2& re, std::string_view s) {
  return re2::RE2::PartialMatch(s, re);
}

}  // namespace

std::vector<mdBlock> parseMarkdown(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string src = replaceAll(text, "\r\n", "\n");

  std::vector<mdBlock> out;
  std::optional<mdBlock> open;
  auto close = [&] {
    if (open) out.push_back(std::move(*open));
    open.reset();
  };
  auto openKind = [&](const char* kind) {
    if (!open || open->Kind != kind) {
      close();
      open = mdBlock{kind, {}, {}, {}};
    }
  };

  for (const auto& line : split(src, "\n")) {
    std::string_view o = trimRight(line, " \t");
    std::string_view t = trimSpace(o);

    if (t.empty()) {
      close();
    } else if (t.front() == '#') {
      close();
      size_t level = t.find_first_not_of('#');
      if (level == std::string_view::npos) level = t.size();
      // The level is at least 1 here, so index 0 is only a filler, and "####" or deeper is capped
      // to "h3".
      static const char* const kinds[] = {"h1", "h1", "h2", "h3"};
      out.push_back(mdBlock{kinds[std::min<size_t>(level, 3)], trimmed(t.substr(level)), {}, {}});
    } else if (t == "---" || t == "***") {
      close();
      out.push_back(mdBlock{"hr", {}, {}, {}});
    } else if (t.front() == '|') {
      openKind("table");
      // The rule line adds no row, but the table is already open, so a table of nothing but rule
      // lines ends with empty Rows.
      if (matches(mdTblHr(), t)) continue;
      std::vector<std::string> cells;
      for (const auto& c : split(trim(t, "|"), "|")) cells.push_back(trimmed(c));
      open->Rows.push_back(std::move(cells));
    } else if (t.front() == '>') {
      openKind("quote");
      std::string rest = trimmed(t.substr(1));
      open->Text = trimmed(open->Text + " " + rest);
    } else if (auto ul = prefixMatch(mdUL(), o); ul && !t.starts_with("**")) {
      openKind("ul");
      open->Items.emplace_back(o.substr(*ul));
    } else if (auto ol = prefixMatch(mdOL(), o)) {
      openKind("ol");
      open->Items.emplace_back(o.substr(*ol));
    } else if (open && (open->Kind == "ul" || open->Kind == "ol") && o.front() == ' ') {
      // A continuation line; a tab-indented line does not continue an item.
      open->Items.back() += ' ';
      open->Items.back() += t;
    } else if (open && open->Kind == "p" && !t.starts_with("**") && !matches(mdPara(), t)) {
      // Only a plain follow-on line is joined; one starting with "**" opens a new paragraph, so
      // "**A:** 1" and "**B:** 2" on adjacent lines become two blocks.
      open->Text += ' ';
      open->Text += t;
    } else {
      close();
      open = mdBlock{"p", std::string(t), {}, {}};
    }
  }
  close();
  return out;
}

std::vector<std::pair<std::string, std::string>> mdRuns(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> runs;
  bool bold = false;
  for (const auto& piece : split(text, "**")) {
    if (!piece.empty()) {
      std::string t = replaceAll(replaceAll(piece, "`", ""), "\\|", "|");
      runs.emplace_back(std::move(t), bold ? "b" : "");
    }
    // Flips on empty pieces too: "**a** b" splits into "", "a" and " b", and only by counting the
    // first one does "a" come out bold.
    bold = !bold;
  }
  return runs;
}

std::string mdPlain(std::string_view text) {
  return replaceAll(replaceAll(text, "**", ""), "`", "");
}

std::vector<std::string> signatureLabels(std::string_view text) {
  if (!matches(sigLine(), text)) return {};
  std::string plain = mdPlain(text);
  std::vector<std::string> labels;
  std::string_view rest = plain;
  // Accepts the text between two matches: blank is skipped, "Ort, Datum:" gives the label without
  // its colon, and anything else turns the whole text down.
  auto take = [&](std::string_view piece) {
    std::string_view p = trimSpace(piece);
    if (p.empty()) return true;
    if (!p.ends_with(':')) return false;
    labels.emplace_back(p.substr(0, p.size() - 1));
    return true;
  };
  re2::StringPiece run;
  // Each match is cut off together with the text before it, so the pattern must match at least one
  // character for the loop to advance.
  while (sigLine().Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &run, 1)) {
    if (!take(rest.substr(0, size_t(run.data() - rest.data())))) return {};
    rest.remove_prefix(size_t(run.data() - rest.data()) + run.size());
  }
  if (!take(rest)) return {};
  if (labels.empty() || labels.size() > 4) return {};
  return labels;
}

std::vector<std::pair<std::string, std::string>> metaRows(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& line : split(text, "\n")) {
    for (const auto& fragment : split(line, " · ")) {
      // The "**" goes first so that "**Stand:** heute" shows the ": " that the key search needs.
      std::string f = trimmed(replaceAll(fragment, "**", ""));
      if (f.empty()) continue;
      size_t sep = f.find(": ");
      size_t colon = f.find(':');
      if (sep != std::string::npos && runeCount(std::string_view(f).substr(0, sep)) <= 40) {
        std::string key = f.substr(0, sep);
        if (key.ends_with(':')) key.pop_back();
        rows.emplace_back(std::move(key), f.substr(sep + 2));
      } else if (colon != std::string::npos &&
                 runeCount(std::string_view(f).substr(0, colon)) <= 40 &&
                 !trimSpace(std::string_view(f).substr(colon + 1)).empty()) {
        rows.emplace_back(f.substr(0, colon), trimmed(std::string_view(f).substr(colon + 1)));
      } else if (!rows.empty()) {
        // Puts back the separator that the split removed: "Ort: Bonn · Mitte" stays one row with
        // the value "Bonn · Mitte".
        rows.back().second += " · ";
        rows.back().second += f;
      } else {
        rows.emplace_back("", std::move(f));
      }
    }
  }
  return rows;
}

}  // namespace pelkar
