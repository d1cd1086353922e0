#pragma once
// Ids and tokens used throughout the program. Safe from any thread (newID draws through
// randHexN, which keeps random bytes fetched ahead per thread; a forked child fetches its
// own). The secure random source failing ends the process (no caller could go on without it).
// Case-insensitive comparison of texts is `equalFold` in base/text.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelkar {

// randHexN(10), 10 random bytes as 20 lower-case hexadecimal characters: the id of objects, log
// entries, attachments, list items, navigation nodes and outbox mails.
std::string newID();
// n random bytes as URL-safe base64 without "=" (ceil(4n/3) characters).
std::string randToken(size_t n);
// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string sha(std::string_view text);

}  // namespace pelkar
