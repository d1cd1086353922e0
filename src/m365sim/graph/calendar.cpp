/*
 * Keeps one calendar per user of a simulated tenant and answers the Graph requests for its events,
 * time windows and deltas. graphCalendar resolves the user, gets the calendar from calOf, which
 * creates it on first use, and hands the request on by path and method. Events are created through
 * simCal::add, changed through finish and deleted through remove; all three draw on the counter
 * seq, so a later change has a higher number. Times arrive as text with a zone name, are compared
 * as UTC through parseSimDT and are written by simDT.
 */
#include "m365sim/graph/calendar.h"

#include <date/tz.h>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/demo_world.h"

namespace pelkar {

namespace {

constexpr std::string_view kTeamsHost = "teams.microsoft.com";

// The layouts of a client's date-time text, tried in this order.
enum class Layout { kSeven, kSeconds, kMinutes, kSecondsZ };

// Accepts plain digits only, so signs and spaces are refused. The length is checked before any
// character is read, and `out` has meaning only when the result is true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct LocalTime {
  date::local_seconds at;
  // Kept apart because local_seconds holds whole seconds; inZone joins the two again.
  int32_t nsec = 0;
};

// "YYYY-MM-DDTHH:MM" and what the layout adds, read as a wall-clock time.
std::optional<LocalTime> readLocal(std::string_view s, Layout layout) {
  int y, mo, d, h, mi, sec = 0;
  // The order matters: the size test comes before the first direct index, so s[4] to s[13] are
  // read only in a text of at least 16 characters.
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi)) {
    return std::nullopt;
  }
  size_t at = 16;
  int32_t nsec = 0;
  if (layout != Layout::kMinutes) {
    if (at >= s.size() || s[at] != ':' || !digits(s, at + 1, 2, sec)) return std::nullopt;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      size_t n = 0;
      int64_t frac = 0;
      while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') {
        // Digits after the ninth are counted but not used, which keeps the value within
        // nanoseconds.
        if (n < 9) frac = frac * 10 + (s[at + 1 + n] - '0');
        ++n;
      }
      if (n == 0 || (layout == Layout::kSeven && n != 7)) return std::nullopt;
      // Scales the fraction to nanoseconds: ".5" gives 5 with n = 1, and eight more factors of ten
      // make 500000000.
      for (size_t k = n; k < 9; ++k) frac *= 10;
      nsec = static_cast<int32_t>(frac);
      at += 1 + n;
    } else if (layout == Layout::kSeven) {
      return std::nullopt;
    }
    if (layout == Layout::kSecondsZ) {
      if (at >= s.size() || s[at] != 'Z') return std::nullopt;
      ++at;
    }
  }
  // The whole text must be used up. A trailing offset such as "+02:00" fails here, which leaves it
  // to parseRFC3339.
  if (at != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year(y), date::month(mo), date::day(d)};
  // The date type accepts any numbers when built, so ok() is what refuses the 30th of February. A
  // leap second, 60, is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return LocalTime{date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                       std::chrono::seconds(sec),
                   nsec};
}

// Null stands for UTC, and inZone depends on that. The zone database is not consulted for an empty
// name or "UTC".
const date::time_zone* zoneNamed(const std::string& name) {
  if (name.empty() || name == "UTC") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;  // Windows zone names and anything else unknown count as UTC
  }
}

Time inZone(const LocalTime& l, const date::time_zone* z) {
  // Naming a choice keeps to_sys from throwing when the clocks change. On the night they go back
  // in Berlin, 02:30 happens twice and the first one, 00:30 UTC, is taken; a time skipped in
  // spring becomes the moment of the change.
  const date::sys_seconds s =
      z ? z->to_sys(l.at, date::choose::earliest) : date::sys_seconds(l.at.time_since_epoch());
  return Time::fromUnix(s.time_since_epoch().count(), l.nsec);
}

// list, created, changed and oneEvent answer through this copy, so the stored bookkeeping such as
// _seq is handled in one place.
Json copyOut(const Json& ev) {
  return publicCopy(ev);
}

void list(ResponseWriter& w, const std::vector<const Json*>& events) {
  Json out = Json::array();
  for (const Json* e : events) out.push_back(copyOut(*e));
  simJSON(w, 200, Json{{"value", std::move(out)}});
}

