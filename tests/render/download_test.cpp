/*
 * Checks the reply that offers a PDF as a download: its type, its unchanged body and the file name
 * built from a title and a day. One test passes a fixed time and compares whole headers; the other
 * goes through a response recorder with the current day.
 */
#include <gtest/gtest.h>

#include "base/http/http.h"
#include "render/download.h"

namespace pelkar {
namespace {

// Noon UTC is 5 March 2026 in every zone from UTC−11 to UTC+11.
const Time kMarch5 = *parseRFC3339("2026-03-05T12:00:00Z");

// Unsafe ASCII characters become underscores. A name with a percent sign or non-ASCII characters
// also gets filename*, which keeps them percent-encoded; the invalid byte FF turns into U+FFFD
// there, written %EF%BF%BD.
TEST(PdfDownload, NamesTheFileAfterNameAndDayAndKeepsTheHeaderSafe) {
  struct Case {
    const char* name;
    const char* disposition;
  } cases[] = {
      {"Leistungsnachweis-Mueller-2026-03",
       "attachment; filename=\"Leistungsnachweis-Mueller-2026-03-2026-03-05.pdf\""},
      // Quotes and line breaks would end the value or forge further headers.
      {"Bericht \"x\"\r\nSet-Cookie: a=1",
       "attachment; filename=\"Bericht _x___Set-Cookie: a=1-2026-03-05.pdf\""},
      {"..\\../etc/passwd", "attachment; filename=\".._.._etc_passwd-2026-03-05.pdf\""},
      {"Prüfbericht Müller & Söhne",
       "attachment; filename=\"Pr_fbericht M_ller & S_hne-2026-03-05.pdf\"; "
       "filename*=UTF-8''Pr%C3%BCfbericht%20M%C3%BCller%20&%20S%C3%B6hne-2026-03-05.pdf"},
      {"50%", "attachment; filename=\"50_-2026-03-05.pdf\"; filename*=UTF-8''50%25-2026-03-05.pdf"},
      {"a\xFF/b",
       "attachment; filename=\"a__b-2026-03-05.pdf\"; "
       "filename*=UTF-8''a%EF%BF%BD_b-2026-03-05.pdf"},
  };
  for (const auto& c : cases) {
    auto reply = pdfDownload(c.name, "%PDF", kMarch5);
    EXPECT_EQ(reply.contentDisposition, c.disposition) << c.name;
    EXPECT_EQ(reply.contentType, "application/pdf");
    EXPECT_EQ(reply.body, "%PDF");
  }
}

TEST(PdfDownload, SendPDFAnswersWithTheFile) {
  ResponseRecorder w;
  sendPDF(w, "Bericht", "%PDF-1.4 …");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/pdf");
  std::string disposition = w.headers().get("Content-Disposition");
  // sendPDF takes no time, so only the start of the year can be compared.
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"Bericht-20")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".pdf\"")) << disposition;
  EXPECT_EQ(w.body(), "%PDF-1.4 …");
}

}  // namespace
}  // namespace pelkar
