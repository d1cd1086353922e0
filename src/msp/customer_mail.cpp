#include "msp/customer_mail.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "mail/notifier.h"
#include "mail/system_mail.h"
#include "model/actors.h"
#include "model/history.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Why a mail that follows the ticket's mails must stay back: the first of those mails to the
// same person that did not leave, with its status; empty when all left.
std::string heldBy(App& app, const CustomerMail& m) {
  return app.store().Read([&](const Tx& tx) {
    for (const OutboxRecord& r : tx.D().Outbox) {
      if (r.rule() == m.rule || r.subject().find(m.ticketTag) == std::string_view::npos) continue;
      const MailRec rec = MailRec::fromRecord(r);
      if (rec.At < m.since || std::find(rec.To.begin(), rec.To.end(), m.to) == rec.To.end()) {
        continue;
      }
      if (rec.Status == kSent || rec.Status == "sent" || rec.Status == kWaiting) continue;
      return fmt::format("die Mail „{}“ an {} ging nicht hinaus ({})", rec.Subject, m.to,
                         rec.Status);
    }
    return std::string();
  });
}

void noteOnTicket(App& app, const CustomerMail& m, const std::string& why) {
  app.store().Write([&](Tx& tx) {
    const Obj* o = tx.Get(m.ticketId);
    if (!o || o->Deleted) return;
    Obj* w = tx.Mut(o);
    if (!m.markProp.empty()) w->P.erase(m.markProp);
    addLog(tx, *w, systemActor, "mail", fmt::format("{} nicht gesendet: {}.", m.what, why), true,
           0);
  });
}

void sendNow(App& app, const CustomerMail& m) {
  if (!m.ticketId.empty()) {
    try {
      notifier(app).flush();
    } catch (const std::exception& e) {
      logf("Postausgang: {}", e.what());
    }
    if (std::string why = heldBy(app, m); !why.empty()) {
      noteOnTicket(app, m, why);
      return;
    }
  }
  try {
    sendMailRule(app, m.to, m.subject, m.body, m.logBody, m.rule);
  } catch (const std::exception& e) {
    // sendMailRule has recorded the failure in the outbox; the ticket says it too.
    if (!m.ticketId.empty()) noteOnTicket(app, m, fmt::format("an {}: {}", m.to, e.what()));
  }
}

}  // namespace

void mailAfterCommit(App& app, Tx& tx, CustomerMail mail) {
  tx.AfterCommit([&app, mail = std::move(mail)]() {
    try {
      app.work().start("mail-" + mail.rule, [&app, mail](WorkContext&) {
        sendNow(app, mail);
        return Json();
      });
    } catch (const std::exception& e) {
      // No job to be had (too many running, or the server stops): the change is committed
      // and its time stamp says the mail went out, so it leaves from here rather than never.
      logf("Kundenmail ({}): {}", mail.rule, e.what());
      sendNow(app, mail);
    }
  });
}

}  // namespace pelkar
