#pragma once
// Taking a received journal message apart before it goes into the archive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// No part of a journal report is read beyond this; the receiver's message limit stays below
// it, so an attached message is always taken whole.
inline constexpr size_t kMbJournalPartMax = size_t{200} << 20;

struct mbJournalSplit {
  std::string message;                // what the archive stores
  std::optional<std::string> report;  // the whole received data when it was a journal report
  std::vector<std::string> rcpts;     // envelope recipients the report names
};

// An Exchange journal report (a multipart with "X-Ms-Journal-Report", or a Content-Identifier
// containing "exjournalreport") gives its first attached message, the report and the
// recipients of its first text part that names any; anything else is the message itself.
mbJournalSplit mbSplitJournal(std::string_view data);

}  // namespace pelkar
