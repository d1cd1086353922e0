// Text as loginctl's show-session output through the parser and the session mapping, and
// the same text as a "whoami" answer. Beyond "does not crash": every reported logon has a
// numeric session, one of the three states and kinds, and a whoami answer that decodes
// writes out as JSON that decodes to the same record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/logons.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::from_time_t(1'797'494'401);
  for (const OsLogon& l : LogonSource::mapSessions(parseLoginctlShow(bytes), now)) {
    if (l.Session < 0 || l.User.empty()) std::abort();
    if (l.State != "active" && l.State != "locked" && l.State != "disconnected") std::abort();
    if (l.Kind != "console" && l.Kind != "rdp") std::abort();
    if (!l.UPN.empty() && l.UPN.find('@') == std::string::npos) std::abort();
  }
  (void)parseLoginctlList(bytes);
  (void)loginctlTimeUs(bytes);
  try {
    const OsWho w = osWhoFrom(bytes);
    const OsWho again = osWhoFrom(osWhoJson(w));
    if (again.UPN != w.UPN || again.Name != w.Name || again.IdleSec != w.IdleSec) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
