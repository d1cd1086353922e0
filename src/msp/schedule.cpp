/*
 * Plans technicians' visits and calls for tickets: it serves a board of appointments and open work
 * items, books or moves appointments, changes their status and exports one as an iCalendar entry.
 * The handlers check the request first, then do their work inside one store transaction and send
 * the answer after it has ended. An appointment is a stored object linked to a work item, a
 * technician and an org, and the org decides who may see it. Board, mails, calendar entry and
 * reminder job read that same object through shared helpers for status, local time and kind
 * labels. The kind table has to be built before any of this runs, since labels and the check of a
 * requested kind depend on it.
 */
#include "msp/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/content_line.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "base/version.h"
#include "model/classes.h"
#include "model/create.h"
#include "model/history.h"
#include "msp/customer_mail.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kAppointment = "Appointment";
constexpr std::string_view kApptNotFound = "Objekt nicht gefunden";
constexpr std::string_view kApptForbidden = "Keine Berechtigung für diese Aktion";
constexpr int64_t kApptMaxMinutes = 1440;
constexpr int64_t kSchedDays = 7;
constexpr int64_t kSchedMaxDays = 42;

// Empty until buildApptKinds has run and read without a lock, so it must be filled before requests
// are served.
std::vector<ApptKind> gApptKinds;

// The weekday names by date::weekday's encoding (0 = Sunday), so no C locale decides them.
constexpr std::array<std::string_view, 7> kWeekdaysDE = {
    "Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"};

// One instant in the server's local time, split into what the texts print.
struct ApptLocal {
  date::year_month_day ymd;
  date::weekday wd;
  int hour = 0, minute = 0;
};

// Floors the local time to its day and takes the rest as time of day. Seconds are dropped, not
// rounded: 14:05:59 prints as 14:05.
ApptLocal apptLocal(const Time& t) {
  const date::local_seconds ls = toLocal(t);
  const date::local_days day = date::floor<date::days>(ls);
  const auto tod = date::hh_mm_ss<std::chrono::seconds>(ls - day);
  return {date::year_month_day{day}, date::weekday{day}, static_cast<int>(tod.hours().count()),
          static_cast<int>(tod.minutes().count())};
}

// Day first with leading zeros: 3 February 2025 gives "03.02.2025".
std::string apptDate(const ApptLocal& p) {
  return fmt::format("{:02}.{:02}.{:04}", unsigned(p.ymd.day()), unsigned(p.ymd.month()),
                     int(p.ymd.year()));
}

std::string apptHM(const ApptLocal& p) {
  return fmt::format("{:02}:{:02}", p.hour, p.minute);
}

// Times as stored: UTC, whole seconds.
std::string apptUTC(const Time& t) {
  return formatRFC3339(t.truncateToSeconds().utc());
}

// A missing status counts as planned. Comparisons go through here, otherwise an appointment stored
// without a status would be passed over by the reminder job.
std::string apptStatus(const Obj& a) {
  std::string s = a.S("status");
  return s.empty() ? std::string("planned") : s;
}

std::string apptCompany(const Tx& tx) {
  const std::string c = tx.SettingStr("companyName", "");
  return c.empty() ? std::string(kProductName) : c;
}

// The address a customer mail goes to: "email", else "upn"; empty unless it holds "@".
std::string apptAddress(const Obj& user) {
  std::string to = user.S("email");
  // Only an empty "email" gives way to "upn". A filled "email" without "@" yields no address, even
  // if "upn" holds one.
  if (to.empty()) to = user.S("upn");
  return to.find('@') == std::string::npos ? std::string() : to;
}

// The five work-item classes the board lists (activities are booked, but not offered).
bool boardWorkItem(std::string_view cls) {
  return isWorkItem(cls) && !isActivity(cls);
}

// One list serves all work-item classes. The match is exact, so an empty or unlisted status counts
// as open and the item stays on the board.
bool closedStatus(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kClosed = {
      "Closed", "Failed", "Skipped", "Rejected", "Resolved", "Cancelled", "Completed"};
  return std::find(kClosed.begin(), kClosed.end(), s) != kClosed.end();
}

// ---- the board ----------------------------------------------------------------------------

// A date "YYYY-MM-DD" as Go's time.Parse with that layout reads it: all digits, a valid day.
std::optional<date::local_days> schedDay(std::string_view s) {
  // The length is tested first, which makes the fixed positions used here and below valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int v[3] = {0, 0, 0};
  const size_t from[3] = {0, 5, 8}, len[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = from[i]; k < from[i] + len[i]; ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      v[i] = v[i] * 10 + (s[k] - '0');
    }
  }
  const date::year_month_day ymd{date::year(v[0]), date::month(unsigned(v[1])),
                                 date::day(unsigned(v[2]))};
  // Catches what the digit test lets through, such as 2025-02-30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return date::local_days{ymd};
}

