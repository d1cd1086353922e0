#pragma once
// JSON as the rest of the program expects it: nlohmann-json values, written the way Go's
// encoding/json writes them (compact, map keys in ascending byte order, numbers in Go's
// shortest forms, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/timeutil.h"

namespace pelkar {

using Json = nlohmann::json;

// strconv.FormatFloat(v, 'g', -1, 64): shortest round-trip digits, in exponent form when
// the decimal exponent is below -4 or at least 6 ("1e+06", "1e-05", "1.5e+07", but
// "123456" and "0.0001"), "NaN", "+Inf", "-Inf".
std::string goFormatFloat(double v);

// fmt's %v of a decoded JSON value, the way Go prints an interface{}: "<nil>" for null, a
// text unchanged, "true"/"false", numbers as goFormatFloat (integers in decimal), a list as
// "[a b]" and an object as "map[k:v …]" with its keys in ascending byte order.
std::string goPrint(const Json& v);

// encoding/json's form of a float: shortest round-trip decimal, exponent form only for
// |v| < 1e-6 or |v| >= 1e21 ("1e-7", "1e+21"; integral values without ".0", 1e6 as
// "1000000"). Non-finite values throw Error.
void appendJsonNumber(std::string& out, double v);

// The two ways a text goes into a JSON string. Both escape the quote and the backslash as
// \" and \\, line feed, carriage return and tab as \n, \r and \t, other controls as \u00xx,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, and leave everything else as it is.
enum class JsonEscape {
  // encoding/json's, for every document of the program: backspace and form feed as \u0008
  // and \u000c, a byte that is not valid UTF-8 as the escape \ufffd.
  go,
  // For texts whose encoding is hashed and checked by encoding them again after a parse
  // (the gateway log): backspace and form feed as \b and \f, a byte that is not valid UTF-8
  // as the character U+FFFD itself, so that what a parse gives back encodes to the same
  // bytes. (An escaped \ufffd would come back as the character and no longer match.)
  reencodable,
};
void appendJsonString(std::string& out, std::string_view s, JsonEscape form = JsonEscape::go);
// Any value, compact; object keys come out in ascending byte order.
void appendJson(std::string& out, const Json& v);
std::string toJson(const Json& v);
// encoding/json's Indent without prefix: the compact JSON text `compact` with each element
// of an object or array on its own line, indented by `indent` per level, and ": " after
// each key; empty objects and arrays stay "{}" and "[]". The input is not validated.
std::string jsonIndent(std::string_view compact, std::string_view indent);

// Parses a document; invalid UTF-8 inside strings is replaced, not refused. Integers stay
// integers (64 bits, else floating point). Throws Error with a German message naming the
// position on malformed input.
Json parseJson(std::string_view text);

// Decodes the first value of `text` the way encoding/json's Decoder fills an interface{}:
// every number becomes a double (so -0 keeps its sign, and 1000000 is 1e6, whose general
// text form is "1e+06" as it will be once the value has been stored and read back), and
// whatever follows the first value is not looked at. Replacements and errors as parseJson.
// For what arrives from outside: requests, so that a value means the same before and
// after a save.
Json decodeJsonValue(std::string_view text);

// Looks up a key as encoding/json matches struct fields: the exact key first, else the
// first key equal to it without regard to case. Null when `obj` is no object or has none.
const Json* findKeyFold(const Json& obj, std::string_view key);

// Which of a record's field names `key` decodes into, matched as findKeyFold matches: the
// exact name first, else the first one equal without regard to case; -1 for none. For
// decoders that stream a document instead of holding it as a Json value.
int fieldIndexFold(std::string_view key, std::span<const std::string_view> names);

// Readers of one member of a decoded object, the way encoding/json fills a struct field:
// the key matches as findKeyFold matches, and a null member counts as absent, since the
// decoder leaves the field untouched for both. An `obj` that is no object has no members.
//
// The member itself; nullptr when absent.
const Json* memberValue(const Json& obj, std::string_view key);
// For lookups that take a value of another kind as absent: the member when it is a string
// (memberString) or an array (memberArray), else nullptr.
const std::string* memberString(const Json& obj, std::string_view key);
const Json* memberArray(const Json& obj, std::string_view key);
// For decoding that refuses a value of another kind: copies the member into `out` when it
// has out's kind and leaves `out` as it is when the member is absent; false (and `out`
// untouched) when it has another kind, for the caller to report in its own words.
bool readMember(const Json& obj, std::string_view key, std::string& out);
bool readMember(const Json& obj, std::string_view key, bool& out);
// A value as encoding/json fills an integer field: a number without a fraction inside the
// 64-bit range goes into `out`; false (and `out` untouched) for a fraction, a larger number
// or a value of another kind, null included.
bool jsonWhole(const Json& v, int64_t& out);

// Writes records field by field in the order the caller gives, without building a DOM.
// Commas are managed by the writer; nesting must be balanced by the caller.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  // Writes what jsonIndent would make of the compact form, in one pass: each element on a
  // line of its own, indented by `indent` per level, ": " after keys.
  JsonWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void string(std::string_view s);
  void integer(int64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  void value(const Json& v);
  void time(const Time& t);  // RFC 3339 with fraction as needed, as a JSON string

 private:
  void sep();
  void newline(size_t depth);
  std::string& out_;
  std::string indent_;
  std::string stack_;  // one char per open container: 'o' or 'a'
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace pelkar