bool absentOrNull(const Json& ev, const char* key) {
  const auto it = ev.find(key);
  return it == ev.end() || it->is_null();
}

Json event(std::string_view subject, const Time& start, const Time& end,
           std::initializer_list<std::pair<const char*, Json>> extra) {
  Json ev{{"subject", subject}, {"start", simDT(start)}, {"end", simDT(end)}};
  // Applied last, so an extra member replaces a default of the same name.
  for (const auto& [k, v] : extra) ev[k] = v;
  return ev;
}

// The working day `n` after `base` (midnight), Mondays to Fridays only.
Time workingDay(const Time& base, int n) {
  // Cuts the time of day, then steps forward and counts only weekdays. From a Friday, n = 1 gives
  // Monday and n = 2 Tuesday; the base day itself is never counted.
  date::sys_days day{date::floor<date::days>(base.sys())};
  while (n > 0) {
    day += date::days(1);
    const date::weekday wd{day};
    if (wd != date::Saturday && wd != date::Sunday) --n;
  }
  return Time::fromSys(day);
}

Time at(const Time& day, int h, int m) {
  return day.add(std::chrono::hours(h) + std::chrono::minutes(m));
}

// A user's mailbox local part followed by "@", from the first user of that department.
std::string seedPrefix(const simTenant& t, std::string_view department) {
  for (const Json& u : t.Users) {
    if (js(u, "department") != department) continue;
    const std::string upn = toLower(js(u, "userPrincipalName"));
    // The "@" stays in the prefix so that "anna@" does not also match "anna.b@". For a name
    // without "@", npos + 1 wraps to 0 and the result is empty, the same as when no user is found.
    return upn.substr(0, upn.find('@') + 1);
  }
  return {};
}

void created(ResponseWriter& w, const msSim& sim, simCal& cal, const simTenant& t,
             const std::string& user, const Json& body) {
  // Checked before anything is stored. A body that is no object fails here as well, because find
  // then returns end(), so the copy loop below sees only objects.
  for (const char* k : {"start", "end"}) {
    const auto v = body.find(k);
    if (v == body.end() || !v->is_object() || !parseSimDT(&*v)) {
      return simError(w, 400, "ErrorInvalidRequest", std::string(k) + " fehlt oder ungültig");
    }
  }
  Json ev = Json::object();
  for (const auto& [k, v] : body.items()) {
    // Annotations from the client are dropped; finish writes the type and the etag itself.
    if (!k.starts_with('@')) ev[k] = v;
  }
  const Json* u = t.user(user);
  // Set after the copy, so an organizer in the request is replaced by the owner of the calendar.
  ev["organizer"] = Json{
      {"emailAddress", {{"name", u ? js(*u, "displayName") : std::string()}, {"address", user}}}};
  simJSON(w, 201, copyOut(cal.add(sim, ev)));
}

void changed(ResponseWriter& w, const msSim& sim, simCal& cal, Json& ev, const Json& body) {
  if (body.is_object()) {
    for (const auto& [k, v] : body.items()) {
      // The id has to stay, because oneEvent finds events by it. Other members are replaced whole,
      // nested objects included.
      if (!k.starts_with('@') && k != "id") ev[k] = v;
    }
  }
  // Passing false keeps the creation time, while the event still gets a new change key and
  // modification time. Members the request set to null may get their defaults back here.
  cal.finish(sim, ev, false);
  simJSON(w, 200, copyOut(ev));
}

void oneEvent(ResponseWriter& w, const Request& r, const msSim& sim, simCal& cal,
              const std::string& id, const Json& body) {
  Json* ev = nullptr;
  for (Json& e : cal.events) {
    if (js(e, "id") == id) {
      ev = &e;
      break;
    }
  }
  if (!ev) {
    return simError(w, 404, "ErrorItemNotFound",
                    "The specified object was not found in the store.");
  }
  const std::string& method = r.method();
  if (method == "GET") return simJSON(w, 200, copyOut(*ev));
  if (method == "PATCH") return changed(w, sim, cal, *ev, body);
  if (method == "DELETE") {
    // `ev` points to the element this removes and must not be used afterwards.
    cal.remove(id);
    return simNoContent(w);
  }
  simError(w, 405, "MethodNotAllowed", "Methode nicht simuliert");
}

}  // namespace

