#pragma once
// A text for the many short fields of history and log entries (names, ids, kinds): 24
// bytes, holding up to 22 bytes in place, so that the ids and display names that fill
// most of these fields need no allocation of their own. A std::string holds only 15 in
// its 32 bytes, and an id has 20. Longer texts live in one exact-size block.
//
// It reads as a std::string_view and converts to std::string, so that code written for
// texts keeps working; it is a value (copies copy the text) and always NUL-terminated.

#include <compare>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

class SmallText {
 public:
  static constexpr size_t kInline = 22;

  SmallText() noexcept { setInline(0); }
  SmallText(std::string_view s) { init(s); }  // NOLINT: a text stands for a text
  SmallText(const char* s) : SmallText(std::string_view(s)) {}
  SmallText(const std::string& s) : SmallText(std::string_view(s)) {}
  SmallText(const SmallText& o) { init(o.view()); }
  SmallText(SmallText&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.setInline(0);
  }
  SmallText& operator=(const SmallText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  SmallText& operator=(SmallText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.setInline(0);
    }
    return *this;
  }
  SmallText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  SmallText& operator=(const char* s) { return *this = std::string_view(s); }
  SmallText& operator=(const std::string& s) { return *this = std::string_view(s); }
  ~SmallText() { release(); }

  const char* data() const { return isLong() ? heap().ptr : raw_; }
  const char* c_str() const { return data(); }
  size_t size() const { return isLong() ? heap().size : size_t(raw_[kTag]); }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return str(); }        // NOLINT

  SmallText& operator+=(std::string_view s) {
    std::string joined = str();
    joined += s;
    assign(joined);
    return *this;
  }

  friend bool operator==(const SmallText& a, const SmallText& b) { return a.view() == b.view(); }
  friend bool operator==(const SmallText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SmallText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SmallText& a, const std::string& b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SmallText& a, const SmallText& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SmallText& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::string operator+(const SmallText& a, std::string_view b) {
    std::string s = a.str();
    s += b;
    return s;
  }
  friend std::string operator+(std::string_view a, const SmallText& b) {
    std::string s(a);
    s += b.view();
    return s;
  }
  friend std::ostream& operator<<(std::ostream& os, const SmallText& t);

 private:
  // The last byte tells the forms apart: the length of an inline text (0..22; the byte
  // after the text is its NUL), or kLong for a text in its own block.
  static constexpr size_t kTag = 23;
  static constexpr char kLong = char(0x7f);
  struct Heap {
    char* ptr;
    size_t size;
  };

  bool isLong() const { return raw_[kTag] == kLong; }
  Heap heap() const {
    Heap h;
    std::memcpy(&h, raw_, sizeof h);
    return h;
  }
  void setInline(size_t n) {
    raw_[n] = '\0';
    raw_[kTag] = char(n);
  }
  void init(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
      setInline(s.size());
      return;
    }
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    Heap h{p, s.size()};
    std::memcpy(raw_, &h, sizeof h);
    raw_[kTag] = kLong;
  }
  void assign(std::string_view s) {
    SmallText t(s);  // s may point into this text
    *this = std::move(t);
  }
  void release() {
    if (isLong()) delete[] heap().ptr;
  }

  alignas(8) char raw_[24];
};

void to_json(nlohmann::json& j, const SmallText& t);
void from_json(const nlohmann::json& j, SmallText& t);

}  // namespace pelkar
