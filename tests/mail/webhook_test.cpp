// Webhooks: posted after the write committed, nothing for an undone write or a class that
// takes no part, three attempts against a failing receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "../server/server_support.h"
#include "base/http/server.h"
#include "mail/notifier.h"
#include "model/actors.h"
#include "model/comments.h"
#include "model/create.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;

struct Receiver {
  int answer = 200;
  std::mutex mu;
  std::vector<Json> posts;
  HttpServer server{[this](ResponseWriter& w, Request& r) {
                      {
                        std::lock_guard lock(mu);
                        posts.push_back(parseJson(r.body()));
                      }
                      w.writeHeader(answer);
                    },
                    HttpServerOptions{.listen = "127.0.0.1:0"}};
  Receiver() { server.start(); }
  std::vector<Json> waitFor(size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (posts.size() >= n) return posts;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mu);
    return posts;
  }
};

TEST(Webhook, PostedAfterCommitOnlyForWorkItemsAndAlerts) {
  Receiver rx;
  testing::ServerTestDir dir;
  auto app = dir.app();
  Notifier n(*app, Notifier::Options{});
  n.listenTo(app->events());
  app->store().Write([&](Tx& tx) {
    tx.Settings()["webhookUrl"] = "http://" + rx.server.address() + "/geheim/pfad";
    Obj u;
    u.ID = "u.aff";
    u.Class = "User";
    tx.Add(std::move(u));
    const Obj* inc =
        createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Drucker"}},
                     {{"affectedUser", {"u.aff"}}}, systemActor);
    addComment(tx, *inc, systemActor, "Hallo", false, 0, false);
    createObject(tx, "Printer", {{"displayName", "P1"}}, {}, systemActor);
  });
  EXPECT_THROW(app->store().Write([&](Tx& tx) {
    createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Weg"}},
                 {{"affectedUser", {"u.aff"}}}, systemActor);
    throw Error("abgebrochen");
  }),
               Error);
  const auto posts = rx.waitFor(2);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(rx.posts.size(), 2u);
  std::vector<std::string> events;
  for (const Json& p : posts) events.push_back(p["event"]);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"incident.commented", "incident.created"}));
  for (const Json& p : posts) {
    EXPECT_EQ(p["id"], "IR2");
    EXPECT_EQ(p["title"], "IR2 - Drucker");
  }
}

TEST(Webhook, ThreeAttemptsThenGivesUp) {
  Receiver rx;
  rx.answer = 500;
  testing::ServerTestDir dir;
  auto app = dir.app();
  Notifier::Options o;
  o.retryUnit = 10ms;
  Notifier n(*app, o);
  ::testing::internal::CaptureStderr();
  n.postWebhook("http://" + rx.server.address() + "/geheim", Json{{"event", "x"}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rx.posts.size(), 3u);
  // The secret path stays out of the log.
  EXPECT_NE(log.find("Webhook nicht zustellbar: http://" + rx.server.address() + "\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace pelkar
