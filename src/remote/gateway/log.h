#pragma once
// The gateway log: every security event as one line of "gateway.log" in the data folder, a
// compact JSON object of texts {"detail","ev","hash","prev","t"} whose "hash" is the hex
// SHA-256 of the previous line's hash followed by the line's own encoding without "hash",
// so that a removed, inserted or changed line breaks the chain. The log only grows.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class rgw;

// The one encoding that writer and check share: compact, keys in ascending byte order; in
// texts '"' and '\' escaped with a backslash, \b \f \n \r \t, other controls as \u00xx,
// "<" ">" "&" U+2028 U+2029 as \u escapes, each byte that is not valid UTF-8 as the
// character U+FFFD (so a line read back encodes to the same bytes), the rest as it is:
// base's JsonEscape::reencodable.
std::string rgwLogEncode(const std::map<std::string, std::string>& fields);

// Appends one event and prints "event detail" to the process log. Takes only `logMu`, so it
// may be called with or without `mu` held; never fails towards the caller. A line that cannot
// be written is lost (its reason goes to the process log), and the chain moves on all the
// same, so the check shows the gap.
void gwLog(rgw& g, std::string_view ev, std::string_view detail, const Time& now);
// The same at the gateway's clock.
void gwLog(rgw& g, std::string_view ev, std::string_view detail);

// Whether a whole log chains up: every non-empty line a JSON object of texts whose "prev" is
// the previous hash and whose "hash" is that of its re-encoding. An empty log is true.
bool rgwVerifyChain(std::string_view log);

// The "hash" of the log's last line, where a start continues the chain; empty when there is
// no line or the last one does not parse (the check then reports the break).
std::string rgwLogLastHash(std::string_view log);

// The last `n` lines of the log as stored, oldest first, without their line feeds (the text
// is trimmed of surrounding white space first, so an empty log gives one empty line).
std::vector<std::string> rgwLogTail(std::string_view log, size_t n);

}  // namespace pelkar
