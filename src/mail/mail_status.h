#pragma once
// What the technician sees of the mails to customers where they work: whether every kind of
// mail can leave, how many of the last week's mails did not, and the mails of one ticket.
//
//   GET /api/mail/status[?workItem=ID]   console
//     {"problem": text ("" when every kind can leave), "smtp": bool, "mailbox": bool,
//      "unsent": count of the last 7 days' outbox mails that did not leave,
//      "mails": the outbox mails of the work item (its number in brackets in the subject),
//               newest first, each {"at", "to", "subject", "status", "via", "sent"}; only
//               with a work item the caller may read}

namespace pelkar {

class Routes;

void mailStatusRoutes(Routes& r);

}  // namespace pelkar
