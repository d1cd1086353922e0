#pragma once
// Reading Internet mail (RFC 5322, MIME): the header block of a message, encoded words of
// RFC 2047, address lists, media types with RFC 2231 parameters and multipart bodies. The
// readers are strict where a lenient one would hide a fault (a malformed header line, an
// address list with one bad entry), and plain functions without state: safe from any thread.
// Character-set conversion is limited to what the mail readers of this program need: UTF-8
// (as it is), ISO-8859-1 and US-ASCII (a byte above 127 becomes U+FFFD), with an optional hook
// for more.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

struct MimeHeader {
  std::string name;   // as written
  std::string value;  // unfolded, surrounding white space removed
};
using MimeHeaders = std::vector<MimeHeader>;

// The first value of the first header named `name` (ignoring letter case); "" when none.
std::string mimeHeader(const MimeHeaders& headers, std::string_view name);

struct MimeEntity {
  MimeHeaders headers;
  std::string body;
};

// A message or part whose body points into the bytes it was read from (valid while they are),
// for a reader that looks at most bodies only to skip them: an attachment of megabytes is
// then never copied.
struct MimeEntityView {
  MimeHeaders headers;
  std::string_view body;
};

// A message: the header block up to the first empty line, the rest as the body. Throws Error
// with a description of the fault in exactly three cases: empty input, a first line that
// begins with a blank or a tab, and a header line without a colon. A message that begins
// with the empty line has no headers and is no fault.
MimeEntity mimeReadMessage(std::string_view bytes);
MimeEntityView mimeReadMessageView(std::string_view bytes);

// Converts `bytes` in `charset` (lower case) to UTF-8; nullopt when it does not know the set.
using MimeCharsetHook =
    std::function<std::optional<std::string>(std::string_view charset, std::string_view bytes)>;

// A header text with its encoded words decoded (adjacent words joined without the white
// space between them). nullopt when a word names a character set that neither the built-in
// ones nor the hook know, or its payload does not decode; words that are not well formed
// stay as written.
std::optional<std::string> mimeDecodeWords(std::string_view text, const MimeCharsetHook& hook = {});

struct MimeAddress {
  std::string name;  // display name, encoded words decoded; may be empty
  std::string address;
};
// An address list (mailboxes, "Name <a@b>" or "a@b", comma separated). nullopt when any entry
// does not read, so one bad address drops the whole list.
std::optional<std::vector<MimeAddress>> mimeAddressList(std::string_view text,
                                                        const MimeCharsetHook& hook = {});

struct MimeMediaType {
  std::string type;  // lower case: "text/plain", or a lone token such as "attachment"
  std::map<std::string, std::string> params;  // names in lower case
};
// A media type or disposition with its parameters (RFC 2045, RFC 2231 continuations and
// charsets). nullopt when the type itself does not read; a malformed parameter part keeps the
// type and gives no parameters.
std::optional<MimeMediaType> mimeMediaType(std::string_view text);

// Undoes quoted-printable (soft line breaks, "=XX"); malformed escapes stay as written.
std::string mimeQuotedPrintableDecode(std::string_view data);

// The parts of a multipart body delimited by `boundary`, in order; a part whose
// Content-Transfer-Encoding is quoted-printable comes decoded and without that header. The
// list ends at the closing delimiter or before the first part that does not read.
std::vector<MimeEntity> mimeMultipartParts(std::string_view data, std::string_view boundary);

// The same parts as written, headers and bodies untouched, each body a view into `data`: for
// a caller that decodes each part once on its own (and caps what it decodes).
std::vector<MimeEntityView> mimeMultipartRaw(std::string_view data, std::string_view boundary);

}  // namespace pelkar
