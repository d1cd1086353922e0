// The administrator's mail and export routes against the running `pelkar server`: the test
// mail over STARTTLS with AUTH to the aiosmtpd peer (also after the masked password came
// back), the outbox left alone, and the full export read with jq.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.h"
#include "store/store.h"
#include "support/run_tool.h"
#include "support/server_fixture.h"
#include "support/smtp_peer.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Starts the server as a separate process beside a local mail peer, sets up the first account over
// HTTP and keeps its session cookie, so the tests speak to the settings, test-mail, outbox and
// export routes as that administrator. SetUp has to set the CA path before the server starts,
// because a process takes its environment at launch. Data that the test writes past the routes
// goes through restart, which ends the process, changes the store on disk and starts a new server.
// The same session headers are used after that, so the session has to survive a restart.
class AdminE2E : public ::testing::Test {
 protected:
  // Declared before the server and therefore destroyed after it: the peer outlives the process
  // that sends to it.
  SmtpPeer smtp{{"--starttls", "--auth"}};
  PelkarEnv env;
  // A pointer, so that restart can end one process and start another over the same data directory.
  std::unique_ptr<ServerProcess> server;
  Hdrs auth;

  void SetUp() override {
    // The server trusts the peer's CA the way OpenSSL finds it; our code has no switch.
    setenv("SSL_CERT_FILE", smtp.caFile().c_str(), 1);
    server = std::make_unique<ServerProcess>(env);
    HttpReply setup =
        server->request("POST", "/api/setup", {{"X-Requested-With", "Pelkar"}},
                        R"({"name":"Erika Muster","userName":"erika","email":"erika@example.test",)"
                        R"("password":"Lange-Wiese-2026"})");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // session.
    ASSERT_EQ(setup.status, 200) << setup.body;
    auth = {{"X-Requested-With", "Pelkar"},
            {"Cookie", "sid=" + sidOf(setup)},
            {"Content-Type", "application/json"}};
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return server->request(method, path, auth, body);
  }
  // The old process must have ended with code 0 before the store is opened here, and the inner
  // block closes the store again before the new process starts. That way only one of them works on
  // the data directory at a time.
  void restart(const std::function<void(Tx&)>& change) {
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait(), 0);
    server.reset();
    // The master keys are read from this process's environment, so they have to be put there
    // before the store is opened.
    env.useKeysHere();
    {
      auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
      store->Write(change);
      store->Save();
    }
    server = std::make_unique<ServerProcess>(env);
  }
};

TEST_F(AdminE2E, TestMailWithTheMaskedPasswordAndTheOutboxUntouched) {
  // Runs before SMTP is configured, which is the case that must answer 400 with a reason.
  HttpReply none = call("POST", "/api/settings/test-mail");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(parseJson(none.body)["error"], "Senden fehlgeschlagen: SMTP ist nicht eingerichtet");

  HttpReply saved = call("PUT", "/api/settings",
                         R"({"smtpHost":"localhost","smtpPort":")" + std::to_string(smtp.port()) +
                             R"(","smtpUser":"svc","smtpPass":"geheim",)"
                             R"("smtpFrom":"Pelkar Service <service@example.test>"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json settings = parseJson(saved.body);
  // The console sends back the keys that hold a value, the masked password among them.
  Json form = Json::object();
  for (const auto& [k, v] : settings.items())
    if (!v.is_null()) form[k] = v;
  EXPECT_EQ(settings["smtpPass"], "********");
  // Sent as a string in the PUT, but read back as a number.
  EXPECT_EQ(settings["smtpPort"], smtp.port());
  EXPECT_EQ(saved.body.find("geheim"), std::string::npos);

  const std::string outboxBefore = call("GET", "/api/outbox").body;
  // The first mail uses the password as typed, the second follows a save of the form with ********
  // in it. Had the mask replaced the stored password, the second login would have used the mask.
  for (int round = 0; round < 2; ++round) {
    HttpReply sent = call("POST", "/api/settings/test-mail");
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(parseJson(sent.body), Json({{"ok", true}, {"to", "erika@example.test"}}));
    // The console saves the whole form back, the masked password with it.
    HttpReply again = call("PUT", "/api/settings", toJson(form));
    ASSERT_EQ(again.status, 200) << again.body;
  }
  const auto mails = smtp.records();
  ASSERT_EQ(mails.size(), 2u);
  for (const Json& m : mails) {
    EXPECT_TRUE(m["auth"].get<bool>());
    EXPECT_TRUE(m["tls"].get<bool>());
    EXPECT_EQ(m["subject"], "Pelkar: Testnachricht");
    EXPECT_EQ(m["body"], "Der SMTP-Kanal funktioniert.\r\n");
    EXPECT_EQ(m["rcpt"], Json({"erika@example.test"}));
  }
  EXPECT_EQ(call("GET", "/api/outbox").body, outboxBefore);
  // With this the comparison above also proves that the outbox was empty before and after both
  // mails.
  EXPECT_EQ(outboxBefore, "[]\n");
  // No secret in the process log either.
  EXPECT_EQ(server->log().find("geheim"), std::string::npos);
}

