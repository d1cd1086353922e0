#include "base/json.h"
#include "base/json_members.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace pelkar {

namespace {

// The shortest decimal digits that read back as |v|, with the position of the decimal
// point relative to them (value = 0.d1d2d3... * 10^dp), as Go's decimal type holds them.
struct Digits {
  char d[24];
  int nd = 0;
  int dp = 0;
};

Digits shortestDigits(double v) {
  Digits out;
  if (v == 0) return out;
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  out.dp = exp + 1;
  return out;
}

void appendExponentForm(std::string& out, const Digits& g) {
  out += g.d[0];
  if (g.nd > 1) {
    out += '.';
    out.append(g.d + 1, size_t(g.nd - 1));
  }
  int exp = g.nd == 0 ? 0 : g.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, res.ptr);
}

void appendFixedForm(std::string& out, const Digits& g) {
  if (g.dp > 0) {
    int m = std::min(g.nd, g.dp);
    out.append(g.d, size_t(m));
    out.append(size_t(g.dp - m), '0');
  } else {
    out += '0';
  }
  if (g.nd > g.dp) {
    out += '.';
    for (int i = g.dp; i < g.nd; ++i) out += i < 0 ? '0' : g.d[i];
  }
}

void appendGoFloat(std::string& out, double v, bool json) {
  if (std::signbit(v)) out += '-';
  Digits g = shortestDigits(v);
  int exp = g.dp - 1;
  bool expForm;
  if (json) {
    double a = std::fabs(v);
    expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  } else {
    expForm = g.nd != 0 && (exp < -4 || exp >= 6);
  }
  if (!expForm) {
    appendFixedForm(out, g);
    return;
  }
  size_t mark = out.size();
  appendExponentForm(out, g);
  // encoding/json writes "1e-7" where strconv writes "1e-07"; positive exponents keep
  // their two digits.
  if (json) {
    size_t n = out.size();
    if (n - mark >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
}

// Bytes that go out unchanged inside a JSON string: printable ASCII other than the quote,
// the backslash and the three characters Go escapes for HTML.
constexpr std::array<bool, 256> makeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSafe = makeSafeTable();
constexpr char kHex[] = "0123456789abcdef";

// Go's decoder refuses deeper documents; the limit also keeps code that walks a parsed
// value recursively far from the end of its thread's stack.
constexpr int kMaxDepth = 10000;

// Prepares text for nlohmann, which refuses what Go accepts and replaces: every byte that
// starts no valid UTF-8 sequence becomes U+FFFD, and so does a lone UTF-16 surrogate in a
// "\u" escape. Checks the nesting depth on the way. With `firstOnly` the scan ends with the
// first complete array or object, so that what follows it can neither fail nor cost.
// Returns the text to parse: `text` itself (or a prefix) when it needs no change, so that
// the common case parses the caller's buffer directly, else `out`.
std::string_view sanitizeForParse(std::string_view text, std::string& out, bool firstOnly) {
  auto hex4 = [&](size_t i, unsigned& v) {
    if (i + 4 > text.size()) return false;
    v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      int d = hexDigitValue(text[k]);
      if (d < 0) return false;
      v = v << 4 | unsigned(d);
    }
    return true;
  };
  bool changed = false;
  size_t copied = 0;  // text[0, copied) is in out when changed
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!changed) {
      out.reserve(text.size() + 16);
      changed = true;
    }
    out.append(text.data() + copied, from - copied);
    out.append(with);
    copied = to;
  };
  bool inString = false;
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto b = uint8_t(text[i]);
    if (b >= 0x80) {
      auto [r, n] = decodeRune(text.substr(i));
      if (r == 0xFFFD && n == 1) replace(i, i + 1, "\xEF\xBF\xBD");
      i += n;
      continue;
    }
    if (!inString) {
      if (b == '"') {
        inString = true;
      } else if (b == '[' || b == '{') {
        if (++depth > kMaxDepth) throw Error("ungültiges JSON: zu tief verschachtelt");
      } else if (b == ']' || b == '}') {
        if (--depth == 0 && firstOnly) {
          text = text.substr(0, i + 1);
          break;
        }
      }
      ++i;
      continue;
    }
    if (b == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (b != '\\' || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    unsigned v;
    if (text[i + 1] == 'u' && hex4(i + 2, v) && v >= 0xD800 && v <= 0xDFFF) {
      unsigned lo;
      bool pair = v < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' &&
                  text[i + 7] == 'u' && hex4(i + 8, lo) && lo >= 0xDC00 && lo <= 0xDFFF;
      if (pair) {
        i += 12;
      } else {
        replace(i, i + 6, "\\ufffd");
        i += 6;
      }
      continue;
    }
    i += 2;
  }
  if (!changed) return text;
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

// The document parser, except that every number arrives as a double. nlohmann reads a
// token without a minus sign as unsigned, so an integer token of value 0 that reaches
// number_integer was written "-0".
class FloatDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;
  bool number_integer(Json::number_integer_t v) {
    return number_float(v == 0 ? -0.0 : double(v), {});
  }
  bool number_unsigned(Json::number_unsigned_t v) { return number_float(double(v), {}); }
};

