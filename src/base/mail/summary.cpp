#include "base/mail/summary.h"

#include <date/date.h>

#include <array>

#include "base/text.h"

namespace pelkar {

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Minutes east of UTC.
std::optional<int> zoneOffset(std::string_view z) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    int hhmm = 0;
    if (!number(z.substr(1), hhmm) || hhmm % 100 > 59) return std::nullopt;
    const int m = hhmm / 100 * 60 + hhmm % 100;
    return z[0] == '-' ? -m : m;
  }
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"UT", 0},        {"UTC", 0},       {"GMT", 0},       {"Z", 0},
      {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
      {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const auto& [name, off] : kNames) {
    if (caseFoldEqual(z, name)) return off;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Time> parseMailDate(std::string_view text) {
  if (const size_t paren = text.find('('); paren != std::string_view::npos) {
    text = text.substr(0, paren);  // a trailing comment names the zone again
  }
  std::vector<std::string_view> w = words(text);
  if (!w.empty() && w[0].ends_with(',')) w.erase(w.begin());
  if (w.size() != 5) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, month = 0;
  if (!number(w[0], day) || !number(w[2], year)) return std::nullopt;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (caseFoldEqual(w[1], kMonths[i])) month = static_cast<int>(i) + 1;
  }
  if (w[2].size() == 2) year += year < 50 ? 2000 : 1900;
  int h = 0, m = 0, s = 0;
  const std::string_view t = w[3];
  if ((t.size() != 5 && t.size() != 8) || t[2] != ':' || !number(t.substr(0, 2), h) ||
      !number(t.substr(3, 2), m) || (t.size() == 8 && (t[5] != ':' || !number(t.substr(6), s)))) {
    return std::nullopt;
  }
  const auto off = zoneOffset(w[4]);
  const date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  if (!off || month == 0 || !ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  const auto secs = date::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) +
                    std::chrono::minutes(m) + std::chrono::seconds(s) - std::chrono::minutes(*off);
  return Time::fromUnix(std::chrono::duration_cast<std::chrono::seconds>(secs).count());
}

mbParsed mbParseMail(std::string_view raw, const MimeCharsetHook& hook) {
  mbParsed p;
  MimeEntity msg;
  try {
    msg = mimeReadMessage(raw);
  } catch (const std::exception&) {
    return p;
  }
  const std::string subject = mimeHeader(msg.headers, "Subject");
  p.Subject = mimeDecodeWords(subject, hook).value_or(subject);

  const std::string from = mimeHeader(msg.headers, "From");
  const auto fromList = mimeAddressList(from, hook);
  if (fromList && fromList->size() == 1) {
    p.From = toLower((*fromList)[0].address);
  } else {
    p.From = mimeDecodeWords(from, hook).value_or(from);
  }

  for (const char* name : {"To", "Cc", "Bcc"}) {
    const std::string value = mimeHeader(msg.headers, name);
    if (value.empty()) continue;
    if (const auto list = mimeAddressList(value, hook)) {
      for (const MimeAddress& a : *list) p.To.push_back(toLower(a.address));
    }
  }
  if (const auto d = parseMailDate(mimeHeader(msg.headers, "Date"))) p.Date = *d;
  return p;
}

}  // namespace pelkar
