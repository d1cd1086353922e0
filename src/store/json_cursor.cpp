/*
 * Walks a JSON text strictly forward with p_ moving between begin_ and end_ and no way back.
 * Methods that need bytes beyond end_ go through ensure, which may call refill; that pulls pieces
 * from the source into buf_ and moves the unread text, so raw pointers and views taken earlier die
 * while offsets from p_ hold. A container is read as begin, then for each entry the value (after
 * key, in an object) and more, until begin or more gives false, having consumed the closing
 * bracket. valueInto and skipValue recurse over these same steps, and malformed text ends in fail,
 * which throws.
 */
#include "store/json_cursor.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace pelkar {
namespace {

// Far beyond anything the program writes, well below what the stack can take.
constexpr int kMaxDepth = 1000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Exactly the four characters JSON counts as white space; std::isspace would accept more and
// depends on the locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The next character where it is no white space and the text holds it, else 0 (where
// JsonCursor::peek has to look further): peek's common case without a call, since stored
// documents hold no white space and the readers ask for the next character several times
// per value. A NUL in the text gives 0 here and from peek alike.
char nextPlain(const char* p, const char* end) {
  return p < end && !isSpace(*p) ? *p : 0;
}

}  // namespace

// Grows to the exact need or to double the old capacity, whichever is more: with head 0, 10 bytes
// of text and capacity 16, room(10) needs 20 and gets 32. Growing frees the old block, so pointers
// into the text end here.
char* TextBuffer::room(size_t n) {
  if (cap_ < head_ + size_ + n) {
    const size_t cap = std::max(head_ + size_ + n, 2 * cap_);
    auto p = std::make_unique_for_overwrite<char[]>(cap);
    if (size_) std::memcpy(p.get() + head_, data(), size_);
    p_ = std::move(p);
    cap_ = cap;
  }
  return p_.get() + head_ + size_;
}

// `s` must not lie in this buffer, since room may free the block before the copy.
void TextBuffer::append(std::string_view s) {
  if (s.empty()) return;
  std::memcpy(room(s.size()), s.data(), s.size());
  commit(s.size());
}

// `n` may be at most size(), or size_ wraps around. What remains slides down to head_; source and
// target can overlap, hence memmove.
void TextBuffer::consume(size_t n) {
  size_ -= n;
  if (size_) std::memmove(p_.get() + head_, data() + n, size_);
}

// Reserves nothing: head_ is only noted, and the next room counts it into the capacity it needs.
void TextBuffer::clear(size_t head) {
  size_ = 0;
  head_ = head;
}

// Grows backwards into the head: after clear(64) and a piece of 1000 bytes, prepending 10 leaves
// head 54 and size 1010, with the piece unmoved.
bool TextBuffer::prepend(std::string_view s) {
  if (s.size() > head_) return false;
  head_ -= s.size();
  size_ += s.size();
  if (!s.empty()) std::memcpy(p_.get() + head_, s.data(), s.size());
  return true;
}

// The position is a byte offset from 0 over the whole text: with 4096 bytes dropped and p_ 10
// bytes into the buffer it reads 4106.
void JsonCursor::fail(std::string_view what) const {
  throw Error(
      fmt::format("ungültiges JSON an Stelle {}: {}", consumed_ + size_t(p_ - begin_), what));
}

// Has to follow each change of buf_, whose block may have moved; the read position is given as a
// distance from the end.
void JsonCursor::reset(size_t unread) {
  begin_ = buf_.data();
  end_ = begin_ + buf_.size();
  p_ = end_ - unread;
}

// Gives false when the text ends before `n` bytes; the fewer that are left are still readable at
// p_, so callers check what they got.
bool JsonCursor::refill(size_t n) {
  if (!more_ || done_) return false;
  // Drop what was read, so the buffer holds one piece at a time; offsets from p_ survive.
  size_t read = size_t(p_ - begin_);
  size_t unread = size_t(end_ - p_);
  buf_.consume(read);
  consumed_ += read;
  // One piece may be shorter than `n`, or even empty, so the source is asked until there is enough
  // or it reports its end.
  while (buf_.size() < n) {
    if (!more_(buf_)) {
      done_ = true;
      break;
    }
  }
  (void)unread;
  reset(buf_.size());
  return size_t(end_ - p_) >= n;
}

char JsonCursor::peek() {
  for (;;) {
    while (p_ < end_ && isSpace(*p_)) ++p_;
    if (p_ < end_) return *p_;
    if (!ensure(1)) return 0;
  }
}

// On a mismatch p_ stays on the offending character, so the error names its place.
void JsonCursor::expect(char c) {
  char next = nextPlain(p_, end_);
  if (next == 0) next = peek();
  if (next != c) fail(fmt::format("„{}“ erwartet", c));
  ++p_;
}

// What follows the word is not looked at: in "nullx" the x is left for the next call to refuse.
void JsonCursor::literal(std::string_view word) {
  ensure(word.size());
  if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    fail("unbekannter Wert");
  p_ += word.size();
}

