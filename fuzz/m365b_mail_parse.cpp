// Any bytes as a raw message, as a part body under each transfer encoding and as HTML: the
// mail parser never fails, and what it keeps stays within its caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/mail/summary.h"
#include "base/mail/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const mbParsed p = mbParseMail(in);
  if (p.Text.size() > 32000 * 4 + 3) std::abort();
  for (const char* enc : {"base64", "quoted-printable", "7bit"}) {
    if (mbPartBody(MimeHeaders{{"Content-Transfer-Encoding", enc}}, in, 1024).size() > 1024) {
      std::abort();
    }
  }
  (void)mbHTMLText(in);
  return 0;
}