// Reads the requested number of days and falls back to 7 for anything unusable. "14" and "+14"
// give 14, while "", "abc", "-5" and "0014" give 7. At most three characters are read, so the sum
// cannot overflow.
int64_t boardDays(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.size() > 3) return kSchedDays;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') neg = s[i++] == '-';
  // A sign with nothing after it is no number.
  if (i == s.size()) return kSchedDays;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return kSchedDays;
    v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  // Out of range means the default, not the nearest bound: "43" gives 7, not 42.
  return v < 1 || v > kSchedMaxDays ? kSchedDays : v;
}

// A valid date is taken as it is, whatever its weekday. Only without one does the window start on
// the Monday of the current local week.
date::local_days windowStart(const Tx& tx, std::string_view from) {
  if (auto d = schedDay(from)) return *d;
  const date::local_days today = date::floor<date::days>(toLocal(tx.now()));
  // Monday is 1 in date::weekday's encoding; a Sunday (0) goes back six days.
  const unsigned wd = date::weekday{today}.c_encoding();
  // A Wednesday (3) gives (3 + 6) % 7 = 2 days back, a Monday (1) gives 0.
  return today - date::days((wd + 6) % 7);
}

// The query values go in unchecked because scheduleBoard puts defaults in place of an unusable
// start or length. The answer is built as text inside the transaction, so nothing refers to stored
// objects once Read returns.
void hSchedule(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  std::string out = app.store().Read([&](const Tx& tx) {
    return scheduleBoard(tx, p, q.query("from"), q.query("days"), q.query("tech"));
  });
  writeJSONText(w, std::move(out));
}

// ---- booking --------------------------------------------------------------------------------

struct SaveRequest {
  // The texts as sent. An empty id books a new appointment, and an empty workItem on an edit keeps
  // the stored one.
  std::string id, workItem, technician, start, kind, location, notes, title;
  // Zero or less stands for the default length, which hScheduleSave fills in.
  int64_t minutes = 0;
  bool notify = false;
};

// Fills the request from the JSON body through a table of member names and target fields; a new
// text member needs one more row there. A member that cannot be read ends the request with 400,
// before any transaction is opened.
SaveRequest decodeSave(const Request& q) {
  const Json body = readBodyObject(q);
  SaveRequest s;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &s.id},       {"workItem", &s.workItem}, {"technician", &s.technician},
      {"start", &s.start}, {"kind", &s.kind},         {"location", &s.location},
      {"notes", &s.notes}, {"title", &s.title}};
  for (const auto& t : texts) {
    if (!readMember(body, t.first, *t.second)) throw ApiError(400, std::string(kBadRequest));
  }
  if (!readMember(body, "notify", s.notify)) throw ApiError(400, std::string(kBadRequest));
  // Without this member minutes stays 0 and later becomes 60; a value that is no whole number is
  // refused.
  if (const Json* m = memberValue(body, "minutes"); m && !jsonWhole(*m, s.minutes)) {
    throw ApiError(400, std::string(kBadRequest));
  }
  return s;
}

// Whether two appointments of the technician overlap; touching ends do not.
bool apptOverlaps(const Time& aStart, const Time& aEnd, const Time& bStart, const Time& bEnd) {
  // 9:00–10:00 against 10:00–11:00 fails the second test, as 10:00 is not after 10:00. 9:00–10:01
  // would pass both.
  return aStart < bEnd && aEnd > bStart;
}

// Overlaps are reported here and do not prevent the booking. An empty notified means that no mail
// was handed over.
struct SaveResult {
  std::string id;
  std::vector<std::string> conflicts;
  std::string notified;
};

