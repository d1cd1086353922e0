// Any bytes as each of the mail archive's stored records: its head (archiv.json), its key
// file, its state, a month's entry list, one entry (the ".meta" form) and a lock record
// (".sperre"). Each is refused with an Error or decoded; anything else thrown is a finding.
// A decoded record must encode, and its encoding must read back to the same encoding, so that
// whatever was accepted once can be saved and opened again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "m365backup/archive/core.h"

namespace {

template <typename Parse, typename Encode>
void roundTrip(std::string_view in, Parse parse, Encode encode) {
  std::optional<decltype(parse(in))> rec;
  try {
    rec.emplace(parse(in));
  } catch (const pelkar::Error&) {
    return;
  }
  const std::string once = encode(*rec);
  if (encode(parse(once)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  roundTrip(in, mbParseArcHead, mbArcHeadJSON);
  roundTrip(in, mbParseArcKeys, mbArcKeysJSON);
  roundTrip(in, mbParseArcState, mbArcStateJSON);
  roundTrip(in, mbParseArcEntries, mbArcEntriesJSON);
  roundTrip(in, mbParseArcEntry, [](const mbArcEntry& e) { return mbArcEntryJSON(e); });
  roundTrip(in, mbParseLockInfo, mbLockInfoJSON);
  return 0;
}
