#pragma once
// The archive's one reading of a raw message: message id, sender, recipients, subject, date,
// a plain search text and the attachment names, whatever the character sets, transfer
// encodings and nesting. Never fails: what does not read stays empty, so a damaged message
// can still be filed and found. Plain functions without state, safe from any thread once the
// mail text patterns exist (buildMailTextPatterns).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/mail/mime.h"
#include "base/timeutil.h"

namespace pelkar {

struct mbParsed {
  std::string MsgID;              // the Message-Id header, angle brackets kept
  std::string From;               // the one address in lower case, else the decoded header
  std::string Subject;            // encoded words decoded; the header as written when they fail
  std::vector<std::string> To;    // To, Cc, then Bcc, lower case; an unreadable header adds none
  Time Date;                      // UTC; the zero time when missing or unreadable
  std::string Text;               // search text: at most 32,000 characters and "…"
  std::vector<std::string> Atts;  // attachment names, "Nachricht: " + subject of attached mail
};

// Reads `raw`. A header that does not read (see mimeReadMessage) leaves every field empty but
// `Text`, which is then the raw bytes without invalid UTF-8, at most 4,000 characters and "…".
// The work is bounded by the input: multiparts and attached messages share one nesting depth
// of 10, every part decodes to at most 8 MiB, an attached message is read up to 50 MiB, and
// the text stops growing past 200,000 bytes of plain text and 400,000 of HTML.
mbParsed mbParseMail(std::string_view raw);

inline constexpr size_t kMbPartBodyCap = size_t{8} << 20;

// The decoded body of one MIME part by its first Content-Transfer-Encoding: "base64" (white
// space ignored), "quoted-printable", anything else as it is. At most `cap` bytes; a
// decoding fault ends the body and keeps what was decoded before it. The search text's 8 MiB
// suit a reader; a caller that stores the part passes a cap above any part it accepts.
std::string mbPartBody(const MimeHeaders& header, std::string_view body,
                       size_t cap = kMbPartBodyCap);

// `bytes` without blanks, tabs, carriage returns and line feeds, the form the base64 decoder
// reads; at most `limit` bytes of the result.
std::string mbB64Clean(std::string_view bytes, size_t limit = std::string_view::npos);

// An RFC 5322 date ("Tue, 10 Mar 2026 14:30:15 +0100", weekday and seconds optional, the
// obsolete zone names GMT, UT and the US zones too); nothing for anything else.
std::optional<Time> parseMailDate(std::string_view text);

}  // namespace pelkar