// Creates or changes the appointment, records it in the work item's history, lists overlaps and
// prepares the customer mail, all in the caller's write transaction. The caller passes start and
// end in whole seconds and a kind from the table, since an unknown one would leave the label empty
// in title and history.
SaveResult saveAppointment(App& app, Tx& tx, const Perm& p, const SaveRequest& s, const Time& start,
                           const Time& end, const std::string& kind) {
  // Every check first, so a refusal leaves the store as it was.
  const Obj* tech = tx.Get(s.technician);
  if (!tech || !isTechnician(tx, *tech)) throw ApiError(400, "Bitte einen Techniker wählen");
  const Obj* existing = nullptr;
  std::string wiID = s.workItem;
  if (!s.id.empty()) {
    existing = tx.Get(s.id);
    // An unknown id, an object of another class and an org the user may not see all get the same
    // answer.
    if (!existing || existing->Class != kAppointment || !p.SeesOrg(existing->R1("org"))) {
      throw ApiError(404, std::string(kApptNotFound));
    }
    if (wiID.empty()) wiID = existing->R1("workItem");
  }
  const Obj* wi = tx.Get(wiID);
  // The work item's org is tested separately from the appointment's, because an edit may move the
  // appointment to another ticket.
  if (!wi || !isWorkItem(wi->Class) || !p.SeesOrg(wi->R1("org"))) {
    throw ApiError(400, "Bitte ein Ticket wählen");
  }
  // A new time already past would be announced to the customer as an appointment to keep; an
  // appointment that keeps its old time may still be edited afterwards.
  const bool newTime = !existing || existing->T("start") != start.truncateToSeconds();
  if (newTime && start < tx.now()) {
    const ApptLocal ls = apptLocal(start);
    throw ApiError(400, fmt::format("Der Beginn {} {} liegt in der Vergangenheit – bitte einen "
                                    "späteren Zeitpunkt wählen",
                                    apptDate(ls), apptHM(ls)));
  }

  const std::string_view label = apptKindLabel(kind);
  std::string title(trimSpace(s.title));
  // A blank title is built anew on every save, also on an edit: kind "onsite" and ticket "Drucker
  // defekt" give "Vor Ort: Drucker defekt".
  if (title.empty()) title = fmt::format("{}: {}", label, wi->S("title"));
  // The appointment takes over the work item's org, which later visibility checks read from the
  // appointment itself.
  const std::string org = wi->R1("org");
  // The full set of values, for new and existing appointments alike. On an edit each one replaces
  // the stored value, so an empty location or note clears the old one and the status returns to
  // "planned".
  Props props;
  props["displayName"] = title;
  props["start"] = apptUTC(start);
  props["end"] = apptUTC(end);
  props["kind"] = kind;
  props["location"] = std::string(trimSpace(s.location));
  props["notes"] = std::string(trimSpace(s.notes));
  props["status"] = "planned";
  Rels rels;
  rels["workItem"] = {wi->ID};
  rels["technician"] = {tech->ID};
  if (!org.empty()) rels["org"] = {org};

  const Actor actor{p.UserID, p.Name};
  std::string event;
  Obj* appt = nullptr;
  if (existing) {
    // Worked out while the old start and technician can still be read. A new technician counts as
    // a move too; a change of only length, kind or texts does not.
    const bool moved =
        existing->T("start") != start.truncateToSeconds() || existing->R1("technician") != tech->ID;
    appt = tx.Mut(existing);
    for (auto& [k, v] : props) appt->P[k] = v;
    for (auto& [k, v] : rels) appt->Rel[k] = v;
    // Any edit opens the way for another reminder. "notified" stays, so a customer who was told
    // once still counts as told.
    appt->P["reminded"] = nullptr;
    event = moved ? "Termin verschoben" : "Termin geändert";
    addHist(tx, *appt, actor, event, {});
  } else {
    // ApiError is caught first so that it keeps its own status code. Any other Error from the
    // creation becomes a 400 with its text.
    try {
      appt = createObject(tx, kAppointment, props, rels, actor);
    } catch (const ApiError&) {
      throw;
    } catch (const Error& e) {
      throw ApiError(400, e.what());
    }
    // Goes into the work item's history below; unlike an edit, this branch adds no line to the
    // appointment itself.
    event = "Termin geplant";
  }

  const ApptLocal ls = apptLocal(start), le = apptLocal(end);
  Obj* work = tx.Mut(wi);
  addHist(tx, *work, actor,
          fmt::format("{}: {} {}–{}, {} ({})", event, apptDate(ls), apptHM(ls), apptHM(le), label,
                      tech->S("displayName")),
          {});
  // Booking also assigns a ticket that has nobody yet; an existing assignee stays, even if another
  // technician makes the visit.
  if (work->R1("assignedTo").empty()) work->Rel["assignedTo"] = {tech->ID};

  SaveResult res;
  res.id = appt->ID;
  // Runs after the appointment is stored, so it must be left out by its ID or every booking would
  // conflict with itself. Appointments already done still count; cancelled ones do not.
  tx.EachLive(kAppointment, [&](const Obj& o) {
    if (o.ID == appt->ID || o.R1("technician") != tech->ID || apptStatus(o) == "cancelled") {
      return;
    }
    const Time os = o.T("start"), oe = o.T("end");
    if (!apptOverlaps(os, oe, start, end)) return;
    const ApptLocal a = apptLocal(os), b = apptLocal(oe);
    res.conflicts.push_back(fmt::format("{:02}.{:02}. {}–{} {}", unsigned(a.ymd.day()),
                                        unsigned(a.ymd.month()), apptHM(a), apptHM(b),
                                        o.S("displayName")));
  });

  // Internal appointments are not announced, even when the request asks for it. Without a usable
  // customer address the booking still succeeds and the result names no recipient.
  if (s.notify && kind != "internal") {
    const Obj* user = tx.Get(work->R1("affectedUser"));
    const std::string to = user ? apptAddress(*user) : std::string();
    if (!to.empty()) {
      auto [subject, body] = apptMail(tx, *appt, *work, *user, false);
      // This stamp makes the appointment eligible for apptReminderJob, which skips those without
      // it.
      appt->SetT("notified", tx.now());
      res.notified = to;
      // Has to be copied before body is moved into the mail below.
      std::string logBody = body;
      mailAfterCommit(
          app, tx,
          CustomerMail{to, std::move(subject), std::move(body), std::move(logBody), "appointment"});
    }
  }
  return res;
}

