// Notifications through the running `pelkar server`: the seeded assignment subscription
// mails the analyst over SMTP within one worker round, and every ticket change posts to
// the webhook receiver; settings are written through the store while the server is down.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "store/store.h"
#include "support/server_fixture.h"
#include "support/smtp_peer.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;

TEST(MailE2E, AssignmentMailAndWebhooksLeaveTheServer) {
  SmtpPeer smtp({});
  WebhookPeer hooks;
  PelkarEnv env;
  auto server = std::make_unique<ServerProcess>(env);
  HttpReply setup = server->request(
      "POST", "/api/setup", {{"X-Requested-With", "Pelkar"}},
      R"({"name":"Erika Muster","userName":"erika","password":"Lange-Wiese-2026"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const Hdrs auth{{"X-Requested-With", "Pelkar"},
                  {"Cookie", "sid=" + sidOf(setup)},
                  {"Content-Type", "application/json"}};
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(), 0);
  server.reset();

  env.useKeysHere();
  std::string analyst, affected;
  {
    auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
    store->Write([&](Tx& tx) {
      tx.Settings()["smtpHost"] = "localhost";
      tx.Settings()["smtpPort"] = smtp.port();
      tx.Settings()["smtpFrom"] = "Pelkar Service <service@example.test>";
      tx.Settings()["webhookUrl"] = hooks.url("/hook/geheim");
      Obj u;
      u.Class = "User";
      u.P["displayName"] = "Ana Lyst";
      u.P["email"] = "ana@example.test";
      analyst = tx.Add(std::move(u))->ID;
      Obj aff;
      aff.Class = "User";
      aff.P["displayName"] = "Ben Nutzer";
      affected = tx.Add(std::move(aff))->ID;
    });
    store->Save();
  }
  server = std::make_unique<ServerProcess>(env);

  HttpReply created = server->request(
      "POST", "/api/objects", auth,
      R"({"class":"Incident","props":{"title":"Drucker im Büro","classification":"cls.print",)"
      R"("affectedUser":")" +
          affected + R"(","description":"Seit heute:\n.\nnichts geht"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const Json inc = parseJson(created.body);
  const std::string id = inc["id"];
  const std::string displayId = inc["displayId"];

  const auto assignedAt = std::chrono::steady_clock::now();
  HttpReply assigned = server->request("PATCH", "/api/objects/" + id, auth,
                                       R"({"props":{"assignedTo":")" + analyst + R"("}})");
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  // The kick of the write sends it long before the worker's 30 s round would; the wait is
  // for a busy machine, not for the round.
  std::vector<Json> mails;
  while (mails.empty() &&
         std::chrono::steady_clock::now() - assignedAt < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mails = smtp.records();
  }
  ASSERT_EQ(mails.size(), 1u);
  const Json& m = mails[0];
  EXPECT_EQ(m["rcpt"], Json({"ana@example.test"}));
  EXPECT_EQ(m["subject"], "[" + displayId + "] Ihnen zugewiesen: Drucker im Büro");
  const std::string raw = m["subjectRaw"];
  EXPECT_EQ(raw.rfind("=?utf-8?q?", 0), 0u) << raw;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find_first_of(" \t\r\n", at);
    if (end == std::string::npos) end = raw.size();
    EXPECT_LE(end - at, 75u) << raw;
    at = end + 1;
  }
  EXPECT_NE(m["body"].get<std::string>().find("Seit heute:\r\n.\r\nnichts geht\r\n"),
            std::string::npos)
      << m["body"];

  HttpReply commented = server->request("PATCH", "/api/objects/" + id, auth,
                                        R"({"comment":{"text":"Toner bestellt"}})");
  ASSERT_EQ(commented.status, 200) << commented.body;
  HttpReply printer = server->request("POST", "/api/objects", auth,
                                      R"({"class":"Printer","props":{"displayName":"P1"}})");
  ASSERT_EQ(printer.status, 200) << printer.body;

  hooks.waitFor(3);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(500));  // room for a post that must not come
  std::multimap<std::string, Json> byEvent;
  for (const Json& p : hooks.posts()) {
    EXPECT_EQ(p["path"], "/hook/geheim");
    const Json b = parseJson(p["body"].get<std::string>());
    byEvent.emplace(b["event"], b);
  }
  ASSERT_EQ(byEvent.size(), 3u);
  ASSERT_EQ(byEvent.count("incident.created"), 1u);
  EXPECT_EQ(byEvent.count("incident.updated"), 1u);
  EXPECT_EQ(byEvent.count("incident.commented"), 1u);
  const Json& first = byEvent.find("incident.created")->second;
  EXPECT_EQ(first["id"], displayId);
  EXPECT_EQ(first["objectId"], id);
  EXPECT_EQ(first["title"], displayId + " - Drucker im Büro");

  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(), 0);
  server.reset();
  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  const Json outbox = store->Read([](const Tx& tx) { return tx.D().Outbox.toJson(); });
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0]["rule"], "Vorfall zugewiesen → Analyst");
  EXPECT_EQ(outbox[0]["to"], Json({"ana@example.test"}));
  EXPECT_EQ(outbox[0]["status"], "gesendet");
}

}  // namespace
}  // namespace pelkar::testing
