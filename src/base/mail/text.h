#pragma once
// The pieces of a mail message that the standard library gave the original program: the
// encoded words of a header (RFC 2047, Q encoding), the date of a message (RFC 5322) and the
// check of a bare address (addr-spec) before it goes into a header or an SMTP command.

#include <string>
#include <string_view>

#include "base/timeutil.h"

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

}  // namespace pelkar
