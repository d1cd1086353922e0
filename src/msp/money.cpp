#include "msp/money.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace pelkar {

namespace {

// Digits with one optional point and at least one digit, an optional sign in front and an
// optional exponent behind: what a person means by a decimal number, nothing the C library
// would read besides (inf, nan, 0x…).
bool plainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

double parseMoney(std::string_view text) {
  std::string s = replaceAll(replaceAll(text, "€", ""), " ", "");
  s = std::string(trimSpace(s));
  if (s.find(',') != std::string::npos) {
    s = replaceAll(replaceAll(s, ".", ""), ",", ".");
  }
  if (!plainDecimal(s)) return 0;
  errno = 0;
  const double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && !std::isfinite(v)) return 0;
  return std::isfinite(v) ? v : 0;
}

double roundCents(double x) {
  return std::round(x * 100) / 100;
}

double hoursOf(long long minutes) {
  return std::round(double(minutes) / 60 * 100) / 100;
}

}  // namespace pelkar