Json parseWith(std::string_view text, bool floats, bool firstOnly) {
  std::string fixed;
  std::string_view input = sanitizeForParse(text, fixed, firstOnly);
  try {
    if (!floats) return Json::parse(input.begin(), input.end());
    Json out;
    FloatDomParser sax(out);
    Json::sax_parse(input.begin(), input.end(), &sax, Json::input_format_t::json, !firstOnly);
    return out;
  } catch (const Json::parse_error& e) {
    throw Error(fmt::format("ungültiges JSON: Syntaxfehler bei Byte {}", e.byte));
  } catch (const Json::exception&) {
    // The only other failure of the parser: a number beyond the range of a double.
    throw Error("ungültiges JSON: Zahl außerhalb des Wertebereichs");
  }
}

}  // namespace

std::string goFormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  appendGoFloat(out, v, false);
  return out;
}

namespace {

void appendGoPrint(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "<nil>";
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += goFormatFloat(v.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ' ';
        first = false;
        appendGoPrint(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // nlohmann keeps object keys sorted by byte, as Go prints a map's keys.
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendGoPrint(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::binary:
      out += "[]";
      return;
  }
}

}  // namespace

std::string goPrint(const Json& v) {
  std::string out;
  appendGoPrint(out, v);
  return out;
}

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    throw Error(fmt::format("JSON: Zahl {} ist nicht darstellbar", goFormatFloat(v)));
  }
  appendGoFloat(out, v, true);
}

void appendJsonString(std::string& out, std::string_view s, JsonEscape form) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of bytes not yet copied
  while (p < end) {
    auto b = uint8_t(*p);
    if (kSafe[b]) {
      ++p;
      continue;
    }
    if (b < 0x80) {
      out.append(run, size_t(p - run));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (form == JsonEscape::reencodable) {
            out += b == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(esc, 6);
        }
      }
      run = ++p;
      continue;
    }
    auto [r, n] = decodeRune(std::string_view(p, size_t(end - p)));
    if ((r == 0xFFFD && n == 1) || r == 0x2028 || r == 0x2029) {
      out.append(run, size_t(p - run));
      out += r == 0x2028              ? "\\u2028"
             : r == 0x2029            ? "\\u2029"
             : form == JsonEscape::go ? "\\ufffd"
                                      : "\xEF\xBF\xBD";
      p += n;
      run = p;
      continue;
    }
    p += n;
  }
  out.append(run, size_t(p - run));
  out += '"';
}

