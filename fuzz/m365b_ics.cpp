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
#include "m365backup/mail_export.h"
#include "m365backup/mail_model.h"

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
  if (!validUtf8(file) || !file.ends_with("\r\n")) std::abort();
  size_t events = 0, ends = 0;
  for (size_t from = 0; from < file.size();) {
    const size_t end = file.find("\r\n", from);
    if (end == std::string::npos || end - from > 73) std::abort();
    const std::string_view line(file.data() + from, end - from);
    events += line == "BEGIN:VEVENT";
    ends += line == "END:VEVENT";
    from = end + 2;
  }
  if (events != want || ends != want) std::abort();
  for (bool allDay : {false, true}) {
    if (mbRRule(v, allDay).find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
