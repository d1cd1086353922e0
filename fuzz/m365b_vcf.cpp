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
#include "content_lines.h"
#include "m365backup/mail/export.h"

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
  checkContentLines(mbContactsVCF(list), "VCARD", want);
  return 0;
}
