// Any bytes as a received journal message: splitting never throws; what is not a report comes
// back unchanged without recipients, and a report gives back the whole data as its report and
// a message no longer than the data (decoding only shrinks), with recipients that are
// non-empty single lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "m365backup/archive/journal_spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  mbJournalSplit s;
  try {
    s = mbSplitJournal(in);
  } catch (...) {
    std::abort();
  }
  if (!s.report) {
    if (s.message != in || !s.rcpts.empty()) std::abort();
    return 0;
  }
  if (*s.report != in || s.message.size() > in.size()) std::abort();
  for (const std::string& r : s.rcpts) {
    if (r.empty() || r.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
