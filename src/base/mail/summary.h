#pragma once
// What a mail archive and a mailbox restore need to know of a raw message without reading
// its body: subject, sender, every recipient and the date. Never fails: what does not read
// stays empty, so a damaged message can still be filed.

#include <string>
#include <string_view>
#include <vector>

#include "base/mail/mime.h"
#include "base/timeutil.h"

namespace pelkar {

struct mbParsed {
  std::string Subject;          // encoded words decoded; the header as written when they fail
  std::string From;             // the one address in lower case, else the decoded header
  std::vector<std::string> To;  // To, Cc, then Bcc, lower case; an unreadable header adds none
  Time Date;                    // UTC; the zero time when missing or unreadable
};

// `hook` converts character sets beyond the built-in ones.
mbParsed mbParseMail(std::string_view raw, const MimeCharsetHook& hook = {});

// An RFC 5322 date ("Tue, 10 Mar 2026 14:30:15 +0100", weekday and seconds optional, the
// obsolete zone names GMT, UT and the US zones too); nothing for anything else.
std::optional<Time> parseMailDate(std::string_view text);

}  // namespace pelkar
