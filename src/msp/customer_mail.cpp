#include "msp/customer_mail.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "mail/system_mail.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

void sendNow(App& app, const CustomerMail& m) {
  try {
    sendMailRule(app, m.to, m.subject, m.body, m.logBody, m.rule);
  } catch (const std::exception&) {
    // sendMailRule has recorded the failure in the outbox; nobody waits for it here.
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
