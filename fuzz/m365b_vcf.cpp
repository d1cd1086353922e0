// Any JSON as a list of stored contacts (a single value as a list of one); input that is no
// JSON as the names, addresses, phones and notes of one contact. The vCard file is valid
// UTF-8, every line ends with CR LF and holds at most 73 octets before it, it has one card per
// contact, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "m365backup/mail_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Json v;
  try {
    v = parseJson(in);
  } catch (const std::exception&) {
    const std::string text(in);
    v = Json::array({Json{{"surname", text},
                          {"displayName", text},
                          {"companyName", text},
                          {"emailAddresses", {{{"address", text}}}},
                          {"businessPhones", {text}},
                          {"mobilePhone", text},
                          {"homeAddress", {{"street", text}, {"city", text}}},
                          {"personalNotes", text}}});
  }
  const Json list = v.is_array() ? v : Json::array({v});
  size_t want = 0;
  for (const Json& c : list) want += c.is_object();
  const std::string file = mbContactsVCF(list);
  if (!validUtf8(file) || (!file.empty() && !file.ends_with("\r\n"))) std::abort();
  size_t cards = 0, ends = 0;
  for (size_t from = 0; from < file.size();) {
    const size_t end = file.find("\r\n", from);
    if (end == std::string::npos || end - from > 73) std::abort();
    const std::string_view line(file.data() + from, end - from);
    cards += line == "BEGIN:VCARD";
    ends += line == "END:VCARD";
    from = end + 2;
  }
  if (cards != want || ends != want) std::abort();
  return 0;
}
