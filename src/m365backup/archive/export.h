#pragma once
// The archive seen from outside: `search` over the month indexes, the outward view of one
// entry, and the package handed to a tax auditor (the data carrier of access type Z3: the
// messages as received, an index as CSV, a hash list that sha256sum checks, the seal chain
// with its key and a read-me). The members themselves belong to mbArc (core.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "m365backup/archive/core.h"

namespace pelkar {

// What `search` selects. Offset and Limit are carried for the caller, which pages the
// result; `search` itself returns every match.
struct mbArcFilter {
  std::string Q;         // words split at white space; each must occur (lower case)
  std::string From;      // part of the sender address
  std::string To;        // part of a recipient address
  std::string DateFrom;  // YYYY-MM-DD, empty = no bound
  std::string DateTo;    // YYYY-MM-DD inclusive, empty = no bound
  std::string Mailbox;   // one mailbox the entry belongs to, ignoring case
  std::string Private;   // "only", "exclude", anything else both
  // The auditor's view: a private entry matches by its subject and date only.
  bool Auditor = false;
  bool Expired = false;  // retention ended and not on hold
  bool Hold = false;
  bool Deleted = false;  // true: only deleted entries, false: only live ones
  int64_t Offset = 0;
  int64_t Limit = 0;
};

struct mbArcFound {
  int64_t total = 0;
  std::vector<mbArcEntry> entries;  // newest message date first
};

// The outcome of an export. `error` is empty on success; the counts are filled also when an
// error stopped the export, whose package is then incomplete and is to be discarded.
struct mbArcExported {
  int64_t files = 0;  // message files written
  int64_t bytes = 0;  // sizes of the messages taken
  std::string error;
};

// The outward map of an entry. For a private entry in the auditor's view only the common
// keys and "privateMasked"; empty lists are null, "retainUntil" is the UTC day.
Json mbArcPublic(const mbArcEntry& e, bool auditor);

// A text as one cell of the exported index: line breaks become blanks; a cell with ";" or a
// double quote, or one a spreadsheet would run as a formula (leading "=", "+", "-", "@" or
// tab), is quoted, the formula starters behind an apostrophe.
std::string mbCSVCell(std::string_view text);

}  // namespace pelkar
