/*
 * Forms the name, headers and body of a PDF download in pdfDownload, from its arguments and the
 * passed time alone, and has sendPDF write them out in order: headers, status, body.
 */
#include "render/download.h"

#include "base/http/files.h"
#include "base/local_time.h"

namespace pelkar {

pdfDownloadReply pdfDownload(std::string_view name, std::string bytes, const Time& now) {
  std::string fileName = std::string(name) + "-" + localDateISO(now) + ".pdf";
  return {"application/pdf", contentDisposition(fileName), std::move(bytes)};
}

void sendPDF(ResponseWriter& w, std::string_view name, std::string bytes) {
  auto reply = pdfDownload(name, std::move(bytes), Time::now());
  w.header().set("Content-Type", std::move(reply.contentType));
  w.header().set("Content-Disposition", std::move(reply.contentDisposition));
  w.writeHeader(200);
  w.write(reply.body);
}

}  // namespace pelkar
