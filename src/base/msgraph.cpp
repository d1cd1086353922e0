/*
 * Matches hosts and URLs against fixed tables of Microsoft services and reads single fields out of
 * decoded JSON. The field readers look a key up through member, so a null object, a missing key or
 * an unsuitable type ends in an empty or zero result instead of an exception. Text comes from js
 * and numbers from jf; the address and time readers build on js, and jtime formats what jtimeRaw
 * parsed. The code keeps no mutable state, so calls need no order.
 */
#include "base/msgraph.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace pelkar {

namespace {

// A host added here is at once accepted by msTokenHost and msServiceUrl; one that must not get a
// token belongs in kTokenless.
constexpr std::array<std::string_view, 6> kService = {
    kGraphHost, kLoginHost, kExchangeHost, kDefenderHost, kStoreHost, kOutlookWebHost,
};
constexpr std::array<std::string_view, 3> kTokenless = {kImportHost, kDocsFeedHost, kAppleFeedHost};

// The pointer leads into `obj` and lives only as long as that value stays unchanged. A key holding
// JSON null gives a non-null pointer, so callers still test the type.
const nlohmann::json* member(const nlohmann::json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// A well-formed decimal that from_chars found beyond the double range: too large a
// magnitude reads as infinity, too small as zero, each with the text's sign.
double outOfRange(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  const size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  std::string_view exponent = e == std::string_view::npos ? "" : s.substr(e + 1);
  // The decimal order of the mantissa's first non-zero digit: its digits before the point,
  // or minus the zeros that follow the point.
  const std::string_view whole = mantissa.substr(0, mantissa.find('.'));
  const size_t lead = whole.find_first_not_of('0');
  long long order = 0;
  if (lead != std::string_view::npos) {
    order = (long long)(whole.size() - lead);
  } else if (const size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    const std::string_view frac = mantissa.substr(dot + 1);
    // "0.001" gives -2. For a fraction of zeros alone the search yields npos, which min cuts to
    // the fraction's length.
    order = -(long long)std::min(frac.find_first_not_of('0'), frac.size());
  }
  bool expNegative = false;
  if (exponent.starts_with('+') || exponent.starts_with('-')) {
    expNegative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  // An exponent too long to hold decides the direction by its sign alone.
  long long exp = 0;
  if (std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp).ec != std::errc()) {
    exp = exponent.empty() ? 0 : (long long)1 << 40;
  }
  // The sign is enough, because the value is already known to lie outside the double range:
  // "1e400" gives 1 + 400, so infinity; "0.001e-400" gives -2 - 400, so zero.
  const bool large = (expNegative ? order - exp : order + exp) > 0;
  const double v = large ? HUGE_VAL : 0.0;
  return negative ? -v : v;
}

}  // namespace

std::span<const std::string_view> msServiceHosts() {
  return kService;
}

std::span<const std::string_view> msTokenlessHosts() {
  return kTokenless;
}

bool msTokenHost(std::string_view host) {
  for (std::string_view h : kService) {
    if (h == host) return true;
  }
  return false;
}

std::optional<MsServiceUrl> msServiceUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !caseFoldEqual(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.substr(colon + 1) != "443") return std::nullopt;
    authority = authority.substr(0, colon);
  }
  for (std::string_view h : kService) {
    // `h` has the table's spelling, so it passes the exact comparison of msTokenHost; `rest`
    // points into the caller's `url`, which must outlive the result.
    if (caseFoldEqual(h, authority)) return MsServiceUrl{h, rest};
  }
  return std::nullopt;
}

std::string_view urlHostForError(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

std::string msScope(std::string_view host) {
  return "https://" + std::string(host) + "/.default";
}

std::string plainNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation without a precision is the shortest text that reads back to v.
  std::array<char, 400> buf;
  // The largest double needs 309 digits and the smallest about 326 characters, so 400 hold every
  // finite value and the error code needs no check.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

std::string js(const nlohmann::json* obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Integers pass through double as well, so whole numbers are exact up to 2^53.
  if (v->is_number()) return plainNumber(v->get<double>());
  return "";
}

std::string js(const nlohmann::json& obj, std::string_view key) {
  return js(&obj, key);
}

double jf(const nlohmann::json* obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0;
  std::string_view s = v->get_ref<const std::string&>();
  // from_chars accepts a leading minus but no plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  double out = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // This must come before the range check: from_chars also moves ptr past a number it cannot
  // represent, so outOfRange sees only fully matched text, and "12abc" is 0.
  if (res.ptr != s.data() + s.size()) return 0;
  if (res.ec == std::errc::result_out_of_range) return outOfRange(s);
  // Empty text gets this far, since ptr equals its end; the error code turns it into 0.
  return res.ec == std::errc() ? out : 0;
}

double jf(const nlohmann::json& obj, std::string_view key) {
  return jf(&obj, key);
}

MailAddress mailAddr(const nlohmann::json* recipient) {
  const nlohmann::json* e = member(recipient, "emailAddress");
  if (!e || !e->is_object()) return {};
  return MailAddress{js(e, "name"), js(e, "address")};
}

MailAddress mailAddr(const nlohmann::json& recipient) {
  return mailAddr(&recipient);
}

std::string addrList(const nlohmann::json* list) {
  std::string out;
  if (!list || !list->is_array()) return out;
  bool first = true;
  for (const nlohmann::json& r : *list) {
    if (!r.is_object()) continue;
    if (!first) out += ", ";
    first = false;
    out += mailAddr(r).address;
  }
  return out;
}

Time jtimeRaw(const nlohmann::json* obj, std::string_view key) {
  const std::string text = js(obj, key);
  // Any date in year 1 counts as unset, whatever its month, day or time.
  if (text.empty() || text.starts_with("0001-")) return Time{};
  std::optional<Time> t = parseRFC3339(text);
  if (!t) return Time{};
  return t->utc().truncateToSeconds();
}

Time jtimeRaw(const nlohmann::json& obj, std::string_view key) {
  return jtimeRaw(&obj, key);
}

std::string jtime(const nlohmann::json* obj, std::string_view key) {
  const Time t = jtimeRaw(obj, key);
  return t.isZero() ? std::string() : formatRFC3339(t);
}

std::string jtime(const nlohmann::json& obj, std::string_view key) {
  return jtime(&obj, key);
}

// `path` is appended unchanged, so it must bring its own leading "/" and any escaping it needs.
std::string graphUrl(std::string_view path) {
  std::string url = "https://";
  url += kGraphHost;
  url += path;
  return url;
}

}  // namespace pelkar
