#pragma once
// The pieces of a mail message that the standard library gave the original program: the
// encoded words of a header (RFC 2047, Q encoding), the date of a message (RFC 5322) and the
// check of a bare address (addr-spec) before it goes into a header or an SMTP command; and the
// readers of a message's text: character sets of single-byte mail and HTML as plain text.

#include <optional>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace re2 {
class RE2;
}

namespace pelkar {

// Whether a header value must be written as encoded words: it holds a byte outside printable
// ASCII, a tab excepted (so CR, LF and every non-ASCII character count).
bool headerNeedsEncoding(std::string_view s);

// `s` as "=?utf-8?q?…?=" words: "_" for a blank, printable ASCII as it is except "=", "?" and
// "_", every other byte as "=XX"; each word at most 75 characters, words joined by one blank,
// no UTF-8 character split across words. Empty for empty input.
std::string qEncodeWords(std::string_view s);

// `t` in the process's local time zone as "Mon, 02 Jan 2006 15:04:05 -0700".
std::string rfc5322Date(const Time& t);

// Whether `s` is one addr-spec: a dot-atom or quoted local part, "@", and a domain of labels
// or an address literal ("[192.0.2.1]", "[IPv6:…]"); UTF-8 allowed; no control character
// and no blank anywhere; at most 254 bytes.
bool validAddrSpec(std::string_view s);

// `s` with every control character (and DEL) shown as "\r", "\n", "\t" or "\xNN", for error
// texts that quote what a user typed.
std::string escapeControls(std::string_view s);

// `bytes` labelled with character set `name` as UTF-8; never fails. Empty, "utf-8", "utf8"
// and "us-ascii" (and any other name whose bytes are valid UTF-8, unless it names an ISO-8859
// or Windows-1252 set) read as UTF-8 with each run of invalid bytes as one U+FFFD. Every other
// case goes byte by byte as ISO-8859-1, with the Windows-1252 punctuation at 0x80 to 0x9F for
// every name containing "8859" or "1252" and the euro sign at 0xA4 for "iso-8859-15" alone:
// mail that says Latin-1 is mostly written on Windows.
std::string mbDecodeCharset(std::string_view name, std::string_view bytes);

// mbDecodeCharset as the character-set hook of the encoded-word decoder (mimeDecodeWords): it
// knows every name, so a word fails only when its payload does not decode.
std::optional<std::string> mbCharsetReader(std::string_view name, std::string_view bytes);

// HTML as plain text for search and previews: line breaks for <br> and the ends of
// paragraphs, blocks, rows and list items; script, style and head dropped with their content,
// every other tag a blank; character references decoded; runs of blanks as one, runs of empty
// lines as one empty line; trimmed. Safe from any thread once the patterns exist.
std::string mbHTMLText(std::string_view html);

// The fixed patterns of the mail text readers: tags with the elements dropped whole
// ("(?s)<(script|style|head)[^>]*>.*?</(script|style|head)>|<[^>]+>"), blanks other than the
// line feed ("[ \t\r\f\v]+"), and a run of empty lines ("\n\s*\n+").
const re2::RE2& mbTagRe();
const re2::RE2& mbWsRe();
const re2::RE2& mbNlRe();

// Every run of blanks other than the line feed as one blank, in place: what GlobalReplace of
// mbWsRe with " " gives, in one pass over the bytes. A search text has such a run between any
// two words, and one replacement call per run made it the mail parser's largest cost.
void mbCollapseBlanks(std::string& s);

// The start-up step that compiles them (any module whose role reads mail text names it).
void buildMailTextPatterns();

}  // namespace pelkar
