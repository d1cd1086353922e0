#pragma once
// The technician schedule: appointments of the provider's technicians on work items, the
// week board that shows them beside the tickets still waiting for one, the booking with its
// check against the technician's other appointments, the confirmation mail to the work
// item's affected user, the reminder the day before and the download as iCalendar file.
//
// Every handler reads or writes the store in exactly one transaction; mails are queued on
// that transaction and leave only after it commits (msp/customer_mail.h).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct Obj;
struct Perm;
struct Time;

// One appointment kind: its key and its German label, in the table's own order.
struct ApptKind {
  std::string_view key;
  std::string_view label;
};

// The kinds, built once at start-up by buildApptKinds and only read afterwards.
const std::vector<ApptKind>& apptKinds();
void buildApptKinds();
// The label of a kind key; empty for a key outside the table.
std::string_view apptKindLabel(std::string_view key);

// A live User with "loginEnabled" true, without customer, and with a role (deleted roles
// count) whose "profile" is a non-empty text other than "enduser".
bool isTechnician(const Tx& tx, const Obj& user);

// The appointment as one row of the board and the console's lists.
Json apptJSON(const Tx& tx, const Obj& appt);

// The confirmation mail (reminder false) or the reminder mail of `appt` for `user`, about
// `workItem`: (subject, body). Local times; the body ends with the company name.
std::pair<std::string, std::string> apptMail(const Tx& tx, const Obj& appt, const Obj& workItem,
                                             const Obj& user, bool reminder);

// The job pass's reminder step, inside the pass's write transaction: marks every due
// appointment "reminded" and queues its mail for after the commit.
void apptReminderJob(App& app, Tx& tx, const Time& now);

// The TEXT escaping of iCalendar: backslash, ";" and "," escaped, CR dropped, LF as "\n".
std::string icsEsc(std::string_view s);
// One content line folded at 75 octets without splitting a UTF-8 character, every piece
// ending with CR LF and every continuation starting with one blank.
std::string icsFold(std::string_view line);
// The iCalendar file of one appointment, downloaded at `stamp`.
std::string apptICS(const Tx& tx, const Obj& appt, const Time& stamp);
// "Termin-2024-05-03-0900.ics" for a local start at that minute.
std::string apptICSName(const Time& start);

// The answer of GET /api/schedule as JSON text, for the query values as given: the window
// from `from` (year-month-day, else this week's Monday) over `days` days (1 to 42, else 7),
// the technicians, the appointments in it (of `tech` alone when not empty), the open work
// items and those still waiting for an appointment, limited to the customers `p` sees.
// Only reads; for one read transaction.
std::string scheduleBoard(const Tx& tx, const Perm& p, std::string_view from, std::string_view days,
                          std::string_view tech);

// GET and POST /api/schedule, POST /api/schedule/{id}/status and GET /api/schedule/{id}/ics,
// all behind `console`.
void scheduleRoutes(Routes& r);

}  // namespace pelkar