// Settles everything that needs no stored data before the write transaction opens: right to write,
// start, length and kind. Minutes are bounded before they are added to the start.
void hScheduleSave(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!p.CanWrite(kAppointment)) throw ApiError(403, std::string(kApptForbidden));
  const SaveRequest s = decodeSave(q);
  const std::optional<Time> start = parseRFC3339(s.start);
  if (!start) throw ApiError(400, "Beginn fehlt oder ist ungültig");
  int64_t minutes = s.minutes <= 0 ? 60 : s.minutes;
  if (minutes > kApptMaxMinutes) throw ApiError(400, "Dauer höchstens 24 Stunden");
  // An empty or unknown kind becomes "onsite" without an error.
  const std::string kind = apptKindLabel(s.kind).empty() ? std::string("onsite") : s.kind;
  // Stored times have whole seconds; the conflict check and the end follow what is stored.
  const Time st = start->utc().truncateToSeconds();
  const Time end = st.add(std::chrono::minutes(minutes));
  const SaveResult res =
      app.store().Write([&](Tx& tx) { return saveAppointment(app, tx, p, s, st, end, kind); });
  Json out = {{"id", res.id}, {"notified", res.notified}};
  // No conflicts are sent as null, not as an empty list, which a client has to expect.
  out["conflicts"] = res.conflicts.empty() ? Json(nullptr) : Json(res.conflicts);
  writeJSON(w, out);
}

// Accepts exactly three status words, each with its own history text, and sets any of them
// whatever the present status is. A cancelled appointment can therefore be planned again.
void hScheduleStatus(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!p.CanWrite(kAppointment)) throw ApiError(403, std::string(kApptForbidden));
  std::string status;
  const Json body = readBodyObject(q);
  if (!readMember(body, "status", status)) throw ApiError(400, std::string(kBadRequest));
  std::string_view text;
  if (status == "done") {
    text = "Termin erledigt";
  } else if (status == "cancelled") {
    text = "Termin abgesagt";
  } else if (status == "planned") {
    text = "Termin wieder geplant";
  } else {
    throw ApiError(400, std::string(kBadRequest));
  }
  const std::string id = q.pathValue("id");
  app.store().Write([&](Tx& tx) {
    const Obj* found = tx.Get(id);
    if (!found || found->Class != kAppointment || !p.SeesOrg(found->R1("org"))) {
      throw ApiError(404, "Termin nicht gefunden");
    }
    const Actor actor{p.UserID, p.Name};
    Obj* a = tx.Mut(found);
    // Only the status changes. "reminded" stays, so an appointment planned again after its
    // reminder does not get a second one from this step.
    a->P["status"] = status;
    addHist(tx, *a, actor, text, {});
    // If the work item no longer exists, only the appointment keeps a record of the change.
    if (const Obj* wi = tx.Get(a->R1("workItem"))) {
      const ApptLocal ls = apptLocal(a->T("start"));
      addHist(tx, *tx.Mut(wi), actor, fmt::format("{}: {} {}", text, apptDate(ls), apptHM(ls)), {});
    }
  });
  writeJSON(w, Json{{"ok", true}});
}

// ---- iCalendar ------------------------------------------------------------------------------