// An n commits to the literal: "nil" throws instead of giving false.
bool JsonCursor::tryNull() {
  char c = nextPlain(p_, end_);
  if (c == 0) c = peek();
  if (c != 'n') return false;
  literal("null");
  return true;
}

bool JsonCursor::beginObject() {
  expect('{');
  char c = nextPlain(p_, end_);
  if (c == 0) c = peek();
  if (c == '}') {
    ++p_;
    return false;
  }
  return true;
}

void JsonCursor::key(std::string& out) {
  string(out);
  expect(':');
}

// A trailing comma passes here and fails in the next key, which finds "}" where a quote must be.
bool JsonCursor::moreMembers() {
  char c = nextPlain(p_, end_);
  if (c == 0) c = peek();
  if (c == ',') {
    ++p_;
    return true;
  }
  if (c == '}') {
    ++p_;
    return false;
  }
  fail("„,“ oder „}“ erwartet");
}

bool JsonCursor::beginArray() {
  expect('[');
  if (peek() == ']') {
    ++p_;
    return false;
  }
  return true;
}

bool JsonCursor::moreElements() {
  char c = nextPlain(p_, end_);
  if (c == 0) c = peek();
  if (c == ',') {
    ++p_;
    return true;
  }
  if (c == ']') {
    ++p_;
    return false;
  }
  fail("„,“ oder „]“ erwartet");
}