Json simDT(const Time& t) {
  const Time u = t.utc();
  const date::sys_seconds s{std::chrono::seconds(u.sec)};
  // Graph writes seven decimals, units of 100 ns: 123456789 ns becomes ".1234567" and 5000 ns
  // ".0000050". parseSimDT reads this form with its first layout.
  return Json{
      {"dateTime", date::format("%Y-%m-%dT%H:%M:%S", s) + fmt::format(".{:07}", u.nsec / 100)},
      {"timeZone", "UTC"}};
}

std::optional<Time> parseSimDT(const Json* dt) {
  if (!dt) return std::nullopt;
  const std::string text = js(*dt, "dateTime");
  if (text.empty()) return std::nullopt;
  const date::time_zone* z = zoneNamed(js(*dt, "timeZone"));
  // Texts without an offset are wall-clock times in the given zone: 09:00:00 with Europe/Berlin is
  // 07:00 UTC in summer. Only when no such layout fits is an offset in the text looked for, and
  // then the offset counts and timeZone is ignored.
  for (Layout l : {Layout::kSeven, Layout::kSeconds, Layout::kMinutes}) {
    if (const auto local = readLocal(text, l)) return inZone(*local, z);
  }
  if (const auto t = parseRFC3339(text)) return t->utc();
  if (const auto local = readLocal(text, Layout::kSecondsZ)) return inZone(*local, z);
  // The last attempt drops everything from the first dot on, so "09:00:00.123abc" after a valid
  // date still reads as 09:00:00.
  if (const size_t dot = text.find('.', 1); dot != std::string::npos) {
    if (const auto local = readLocal(std::string_view(text).substr(0, dot), Layout::kSeconds)) {
      return inZone(*local, z);
    }
  }
  return std::nullopt;
}

simWindow calWindow(const Request& r) {
  simWindow win;
  const std::string from = r.query("startDateTime");
  const std::string to = r.query("endDateTime");
  // Wrapped as UTC date-times so that the query parameters go through the same parser as event
  // times.
  const Json a{{"dateTime", from}, {"timeZone", "UTC"}};
  const Json b{{"dateTime", to}, {"timeZone", "UTC"}};
  const auto start = parseSimDT(&a);
  const auto end = parseSimDT(&b);
  if (start) win.start = *start;
  if (end) win.end = *end;
  // Set only when both ends could be read; without it, start and end must not be used as a window.
  win.ok = start && end;
  return win;
}

Json& simCal::add(const msSim& sim, const Json& ev) {
  // Counted once for the id and again in finish, so the first event of a new calendar has 1 in its
  // id and 2 in _seq. The counter keeps ids apart even when the clock gives the same nanosecond
  // twice.
  ++seq;
  Json e = ev.is_object() ? ev : Json::object();
  e["id"] = "AAMkAD" + base64RawUrlEncode(fmt::format("evt-{}-{}", sim.now().unixNanos(), seq));
  // Needs the id to be set already, because the web link and the meeting link are built from it.
  finish(sim, e, true);
  events.push_back(std::move(e));
  return events.back();
}

