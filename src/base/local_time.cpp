#include "base/local_time.h"

#include <date/tz.h>

#include <cstdlib>
#include <string>

namespace pelkar {

namespace {

const date::time_zone* utcZone() {
  static const date::time_zone* z = date::locate_zone("Etc/UTC");
  return z;
}

const date::time_zone* zoneFor(const char* tz) {
  try {
    if (!tz) return date::current_zone();
    std::string name(tz);
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (name.empty()) return utcZone();
    // A path into the zone database names the zone by its tail.
    if (auto at = name.find("zoneinfo/"); name[0] == '/' && at != std::string::npos) {
      name.erase(0, at + 9);
    }
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return utcZone();
  }
}

}  // namespace

const date::time_zone* localZone() {
  // The lookup walks the zone table; remember it for as long as TZ says the same.
  thread_local std::string lastTZ;
  thread_local bool lastSet = false;
  thread_local const date::time_zone* last = nullptr;
  const char* tz = std::getenv("TZ");
  bool set = tz != nullptr;
  if (last && set == lastSet && (!set || lastTZ == tz)) return last;
  last = zoneFor(tz);
  lastSet = set;
  lastTZ = set ? tz : "";
  return last;
}

date::local_seconds toLocal(const Time& t) {
  return toLocal(localZone(), t);
}

Time fromLocal(date::local_seconds lt) {
  return fromLocal(localZone(), lt);
}

date::local_seconds toLocal(const date::time_zone* zone, const Time& t) {
  date::sys_seconds s{std::chrono::seconds(t.sec)};
  return zone->to_local(s);
}

Time fromLocal(const date::time_zone* zone, date::local_seconds lt) {
  date::local_info info = zone->get_info(lt);
  auto sys = lt.time_since_epoch() - info.first.offset;
  return Time::fromUnix(sys.count());
}

namespace {

void put2(std::string& out, unsigned v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}

// "dd.mm.yyyy" by hand: a detail report writes hundreds of thousands of them, and
// date::format goes through a stream each time. Years outside four digits are left to it.
bool appendDateDE(std::string& out, date::local_days day) {
  const date::year_month_day ymd{day};
  const int y = int(ymd.year());
  if (y < 1000 || y > 9999) return false;
  put2(out, unsigned(ymd.day()));
  out += '.';
  put2(out, unsigned(ymd.month()));
  out += '.';
  put2(out, unsigned(y / 100));
  put2(out, unsigned(y % 100));
  return true;
}

}  // namespace

std::string localDateDE(const Time& t) {
  const date::local_days day = date::floor<date::days>(toLocal(t));
  std::string out;
  out.reserve(10);
  if (appendDateDE(out, day)) return out;
  return date::format("%d.%m.%Y", day);
}

std::string localMinuteDE(const Time& t) {
  const auto minute = date::floor<std::chrono::minutes>(toLocal(t));
  const date::local_days day = date::floor<date::days>(minute);
  std::string out;
  out.reserve(16);
  if (!appendDateDE(out, day)) return date::format("%d.%m.%Y %H:%M", minute);
  const auto since = unsigned((minute - day).count());
  out += ' ';
  put2(out, since / 60);
  out += ':';
  put2(out, since % 60);
  return out;
}

std::string localDateISO(const Time& t) {
  return date::format("%F", date::floor<date::days>(toLocal(t)));
}

}  // namespace pelkar
