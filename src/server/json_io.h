#pragma once
// The three helpers every JSON endpoint answers and reads through. Safe from any number of
// request threads at once; they keep no state.

#include <cstddef>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"

namespace pelkar {

// The most of a request body that readJSON looks at.
inline constexpr size_t kMaxJsonBody = size_t(4) << 20;
// The answer to a request whose form or body the server cannot use.
inline constexpr std::string_view kBadRequest = "ungültige Anfrage";

// Sets "Content-Type: application/json; charset=utf-8" and "Cache-Control: no-store"
// (replacing earlier values) and writes `v` compactly with a final line feed. The status is
// the one already set, else 200.
void writeJSON(ResponseWriter& w, const Json& v);

// The same for a value already encoded (valid JSON, e.g. from a JsonWriter).
void writeJSONText(ResponseWriter& w, std::string text);

// Writes `status` with the body {"error": message} and a line feed. Sets the content type
// but no "Cache-Control": under /api/ the security headers already carry "no-store".
void jsonErr(ResponseWriter& w, int status, std::string_view message);

// Decodes the first JSON value of the body, looking at no more than kMaxJsonBody bytes;
// whatever follows that value is ignored. Invalid UTF-8 inside strings becomes U+FFFD.
// Every number is a double (decodeJsonValue, base/json.h): read whole numbers with
// jsonToInt (store/obj.h), never by asking is_number_integer().
// Throws Error for an empty body, malformed JSON or a value not complete within the limit;
// callers answer that, as a rule, with 400 "ungültige Anfrage". Key names are matched by
// the caller without regard to case: read fields with findKeyFold (base/json.h).
Json readJSON(const Request& r);
// The body as a JSON object; anything else (no JSON, another kind) throws ApiError 400
// "ungültige Anfrage".
Json readBodyObject(const Request& r);

// Sorts the rows of a JSON array in place by the lower-cased default text form (goPrint) of
// each row's "name", compared byte by byte; equal keys keep their order, a row without
// "name" sorts as "<nil>", and letters with umlauts come after "z". Not an array: unchanged.
void sortByName(Json& rows);

}  // namespace pelkar
