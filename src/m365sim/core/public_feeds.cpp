// The two public release feeds, answered without a token: the Windows release-information
// page and the Apple software-update asset catalogue. Fixed data; only the dates follow the
// request's clock.

#include <array>

#include <date/date.h>
#include <fmt/format.h>

#include "base/msgraph.h"
#include "m365sim/core/sim.h"

namespace pelkar {

namespace {

// One table row of the release page; `daysBack` is subtracted from the request's day to give the
// availability date.
struct ReleaseRow {
  std::string_view label;
  int daysBack;
  std::string_view build;
};

// The position of a row also sets its KB number, so a row inserted in the middle renumbers those
// after it. An empty label leaves the "Update type" cell empty.
constexpr std::array<ReleaseRow, 9> kWindows11{{
    {"2026-10 B", 17, "26200.6899"},
    {"2026-09 D", 31, "26200.6725"},
    {"2026-09 B", 49, "26200.6584"},
    {"2026-10 B", 17, "26100.6899"},
    {"2026-09 D", 31, "26100.6725"},
    {"2026-09 B", 49, "26100.6584"},
    {"2026-08 B", 77, "26100.4946"},
    {"", 760, "26100.1742"},
    {"2025-10 B", 382, "22631.6060"},
}};
constexpr std::array<ReleaseRow, 2> kWindows10{{
    {"2026-10 B", 17, "19045.6466"},
    {"2026-09 B", 49, "19045.6332"},
}};

// Cuts the time down to its UTC day, so all dates within one answer count from the same midnight.
date::sys_days today(const Time& now) {
  return date::floor<date::days>(now.sys());
}

std::string dayText(date::sys_days d) {
  return date::format("%F", d);
}

// Same day of month, months ahead; a day the month lacks rolls over into the next one.
std::string monthsAhead(date::sys_days d, int months) {
  const date::year_month_day ymd{d};
  // Adding to year and month alone carries over the year end and can't produce an invalid day:
  // 2025-11 plus 3 is 2026-02.
  const date::year_month target = date::year_month{ymd.year(), ymd.month()} + date::months(months);
  const date::sys_days first{target / date::day(1)};
  // Counting days from the first of the month does the rollover: 2025-11-30 plus 3 months is
  // 2026-02-01 plus 29 days, which is 2026-03-02.
  return dayText(first + date::days(static_cast<unsigned>(ymd.day()) - 1));
}

// A template because the two tables differ in length, which is part of the array type.
template <size_t N>
std::string releasePage(const std::array<ReleaseRow, N>& rows, date::sys_days now) {
  std::string page =
      "<html><body><h1>Windows release information (Simulator)</h1>"
      "<strong>Version 25H2 (OS build 26200)</strong>"
      "<strong>Version 24H2 (OS build 26100)</strong>"
      "<strong>Version 23H2 (OS build 22631)</strong>"
      "<strong>Version 22H2 (OS build 19045)</strong>"
      "<table><tr><th>Servicing option</th><th>Update type</th><th>Availability date</th>"
      "<th>Build</th><th>KB article</th></tr>";
  for (size_t i = 0; i < rows.size(); ++i) {
    // The first row gets "KB5060000", the ninth "KB5060008".
    page += fmt::format(
        "<tr><td>General Availability Channel</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>KB50{:05d}</td></tr>",
        rows[i].label, dayText(now - date::days(rows[i].daysBack)), rows[i].build, 60000 + i);
  }
  page += "</table></body></html>";
  return page;
}

Json asset(std::string_view version, std::string_view build, date::sys_days posted,
           const std::string& expires, const Json& devices) {
  Json e{{"ProductVersion", version},
         {"Build", build},
         {"PostingDate", dayText(posted)},
         {"SupportedDevices", devices}};
  // Without an expiry the key is left out altogether, so a reader must expect it to be absent.
  if (!expires.empty()) e["ExpirationDate"] = expires;
  return e;
}

// Builds both asset sets relative to `d`. For 2026-10-31, back(3) is 2026-10-28 and monthsAhead(d,
// 3) is 2027-01-31. The watch entry stands in the "iOS" set, so its readers have to tell devices
// apart by "SupportedDevices".
Json catalogue(date::sys_days d) {
  const Json ios = Json::array({"iPhone17,3", "iPhone16,1", "iPhone15,2", "iPad14,1"});
  const Json mac = Json::array({"Mac16,12", "Mac15,3", "MacBookAir10,1"});
  const auto back = [&](int n) { return d - date::days(n); };
  return Json{
      {"PublicAssetSets",
       {{"iOS", Json::array({asset("26.1", "23B85", back(3), monthsAhead(d, 3), ios),
                             asset("26.0.1", "23A355", back(31), monthsAhead(d, 2), ios),
                             asset("18.7.2", "22H124", back(10), monthsAhead(d, 3), ios),
                             asset("11.1", "22R100", back(3), "", Json::array({"Watch7,1"}))})},
        {"macOS", Json::array({asset("26.1", "25B78", back(3), "", mac),
                               asset("26.0.1", "25A362", back(31), "", mac),
                               asset("15.7.2", "24G325", back(10), "", mac)})}}}};
}

}  // namespace

// Returns false with nothing written when the request is not for a feed, and ServeHTTP then goes
// on to the token check. The Apple host answers on any path.
bool msSim::simPublic(ResponseWriter& w, Request&, std::string_view host, std::string_view path) {
  const date::sys_days d = today(now().utc());
  if (host == kAppleFeedHost) {
    simJSON(w, 200, catalogue(d));
    return true;
  }
  if (host != kDocsFeedHost || path.find("release-information") == std::string_view::npos) {
    return false;
  }
  // A release-information path that doesn't contain "windows10" gets the Windows 11 page.
  const std::string page = path.find("windows10") != std::string_view::npos
                               ? releasePage(kWindows10, d)
                               : releasePage(kWindows11, d);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(page);
  return true;
}

}  // namespace pelkar
