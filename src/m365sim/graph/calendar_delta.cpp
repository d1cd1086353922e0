// The delta form of the calendar view. The sync state lives in the token (window and the
// calendar's counter when it was issued) and in the calendar's versions and tombstones, so
// the simulator keeps nothing per client.

#include <charconv>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/msgraph.h"
#include "m365sim/graph/calendar.h"

namespace pelkar {

namespace {

void syncStateGone(ResponseWriter& w) {
  simError(w, 410, "SyncStateNotFound", "The sync state generation is not found.");
}

Time readBound(std::string_view text) {
  const auto t = parseRFC3339(text);
  return t ? t->utc() : Time{};
}

int64_t readVersion(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

Json removal(std::string_view id) {
  return Json{{"id", id}, {"@removed", {{"reason", "deleted"}}}};
}

// "https://" + the host the client addressed + its path, as it reached the front door.
std::string deltaLink(const Request& r, std::string_view token) {
  std::string_view p = r.rawPath();
  if (p.starts_with("/sim/")) p.remove_prefix(5);
  const size_t slash = p.find('/');
  const std::string_view host = p.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : p.substr(slash + 1);
  return fmt::format("https://{}/{}?$deltatoken={}", host, path, token);
}

}  // namespace

void calDelta(ResponseWriter& w, const Request& r, simCal& cal, const simWindow& win) {
  Time start = win.start;
  Time end = win.end;
  int64_t known = 0;
  if (const std::string token = r.query("$deltatoken"); !token.empty()) {
    const auto text = base64RawUrlDecode(token);
    if (!text) return syncStateGone(w);
    std::vector<std::string_view> parts;
    std::string_view rest = *text;
    for (size_t bar; (bar = rest.find('|')) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 3) return syncStateGone(w);
    start = readBound(parts[0]);
    end = readBound(parts[1]);
    known = readVersion(parts[2]);
    if (known > cal.seq) return syncStateGone(w);
  } else if (start.isZero() || end.isZero()) {
    return simError(w, 400, "BadRequest",
                    "The request must include the startDateTime and endDateTime query parameters.");
  }

  Json items = Json::array();
  const std::vector<const Json*> inside = cal.inWindow(start, end);
  for (const Json* e : inside) {
    if (e->value("_seq", int64_t{0}) > known) items.push_back(publicCopy(*e));
  }
  if (known > 0) {
    // An event changed so that it left the window is gone for this client: without the
    // removal it would keep showing it.
    for (const Json& e : cal.events) {
      if (e.value("_seq", int64_t{0}) <= known) continue;
      if (std::find(inside.begin(), inside.end(), &e) != inside.end()) continue;
      items.push_back(removal(js(e, "id")));
    }
    for (const simTomb& g : cal.gone) {
      if (g.seq > known) items.push_back(removal(g.id));
    }
  }
  const std::string token = base64RawUrlEncode(
      fmt::format("{}|{}|{}", formatRFC3339(start), formatRFC3339(end), cal.seq));
  simJSON(w, 200, Json{{"value", std::move(items)}, {"@odata.deltaLink", deltaLink(r, token)}});
}

}  // namespace pelkar
