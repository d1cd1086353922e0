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
  date::sys_seconds s{std::chrono::seconds(t.sec)};
  return localZone()->to_local(s);
}

Time fromLocal(date::local_seconds lt) {
  date::local_info info = localZone()->get_info(lt);
  auto sys = lt.time_since_epoch() - info.first.offset;
  return Time::fromUnix(sys.count());
}

std::string localDateDE(const Time& t) {
  return date::format("%d.%m.%Y", date::floor<date::days>(toLocal(t)));
}

std::string localMinuteDE(const Time& t) {
  return date::format("%d.%m.%Y %H:%M", date::floor<std::chrono::minutes>(toLocal(t)));
}

}  // namespace pelkar
