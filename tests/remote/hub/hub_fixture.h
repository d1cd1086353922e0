#pragma once
// An App with the remote-support module over a fresh store: two customers with a computer
// each, a technician of the first with a second factor, and a hub whose clock the test
// moves. The handlers are called directly, as the route table would call them.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "remote/hub/authorize.h"
#include "remote/hub/console.h"
#include "remote/hub/hub.h"
#include "remote/module.h"
#include "server/access.h"
#include "server/server_support.h"
#include "support/time_at.h"

namespace pelkar::testing {

// Counts what the hub hands to the audit and the recorder, and whether the hub's lock was
// held at each end.
struct CountingTrail : rcTrail {
  rcHub* hub = nullptr;
  std::mutex mu;
  std::map<std::string, int> audits;  // by session id
  int auditsWithoutLock = 0;
  int starts = 0;
  std::vector<std::pair<std::string, std::string>> recorded;
  std::vector<std::thread::id> recordThreads;

  void rcAuditStart(App&, rcSession&) override {
    std::lock_guard lock(mu);
    ++starts;
  }
  void rcAudit(App&, rcSession& s) override {
    const bool held = std::async(std::launch::async, [this] {
                        if (!hub->mu.try_lock()) return true;
                        hub->mu.unlock();
                        return false;
                      }).get();
    std::lock_guard lock(mu);
    ++audits[s.ID];
    if (!held) ++auditsWithoutLock;
  }
  void rcRecord(App&, const std::string&, const std::string& auditID, const std::string& picture,
                const Time&) override {
    std::lock_guard lock(mu);
    recorded.emplace_back(auditID, picture);
    recordThreads.push_back(std::this_thread::get_id());
  }
};

struct Reply {
  int code = 0;
  Json body;
  std::string raw;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

class RcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &remoteModule()};
    app_ = dir_.app(kModules);
    hub().clock = [this] { return now; };
    trail = std::make_shared<CountingTrail>();
    trail->hub = &hub();
    hub().trail = trail;
    app_->store().Write([&](Tx& tx) {
      orgA = add(tx, "Organisation", {{"displayName", "Bäckerei Korn"}})->ID;
      orgB = add(tx, "Organisation", {{"displayName", "Metzgerei Wurst"}})->ID;
      pcA = add(tx, "WindowsComputer",
                {{"displayName", "PC-01"}, {"agentState", "managed"}, {"loggedOnUser", "anna"}},
                {{"org", {orgA}}})
                ->ID;
      pcB = add(tx, "WindowsComputer", {{"displayName", "PC-B"}}, {{"org", {orgB}}})->ID;
      tx.Secrets()["totp:tech1"] = "JBSWY3DPEHPK3PXP";
    });
    tech.UserID = "tech1";
    tech.Name = "Tina Technik";
    tech.Profiles.insert("incident");
    tech.Orgs.insert(orgA);
    tech.Confirmed = now;
  }

  rcHub& hub() { return rcHubOf(*app_); }

  // Returns once the hub's task thread has run everything posted before.
  void drainHub() {
    std::promise<void> done;
    hub().post([&done] { done.set_value(); });
    done.get_future().wait();
  }

  // Keeps the hub's task thread busy from construction to release (or the end of the scope):
  // what the hub posts meanwhile waits behind it, in order.
  class HeldHubThread {
   public:
    explicit HeldHubThread(rcHub& hub) {
      std::promise<void> busy;
      std::future<void> running = busy.get_future();
      hub.post([&busy, go = go_.get_future().share()] {
        busy.set_value();
        go.wait();
      });
      running.wait();
    }
    ~HeldHubThread() { release(); }
    void release() {
      if (!std::exchange(released_, true)) go_.set_value();
    }

   private:
    std::promise<void> go_;
    bool released_ = false;
  };

  // A read transaction of the store held on a thread of its own until release (or the end of
  // the scope): every write, the auditor's records among them, waits behind it.
  class HeldStore {
   public:
    explicit HeldStore(Store& store) {
      std::promise<void> holding;
      std::future<void> held = holding.get_future();
      reader_ = std::thread([&store, &holding, go = go_.get_future()] {
        store.Read([&](const Tx&) {
          holding.set_value();
          go.wait();
        });
      });
      held.wait();
    }
    ~HeldStore() { release(); }
    void release() {
      if (!reader_.joinable()) return;
      go_.set_value();
      reader_.join();
    }

   private:
    std::promise<void> go_;
    std::thread reader_;
  };

  static Obj* add(Tx& tx, const std::string& cls, Props p, Rels r = {}) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel = std::move(r);
    return tx.Add(std::move(o));
  }

  static Reply answer(ResponseRecorder& w) {
    Reply out{w.code(), nullptr, w.body()};
    try {
      if (!w.body().empty()) out.body = parseJson(w.body());
    } catch (const Error&) {
    }
    return out;
  }

  template <typename Fn>
  static Reply guarded(Fn fn) {
    ResponseRecorder w;
    try {
      fn(w);
    } catch (const ApiError& e) {
      return {e.status(), Json{{"error", e.what()}}, e.what()};
    }
    return answer(w);
  }

  Reply hello(const std::string& body, const std::string& from = "10.0.0.7:4000") {
    Request q = makeRequest("POST", "/rc/hello", {}, body, from);
    return guarded([&](ResponseRecorder& w) { hRcHello(*app_, w, q); });
  }
  // A helper route of the session `sid` with the token.
  Reply helper(void (*h)(App&, ResponseWriter&, Request&), const std::string& sid,
               const std::string& token, const std::string& body = "",
               std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& query = "") {
    if (!token.empty()) headers.emplace_back("X-RC-Token", token);
    Request q = makeRequest("POST", "/rc/s/" + sid + "/x" + query, headers, body);
    q.setPathValue("sid", sid);
    return guarded([&](ResponseRecorder& w) { h(*app_, w, q); });
  }
  Reply poll(const std::string& sid, const std::string& token, const std::string& query = "") {
    return helper(hRcPoll, sid, token, "", {}, query);
  }
  Reply picture(const std::string& sid, const std::string& token, const std::string& jpeg,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "image/jpeg");
    return helper(hRcPoll, sid, token, jpeg, headers);
  }
  Reply console(void (*h)(App&, ResponseWriter&, Request&, const Perm&), const Perm& p,
                const std::string& method, const std::string& sid = "", const Json& body = nullptr,
                const std::string& target = "/api/rc/x") {
    Request q = makeRequest(method, target, {}, body.is_null() ? "" : body.dump());
    if (!sid.empty()) q.setPathValue("sid", sid);
    return guarded([&](ResponseRecorder& w) { h(*app_, w, q, p); });
  }

  // A helper that said hello and a technician who joined it; the session is "consent".
  struct Joined {
    std::string sid, token, code;
  };
  Joined helloAndJoin(const Perm& p, const std::string& computer = "PC-01") {
    const Reply h =
        hello(Json{{"computer", computer}, {"user", "anna"}, {"os", "Windows 11"}}.dump());
    Joined j{h.body["sid"], h.body["token"], h.body["code"]};
    const Reply c =
        console(hRcConnect, p, "POST", "", Json{{"code", j.code}, {"reason", "Drucker prüfen"}});
    EXPECT_EQ(c.code, 200) << c.raw;
    return j;
  }
  Joined activeSession(const Perm& p) {
    Joined j = helloAndJoin(p);
    EXPECT_EQ(helper(hRcConsent, j.sid, j.token, R"({"allow":true})").code, 200);
    return j;
  }

  // The security-log events of one name, oldest first.
  std::vector<SecEvent> logged(const std::string& event) {
    SecLog& log = accessGuards(*app_).log;
    std::vector<SecEvent> out;
    for (const std::string& f : log.files()) {
      std::ifstream in(log.dir() + "/" + f);
      for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        SecEvent e = log.decode(line);
        if (e.Event == event) out.push_back(e);
      }
    }
    return out;
  }

  void setPolicy(const std::string& org, const Json& policy) {
    app_->store().Write([&](Tx& tx) { tx.Mut(org)->P["rcPolicy"] = policy; });
  }

  ServerTestDir dir_;
  std::unique_ptr<App> app_;
  std::shared_ptr<CountingTrail> trail;
  Time now = at("2026-12-16T10:00:00Z");  // a Wednesday
  Perm tech;
  std::string orgA, orgB, pcA, pcB;
};

}  // namespace pelkar::testing
