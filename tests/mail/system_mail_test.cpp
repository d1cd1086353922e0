// System mails over SMTP: without Microsoft 365, or without a support mailbox, one record each.
#include "mail/system_mail.h"

#include <gtest/gtest.h>

#include "../server/server_support.h"
#include "mail/module.h"
#include "mail/notifier.h"
#include "server/app.h"
#include "store/store.h"
#include "support/smtp_peer.h"

namespace pelkar {
namespace {

// Checks the mails the system sends at once, without the notifier's queue: sendMailRule and
// sendSystemMail deliver during the call and throw on failure. Either way one outbox record is
// left, so the error record outlives the exception. The test first sends without a channel, then
// opens SMTP and sends twice, and last tries a recipient text that is refused.
Modules withMail() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &mailModule()};
  return kModules;
}

TEST(SystemMail, SmtpPathRecordsSentOrError) {
  testing::SmtpPeer peer({});
  testing::ServerTestDir dir;
  auto app = dir.app(withMail());
  auto lastStatus = [&] {
    return app->store().Read(
        [](const Tx& tx) { return MailRec::fromRecord(tx.D().Outbox.back()); });
  };
  // No channel is set up yet, so the call must fail. The fourth argument is the text for the
  // outbox, the fifth the rule named in the record.
  EXPECT_THROW(sendMailRule(*app, "a@example.test", "S", "Code 123", "Code ••••••", "portal-code"),
               Error);
  EXPECT_EQ(lastStatus().Status, "error");
  app->store().Write([&](Tx& tx) {
    tx.Settings()["smtpHost"] = "localhost";
    tx.Settings()["smtpPort"] = peer.port();
    tx.Settings()["smtpFrom"] = "service@example.test";
  });
  // Each pair lacks one half of the Microsoft 365 way, first the mode and then the mailbox, so
  // both mails must go by SMTP.
  for (const auto& [mode, mailbox] : std::vector<std::pair<const char*, const char*>>{
           {"", "support@example.test"}, {"live", ""}}) {
    app->store().Write([&](Tx& tx) {
      tx.Settings()["m365Mode"] = mode;
      tx.Settings()["mailHomeTenant"] = "t1";
      tx.Settings()["supportMailbox"] = mailbox;
    });
    sendSystemMail(*app, "a@example.test", "S", "Code 123", "Code ••••••");
    const MailRec r = lastStatus();
    EXPECT_EQ(r.Status, "sent");
    // The record keeps the masked text, while the peer gets the real code, as checked below.
    EXPECT_EQ(r.Body, "Code ••••••");
    EXPECT_EQ(r.Rule, "portal-code");
  }
  ASSERT_EQ(peer.records().size(), 2u);
  EXPECT_EQ(peer.records()[0]["body"], "Code 123\r\n");
  // Over SMTP the whole text is one recipient, and that fails the address check.
  EXPECT_THROW(sendMailRule(*app, "a@example.test, b@example.test", "S", "B", "B", "csat"), Error);
  EXPECT_EQ(lastStatus().Status, "error");
  // Still two: the refused text was stopped before anything was sent.
  EXPECT_EQ(peer.records().size(), 2u);
}

}  // namespace
}  // namespace pelkar
