#pragma once
// The users' calendars of a simulated tenant: events with a version counter and tombstones,
// so that the delta form of the calendar view can be answered from the token alone, the
// seeded appointments of the provider's staff and the Graph routes. Runs with the simulator's
// mutex held.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "m365sim/core/routing.h"

namespace pelkar {

// The record a deleted event leaves, so that a later delta call can report it.
struct simTomb {
  std::string id;
  int64_t seq = 0;  // the counter value of the deletion
};

struct simCal {
  simList events;  // in creation order
  std::vector<simTomb> gone;
  int64_t seq = 0;  // moves on every creation, change and deletion

  // Stores a copy of `ev` under a new id, completed by finish; returns the stored event.
  Json& add(const msSim& sim, const Json& ev);
  // Stamps version, times and change key and fills the defaults.
  void finish(const msSim& sim, Json& ev, bool created);
  // Deletes the first event with exactly this id, leaving a tombstone; false when none has it.
  bool remove(std::string_view id);
  // The events whose start and end read and overlap (start, end) strictly, in creation order.
  std::vector<const Json*> inWindow(const Time& start, const Time& end) const;
  // The demo appointments of the provider's managing director and technician, recognised by
  // the lower-case sign-in name `upn`.
  void seed(const msSim& sim, const simTenant& t, std::string_view upn);
};

// One tenant's calendars by the user's lower-case object id.
struct simCalStore {
  std::map<std::string, simCal, std::less<>> cals;
};

// The calendar of the user record, one whether the request named the user by object id or by
// sign-in name; made (and in the provider's tenant seeded) on first use.
simCal& calOf(const msSim& sim, simTenant& t, const Json& user);

// {"dateTime": seven fraction digits, no zone, "timeZone": "UTC"}.
Json simDT(const Time& t);
// A Graph date-time object read as an instant; a zone name the zone database does not know
// (Windows names among them) counts as UTC.
std::optional<Time> parseSimDT(const Json* dt);

// The window of a calendar view from "startDateTime" and "endDateTime"; a bound that is
// missing or does not read is the zero time.
struct simWindow {
  Time start;
  Time end;
  bool ok = false;
};
simWindow calWindow(const Request& r);

bool graphCalendar(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                   const Json& body);

// The delta form of the calendar view; writes the whole answer.
void calDelta(ResponseWriter& w, const Request& r, simCal& cal, const simWindow& win);

}  // namespace pelkar