namespace {

void appendScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto res = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                                        : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_float:
      appendJsonNumber(out, v.get<double>());
      return;
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      // Byte strings go out as Go writes []byte: standard base64 in a string.
      const auto& bin = v.get_binary();
      out += '"';
      out += base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      out += '"';
      return;
    }
    default:
      out += "null";
      return;
  }
}

// One open container while writing; the walk keeps its own stack so that the depth of a
// document is bounded by memory, not by the thread's stack.
struct Frame {
  const Json::array_t* array;  // null for an object
  size_t index;
  Json::object_t::const_iterator it, end;
};

}  // namespace

void appendJson(std::string& out, const Json& root) {
  // Reused per thread, so that writing a nested value allocates nothing in the steady state.
  thread_local std::vector<Frame> stack;
  stack.clear();
  const Json* v = &root;
  while (true) {
    if (v->is_array()) {
      const auto& a = v->get_ref<const Json::array_t&>();
      out += '[';
      if (!a.empty()) {
        stack.push_back(Frame{&a, 0, {}, {}});
        v = &a[0];
        continue;
      }
      out += ']';
    } else if (v->is_object()) {
      // The object is an ordered map over std::string, whose order is the byte order.
      const auto& o = v->get_ref<const Json::object_t&>();
      out += '{';
      if (!o.empty()) {
        stack.push_back(Frame{nullptr, 0, o.begin(), o.end()});
        appendJsonString(out, o.begin()->first);
        out += ':';
        v = &o.begin()->second;
        continue;
      }
      out += '}';
    } else {
      appendScalar(out, *v);
    }
    // Step to the next sibling, closing every container that is done.
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.array) {
        if (++f.index < f.array->size()) {
          out += ',';
          v = &(*f.array)[f.index];
          break;
        }
        out += ']';
      } else {
        if (++f.it != f.end) {
          out += ',';
          appendJsonString(out, f.it->first);
          out += ':';
          v = &f.it->second;
          break;
        }
        out += '}';
      }
      stack.pop_back();
    }
    if (!v) return;
  }
}

std::string toJson(const Json& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

Json parseJson(std::string_view text) {
  return parseWith(text, false, false);
}

Json decodeJsonValue(std::string_view text) {
  return parseWith(text, true, true);
}

const Json* findKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  if (auto it = map.find(key); it != map.end()) return &it->second;
  for (const auto& [k, v] : map) {
    if (caseFoldEqual(k, key)) return &v;
  }
  return nullptr;
}

int fieldIndexFold(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return int(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (caseFoldEqual(names[i], key)) return int(i);
  }
  return -1;
}

