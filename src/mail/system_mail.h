#pragma once
// System mails: mails the program sends at a fixed point of a process (a portal login code,
// a survey, an appointment notice), at once and not through the outbox worker, each attempt
// recorded in the outbox afterwards.

#include <functional>
#include <string>
#include <string_view>

namespace pelkar {

class App;

// Where system mails leave through the support mailbox once the Microsoft 365 client can
// send: given the home tenant, the mailbox and the mail, it sends or throws. While unset,
// every system mail takes the SMTP path.
using GraphMailSender =
    std::function<void(const std::string& tenant, const std::string& mailbox, const std::string& to,
                       const std::string& subject, const std::string& body)>;
void setGraphMailSender(App& app, GraphMailSender sender);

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
