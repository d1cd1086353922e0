#pragma once
// System mails: mails the program sends at a fixed point of a process (a portal login code,
// a survey, an appointment notice), at once and not through the outbox worker, each attempt
// recorded in the outbox afterwards.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

class App;
class Tx;

// Where system mails leave through the support mailbox once the Microsoft 365 client can
// send: given the home tenant, the mailbox and the mail, it sends or throws. While unset,
// every system mail takes the SMTP path.
using GraphMailSender =
    std::function<void(const std::string& tenant, const std::string& mailbox, const std::string& to,
                       const std::string& subject, const std::string& body)>;
void setGraphMailSender(App& app, GraphMailSender sender);

// The ways out a mail has at this moment. `smtp`: "smtpHost" and "smtpFrom" are set.
// `mailbox`: "m365Mode" is not "off", the home tenant and the support mailbox are set and a
// Graph sender is attached. A mail about a ticket reaches the customer only by one of them.
struct MailWays {
  bool smtp = false;
  bool mailbox = false;
  std::string tenant, mailboxAddr;
};
// Reads the settings through `tx`; takes the seam's own lock for a moment.
MailWays mailWays(App& app, const Tx& tx);
// What the technician must know about the ways: which kinds of mail cannot leave and why, in
// German; empty when every kind can. Notifications (the outbox) take SMTP and else the support
// mailbox, mails sent at once (survey, sign-in code, appointment) the support mailbox and else
// SMTP, a technician's answer from the ticket the support mailbox alone.
std::string mailWaysProblem(const MailWays& w);

// Sends one plain-text mail from the support mailbox when `w.mailbox`; the recipients go to
// Graph as one list. Throws the sending error, or Error when the mailbox is no way out.
void sendThroughMailbox(App& app, const MailWays& w, const std::vector<std::string>& to,
                        const std::string& subject, const std::string& body);

// Sends one plain-text mail to `to` (one SMTP recipient, as given) and appends a record with
// `logBody`, status "sent" or "error", `rule` and the way it took ("smtp" or "m365", the
// record's "via"), keeping the newest 500 records (waiting
// ones are never dropped). Rethrows the sending error after recording. Opens its own
// transactions: never call it inside one.
void sendMailRule(App& app, const std::string& to, const std::string& subject,
                  const std::string& body, const std::string& logBody, const std::string& rule);
// sendMailRule with the rule "portal-code".
void sendSystemMail(App& app, const std::string& to, const std::string& subject,
                    const std::string& body, const std::string& logBody);

}  // namespace pelkar
