// Webhooks against the python3 receiver: posted after the write committed, nothing for an
// undone write or a class that takes no part, alerts with their state, three attempts
// against a failing receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "../server/server_support.h"
#include "mail/notifier.h"
#include "model/actors.h"
#include "model/comments.h"
#include "model/create.h"
#include "server/app.h"
#include "store/store.h"
#include "support/smtp_peer.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;
using testing::WebhookPeer;

// Runs the notifier's webhook side against a local receiver. In the first test listenTo links it
// to the store's events, and the posts arrive on their own once the write commits, with neither
// flush nor worker involved. The second test calls postWebhook directly and looks at its attempts
// and its log line.
TEST(Webhook, PostedAfterCommitForWorkItemsAndAlertsOnly) {
  WebhookPeer rx;
  testing::ServerTestDir dir;
  auto app = dir.app();
  Notifier n(*app, Notifier::Options{});
  n.listenTo(app->events());
  app->store().Write([&](Tx& tx) {
    // Set in the same write as the objects below; their posts go out after the commit and already
    // use it.
    tx.Settings()["webhookUrl"] = rx.url("/geheim/pfad");
    Obj u;
    u.ID = "u.aff";
    u.Class = "User";
    tx.Add(std::move(u));
    const Obj* inc =
        createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Drucker"}},
                     {{"affectedUser", {"u.aff"}}}, systemActor);
    addComment(tx, *inc, systemActor, "Hallo", false, 0, false);
    // A printer takes no part in webhooks, so of the objects made here only the incident, its
    // comment and the alert are posted.
    createObject(tx, "Printer", {{"displayName", "P1"}}, {}, systemActor);
    createObject(
        tx, "Alert",
        {{"displayName", "Platte voll"}, {"severity", "Critical"}, {"resolutionState", "New"}}, {},
        systemActor);
  });
  EXPECT_THROW(app->store().Write([&](Tx& tx) {
    createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Weg"}},
                 {{"affectedUser", {"u.aff"}}}, systemActor);
    throw Error("abgebrochen");
  }),
               Error);
  // Delivery does not happen inside Write, so the test has to wait for the posts.
  rx.waitFor(3);
  std::this_thread::sleep_for(300ms);  // room for a post that must not come
  const auto posts = rx.posts();
  ASSERT_EQ(posts.size(), 3u);
  std::map<std::string, Json> byEvent;
  // Sorted by event name, so the test does not depend on the order in which the posts arrive.
  for (const Json& p : posts) {
    EXPECT_EQ(p["path"], "/geheim/pfad");
    EXPECT_EQ(p["contentType"], "application/json");
    const Json body = parseJson(p["body"].get<std::string>());
    byEvent[body["event"]] = body;
  }
  // Three keys from three posts: no event came twice.
  ASSERT_EQ(byEvent.size(), 3u);
  for (const char* e : {"incident.created", "incident.commented"}) {
    EXPECT_EQ(byEvent[e]["id"], "IR2") << e;
    // The posted title is the display form, number and title together, while "id" holds the number
    // alone.
    EXPECT_EQ(byEvent[e]["title"], "IR2 - Drucker") << e;
    EXPECT_FALSE(byEvent[e].contains("severity")) << e;
  }
  const Json& alert = byEvent["alert.created"];
  EXPECT_EQ(alert["severity"], "Critical");
  EXPECT_EQ(alert["resolutionState"], "New");
}

TEST(Webhook, ThreeAttemptsThenGivesUpNamingOnlyTheOrigin) {
  WebhookPeer rx(500);
  testing::ServerTestDir dir;
  auto app = dir.app();
  Notifier::Options o;
  // Shortens the pauses between attempts so the test stays quick.
  o.retryUnit = 10ms;
  Notifier n(*app, o);
  ::testing::internal::CaptureStderr();
  // Returns only after the last attempt, so the posts can be counted at once without waitFor.
  n.postWebhook(rx.url("/geheim"), Json{{"event", "x"}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Three is the total, the first attempt included.
  EXPECT_EQ(rx.posts().size(), 3u);
  // The secret path stays out of the log.
  EXPECT_NE(log.find("Webhook nicht zustellbar: " + rx.url("") + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("geheim"), std::string::npos) << log;
}

}  // namespace
}  // namespace pelkar