// Brings an event into its complete form after each creation or change. With seq at 7 the change
// key is "ck7" and the etag W/"ck7", so both differ after each write.
void simCal::finish(const msSim& sim, Json& ev, bool created) {
  ev["_seq"] = ++seq;
  const std::string now = simNow(sim);
  if (created) {
    ev["createdDateTime"] = now;
    ev["@odata.type"] = "#microsoft.graph.event";
  }
  ev["lastModifiedDateTime"] = now;
  const std::string ck = fmt::format("ck{}", seq);
  ev["changeKey"] = ck;
  ev["@odata.etag"] = "W/\"" + ck + "\"";

  // Readers can rely on these members having a value: a null is replaced just like a missing one.
  // The second group below is filled only when missing, so an explicit null stays there.
  const std::pair<const char*, Json> orNull[] = {
      {"subject", ""},
      {"location", Json{{"displayName", ""}}},
      {"body", Json{{"contentType", "text"}, {"content", ""}}},
      {"attendees", Json::array()},
      {"categories", Json::array()},
      {"organizer", Json{{"emailAddress", {{"name", "Kalender"}, {"address", ""}}}}},
      {"type", "singleInstance"},
  };
  for (const auto& [k, v] : orNull) {
    if (absentOrNull(ev, k)) ev[k] = v;
  }
  const std::pair<const char*, Json> absent[] = {
      {"showAs", "busy"}, {"sensitivity", "normal"}, {"isAllDay", false}, {"isCancelled", false}};
  for (const auto& [k, v] : absent) {
    if (!ev.contains(k)) ev[k] = v;
  }

  const std::string id = js(ev, "id");
  const auto online = ev.find("isOnlineMeeting");
  if (online != ev.end() && online->is_boolean() && online->get<bool>()) {
    const auto om = ev.find("onlineMeeting");
    // A link that exists is kept, so changing the event does not move its meeting to another
    // address.
    if (om == ev.end() || !om->is_object() || js(*om, "joinUrl").empty()) {
      const std::string b = base64RawUrlEncode(id);
      // Ids share a long beginning, and what sets them apart, the clock and the counter, is at the
      // end, so the tail is used. An id of 40 characters encodes to 54, of which the last 40
      // remain.
      const std::string tail = b.size() > 40 ? b.substr(b.size() - 40) : b;
      ev["onlineMeeting"] =
          Json{{"joinUrl", "https://" + std::string(kTeamsHost) + "/l/meetup-join/19%3ameeting_" +
                               tail + "%40thread.v2/0"}};
      ev["onlineMeetingProvider"] = "teamsForBusiness";
    }
  } else {
    // Reached for false, for a missing member and for any value that is no boolean; a link from an
    // earlier online meeting is cleared.
    ev["isOnlineMeeting"] = false;
    ev["onlineMeeting"] = nullptr;
    ev["onlineMeetingProvider"] = "unknown";
  }
  ev["webLink"] = "https://" + std::string(kOutlookWebHost) + "/calendar/item/" + pathEscape(id);
}

bool simCal::remove(std::string_view id) {
  const auto it =
      std::find_if(events.begin(), events.end(), [id](const Json& e) { return js(e, "id") == id; });
  if (it == events.end()) return false;
  // Copied before the erase, since both the event and a view into its id end with it.
  const std::string gid = js(*it, "id");
  events.erase(it);
  // The deletion takes a number from the same counter as the changes, so it has its place in their
  // order.
  gone.push_back(simTomb{gid, ++seq});
  return true;
}

// Returns the events that overlap the window, not just those inside it; touching ends do not
// count. An event from 09:00 to 10:00 is missing from a window that starts at 10:00 and present in
// one that starts at 09:59. Events whose times cannot be read are left out. The pointers hold only
// until the events change.
std::vector<const Json*> simCal::inWindow(const Time& start, const Time& end) const {
  std::vector<const Json*> out;
  for (const Json& e : events) {
    const auto s = e.find("start");
    const auto f = e.find("end");
    const auto from = parseSimDT(s == e.end() ? nullptr : &*s);
    const auto to = parseSimDT(f == e.end() ? nullptr : &*f);
    if (from && to && *from < end && start < *to) out.push_back(&e);
  }
  return out;
}

// Fills the mailboxes of at most two people, found by department; other calendars stay empty. The
// team meeting is added to both, and each copy gets an id of its own. The hours are UTC, since the
// days start at midnight UTC.
void simCal::seed(const msSim& sim, const simTenant& t, std::string_view upn) {
  const Time base = Time::fromSys(date::floor<date::days>(sim.now().sys()));
  const Time d1 = workingDay(base, 1), d2 = workingDay(base, 2), d3 = workingDay(base, 3);
  const Json busy = "busy";
  const Json meeting = event("Teamsitzung Technik", at(d2, 9, 0), at(d2, 9, 30),
                             {{"showAs", busy}, {"isOnlineMeeting", true}});
  const std::string boss = seedPrefix(t, "Geschäftsführung");
  const std::string tech = seedPrefix(t, "Technik");
  // The empty test is needed because starts_with is true for an empty prefix, which would give
  // these events to each user.
  if (!boss.empty() && upn.starts_with(boss)) {
    add(sim, event("Arzttermin", at(d1, 13, 0), at(d1, 14, 0),
                   {{"sensitivity", "private"},
                    {"showAs", busy},
                    {"location", Json{{"displayName", "Praxis"}}}}));
    add(sim, meeting);
    add(sim, event("Angebot Neukunde besprechen", at(d3, 14, 0), at(d3, 15, 0),
                   {{"showAs", busy}, {"location", Json{{"displayName", "Büro"}}}}));
  } else if (!tech.empty() && upn.starts_with(tech)) {
    add(sim, event("Elternabend", at(d1, 15, 30), at(d1, 17, 0),
                   {{"sensitivity", "private"}, {"showAs", busy}}));
    add(sim, meeting);
    const Time d5 = workingDay(base, 5);
    // An all-day event runs from midnight to the next midnight, so its end is the first moment
    // after it.
    add(sim, event("Schulung Microsoft Intune", d5, d5.add(std::chrono::hours(24)),
                   {{"showAs", "oof"}, {"isAllDay", true}}));
  }
}