std::string icsTime(const Time& t) {
  // Written in UTC with a closing "Z", so the calendar needs no time zone block. 08:30:00 UTC on 3
  // February 2025 gives "20250203T083000Z".
  const Time u = t.utc();
  const auto sec = date::sys_seconds{std::chrono::seconds(u.sec)};
  const date::sys_days day = date::floor<date::days>(sec);
  const date::year_month_day ymd{day};
  const auto tod = date::hh_mm_ss<std::chrono::seconds>(sec - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

// Builds plain text with real line breaks; apptICS escapes it afterwards, so nothing may be
// escaped here. A missing work item or contact only drops its lines.
std::string apptDescription(const Tx& tx, const Obj& a) {
  std::string d = fmt::format("{} – {}", apptKindLabel(a.S("kind")), nameOf(tx, a.R1("org")));
  if (const Obj* wi = tx.Get(a.R1("workItem"))) {
    d += fmt::format("\n{} {}", displayID(*wi), wi->S("title"));
    if (const Obj* u = tx.Get(wi->R1("affectedUser"))) {
      std::string phone = u->S("phone");
      if (phone.empty()) phone = u->S("mobile");
      d += fmt::format("\nAnsprechpartner: {} {}", u->S("displayName"), phone);
    }
  }
  if (const std::string notes = a.S("notes"); !notes.empty()) d += "\n\n" + notes;
  return d;
}

// Text and file name are copied out of the transaction, so the response is written without
// touching stored objects. Missing and not visible both end in the same 404.
void hScheduleICS(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string id = q.pathValue("id");
  std::string text, name;
  const bool found = app.store().Read([&](const Tx& tx) {
    const Obj* a = tx.Get(id);
    if (!a || a->Class != kAppointment || !p.SeesOrg(a->R1("org"))) return false;
    text = apptICS(tx, *a, tx.now());
    name = apptICSName(a->T("start"));
    return true;
  });
  if (!found) return httpError(w, "nicht gefunden", 404);
  w.header().set("Content-Type", "text/calendar; charset=utf-8");
  // apptICSName yields only letters, digits, hyphens and a dot, so the quoted name needs no
  // escaping.
  w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.write(text);
}

}  // namespace

// Replaces the whole table, so a repeated call leaves the same rows. It must not run while another
// thread reads them.
void buildApptKinds() {
  gApptKinds = {{"onsite", "Vor Ort"},
                {"remote", "Fernwartung"},
                {"phone", "Telefon"},
                {"internal", "Intern"}};
}

const std::vector<ApptKind>& apptKinds() {
  return gApptKinds;
}

// Empty for an unknown key, which hScheduleSave uses as its test for a valid kind.
std::string_view apptKindLabel(std::string_view key) {
  for (const ApptKind& k : gApptKinds) {
    if (k.key == key) return k.label;
  }
  return {};
}

// A technician is a live user with login enabled, no org, and at least one role whose profile is
// neither empty nor "enduser". Both the booking check and the board's list use this rule, so
// everyone offered there can also be booked.
bool isTechnician(const Tx& tx, const Obj& user) {
  if (user.Class != "User" || user.Deleted || !user.B("loginEnabled")) return false;
  if (!user.R1("org").empty()) return false;
  const auto it = user.Rel.find("roles");
  if (it == user.Rel.end()) return false;
  for (const std::string& rid : it->second) {
    const Obj* role = tx.Get(rid);
    // A reference to a role that no longer exists is passed over; another role may still qualify
    // the user.
    if (!role) continue;
    const std::string profile = role->S("profile");
    if (!profile.empty() && profile != "enduser") return true;
  }
  return false;
}

// The board's form of an appointment. The ticket members are absent when the work item is gone and
// the contact members when its affected user is, so a reader must not rely on them.
Json apptJSON(const Tx& tx, const Obj& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["title"] = a.S("displayName");
  j["start"] = apptUTC(a.T("start"));
  j["end"] = apptUTC(a.T("end"));
  j["kind"] = a.S("kind");
  j["status"] = apptStatus(a);
  j["location"] = a.S("location");
  j["notes"] = a.S("notes");
  const std::string tech = a.R1("technician"), org = a.R1("org");
  j["technician"] = tech;
  j["techName"] = nameOf(tx, tech);
  j["org"] = org;
  j["orgName"] = nameOf(tx, org);
  for (std::string_view k : {"notified", "reminded"}) {
    // A time never set is left out rather than sent as a zero date.
    if (const Time t = a.T(k); !t.isZero()) j[std::string(k)] = apptUTC(t);
  }
  if (const Obj* wi = tx.Get(a.R1("workItem"))) {
    j["workItem"] = wi->ID;
    j["ticket"] = displayID(*wi);
    j["ticketTitle"] = wi->S("title");
    j["ticketStatus"] = wi->S("status");
    if (const Obj* u = tx.Get(wi->R1("affectedUser"))) {
      std::string mail = u->S("email"), phone = u->S("phone");
      // Same order as apptAddress but without its test for "@", so an address shown here need not
      // be one that mails go to.
      if (mail.empty()) mail = u->S("upn");
      if (phone.empty()) phone = u->S("mobile");
      j["contact"] = u->S("displayName");
      j["contactMail"] = mail;
      j["contactPhone"] = phone;
    }
  }
  return j;
}

// Returns subject and body, for the first notice and the reminder alike. It reads times, kind and
// place from the stored appointment, so a caller must save changes before calling it.
std::pair<std::string, std::string> apptMail(const Tx& tx, const Obj& a, const Obj& wi,
                                             const Obj& user, bool reminder) {
  const ApptLocal s = apptLocal(a.T("start")), e = apptLocal(a.T("end"));
  const std::string number = displayID(wi), title = wi.S("title"), kind = a.S("kind");
  std::string name = user.S("firstName");
  if (name.empty()) name = user.S("displayName");
  std::string body = fmt::format("Guten Tag {},\n\n", name);
  // The reminder says "morgen" without looking at the date; the caller picks the moment at which
  // it is sent.
  body +=
      reminder
          ? fmt::format("wir erinnern an unseren Termin morgen zu Ihrem Anliegen [{}] „{}“:\n\n",
                        number, title)
          : fmt::format("für Ihr Anliegen [{}] „{}“ haben wir folgenden Termin eingeplant:\n\n",
                        number, title);
  body += fmt::format("  Wann:     {}, {}, {}–{} Uhr\n  Art:      {}\n  Techniker: {}\n",
                      kWeekdaysDE[s.wd.c_encoding()], apptDate(s), apptHM(s), apptHM(e),
                      apptKindLabel(kind), nameOf(tx, a.R1("technician")));
  if (const std::string place = a.S("location"); !place.empty()) {
    body += fmt::format("  Ort:      {}\n", place);
  }
  // Only visits and remote sessions need preparation by the customer; other kinds get no extra
  // paragraph.
  if (kind == "onsite") {
    body +=
        "\nBitte sorgen Sie dafür, dass der Arbeitsplatz zugänglich ist und eine Ansprechperson "
        "vor Ort ist.\n";
  } else if (kind == "remote") {
    body +=
        "\nBitte halten Sie Ihr Gerät eingeschaltet und angemeldet; Sie werden vor dem Zugriff um "
        "Zustimmung gebeten.\n";
  }
  body +=
      "\nPasst der Termin nicht? Antworten Sie einfach auf diese E-Mail (Betreff unverändert "
      "lassen).\n\nViele Grüße\n" +
      apptCompany(tx);
  std::string subject = fmt::format("{}[{}] Termin am {} um {} Uhr", reminder ? "Erinnerung: " : "",
                                    number, apptDate(s), apptHM(s));
  return {std::move(subject), std::move(body)};
}

// One pass over the planned appointments, sending each due reminder and marking it in the same
// transaction. Repeated runs are expected: the mark keeps an appointment from being reminded again
// until an edit clears it.
void apptReminderJob(App& app, Tx& tx, const Time& now) {
  for (const Obj* a : tx.Live(kAppointment)) {
    if (apptStatus(*a) != "planned") continue;
    const Time notified = a->T("notified"), start = a->T("start");
    // Only customers who got the first notice are reminded, as the reminder refers back to an
    // appointment they know.
    if (notified.isZero() || !a->T("reminded").isZero()) continue;
    // Due from 24 hours before the start up to the start itself, both ends included.
    if (start < now || start > now.add(std::chrono::hours(24))) continue;
    // No reminder if the notice went out less than 36 hours before the start. Told Monday 10:00
    // for Tuesday 20:00 is 34 hours and gets none; for Wednesday 09:00 it is 47 hours and gets
    // one.
    if (start < notified.add(std::chrono::hours(36))) continue;
    const Obj* wi = tx.Get(a->R1("workItem"));
    const Obj* user = wi ? tx.Get(wi->R1("affectedUser")) : nullptr;
    const std::string to = user ? apptAddress(*user) : std::string();
    // Nothing is marked here, so a later run can still send the reminder if an address is added in
    // time.
    if (to.empty()) continue;
    Obj* m = tx.Mut(a);
    m->SetT("reminded", now);
    auto [subject, body] = apptMail(tx, *m, *wi, *user, true);
    std::string logBody = body;
    mailAfterCommit(
        app, tx,
        CustomerMail{to, std::move(subject), std::move(body), std::move(logBody), "appointment"});
  }
}

// Escapes a text value, never a whole content line, whose own separators must stay. A raw line
// break would end the line in the calendar file, so it becomes a backslash and "n". The carriage
// return is dropped, so a CRLF pair gives one break.
std::string icsEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\r':
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// iCalendar limits a line to 75 octets, not counting its line end; longer ones continue on the
// next line.
std::string icsFold(std::string_view line) {
  return foldContentLine(line, 75);
}

// Writes one event with an alarm. The UID comes from the appointment's ID, so a later export
// carries the same one and a calendar can recognise the event. The time stamp is passed in, so the
// same data and stamp give the same text.
std::string apptICS(const Tx& tx, const Obj& a, const Time& stamp) {
  const std::string title = icsEsc(a.S("displayName"));
  std::vector<std::string> lines = {
      "BEGIN:VCALENDAR",
      "VERSION:2.0",
      "PRODID:-//Pelkar//Einsatzplanung//DE",
      "METHOD:PUBLISH",
      "BEGIN:VEVENT",
      "UID:" + a.ID + "@" + toLower(kProductName),
      "DTSTAMP:" + icsTime(stamp),
      "DTSTART:" + icsTime(a.T("start")),
      "DTEND:" + icsTime(a.T("end")),
      "SUMMARY:" + title,
      "DESCRIPTION:" + icsEsc(apptDescription(tx, a)),
      std::string("STATUS:") + (apptStatus(a) == "cancelled" ? "CANCELLED" : "CONFIRMED"),
  };
  // Left out when empty; it has to be added before the alarm block to belong to the event.
  if (const std::string place = a.S("location"); !place.empty()) {
    lines.push_back("LOCATION:" + icsEsc(place));
  }
  // The alarm goes off 30 minutes before the start. A display alarm requires a description of its
  // own, hence the title a second time.
  for (const char* l : {"BEGIN:VALARM", "TRIGGER:-PT30M", "ACTION:DISPLAY"}) lines.push_back(l);
  lines.push_back("DESCRIPTION:" + title);
  for (const char* l : {"END:VALARM", "END:VEVENT", "END:VCALENDAR"}) lines.push_back(l);
  std::string out;
  // No line ends are added here, so the folded lines have to bring their own.
  for (const std::string& l : lines) out += icsFold(l);
  return out;
}

// Uses local time, unlike the UTC times inside the file: a start at 09:30 on 3 February 2025 gives
// "Termin-2025-02-03-0930.ics".
std::string apptICSName(const Time& start) {
  const ApptLocal s = apptLocal(start);
  return fmt::format("Termin-{:04}-{:02}-{:02}-{:02}{:02}.ics", int(s.ymd.year()),
                     unsigned(s.ymd.month()), unsigned(s.ymd.day()), s.hour, s.minute);
}

// Builds the whole answer as JSON text: technicians, appointments in the window, and open work
// items. Appointments are read before work items, because the latter need to know which of them
// have a coming one. The tech filter narrows only the appointments shown.
std::string scheduleBoard(const Tx& tx, const Perm& p, std::string_view fromText,
                          std::string_view daysText, std::string_view tech) {
  const int64_t days = boardDays(daysText);
  const date::local_days startDay = windowStart(tx, fromText);
  const Time from = fromLocal(date::local_seconds{startDay});
  // The end is counted in local days and then converted. Adding 7 times 24 hours would miss
  // midnight by an hour in a week when the clocks change.
  const Time to = fromLocal(date::local_seconds{startDay + date::days(days)});
  const Time now = tx.now();

  Json techs = Json::array();
  tx.EachLive("User", [&](const Obj& u) {
    if (!isTechnician(tx, u)) return;
    techs.push_back({{"id", u.ID}, {"name", u.S("displayName")}, {"dept", u.S("department")}});
  });
  sortByName(techs);

  std::unordered_set<std::string> coming;
  std::vector<std::pair<Time, const Obj*>> shown;
  tx.EachLive(kAppointment, [&](const Obj& a) {
    if (!p.SeesOrg(a.R1("org")) || apptStatus(a) == "cancelled") return;
    const Time start = a.T("start"), end = a.T("end");
    // Counts any uncancelled appointment that has not ended, also outside the window or with
    // another technician; otherwise a ticket booked for next month would look unplanned.
    if (end > now) coming.insert(a.R1("workItem"));
    // Tests for overlap, so an appointment that began before the window and runs into it is shown.
    // One that starts exactly at the end is not.
    if (end > from && start < to && (tech.empty() || a.R1("technician") == tech)) {
      shown.emplace_back(start, &a);
    }
  });
  std::stable_sort(shown.begin(), shown.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });

  // The open work items are most of the answer: they are written field by field, and each
  // customer's name is looked up once.
  struct TicketRow {
    std::string ticket;
    const Obj* o;
    // Points into orgNames. Elements of an unordered_map stay in place when it grows, so the
    // pointer holds as long as the map lives.
    const std::string* orgName;
    bool hasAppt;
  };
  std::vector<TicketRow> tickets;
  // Positions in tickets, not pointers, because the vector may move its rows while it grows.
  std::vector<size_t> pending;
  std::unordered_map<std::string, std::string> orgNames;
  for (const Class& c : classes()) {
    if (!boardWorkItem(c.name)) continue;
    tx.EachLive(c.name, [&](const Obj& o) {
      const std::string status = o.S("status");
      if (closedStatus(status)) return;
      std::string org = o.R1("org");
      if (!p.SeesOrg(org)) return;
      auto named = orgNames.find(org);
      if (named == orgNames.end()) {
        // Looked up before org is moved into the map as the key.
        std::string name = nameOf(tx, org);
        named = orgNames.emplace(std::move(org), std::move(name)).first;
      }
      const bool hasAppt = coming.count(o.ID) > 0;
      // The current size is the position the row is about to get, so this must come before the
      // push_back.
      if (status == "WaitAppt" && !hasAppt) pending.push_back(tickets.size());
      tickets.push_back({displayID(o), &o, &named->second, hasAppt});
    });
  }
  // Sorts a list of positions and leaves tickets as it is, otherwise the positions in pending
  // would point at other rows.
  std::vector<size_t> order(tickets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tickets[a].ticket > tickets[b].ticket; });
  // Used for both lists, so a pending ticket appears in each with the same members. The key order
  // is kept by hand here, and a new member has to go in at its place.
  auto writeTicket = [&](JsonWriter& j, const TicketRow& t) {
    j.beginObject();
    j.key("assignedTo"), j.string(t.o->R1("assignedTo"));
    j.key("hasAppt"), j.boolean(t.hasAppt);
    j.key("id"), j.string(t.o->ID);
    j.key("org"), j.string(t.o->R1("org"));
    j.key("orgName"), j.string(*t.orgName);
    j.key("status"), j.string(t.o->S("status"));
    j.key("ticket"), j.string(t.ticket);
    j.key("title"), j.string(t.o->S("title"));
    j.endObject();
  };

  // Keys in ascending order, as everywhere else in the answers of this program.
  std::string out;
  // Only an estimate to save reallocations: 100 tickets reserve 26,624 bytes, and a longer answer
  // still grows.
  out.reserve(256 * tickets.size() + 1024);
  JsonWriter j(out);
  j.beginObject();
  j.key("appointments");
  j.beginArray();
  for (const auto& [_, a] : shown) j.value(apptJSON(tx, *a));
  j.endArray();
  j.key("days"), j.integer(days);
  // The start actually used is sent back, so the client learns the window when its own values were
  // replaced.
  j.key("from"), j.string(localDateISO(from));
  j.key("kinds");
  j.beginObject();
  // A copy, because sorting must not reorder the shared table. By key the order is internal,
  // onsite, phone, remote.
  std::vector<ApptKind> kinds = apptKinds();
  std::sort(kinds.begin(), kinds.end(),
            [](const ApptKind& a, const ApptKind& b) { return a.key < b.key; });
  for (const ApptKind& k : kinds) j.key(k.key), j.string(k.label);
  j.endObject();
  j.key("pending");
  j.beginArray();
  for (const size_t i : pending) writeTicket(j, tickets[i]);
  j.endArray();
  j.key("techs"), j.value(techs);
  j.key("tickets");
  j.beginArray();
  for (const size_t i : order) writeTicket(j, tickets[i]);
  j.endArray();
  j.endObject();
  return out;
}

// The handlers keep a reference to the App, which must therefore outlive the routes.
void scheduleRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/schedule",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hSchedule(app, w, q, p); });
  r.console("POST /api/schedule",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hScheduleSave(app, w, q, p); });
  r.console("POST /api/schedule/{id}/status", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hScheduleStatus(app, w, q, p);
  });
  r.console("GET /api/schedule/{id}/ics",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hScheduleICS(app, w, q, p); });
}

}  // namespace pelkar