TEST_F(AdminE2E, ExportWithoutSecretsInItsKeyOrder) {
  ASSERT_EQ(call("PUT", "/api/settings",
                 R"({"smtpHost":"mail.example.test","smtpPass":"geheim","m365ClientSecret":"s3"})")
                .status,
            200);
  restart([](Tx& tx) {
    Obj gone;
    gone.ID = "weg.1";
    gone.Class = "Printer";
    gone.P["displayName"] = "Alter Drucker";
    gone.Deleted = true;
    tx.Add(std::move(gone));
  });
  for (int i = 0; i < 2; ++i) {
    HttpReply ex = call("GET", "/api/export");
    ASSERT_EQ(ex.status, 200);
    EXPECT_EQ(ex.header("Content-Type"), "application/json");
    const std::string disp = ex.header("Content-Disposition");
    // Only the length of the date is checked, not its value: the sample name stands for ten
    // characters, so the test holds on whatever day it runs.
    EXPECT_TRUE(disp.rfind("attachment; filename=\"pelkar-export-", 0) == 0 &&
                disp.size() ==
                    std::string("attachment; filename=\"pelkar-export-2026-03-31.json\"").size())
        << disp;
    EXPECT_EQ(ex.body.find("geheim"), std::string::npos);
    EXPECT_EQ(ex.body.rfind("{\n \"version\": ", 0), 0u) << ex.body.substr(0, 40);
    const std::string file = env.root() + "/export.json";
    std::ofstream(file) << ex.body;
    // keys_unsorted lists the keys in the order of the file. A plain lookup gives null both for a
    // missing key and for a null value, so has() is what proves that the two passwords are absent
    // from the settings.
    const ToolResult jq = runTool(
        "jq -c '[keys_unsorted, .secrets, .sessions, .perf, (.settings | has(\"smtpPass\")), "
        "(.settings | has(\"m365ClientSecret\")), .settings.smtpHost, "
        ".objects[\"weg.1\"].deleted]' " +
        file);
    EXPECT_EQ(jq.status, 0) << jq.out;
    EXPECT_EQ(jq.out,
              R"([["version","seq","objects","secrets","sessions","perf","states","settings",)"
              R"("lists","nav","outbox"],null,null,null,false,false,"mail.example.test",true])"
              "\n");
  }
  HttpReply log = call("GET", "/api/security/log?q=komplettexport");
  int exports = 0;
  const Json view = parseJson(log.body);
  for (const Json& it : view["items"])
    exports += it["event"] == "export" && it["detail"] == "Komplettexport";
  EXPECT_EQ(exports, 2);
}

}  // namespace
}  // namespace pelkar::testing
