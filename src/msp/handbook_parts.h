#pragma once
// What fills the IT handbook's eight chapters: which producer renders each part and in
// which transaction, and the handbook's own table pages (export tables, access reviews,
// evidence overview) with their column choice, widths and status colours.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "msp/handbook.h"
#include "portal/tables/org_tables.h"
#include "render/pdf.h"

namespace pelkar {

class App;

// One export table of chapters 3 to 5: its kind, the text of the box above it and the
// columns to show in this order (empty: the first eight).
struct hbList {
  std::string Key;
  std::string Desc;
  std::vector<std::string> Cols;
};
struct hbListChapter {
  std::string Title;
  std::string Intro;
  std::vector<hbList> Lists;
};
// Chapters 3, 4 and 5.
const std::vector<hbListChapter>& hbListChapters();
// The column titles whose cells are coloured by their value.
const std::set<std::string, std::less<>>& hbStatusCols();

// A table document: title, info box of `sub` and the row count, the box of `desc`, and the
// chosen columns sized by their content; at most kHbMaxRows rows are printed.
inline constexpr size_t kHbMaxRows = 1500;
std::string hbTablePDF(std::string_view footer, std::string_view title, std::string_view sub,
                       std::string_view desc, const orgtab::orgTbl& table,
                       const std::vector<std::string>& wanted);
// Amber, red, green or none (all zero) for a status text.
pdfColor hbStatusColor(std::string_view value);
// The software table grouped per program and publisher, with versions and device counts.
orgtab::orgTbl hbSoftware(const orgtab::orgTbl& table);
// Only the tickets created within the year before `now` (and those of unreadable dates).
orgtab::orgTbl hbRecentTickets(const orgtab::orgTbl& table, const Time& now);
// A ";"-separated file as a table: the first record of two or more fields is the header.
orgtab::orgTbl csvTable(std::string_view csv);

// The `add` step: the producer's bytes cut into page bodies and appended as a part; a
// producer that throws or renders nothing loses its part and nothing else.
void hbAdd(hbChapter& chapter, std::string title, const std::function<std::string()>& produce);

// The eight chapters of customer `orgID` with the handbook's texts. Each chapter is built
// in its own transactions, as the producers require.
std::vector<hbChapter> hbChapters(App& app, std::string_view orgID, const hbTexts& t);

}  // namespace pelkar
