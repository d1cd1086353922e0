#pragma once
// An App with the organisation portal's routes over a fresh store whose clock the test sets:
// the default lists, the customer "Bäckerei Test" and its contact "chefin@baeckerei.test",
// who may use the organisation portal. Requests go through the whole route table.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/module.h"
#include "model/lists.h"
#include "model/module.h"
#include "portal/module.h"
#include "portal/tables/org_tables.h"
#include "server/app.h"
#include "server/module.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar::testing {

class OrgPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &portalModule()};
    app_ = dir_.app(kModules);
    // The slots a test fills in later exist before any thread of the App runs: what is attached
    // to the App is only read afterwards, by the code mail of a login, for instance.
    orgtab::orgPortalSlots(*app_);
    store().setClock([this] { return now_; });
    std::string lists;
    JsonWriter w(lists);
    w.beginArray();
    for (const List& l : defaultLists()) l.writeJson(w);
    w.endArray();
    store().Write([&](Tx& tx) {
      tx.Lists() = parseJson(lists);
      bakery = add(tx, "Organisation", {{"displayName", "Bäckerei Test"}})->ID;
      chefin = add(tx, "User",
                   {{"displayName", "Clara Chefin"},
                    {"email", "chefin@baeckerei.test"},
                    {"portalAudit", true}},
                   {{"org", {bakery}}})
                   ->ID;
    });
    routes_ = app_->routes();
  }

  Store& store() { return app_->store(); }

  static Obj* add(Tx& tx, const std::string& cls, Props p, Rels r = {}) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel = std::move(r);
    return tx.Add(std::move(o));
  }

  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& sid = "", const std::string& ip = "127.0.0.1") {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Requested-With", "Pelkar"}};
    if (!sid.empty()) h.emplace_back("Cookie", "sid=" + sid);
    Request q = makeRequest(method, target, std::move(h), body, ip + ":50000");
    return record([&](ResponseWriter& w) { routes_(w, q); });
  }
  Answer request(const std::string& email, const std::string& ip = "127.0.0.1") {
    return send("POST", "/api/portal/otp/request", Json{{"email", email}}.dump(), "", ip);
  }
  Answer verify(const std::string& email, const std::string& code,
                const std::string& ip = "127.0.0.1") {
    return send("POST", "/api/portal/otp/verify", Json{{"email", email}, {"code", code}}.dump(), "",
                ip);
  }
  // The session token a successful verification set.
  static std::string sidOf(const Answer& a) {
    const std::string c = a.headers.get("Set-Cookie");
    if (c.rfind("sid=", 0) != 0) return {};
    return c.substr(4, c.find(';') - 4);
  }
  std::string secret(const std::string& key) {
    return store().Read([&](const Tx& tx) {
      auto it = tx.D().Secrets.find(key);
      return it == tx.D().Secrets.end() ? std::string() : it->second;
    });
  }
  // A code in demo mode, as the answer hands it to a client on this machine.
  std::string demoCode(const std::string& email, const std::string& ip = "127.0.0.1") {
    app_->demo = true;
    const Answer a = request(email, ip);
    app_->demo = false;
    return parseJson(a.body).value("demoCode", "");
  }
  // A signed-in e-mail-code session of the contact.
  std::string login() {
    const Answer a = verify("chefin@baeckerei.test", demoCode("chefin@baeckerei.test"));
    EXPECT_EQ(a.code, 200) << a.body;
    return sidOf(a);
  }

  ServerTestDir dir_;
  std::unique_ptr<App> app_;
  Handler routes_;
  Time now_ = *parseRFC3339("2026-03-10T10:00:00.4Z");
  std::string bakery, chefin;
};

}  // namespace pelkar::testing