simCal& calOf(const msSim& sim, simTenant& t, const Json& user) {
  if (!t.cals) t.cals = std::make_shared<simCalStore>();
  // Keyed by the user's id and not by the name in the path, so requests that reach the same user
  // by different names share one calendar.
  const std::string key = toLower(js(user, "id"));
  auto it = t.cals->cals.find(key);
  if (it == t.cals->cals.end()) {
    // Seeding is tied to the insertion, so it happens once: events deleted later do not come back
    // with the next request.
    it = t.cals->cals.emplace(key, simCal{}).first;
    if (t.ID == demo::kProviderTenantId) {
      it->second.seed(sim, t, toLower(js(user, "userPrincipalName")));
    }
  }
  return it->second;
}

bool graphCalendar(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                   const Json& body) {
  if (segs.size() < 3 || segs[0] != "users" ||
      (segs[2] != "events" && segs[2] != "calendar" && segs[2] != "calendarView")) {
    return false;
  }
  const simSegments raw = simRawGraphSegments(r);
  // Taken from the raw path and unescaped here. A malformed escape becomes an empty name, which is
  // looked up like any other.
  const std::string user = raw.size() > 1 ? pathUnescape(raw[1]).value_or("") : "";
  const Json* u = t.user(user);
  if (!u) {
    simError(w, 404, "ErrorInvalidUser", "The requested user '" + user + "' is invalid.");
    return true;
  }
  // Comes after the user check, so a request for an unknown user creates no calendar.
  simCal& cal = calOf(sim, t, *u);

  // Index of the segment that names the collection: 2 in users/x/events, 3 in
  // users/x/calendar/events. It lets both spellings share the code below.
  size_t at = 2;
  if (segs[2] == "calendar") {
    if (segs.size() == 3 && r.method() == "GET") {
      simJSON(w, 200,
              Json{{"id", "cal-" + user},
                   {"name", "Kalender"},
                   {"canEdit", true},
                   {"owner", {{"address", user}}}});
      return true;
    }
    if (segs.size() == 3 || (segs[3] != "events" && segs[3] != "calendarView")) {
      simError(w, 404, "NotFound", "Kalender-Unterpfad nicht simuliert");
      return true;
    }
    at = 3;
  }
  // Counts the segments after the collection. It cannot wrap below zero, because each way to get
  // here has made sure that segs[at] exists.
  const size_t rest = segs.size() - at - 1;
  if (segs[at] == "events") {
    if (rest == 0 && r.method() == "GET") {
      std::vector<const Json*> all;
      for (const Json& e : cal.events) all.push_back(&e);
      list(w, all);
    } else if (rest == 0 && r.method() == "POST") {
      created(w, sim, cal, t, user, body);
    } else if (rest == 1) {
      const std::string& seg = raw.size() > at + 1 ? raw[at + 1] : segs[at + 1];
      // If the id cannot be unescaped, the raw segment is used as it stands, so the lookup simply
      // fails to match or finds that literal id.
      oneEvent(w, r, sim, cal, pathUnescape(seg).value_or(seg), body);
    } else {
      simError(w, 404, "NotFound", "Ereignis-Unterpfad nicht simuliert");
    }
    return true;
  }
  const simWindow win = calWindow(r);
  // Tested before win.ok, so a delta request without a readable window still reaches calDelta,
  // which is given the window with its ok flag.
  if (rest >= 1 && segs[at + 1] == "delta") {
    calDelta(w, r, cal, win);
  } else if (win.ok) {
    list(w, cal.inWindow(win.start, win.end));
  } else {
    simError(w, 400, "BadRequest",
             "The request must include the startDateTime and endDateTime query parameters.");
  }
  return true;
}

}  // namespace pelkar
