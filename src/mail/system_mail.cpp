#include "mail/system_mail.h"

#include <mutex>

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

void sendMailRule(App& app, const std::string& to, const std::string& subject,
                  const std::string& body, const std::string& logBody, const std::string& rule) {
  std::string tenant, mailbox, mode;
  app.store().Read([&](const Tx& tx) {
    tenant = tx.SettingStr("mailHomeTenant", "");
    mailbox = tx.SettingStr("supportMailbox", "");
    mode = tx.SettingStr("m365Mode", "off");
  });
  GraphMailSender graph;
  if (GraphSeam* s = app.attached().find<GraphSeam>()) {
    std::lock_guard lock(s->mu);
    graph = s->send;
  }
  std::exception_ptr failure;
  const bool smtp = mode == "off" || tenant.empty() || mailbox.empty() || !graph;
  try {
    if (smtp) {
      notifier(app).send({to}, subject, body);
    } else {
      graph(tenant, mailbox, to, subject, body);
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
