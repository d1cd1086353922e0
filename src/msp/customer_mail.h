#pragma once
// How this subsystem's mails to customers' staff leave: composed inside a write transaction,
// handed on only when that transaction commits, and sent from a background job of the App, so
// the mail never leaves for a change that was undone, the store's lock is free by the time
// sendMailRule opens its own transactions, and the caller never waits for the mail server.

#include <string>

namespace pelkar {

class App;
class Tx;

struct CustomerMail {
  std::string to;
  std::string subject;
  std::string body;
  std::string logBody;  // what the outbox keeps in place of the body
  std::string rule;     // the outbox's rule name ("csat", …)
};

// Queues `mail` on `tx` (Tx::AfterCommit). Once the Write has committed it is sent by
// sendMailRule on a job of App::work(); its outcome is only in the outbox. Must be called
// inside a write transaction of `app`'s store; never throws for the mail's sake.
void mailAfterCommit(App& app, Tx& tx, CustomerMail mail);

}  // namespace pelkar
