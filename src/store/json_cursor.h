#pragma once
// A pull reader over one JSON text, for decoding the database straight into its records
// without building a document tree first. It follows Go's decoder where the two differ
// from strict JSON: invalid UTF-8 inside strings becomes U+FFFD, and so does an unpaired
// surrogate escape. Malformed input throws Error naming the byte position. Not thread-safe.
//
// The text is either one buffer (which must outlive the cursor) or arrives in pieces from
// a source, so that a large document never has to exist whole in memory.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pelkar {

// The text a cursor holds from its source: what is still unread, and room after it that
// the source writes into. The room is not cleared first: a database arrives in pieces of
// megabytes, and clearing each before it is overwritten would cost a tenth of an opening.
class TextBuffer {
 public:
  const char* data() const { return p_ ? p_.get() + head_ : nullptr; }
  size_t size() const { return size_; }
  // At least `n` writable bytes after the text, of unspecified content; moves the text.
  char* room(size_t n);
  // The first `n` bytes of the room become text.
  void commit(size_t n) { size_ += n; }
  void append(std::string_view s);
  // Drops the first `n` bytes of the text.
  void consume(size_t n);
  // Drops the text, keeping its memory, and leaves `head` bytes before the text to come for
  // a later prepend.
  void clear(size_t head);
  // Puts `s` before the text when the room left there holds it; else changes nothing and
  // gives false. A piece of a database is handed to the reader this way: the little it had
  // left unread goes in front of the piece, instead of the piece being copied after it.
  bool prepend(std::string_view s);

 private:
  std::unique_ptr<char[]> p_;
  size_t head_ = 0;  // where the text begins
  size_t size_ = 0, cap_ = 0;
};

// Appends the next piece of text to `buf`; false when there is no more.
using TextSource = std::function<bool(TextBuffer& buf)>;

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}
  explicit JsonCursor(TextSource more) : more_(std::move(more)) { reset(0); }

  // The first character of what comes next (white space skipped), 0 at the end; consumes
  // nothing.
  char lookahead() { return peek(); }
  // The unread text as it stands, white space included: at least `n` bytes where the text
  // has that many. For a reader that matches a form it knows directly in the text and then
  // consumes what it matched with advance (the view is invalid after any other call).
  std::string_view window(size_t n) {
    ensure(n);
    return {p_, size_t(end_ - p_)};
  }
  void advance(size_t n) { p_ += n; }
  // Consumes a literal null if one comes next.
  bool tryNull();
  // "{": true when a member follows; an empty object is consumed whole and gives false.
  bool beginObject();
  // The next member's key, with its ":" consumed.
  void key(std::string& out);
  // After a member's value: "," gives true, "}" gives false.
  bool moreMembers();
  bool beginArray();
  bool moreElements();

  void string(std::string& out);
  // The next string: straight from the text when it holds no escape and no byte outside
  // printable ASCII (as most stored texts do), else decoded into `scratch`. The view is
  // invalid after any other call.
  std::string_view stringView(std::string& scratch);
  // Consumes the member key `name` and its ":" when they come next exactly so, with no
  // white space and no escape; else consumes nothing and gives false. For readers of
  // records whose keys they know: most keys are matched in place, without being copied out
  // first. `name` must be a plain name (plainName).
  bool tryKey(std::string_view name) {
    const size_t n = name.size() + 3;
    if (size_t(end_ - p_) < n && !ensure(n)) return false;
    if (p_[0] != '"' || p_[n - 2] != '"' || p_[n - 1] != ':') return false;
    // The empty name's view may have no storage at all, and memcmp takes no null pointer.
    if (!name.empty() && std::memcmp(p_ + 1, name.data(), name.size()) != 0) return false;
    p_ += n;
    return true;
  }
  // True when the text stands for itself between quotes (no quote, backslash or control
  // character): what tryKey takes.
  static bool plainName(std::string_view name);
  bool boolean();
  int64_t integer();  // a whole number token within 64 bits, as Go's int fields want
  Time time();        // an RFC 3339 text
  // Any value. With `floats` every number becomes a floating-point number (the form Go
  // gives untyped values); without, whole numbers stay integers.
  Json value(bool floats);
  void skip();

  // Only white space may follow.
  void finish();

  [[noreturn]] void fail(std::string_view what) const;

 private:
  char peek();  // next character after white space, 0 at the end
  // Makes at least n unread bytes available where the source still has them.
  bool ensure(size_t n) { return size_t(end_ - p_) >= n || refill(n); }
  bool refill(size_t n);
  void reset(size_t unread);
  void expect(char c);
  void literal(std::string_view word);
  std::string_view numberToken();
  Json numberValue(bool floats);
  void valueInto(Json& out, bool floats, int depth);
  void skipValue(int depth);
  void appendEscape(std::string& out);

  TextSource more_;
  TextBuffer buf_;        // with a source: the unread text and what came before it
  size_t consumed_ = 0;   // bytes dropped from the front of buf_, for error positions
  bool done_ = false;     // the source has no more
  std::string timeText_;  // the text of the last time read or string skipped
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace pelkar
