#pragma once
// URL escaping, query strings and path cleaning with the semantics of Go's net/url and
// path packages, so that every caller escapes and parses the same way. All functions are
// pure and safe to call from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// url.Values: every value of every key in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// url.ParseQuery, ignoring its error as Request.URL.Query() does: pairs separated by "&",
// "+" as a blank; pairs with a ";" or with an invalid escape are skipped, empty keys too.
Values parseQuery(std::string_view query);
// url.Values.Encode: keys sorted, each value query-escaped, "k=v" joined with "&".
std::string encodeQuery(const Values& values);

// url.PathUnescape / url.QueryUnescape: nothing for a "%" not followed by two hex digits.
// Only the query form turns "+" into a blank.
std::optional<std::string> pathUnescape(std::string_view s);
std::optional<std::string> queryUnescape(std::string_view s);
// url.PathEscape (one segment: also "/" ";" "," "?" are escaped) and url.QueryEscape
// (blank as "+").
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);
// How url.URL writes a whole path: only what may not appear in a path is escaped
// ("?" included, "/" kept).
std::string escapePath(std::string_view s);

// The request-path form used by the mux: rooted, cleaned, a trailing slash kept
// ("" -> "/", "/a/b/../" -> "/a/").
std::string cleanRequestPath(std::string_view p);
// Whether cleanRequestPath gives `p` back unchanged, decided without building the result.
bool isCleanRequestPath(std::string_view p);

}  // namespace pelkar
