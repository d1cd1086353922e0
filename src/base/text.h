#pragma once
// Text helpers with Go's semantics: UTF-8 throughout, Unicode white space and simple case
// folding (utf8proc).

#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// strings.TrimSpace: removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// strings.EqualFold after trimming both: equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// strings.ToLower / strings.ToUpper over Unicode.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Number of code points (invalid bytes count one each, as Go's utf8.RuneCountInString).
size_t runeCount(std::string_view s);
bool validUtf8(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string toValidUtf8(std::string_view s);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);  // strings.Split

}  // namespace pelkar
