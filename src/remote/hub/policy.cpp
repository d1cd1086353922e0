#include "remote/hub/policy.h"

#include <cmath>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "model/local_time.h"
#include "store/store.h"

namespace pelkar {
namespace {

void readBool(const Json& o, const char* key, bool& out) {
  if (auto it = o.find(key); it != o.end() && it->is_boolean()) out = it->get<bool>();
}

void readText(const Json& o, const char* key, std::string& out) {
  if (auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
}

// Whole numbers as JSON decoding into an integer field takes them: a fraction or a value
// outside the range is not readable and keeps the default.
void readInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) out = static_cast<int64_t>(d);
  }
}

constexpr std::string_view kDays[] = {"so", "mo", "di", "mi", "do", "fr", "sa"};

// The day number of a word by its first two letters; -1 when unknown.
int dayNumber(std::string_view word) {
  if (word.size() < 2) return -1;
  for (int i = 0; i < 7; ++i) {
    if (word.substr(0, 2) == kDays[i]) return i;
  }
  return -1;
}

// strings.Fields of the entry, trimmed and lower-cased first.
std::vector<std::string> entryFields(std::string_view entry) {
  const std::string lower = toLower(trimSpace(entry));
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < lower.size();) {
    auto [r, n] = decodeRune(std::string_view(lower).substr(i));
    if (isSpaceRune(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(lower, i, n);
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Reads a decimal integer (with an optional sign) at `pos`; false when none is there.
bool readNumber(std::string_view s, size_t& pos, int& out) {
  size_t i = pos;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t digits = i;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000) v = v * 10 + (s[i++] - '0');
  if (i == digits) return false;
  out = static_cast<int>(neg ? -v : v);
  pos = i;
  return true;
}

bool readChar(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

const std::string kFormatMsg = "Servicezeiten: Format „Mo-Fr 07:00-19:00“";

}  // namespace

bool inHours(std::string_view hours, const Time& t) {
  if (trimSpace(hours).empty()) return true;
  const date::local_seconds local = toLocal(t);
  const date::local_days day = date::floor<date::days>(local);
  const int weekday = static_cast<int>(date::weekday(day).c_encoding());
  const int minute =
      static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
  for (const std::string& entry : split(hours, ",")) {
    const std::vector<std::string> f = entryFields(entry);
    if (f.size() != 2) continue;
    const std::vector<std::string> days = split(f[0], "-");
    bool dayOK;
    if (days.size() == 2) {
      const int from = std::max(dayNumber(days[0]), 0), to = std::max(dayNumber(days[1]), 0);
      dayOK = from <= weekday && weekday <= to;
    } else {
      dayOK = dayNumber(f[0]) == weekday;
    }
    const std::vector<std::string> times = split(f[1], "-");
    if (times.size() != 2) continue;
    auto at = [](std::string_view piece) {
      size_t pos = 0;
      int h = 0, m = 0;
      if (readNumber(piece, pos, h) && readChar(piece, pos, ':')) readNumber(piece, pos, m);
      return h * 60 + m;
    };
    if (dayOK && at(times[0]) <= minute && minute < at(times[1])) return true;
  }
  return false;
}

std::optional<std::string> validHours(std::string_view hours) {
  if (trimSpace(hours).empty()) return std::nullopt;
  for (const std::string& entry : split(hours, ",")) {
    const std::vector<std::string> f = entryFields(entry);
    if (f.size() != 2) return kFormatMsg;
    const std::vector<std::string> days = split(f[0], "-");
    for (const std::string& piece : days) {
      if (dayNumber(piece) < 0) return "Servicezeiten: unbekannter Tag „" + piece + "“";
    }
    // A range names two days, the earlier first: "sa-so" would never match and "mo-di-mi"
    // would mean Mondays only.
    if (days.size() > 2 || (days.size() == 2 && dayNumber(days[0]) > dayNumber(days[1]))) {
      return kFormatMsg;
    }
    const std::string& times = f[1];
    size_t pos = 0;
    int sh = 0, sm = 0, eh = 0, em = 0;
    const bool read = readNumber(times, pos, sh) && readChar(times, pos, ':') &&
                      readNumber(times, pos, sm) && readChar(times, pos, '-') &&
                      readNumber(times, pos, eh) && readChar(times, pos, ':') &&
                      readNumber(times, pos, em);
    const int start = sh * 60 + sm, end = eh * 60 + em;
    if (!read || start >= end || sh < 0 || sm < 0 || sm > 59 || em < 0 || em > 59 ||
        end > 24 * 60) {
      return "Servicezeiten: Uhrzeit „" + times + "“ ungültig";
    }
  }
  return std::nullopt;
}

Json rcPolicyJson(const rcPolicy& p) {
  return Json{{"enabled", p.Enabled},
              {"requireReason", p.RequireReason},
              {"requireTicket", p.RequireTicket},
              {"requireMFA", p.RequireMFA},
              {"allowControl", p.AllowControl},
              {"hours", p.Hours},
              {"maxMinutes", p.MaxMinutes},
              {"idleMinutes", p.IdleMinutes},
              {"record", p.Record},
              {"retentionDays", p.RetentionDays},
              {"unattended", p.Unattended},
              {"unattendedBy", p.UnattendedBy},
              {"unattendedUntil", p.UnattendedUntil},
              {"contract", p.Contract}};
}

bool rcPolicy::unattendedValid(const Time& now) const {
  if (!Unattended || trim(UnattendedBy, " \t\r\n\v\f").empty()) return false;
  const std::string& d = UnattendedUntil;
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  const date::year_month_day ymd{date::year(std::stoi(d.substr(0, 4))),
                                 date::month(static_cast<unsigned>(std::stoi(d.substr(5, 2)))),
                                 date::day(static_cast<unsigned>(std::stoi(d.substr(8, 2))))};
  if (!ymd.ok()) return false;
  // The approval holds through its last day in the server's time zone.
  const date::local_seconds endOfDay{date::local_days(ymd) + date::days(1)};
  return now < fromLocal(endOfDay);
}

rcPolicy orgRCPolicy(const Tx& tx, std::string_view orgID) {
  rcPolicy p;
  if (orgID.empty()) return p;
  const Obj* o = tx.Get(orgID);
  if (o) {
    auto it = o->P.find("rcPolicy");
    if (it != o->P.end() && it->second.is_object()) {
      const Json& j = it->second;
      readBool(j, "enabled", p.Enabled);
      readBool(j, "requireReason", p.RequireReason);
      readBool(j, "requireTicket", p.RequireTicket);
      readBool(j, "requireMFA", p.RequireMFA);
      readBool(j, "allowControl", p.AllowControl);
      readText(j, "hours", p.Hours);
      readInt(j, "maxMinutes", p.MaxMinutes);
      readInt(j, "idleMinutes", p.IdleMinutes);
      readBool(j, "record", p.Record);
      readInt(j, "retentionDays", p.RetentionDays);
      readBool(j, "unattended", p.Unattended);
      readText(j, "unattendedBy", p.UnattendedBy);
      readText(j, "unattendedUntil", p.UnattendedUntil);
      readText(j, "contract", p.Contract);
    }
  }
  if (p.MaxMinutes <= 0) p.MaxMinutes = 120;
  if (p.RetentionDays <= 0) p.RetentionDays = 90;
  return p;
}

std::string rcPolicySummary(const rcPolicy& p) {
  if (!p.Enabled) return "Fernwartung nicht freigegeben";
  std::vector<std::string> parts;
  parts.emplace_back(p.AllowControl ? "ansehen und steuern" : "nur ansehen");
  if (!p.Hours.empty()) parts.push_back("Servicezeiten " + p.Hours);
  parts.push_back(
      fmt::format("max. {} Min., Trennung nach {} Min. Inaktivität", p.MaxMinutes, p.IdleMinutes));
  if (p.RequireMFA) parts.emplace_back("Zwei-Faktor-Pflicht");
  if (p.RequireTicket) parts.emplace_back("nur mit Ticket");
  if (p.Record) parts.push_back(fmt::format("Aufzeichnung ({} Tage)", p.RetentionDays));
  if (p.Unattended) {
    parts.push_back("unbeaufsichtigt bis " + p.UnattendedUntil + " (freigegeben von " +
                    p.UnattendedBy + ")");
  }
  return join(parts, " · ");
}

}  // namespace pelkar
