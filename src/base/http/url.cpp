#include "base/http/url.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/fs.h"

namespace pelkar {

namespace {

enum class Mode { path, pathSegment, queryComponent };

bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::path:
          return c == '?';
        case Mode::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::queryComponent:
          return true;
      }
  }
  return true;
}

std::optional<std::string> unescape(std::string_view s, Mode mode) {
  // Most paths and values hold nothing to unescape.
  if (s.find('%') == std::string_view::npos &&
      (mode != Mode::queryComponent || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && mode == Mode::queryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

Values parseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string encodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = queryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

std::optional<std::string> pathUnescape(std::string_view s) {
  return unescape(s, Mode::path);
}
std::optional<std::string> queryUnescape(std::string_view s) {
  return unescape(s, Mode::queryComponent);
}
std::string pathEscape(std::string_view s) {
  return escape(s, Mode::pathSegment);
}
std::string queryEscape(std::string_view s) {
  return escape(s, Mode::queryComponent);
}
std::string escapePath(std::string_view s) {
  return escape(s, Mode::path);
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string cleaned = cleanPath(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

bool isCleanRequestPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Every segment but an empty one after a trailing slash is neither empty, "." nor "..".
  for (size_t pos = 1; pos < p.size();) {
    size_t next = std::min(p.find('/', pos), p.size());
    std::string_view seg = p.substr(pos, next - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace pelkar