// The result of ensure is not checked, since a short escape may rightly stand near the end of the
// text; each branch tests the bytes it needs.
void JsonCursor::appendEscape(std::string& out) {
  // p_ is at the backslash; the longest escape is a surrogate pair of 12 bytes.
  ensure(12);
  if (end_ - p_ < 2) fail("Zeichenkette nicht beendet");
  char e = p_[1];
  p_ += 2;
  switch (e) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      fail("ungültige Escape-Sequenz");
  }
  // Gives -1 for fewer than four characters or a non-hex one. No refill happens in here, so `q`
  // stays valid.
  auto hex4 = [&](const char* q) -> int32_t {
    if (end_ - q < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexDigitValue(q[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  int32_t r = hex4(p_);
  if (r < 0) fail("ungültige Escape-Sequenz");
  p_ += 4;
  if (r >= 0xD800 && r < 0xE000) {
    // A high surrogate pairs with an immediately following low one; anything else is
    // replaced, as Go does.
    if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      int32_t lo = hex4(p_ + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        p_ += 6;
        // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        appendRune(out, 0x10000 + ((uint32_t(r) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00));
        return;
      }
    }
    out += kReplacement;
    return;
  }
  appendRune(out, char32_t(r));
}

// Each round copies the longest run that stands for itself, then deals with the one byte that
// stopped it: closing quote, escape, control character or non-ASCII byte.
void JsonCursor::string(std::string& out) {
  char first = nextPlain(p_, end_);
  if (first == 0) first = peek();
  if (first != '"') fail("Zeichenkette erwartet");
  ++p_;
  out.clear();
  for (;;) {
    const char* q = p_;
    while (q < end_) {
      q = jsonPlainRun(q, end_);
      if (q >= end_) break;
      unsigned char c = static_cast<unsigned char>(*q);
      if (c >= 0x80) {
        if (end_ - q < 4 && more_ && !done_) break;  // a sequence may go on in the next piece
        size_t n = utf8SeqLen(q, end_);
        if (n == 0) break;
        q += n;
      } else {
        break;
      }
    }
    if (out.empty() && size_t(q - p_) > out.capacity()) {
      // A text made at its length gets a buffer of that length; appending to the empty
      // one would round it up to twice the short-text capacity, and most stored texts
      // (ids, names, times) are just longer than that.
      out = std::string(p_, q);
    } else {
      out.append(p_, q);
    }
    p_ = q;
    // Four bytes are the longest UTF-8 sequence. Getting fewer is an error only when none are
    // left, as the closing quote may be the last byte of the text.
    if (end_ - p_ < 4 && !ensure(4) && p_ >= end_) fail("Zeichenkette nicht beendet");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      appendEscape(out);
    } else if (c < 0x20) {
      fail("Steuerzeichen in Zeichenkette");
    } else if (c >= 0x80 && utf8SeqLen(p_, end_) != 0) {
      continue;  // whole again after the refill
    } else if (c >= 0x80) {
      // One byte is replaced at a time and reading resumes at the next, so FF FE gives two
      // replacements.
      out += kReplacement;
      ++p_;
    }
  }
}

// The quick path never refills and moves p_ only on success, so string can start over from the
// same place when the closing quote is not yet in the buffer.
std::string_view JsonCursor::stringView(std::string& scratch) {
  char first = nextPlain(p_, end_);
  if (first == '"') {
    const char* q = jsonPlainRun(p_ + 1, end_);
    if (q < end_ && *q == '"') {
      std::string_view s(p_ + 1, size_t(q - p_ - 1));
      p_ = q + 1;
      return s;
    }
  }
  string(scratch);
  return scratch;
}

bool JsonCursor::plainName(std::string_view name) {
  // The cast matters: with a signed char, bytes from 0x80 up would be negative and count as
  // control characters.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

bool JsonCursor::boolean() {
  char c = peek();
  if (c == 't') {
    literal("true");
    return true;
  }
  if (c == 'f') {
    literal("false");
    return false;
  }
  fail("Wahrheitswert erwartet");
}

// Checks JSON's number grammar without converting. The view points into the text and must be used
// before the next refill.
std::string_view JsonCursor::numberToken() {
  peek();
  // Offsets from p_, which survive a refill.
  size_t i = 0;
  auto at = [&](size_t k) -> char { return ensure(k + 1) ? p_[k] : '\0'; };
  if (at(i) == '-') ++i;
  // A leading zero ends the whole part: of "012" only "0" is taken, and the 1 is refused by
  // whatever reads next.
  if (at(i) == '0') {
    ++i;
  } else if (isDigit(at(i))) {
    while (isDigit(at(i))) ++i;
  } else {
    fail("Zahl erwartet");
  }
  if (at(i) == '.') {
    ++i;
    if (!isDigit(at(i))) fail("ungültige Zahl");
    while (isDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!isDigit(at(i))) fail("ungültige Zahl");
    while (isDigit(at(i))) ++i;
  }
  std::string_view t(p_, i);
  p_ += i;
  return t;
}

int64_t JsonCursor::integer() {
  std::string_view t = numberToken();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at a point or exponent, so 1.5 and even 1e3 are refused, as is
  // 9223372036854775808, one above the largest int64_t.
  if (ec != std::errc() || end != t.data() + t.size()) fail("ganze Zahl erwartet");
  return v;
}

Time JsonCursor::time() {
  // A document holds about ten times per object: each is read where it stands, or else into
  // a text that is reused, never allocated anew.
  auto t = parseRFC3339(stringView(timeText_));
  if (!t) fail("ungültige Zeitangabe");
  return *t;
}

Json JsonCursor::numberValue(bool floats) {
  std::string_view t = numberToken();
  const char* b = t.data();
  const char* e = b + t.size();
  // Tries int64_t, then uint64_t, then double: 9223372036854775808 becomes unsigned, while
  // 18446744073709551616 fits neither integer and ends as a double.
  if (!floats && t.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return Json(i);
    uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Json(u);
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) fail("Zahl außerhalb des Wertebereichs");
  if (r.ec != std::errc() || r.ptr != e) fail("ungültige Zahl");
  return Json(d);
}

// Builds each value in its final place inside the parent. The outermost value has depth 0, so one
// at depth 1000 is read and one at 1001 fails.
void JsonCursor::valueInto(Json& out, bool floats, int depth) {
  if (depth > kMaxDepth) fail("zu tief verschachtelt");
  switch (peek()) {
    case '{': {
      out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      if (!beginObject()) return;
      std::string k;
      do {
        key(k);
        // A repeated key finds its earlier entry, which valueInto then overwrites whole:
        // {"a":1,"a":2} gives 2, and two objects under one key are not merged. string clears `k`
        // before its next use.
        auto it = obj.try_emplace(std::move(k)).first;
        valueInto(it->second, floats, depth + 1);
      } while (moreMembers());
      return;
    }
    case '[': {
      out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      if (!beginArray()) return;
      do {
        arr.emplace_back();
        valueInto(arr.back(), floats, depth + 1);
      } while (moreElements());
      return;
    }
    case '"':
      out = Json::string_t();
      string(out.get_ref<Json::string_t&>());
      return;
    case 't':
    case 'f':
      out = boolean();
      return;
    case 'n':
      literal("null");
      out = nullptr;
      return;
    default:
      out = numberValue(floats);
  }
}

Json JsonCursor::value(bool floats) {
  Json v;
  valueInto(v, floats, 0);
  return v;
}

// Skipped text is still checked for form, but numbers are not converted: 1e999 passes here and
// fails in value.
void JsonCursor::skipValue(int depth) {
  if (depth > kMaxDepth) fail("zu tief verschachtelt");
  switch (peek()) {
    case '{': {
      if (!beginObject()) return;
      std::string k;
      do {
        key(k);
        skipValue(depth + 1);
      } while (moreMembers());
      return;
    }
    case '[':
      if (!beginArray()) return;
      do skipValue(depth + 1);
      while (moreElements());
      return;
    case '"':
      // The text is not kept; timeText_ only lends its memory, so skipping many strings need not
      // allocate for each.
      string(timeText_);
      return;
    case 't':
    case 'f':
      boolean();
      return;
    case 'n':
      literal("null");
      return;
    default:
      numberToken();
  }
}

void JsonCursor::skip() {
  skipValue(0);
}

void JsonCursor::finish() {
  // peek gives 0 both at the end and on a NUL byte; comparing p_ with end_ tells them apart, so a
  // trailing NUL is refused.
  if (peek() != 0 || p_ != end_ || ensure(1)) fail("unerwartete Zeichen nach dem Ende");
}

}  // namespace pelkar
