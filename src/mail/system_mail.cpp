/*
 * Sends a mail at once, by SMTP or through the Microsoft 365 support mailbox, and records the
 * outcome in the outbox. The mailbox sender is a function held in a mutex-guarded slot attached to
 * the App; the slot must be attached before a sender can be set, while the lookups for sending
 * treat a missing slot as having no sender. sendMailRule reads the ways out in one transaction,
 * sends with none of its own open, and records in a second one.
 */
#include "mail/system_mail.h"

#include <mutex>

#include "base/error.h"
#include "mail/module.h"
#include "mail/notifier.h"
#include "server/app.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr size_t kSystemKeep = 500;

struct GraphSeam {
  std::mutex mu;
  GraphMailSender send;
};

GraphSeam& seam(App& app) {
  // Made with the notifier by the mail module; the same lifetime.
  GraphSeam* s = app.attached().find<GraphSeam>();
  if (!s) throw Error("Benachrichtigungen nicht eingerichtet");
  return *s;
}

}  // namespace

void attachGraphSeam(App& app) {
  app.attached().emplace<GraphSeam>();
}

void setGraphMailSender(App& app, GraphMailSender sender) {
  GraphSeam& s = seam(app);
  std::lock_guard lock(s.mu);
  s.send = std::move(sender);
}

MailWays mailWays(App& app, const Tx& tx) {
  MailWays w;
  w.smtp = !tx.SettingStr("smtpHost", "").empty() && !tx.SettingStr("smtpFrom", "").empty();
  w.tenant = tx.SettingStr("mailHomeTenant", "");
  w.mailboxAddr = tx.SettingStr("supportMailbox", "");
  bool graph = false;
  if (GraphSeam* s = app.attached().find<GraphSeam>()) {
    std::lock_guard lock(s->mu);
    graph = static_cast<bool>(s->send);
  }
  w.mailbox = graph && tx.SettingStr("m365Mode", "off") != "off" && !w.tenant.empty() &&
              !w.mailboxAddr.empty();
  return w;
}

std::string mailWaysProblem(const MailWays& w) {
  if (!w.smtp && !w.mailbox) {
    return "Es werden keine E-Mails versendet: weder ein SMTP-Server noch das Support-Postfach "
           "(Microsoft 365) ist eingerichtet. Benachrichtigungen, Genehmigungsanfragen, "
           "Umfragen und Antworten an Kunden bleiben ungesendet im Postausgang.";
  }
  if (!w.mailbox) {
    return "Antworten aus dem Ticket an den Kunden können nicht gesendet werden: das "
           "Support-Postfach (Microsoft 365) ist nicht eingerichtet.";
  }
  return "";
}

void sendThroughMailbox(App& app, const MailWays& w, const std::vector<std::string>& to,
                        const std::string& subject, const std::string& body) {
  // Copied under the lock and called after its release, so a slow send does not hold up
  // setGraphMailSender or mailWays. The copy is tested again below, because `w` may date from
  // before the sender was changed.
  GraphMailSender graph;
  if (GraphSeam* s = app.attached().find<GraphSeam>()) {
    std::lock_guard lock(s->mu);
    graph = s->send;
  }
  if (!w.mailbox || !graph) throw Error("Das Support-Postfach ist nicht eingerichtet");
  std::string list;
  // The separator goes before each address but the first: "a" and "b" give "a,b".
  for (const std::string& a : to) list += (list.empty() ? "" : ",") + a;
  graph(w.tenant, w.mailboxAddr, list, subject, body);
}

void sendMailRule(App& app, const std::string& to, const std::string& subject,
                  const std::string& body, const std::string& logBody, const std::string& rule) {
  const MailWays ways = app.store().Read([&](const Tx& tx) { return mailWays(app, tx); });
  // Held back until the record is written, so a failed attempt shows in the outbox too. An error
  // from Write itself reaches the caller in its place.
  std::exception_ptr failure;
  // The mailbox comes first; SMTP is also tried when neither way is set up.
  const bool smtp = !ways.mailbox;
  try {
    if (smtp) {
      notifier(app).send({to}, subject, body);
    } else {
      sendThroughMailbox(app, ways, {to}, subject, body);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  app.store().Write([&](Tx& tx) {
    MailRec rec{tx.now(),
                {to},
                subject,
                logBody,
                failure ? "error" : "sent",
                rule,
                newID(),
                std::string(smtp ? kViaSMTP : kViaGraph)};
    tx.OutboxAppend(rec.toRecord());
    trimOutbox(tx, kSystemKeep);
  });
  if (failure) std::rethrow_exception(failure);
}

void sendSystemMail(App& app, const std::string& to, const std::string& subject,
                    const std::string& body, const std::string& logBody) {
  sendMailRule(app, to, subject, body, logBody, "portal-code");
}

}  // namespace pelkar
