/*
 * Gives agent tests a complete app that is driven in process, from the HTTP request down to the
 * store. A test first creates a customer with a key, then enrols a computer with that key and
 * passes the returned JSON on to the report helpers, which take device ID and token from it.
 * Requests go through the app's route table, while the store helpers bypass it to prepare or
 * inspect data. All of them share one app and one clock, so state builds up within a test.
 */
#pragma once
// An App with the agent module over a fresh store, its route table, a clock the test moves,
// and helpers to enrol and report the way the agent does.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/module.h"
#include "model/agent_key.h"
#include "model/module.h"
#include "server/json_io.h"
#include "server/module.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar::testing {

inline Modules agentModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &agentModule()};
  return kModules;
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    // The members exist before the constructor body runs, so app can be used here. The lambda
    // reads now afresh each time.
    app->store().setClock([this] { return now; });
  }

  AgentMonitoring& mon() { return agentState(*app).monitoring; }

  // Object and key are written in one transaction. The ID is returned as a copy, so callers hold
  // no pointer into the store.
  std::string org(const std::string& key, const std::string& name = "Kunde") {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = name;
      Obj* made = tx.Add(std::move(o));
      setAgentKey(tx, made->ID, key);
      return made->ID;
    });
  }
  void setting(const std::string& key, Json v) {
    app->store().Write([&](Tx& tx) { tx.Settings()[key] = std::move(v); });
  }

  Answer post(const std::string& path, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {},
              const std::string& remote = "10.0.0.7:50000") {
    headers.emplace_back("Content-Type", "application/json");
    Request r = makeRequest("POST", path, std::move(headers), body, remote);
    return record([&](ResponseWriter& w) { routes(w, r); });
  }
  Answer enroll(const Json& body, const std::string& remote = "10.0.0.7:50000") {
    return post("/agent/enroll", body.dump(), {}, remote);
  }
  // A successful enrolment: {device_id, token, state}.
  Json enrolled(const std::string& key, const std::string& host, const std::string& machine = "") {
    Answer a = enroll({{"key", key},
                       {"hostname", host},
                       {"os", "Windows 11 Pro (10.0.22631)"},
                       {"machine_id", machine},
                       {"version", "2.3.0"}});
    // A refusal is recorded as a failure, but the body is still parsed and returned.
    EXPECT_EQ(a.code, 200) << a.body;
    return parseJson(a.body);
  }
  // The scheme includes its trailing blank, so a test can vary the whole prefix before the token.
  Answer report(const Json& device, const Json& body, const std::string& scheme = "Bearer ") {
    return post("/agent/report", body.dump(),
                {{"Authorization", scheme + device["token"].get<std::string>()},
                 {"X-Device-ID", device["device_id"].get<std::string>()}});
  }
  Json reported(const Json& device, const Json& body) {
    Answer a = report(device, body);
    EXPECT_EQ(a.code, 200) << a.body;
    return parseJson(a.body);
  }

  // A copy of the stored object, for checks after the transaction.
  Obj stored(const std::string& id) {
    // The result of Get is dereferenced unchecked, so the ID must exist.
    return app->store().Read([&](const Tx& tx) { return *tx.Get(id); });
  }
  // Gives a null Json if the computer has no entry.
  Json perf(const std::string& id) {
    return app->store().Read([&](const Tx& tx) {
      auto it = tx.D().Perf.find(id);
      return it == tx.D().Perf.end() ? Json() : it->second.toJson();
    });
  }
  void change(const std::string& id, const std::function<void(Obj&)>& fn) {
    app->store().Write([&](Tx& tx) { fn(*tx.Mut(id)); });
  }

  // The order matters: app is created from dir, and routes from app.
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app(agentModules());
  Handler routes = app->routes();
  // 2027-01-15 08:00 UTC. It moves only when a test assigns to it.
  Time now = Time::fromUnix(1'800'000'000);
};

}  // namespace pelkar::testing