const Json* memberValue(const Json& obj, std::string_view key) {
  const Json* v = findKeyFold(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

const std::string* memberString(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const Json* exactMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* exactObject(const Json& obj, std::string_view key) {
  const Json* v = exactMember(obj, key);
  return v && v->is_object() ? v : nullptr;
}

std::string exactText(const Json& obj, std::string_view key) {
  const Json* v = exactMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool exactTrue(const Json& obj, std::string_view key) {
  const Json* v = exactMember(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

const Json* memberArray(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  return v && v->is_array() ? v : nullptr;
}

std::vector<std::string> memberStrings(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (const Json* list = memberArray(obj, key)) {
    for (const Json& e : *list) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

bool readMember(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = memberValue(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool readMember(const Json& obj, std::string_view key, bool& out) {
  const Json* v = memberValue(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool jsonWhole(const Json& v, int64_t& out) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      out = v.get<int64_t>();
      return true;
    case Json::value_t::number_unsigned:
      if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
      out = int64_t(v.get<uint64_t>());
      return true;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // 2^63 itself no longer fits; NaN fails the first test.
      if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return false;
      }
      out = int64_t(d);
      return true;
    }
    default:
      return false;
  }
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  if (indent_.size() == 1) {
    out_.append(depth, indent_[0]);
  } else {
    for (size_t i = 0; i < depth; ++i) out_ += indent_;
  }
}

void JsonWriter::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  if (!indent_.empty() && !stack_.empty()) newline(stack_.size());
  first_ = false;
}

void JsonWriter::beginObject() {
  sep();
  out_ += '{';
  stack_ += 'o';
  first_ = true;
}

void JsonWriter::endObject() {
  assert(!stack_.empty() && stack_.back() == 'o' && !afterKey_);
  if (!indent_.empty() && !first_) newline(stack_.size() - 1);
  out_ += '}';
  if (!stack_.empty()) stack_.pop_back();
  first_ = false;
}

void JsonWriter::beginArray() {
  sep();
  out_ += '[';
  stack_ += 'a';
  first_ = true;
}

void JsonWriter::endArray() {
  assert(!stack_.empty() && stack_.back() == 'a');
  if (!indent_.empty() && !first_) newline(stack_.size() - 1);
  out_ += ']';
  if (!stack_.empty()) stack_.pop_back();
  first_ = false;
}

void JsonWriter::key(std::string_view k) {
  sep();
  appendJsonString(out_, k);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  sep();
  appendJsonString(out_, s);
}

void JsonWriter::integer(int64_t v) {
  sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::number(double v) {
  sep();
  appendJsonNumber(out_, v);
}

void JsonWriter::boolean(bool v) {
  sep();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  sep();
  out_ += "null";
}

void JsonWriter::value(const Json& v) {
  sep();
  if (indent_.empty()) return appendJson(out_, v);
  // A nested value takes the indentation of where it stands.
  const std::string text = jsonIndent(toJson(v), indent_);
  for (char c : text) {
    if (c == '\n') {
      newline(stack_.size());
    } else {
      out_ += c;
    }
  }
}

void JsonWriter::time(const Time& t) {
  sep();
  out_ += '"';
  appendRFC3339Nano(out_, t);
  out_ += '"';
}

std::string jsonIndent(std::string_view compact, std::string_view indent) {
  std::string out;
  // Generous on purpose: pages never written are never committed, while one regrowth of a
  // large export would copy all of it.
  out.reserve(compact.size() * 2 + 16);
  int depth = 0;
  // Set after an opening bracket: the line break waits until we know it is not empty.
  bool pendingOpen = false;
  auto newline = [&] {
    out += '\n';
    if (depth <= 0) return;
    if (indent.size() == 1) {
      out.append(size_t(depth), indent[0]);
    } else {
      for (int i = 0; i < depth; ++i) out += indent;
    }
  };
  const char* p = compact.data();
  const char* const end = p + compact.size();
  while (p < end) {
    const char c = *p;
    if (pendingOpen) {
      pendingOpen = false;
      if (c == '}' || c == ']') {
        --depth;
        out += c;
        ++p;
        continue;
      }
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        pendingOpen = true;
        ++p;
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        ++p;
        break;
      case ',':
        out += c;
        newline();
        ++p;
        break;
      case ':':
        out += ": ";
        ++p;
        break;
      case '"': {
        // A string goes over in one piece, up to its closing quote: the first quote not
        // preceded by an odd run of backslashes.
        const char* q = p + 1;
        for (;;) {
          const void* hit = std::memchr(q, '"', size_t(end - q));
          if (!hit) {
            q = end;
            break;
          }
          const char* r = static_cast<const char*>(hit);
          size_t slashes = 0;
          for (const char* b = r - 1; b > p && *b == '\\'; --b) ++slashes;
          q = r + 1;
          if (slashes % 2 == 0) break;
        }
        out.append(p, size_t(q - p));
        p = q;
        break;
      }
      default: {
        const char* q = p + 1;
        while (q < end && *q != '"' && *q != ',' && *q != ':' && *q != '{' && *q != '}' &&
               *q != '[' && *q != ']')
          ++q;
        out.append(p, size_t(q - p));
        p = q;
      }
    }
  }
  return out;
}

}  // namespace pelkar
