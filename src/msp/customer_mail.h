#pragma once
// How this subsystem's mails to customers' staff leave: composed inside a write transaction,
// handed on only when that transaction commits, and sent from a background job of the App, so
// the mail never leaves for a change that was undone, the store's lock is free by the time
// sendMailRule opens its own transactions, and the caller never waits for the mail server.

#include <string>

#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;

struct CustomerMail {
  std::string to;
  std::string subject;
  std::string body;
  std::string logBody;  // what the outbox keeps in place of the body
  std::string rule;     // the outbox's rule name ("csat", …)

  // A mail that follows the ticket's other mails to the same person (the survey after the
  // solved mail): the job first sends what waits in the outbox, and the mail goes only when
  // every mail to `to` with `ticketTag` ("[IR5]") in its subject made at `since` or later has
  // been sent. When it does not go, the ticket's log says why (a private "mail" entry) and
  // the property `markProp`, set when the mail was composed, is removed again.
  std::string ticketId;
  std::string ticketTag;
  Time since;
  std::string markProp;
  std::string what;  // the mail's name in that log entry ("Zufriedenheitsumfrage")
};

// Queues `mail` on `tx` (Tx::AfterCommit). Once the Write has committed it is sent by
// sendMailRule on a job of App::work(); its outcome is in the outbox (and, for a mail that
// follows a ticket's mails, on the ticket). Must be called inside a write transaction of
// `app`'s store; never throws for the mail's sake.
void mailAfterCommit(App& app, Tx& tx, CustomerMail mail);

}  // namespace pelkar
