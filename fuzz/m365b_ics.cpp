// Any JSON as a list of stored events (a single value as a list of one), and as a recurrence
// on its own; input that is no JSON as the subject, place, body and ids of one event. The
// calendar file is valid UTF-8, every line ends with CR LF and holds at most 73 octets before
// it, it has one VEVENT per event written, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "content_lines.h"
#include "m365backup/mail/export.h"
#include "m365backup/mail/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Json v;
  try {
    v = parseJson(in);
  } catch (const std::exception&) {
    const std::string text(in);
    const Json rcpt = {{"emailAddress", {{"address", text}, {"name", text}}}};
    v = Json::array({Json{{"subject", text},
                          {"iCalUId", text},
                          {"location", {{"displayName", text}}},
                          {"body", {{"content", text}, {"contentType", "html"}}},
                          {"organizer", rcpt},
                          {"attendees", {rcpt}}}});
  }
  const Json list = v.is_array() ? v : Json::array({v});
  size_t want = 0;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    const std::string type = mbPrint(e, "type");
    want += type != "occurrence" && type != "exception";
  }
  const std::string file = mbEventsICS(list);
  if (file.empty()) std::abort();  // a calendar file is never empty, even without events
  checkContentLines(file, "VEVENT", want);
  for (bool allDay : {false, true}) {
    if (mbRRule(v, allDay).find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
