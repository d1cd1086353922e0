#include "render/download.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/http.h"
#include "base/text.h"

namespace pelkar {

namespace {

// Characters that could end the quoted name, break the header or name another folder.
bool unsafe(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == '"' || r == '\\' || r == '/' ||
         r == 0x2028 || r == 0x2029;
}

// RFC 5987 attr-char; everything else is percent-encoded.
bool attrChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
}

}  // namespace

pdfDownloadReply pdfDownload(std::string_view name, std::string bytes, const Time& now) {
  std::string day = localStamp(now).substr(0, 10);
  std::replace(day.begin(), day.end(), '/', '-');

  std::string exact, ascii;
  while (!name.empty()) {
    auto [r, n] = decodeRune(name);
    name.remove_prefix(n);
    if (unsafe(r)) r = '_';
    appendRune(exact, r);
    // Some browsers decode "%xx" even in the plain form.
    ascii += (r > 0x7E || r == '%') ? '_' : char(r);
  }
  const std::string suffix = "-" + day + ".pdf";
  exact += suffix;
  ascii += suffix;

  std::string disposition = fmt::format("attachment; filename=\"{}\"", ascii);
  if (exact != ascii) {
    disposition += "; filename*=UTF-8''";
    for (unsigned char c : exact) {
      if (attrChar(c)) {
        disposition += char(c);
      } else {
        disposition += fmt::format("%{:02X}", c);
      }
    }
  }
  return {"application/pdf", std::move(disposition), std::move(bytes)};
}

void sendPDF(ResponseWriter& w, std::string_view name, std::string bytes) {
  auto reply = pdfDownload(name, std::move(bytes), Time::now());
  w.header().set("Content-Type", std::move(reply.contentType));
  w.header().set("Content-Disposition", std::move(reply.contentDisposition));
  w.writeHeader(200);
  w.write(reply.body);
}

}  // namespace pelkar
