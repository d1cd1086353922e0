#pragma once
// PDF downloads: every document the server hands out is named after the document and the
// day ("Name-2026-03-05.pdf").

#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace pelkar {

class ResponseWriter;

// What a PDF download answers with status 200: the two headers and the body.
struct pdfDownloadReply {
  std::string contentType;         // "application/pdf"
  std::string contentDisposition;  // attachment; filename="…" [; filename*=UTF-8''…]
  std::string body;
};

// Names the file `name`-YYYY-MM-DD.pdf with the local date of `now`, in the safe header
// form of every download (contentDisposition in base/http/files.h): whatever the caller
// passes, nothing in the name can end the value, forge a header or name another folder.
pdfDownloadReply pdfDownload(std::string_view name, std::string bytes, const Time& now);

// Answers 200 with the PDF as a download named as pdfDownload names it, dated today. A
// failed write is not reported: the client has gone.
void sendPDF(ResponseWriter& w, std::string_view name, std::string bytes);

}  // namespace pelkar
