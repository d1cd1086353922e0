// The tenant connection routes through the route table, with signed-in sessions, so that the
// access wrappers, the path values and the job follow-up take part.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/timeutil.h"
#include "store/ids.h"
#include "support/eventually.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::eventually;
using testing::kBakeryTenant;
using testing::kEventually;
using testing::kLawTenant;
using testing::makeRequest;
using testing::record;

// Adds the route table and a signed-in administrator to the sync fixture. Requests run through
// `routes` as a session, and the tests then look at the answer, the store and the requests that
// the fake transport recorded.
class ConnectTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    // The base comes first: the lines after it use `app`.
    SyncFixture::SetUp();
    // Every request here is to be answered directly, however long a loaded machine takes.
    app->config.longRequestWait = kEventually;
    routes = app->routes();
    admin = session("u-admin", "admin", true);
  }

  // Signs a user in and returns the session id that call() takes. `orgs` lists the customers the
  // session may see when `allOrgs` is false.
  std::string session(const std::string& user, const char* profile, bool allOrgs,
                      std::vector<std::string> orgs = {}) {
    return app->store().Write(
        [&](Tx& tx) { return testing::signIn(tx, user, profile, allOrgs, std::move(orgs)); });
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& sid = "") {
    // An empty session id stands for the administrator, so this helper cannot make a request
    // without a session.
    return testing::callAs(routes, sid.empty() ? admin : sid, method, target, body);
  }
  static Json json(const Answer& a) { return Json::parse(a.body); }

  void setting(const std::string& k, const Json& v) {
    app->store().Write([&](Tx& tx) { tx.Settings()[k] = v; });
  }
  // Returns an empty string both for a missing secret and for an empty one, so tests cannot tell
  // the two apart by it.
  std::string secretOf(const std::string& id) {
    return read([&](const Tx& tx) {
      auto it = tx.D().Secrets.find("m365cs:" + id);
      return it == tx.D().Secrets.end() ? std::string() : it->second;
    });
  }
  // `key` names the property that makes the user count as synced, such as "entraId". A null
  // pointer leaves it out, and the user counts as made by hand.
  std::string addUser(const std::string& orgID, const char* key) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "User";
      o.Rel["org"] = {orgID};
      if (key) o.P[key] = "k-" + newID();
      return tx.Add(std::move(o))->ID;
    });
  }

  Handler routes;
  std::string admin;
};

TEST_F(ConnectTest, OverviewRowsSettingsAndConsentLink) {
  // A session that sees no customer gets an empty array, not an error.
  EXPECT_EQ(
      json(call("GET", "/api/m365/tenants", "", session("nobody", "agent", false)))["tenants"],
      Json::array());

  // A fraction is cut, not rounded: 30.7 is reported as 30 below.
  setting("m365SyncMinutes", 30.7);
  setting("m365ClientId", "shared-id");
  setting("m365ClientSecret", "shared-secret");
  const std::string bare = addOrg("Anwalt", "");
  const std::string own = addOrg("Zahnarzt", kLawTenant);
  app->store().Write([&](Tx& tx) {
    // The blank and the ampersand would break the consent link if they were not encoded.
    tx.Mut(own)->P["appClientId"] = "own id&x";
    tx.Secrets()["m365cs:" + own] = "very-secret";
  });
  addUser(org, "entraId");
  addUser(org, nullptr);  // made by hand: not counted

  Answer a = call("GET", "/api/m365/tenants");
  ASSERT_EQ(a.code, 200) << a.body;
  // Neither secret may appear anywhere in the answer; it only says whether one is stored.
  EXPECT_EQ(a.body.find("very-secret"), std::string::npos);
  EXPECT_EQ(a.body.find("shared-secret"), std::string::npos);
  Json o = json(a);
  EXPECT_EQ(o["mode"], "sim");
  EXPECT_EQ(o["syncMinutes"], 30);
  EXPECT_EQ(o["hasSecret"], true);
  // The simulator's customers, for the connect dialog to offer.
  ASSERT_EQ(o["testTenants"].size(), 3u);
  EXPECT_EQ(o["testTenants"][0],
            Json({{"tenantId", kBakeryTenant}, {"name", "Bäckerei Brandt GmbH"}}));
  ASSERT_EQ(o["tenants"].size(), 3u);
  // By name: "Anwalt", "Bäckerei Test", "Zahnarzt".
  const Json& r0 = o["tenants"][0];
  EXPECT_EQ(r0["id"], bare);
  // A customer without a tenant id lacks these members altogether, which a page must tell apart
  // from zero or an empty text.
  for (const char* k : {"users", "consentUrl", "noncompliant", "pendingUpdates"}) {
    EXPECT_FALSE(r0.contains(k)) << k;
  }
  const Json& r1 = o["tenants"][1];
  EXPECT_EQ(r1["users"], 1);
  // The row speaks of the customer's own secret only; the shared one set above does not count
  // here.
  EXPECT_EQ(r1["hasSecret"], false);
  // Without a client id of its own, the customer's link carries the shared one.
  EXPECT_EQ(r1["consentUrl"], std::string("https://login.microsoftonline.com/") + kBakeryTenant +
                                  "/adminconsent?client_id=shared-id");
  const Json& r2 = o["tenants"][2];
  EXPECT_EQ(r2["hasSecret"], true);
  // Encoded as a form value: the blank becomes a plus sign and the ampersand %26.
  EXPECT_EQ(r2["consentUrl"], std::string("https://login.microsoftonline.com/") + kLawTenant +
                                  "/adminconsent?client_id=own+id%26x");

  setting("m365SyncMinutes", "x");
  // A setting that is not a number falls back to 60 minutes.
  EXPECT_EQ(json(call("GET", "/api/m365/tenants"))["syncMinutes"], 60);
}

TEST_F(ConnectTest, ConnectInSimStoresTestsNothingAndStartsTheSync) {
  const std::string fresh = org;
  // The fixture's customer starts out with a tenant id; emptied here, so that the id found later
  // can only come from the request.
  app->store().Write([&](Tx& tx) { tx.Mut(org)->P["tenantId"] = ""; });
  // The member names differ in case from those used elsewhere and the id has blanks around it:
  // names are matched without regard to case, and the id is stored trimmed.
  Answer a = call("POST", "/api/m365/" + fresh + "/connect",
                  R"({"TENANTID":" 3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10 ","Secret":"s1"})");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(json(a), Json({{"ok", true}, {"connected", true}}));
  Obj o = get(fresh);
  EXPECT_EQ(o.S("tenantId"), kBakeryTenant);
  EXPECT_TRUE(o.B("m365Connected"));
  ASSERT_FALSE(o.History.empty());
  EXPECT_EQ(std::string(o.History.back().What),
            "Microsoft-365-Verbindung eingerichtet (Einzelmandant)");
  EXPECT_EQ(secretOf(fresh), "s1");
  // The sync runs on after the answer has been sent, so its status has to be awaited.
  ASSERT_TRUE(eventually([&] { return !get(fresh).S("m365Status").empty(); }));
  const std::string status = get(fresh).S("m365Status");
  EXPECT_TRUE(status.starts_with("OK – ") || status.starts_with("Mit Hinweisen – ")) << status;
  // The whole path is compared, because a sync reads the organisation too; only this exact query
  // belongs to the connection test. The loop runs after the status is there, so the sync's
  // requests are already recorded.
  for (const std::string& c : transport->calls()) {
    EXPECT_NE(c, "/v1.0/organization?$select=id,displayName");  // no connection test
  }
}

TEST_F(ConnectTest, ConnectRefusals) {
  const std::string fresh = addOrg("Neu", "");
  // An id that exists but belongs to a user, to show that the route accepts customers only.
  const std::string user = addUser(org, "entraId");
  struct Case {
    std::string id, body, sid;
    int code;
    std::string error;  // the answer's error begins with it
  };
  // Sees every customer but lacks the right to connect one, so it gets the 403 and not the "not
  // found" text.
  const std::string incident = session("u-inc", "incident", true);
  const Case cases[] = {
      {fresh, R"({"tenantId":""})", "", 400, "Mandanten-ID (Tenant-ID) ist erforderlich"},
      {fresh, R"({"tenantId":"a b"})", "", 400, "Die Mandanten-ID ist eine GUID"},
      {fresh, "{", "", 400, "ungültige Anfrage"},
      {fresh, R"({"tenantId":"x.onmicrosoft.com"})", incident, 403,
       "Keine Berechtigung für diese Aktion"},
      {user, R"({"tenantId":"x.onmicrosoft.com"})", "", 400, "Objekt nicht gefunden"},
      {"nichts", R"({"tenantId":"x.onmicrosoft.com"})", "", 400, "Objekt nicht gefunden"},
  };
  for (const Case& c : cases) {
    Answer a = call("POST", "/api/m365/" + c.id + "/connect", c.body, c.sid);
    EXPECT_EQ(a.code, c.code) << c.body;
    EXPECT_TRUE(json(a)["error"].get<std::string>().starts_with(c.error)) << a.body;
  }
  // Refused requests leave the customer as it was, without a tenant id and without a history
  // entry.
  EXPECT_EQ(get(fresh).S("tenantId"), "");
  EXPECT_TRUE(get(fresh).History.empty());

  // A caller outside the customer's scope does not see it.
  const std::string other = session("u-other", "advop", false, {"elsewhere"});
  // A customer out of scope is answered with 400, as an unknown id is above. The 403 is for a
  // missing right.
  EXPECT_EQ(
      call("POST", "/api/m365/" + fresh + "/connect", R"({"tenantId":"x.onmicrosoft.com"})", other)
          .code,
      400);
}

TEST_F(ConnectTest, ConnectInModeOffStoresButReportsTheClientsText) {
  setting("m365Mode", "off");
  const std::string fresh = addOrg("Neu", "");
  Json a = json(
      call("POST", "/api/m365/" + fresh + "/connect", R"({"tenantId":"neu.onmicrosoft.com"})"));
  const std::string off = "Microsoft-365-Anbindung ist ausgeschaltet (Verwaltung › Microsoft 365)";
  EXPECT_EQ(a, Json({{"ok", false}, {"connected", false}, {"error", off}}));
  Obj o = get(fresh);
  // The input is kept although the connection failed; only the connected flag stays false, and the
  // reason is stored beside it.
  EXPECT_EQ(o.S("tenantId"), "neu.onmicrosoft.com");
  EXPECT_FALSE(o.B("m365Connected"));
  EXPECT_EQ(o.S("m365ConnError"), off);
  // That something does not happen cannot be awaited, so a sync started by mistake gets a moment
  // to leave a status.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get(fresh).S("m365Status"), "");  // no sync
}

TEST_F(ConnectTest, ConnectInLiveTestsTheConnectionWithTheStoredRegistration) {
  setting("m365Mode", "live");
  const std::string fresh = addOrg("Neu", "");
  const std::string path = "/api/m365/" + fresh + "/connect";
  EXPECT_EQ(
      json(call("POST", path, R"({"tenantId":"7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"})"))["error"],
      "Für den Echtbetrieb ist die App-ID (Client-ID) der eigenen App-Registrierung "
      "erforderlich");
  // The check for the client id comes before anything is written.
  EXPECT_EQ(get(fresh).S("tenantId"), "");

  // Empties the record, so that the two requests counted below belong to this connect alone.
  transport->clear();
  transport->fail("/v1.0/organization", 403);
  Json bad = json(call(
      "POST", path,
      R"({"tenantId":"7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34","clientId":"app-1","secret":"geheim"})"));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["connected"], false);
  const std::string err = bad["error"];
  EXPECT_TRUE(err.starts_with("Microsoft 403")) << err;
  EXPECT_EQ(get(fresh).S("m365ConnError"), err);
  std::vector<MsRecorded> reqs = transport->requests();
  // One token request and one read of the organisation; the 403 is not tried again.
  ASSERT_EQ(reqs.size(), 2u);
  // The token is requested with the registration that came in this very request, so it is in
  // effect before the test runs.
  EXPECT_NE(reqs[0].body.find("client_id=app-1"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("geheim"), std::string::npos);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path(), "/v1.0/organization?$select=id,displayName");

  // The mask and an empty client id keep what is stored; the test then passes.
  transport->clear();
  // An empty list is enough: the test asks whether the read succeeds, not what it returns.
  transport->answer("/v1.0/organization", Json{{"value", Json::array()}});
  Json ok = json(call(
      "POST", path,
      R"({"tenantId":"7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34","clientId":"","secret":"********"})"));
  EXPECT_EQ(ok, Json({{"ok", true}, {"connected", true}}));
  EXPECT_EQ(get(fresh).S("appClientId"), "app-1");
  EXPECT_EQ(secretOf(fresh), "geheim");
  EXPECT_TRUE(get(fresh).B("m365Connected"));
  // The error of the failed attempt is cleared by the successful one.
  EXPECT_EQ(get(fresh).S("m365ConnError"), "");
}

TEST_F(ConnectTest, DisconnectPurgesOnlyWithOneAndCountsEachObjectOnce) {
  const std::string synced1 = addUser(org, "entraId");
  // Another class, marked as synced by `mkey` instead of `entraId`; the purge has to find both
  // kinds.
  const std::string synced2 = app->store().Write([&](Tx& tx) {
    Obj o;
    o.Class = "RemovableMedia";
    o.Rel["org"] = {org};
    o.P["mkey"] = "usb-1";
    return tx.Add(std::move(o))->ID;
  });
  const std::string marked = addUser(org, "entraId");
  const std::string byHand = addUser(org, nullptr);
  const std::string elsewhere = addUser(addOrg("Andere", kLawTenant), "entraId");
  app->store().Write([&](Tx& tx) {
    // Already marked as removed, so it must not be counted again.
    tx.Mut(marked)->P["m365Removed"] = true;
    tx.Mut(org)->P["appClientId"] = "app";
    tx.Mut(org)->P["tenantDomain"] = "b.example";
    tx.Secrets()["m365cs:" + org] = "s";
  });

  // Only the value 1 purges. With "true" the customer is disconnected and its objects stay.
  EXPECT_EQ(json(call("POST", "/api/m365/" + org + "/disconnect?purge=true")),
            Json({{"ok", true}, {"removed", 0}}));
  EXPECT_FALSE(get(synced1).B("m365Removed"));
  EXPECT_EQ(std::string(get(org).History.back().What), "Microsoft-365-Verbindung getrennt");

  // The customer is already disconnected by the call before, yet the purge still works: it goes by
  // the objects, not by the connection. The two are the synced user and the removable medium.
  EXPECT_EQ(json(call("POST", "/api/m365/" + org + "/disconnect?purge=1")),
            Json({{"ok", true}, {"removed", 2}}));
  EXPECT_TRUE(get(synced1).B("m365Removed"));
  EXPECT_TRUE(get(synced2).B("m365Removed"));
  EXPECT_FALSE(get(byHand).B("m365Removed"));
  EXPECT_FALSE(get(elsewhere).B("m365Removed"));
  Obj o = get(org);
  EXPECT_EQ(std::string(o.History.back().What),
            "Microsoft-365-Verbindung getrennt (Objekte entfernt)");
  for (const char* k : {"tenantId", "appClientId", "tenantDomain", "m365ConnError"}) {
    // The properties stay in place with an empty value; they are not erased.
    ASSERT_TRUE(o.P.contains(k)) << k;
    EXPECT_EQ(o.S(k), "") << k;
  }
  EXPECT_EQ(secretOf(org), "");
  // Everything synced is marked by now, so a repeated purge counts nothing.
  EXPECT_EQ(json(call("POST", "/api/m365/" + org + "/disconnect?purge=1"))["removed"], 0);
}

TEST_F(ConnectTest, SyncAllVisitsTheVisibleConnectedCustomersAndReportsABusyOne) {
  const std::string second = addOrg("Kanzlei", kLawTenant);
  // Has a tenant id but is not in the session's list below, so it must not turn up in the answer.
  const std::string hidden = addOrg("Fremd", "9b8e7f10-5b7d-4e19-9a61-0c2d4b8e7f10");
  addOrg("Ohne", "");
  const std::string sid = session("u-op", "advop", false, {org, second});

  // One sync of the bakery is held inside its read while the route runs.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  // Applies once, so it stops the bakery's sync only; the law firm's read of the organisation
  // passes later. The rewrite blocks the syncing thread until `release` is set.
  transport->add(MsRule{.urlHas = "/v1.0/organization", .times = 1, .rewrite = [&](Json&) {
                          std::unique_lock lock(mu);
                          holding = true;
                          cv.notify_all();
                          cv.wait(lock, [&] { return release; });
                        }});
  // Exceptions are swallowed because one that leaves a thread's function ends the whole program.
  std::jthread held([&] {
    try {
      sync();
    } catch (...) {
    }
  });
  {
    std::unique_lock lock(mu);
    // The route is called only once the bakery's sync is certainly under way; otherwise the
    // "already running" row would depend on timing.
    ASSERT_TRUE(cv.wait_for(lock, kEventually, [&] { return holding; }));
  }
  Answer a = call("POST", "/api/m365/all/sync", "{}", sid);
  {
    std::lock_guard lock(mu);
    // Set under the lock, so the change cannot slip in between the other thread's check and its
    // wait and be missed.
    release = true;
  }
  cv.notify_all();
  held.join();
  // The answer is checked only after the held thread has been released and joined, because a
  // failing ASSERT leaves the test at once.
  ASSERT_EQ(a.code, 200) << a.body;
  Json rows = json(a);
  ASSERT_EQ(rows.size(), 2u) << a.body;
  // The store's order: by creation, then id.
  std::vector<std::string> order;
  // Takes the order from the store instead of assuming it, since both customers may have been
  // created close together.
  for (const Obj& o : live("Organisation")) {
    if (o.ID == org || o.ID == second) order.push_back(o.ID);
  }
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(rows[0]["org"], order[0]);
  EXPECT_EQ(rows[1]["org"], order[1]);
  // Position of the bakery, 0 or 1; the other row is then at 1 minus it.
  const size_t b = order[0] == org ? 0 : 1;
  const Json& busy = rows[b];
  const Json& ok = rows[1 - b];
  EXPECT_EQ(busy["org"], org);
  // One busy customer does not fail the request: its row carries an empty summary and an error,
  // and the other customer is still synced.
  EXPECT_EQ(busy["summary"], "");
  EXPECT_EQ(busy["error"], "Der Abgleich für diesen Kunden läuft bereits");
  EXPECT_EQ(ok["org"], second);
  EXPECT_NE(ok["summary"], "");
  EXPECT_FALSE(ok.contains("error"));
  (void)hidden;

  // A single sync of a customer out of scope is answered as if no such customer existed.
  EXPECT_EQ(json(call("POST", "/api/m365/" + hidden + "/sync", "{}", sid))["error"],
            "Kein Kunde mit Mandanten-ID gefunden");
}

TEST_F(ConnectTest, ALongSyncIsAJobForItsCallerOnly) {
  // With no time to wait, the route answers at once with 202 and a job id instead of the rows.
  app->config.longRequestWait = std::chrono::milliseconds(0);
  Answer started = call("POST", "/api/m365/all/sync", "{}");
  ASSERT_EQ(started.code, 202) << started.body;
  Json s = json(started);
  const std::string id = s["job"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(s["running"], true);
  EXPECT_TRUE(s.contains("progress"));

  // Also an administrator who sees every customer, so the refusal can only come from the job
  // belonging to another caller. It is answered with 404, like an unknown id.
  const std::string other = session("u-other", "admin", true);
  Answer foreign = call("GET", "/api/jobs/" + id, "", other);
  EXPECT_EQ(foreign.code, 404);
  EXPECT_EQ(json(foreign), Json({{"error", "Auftrag nicht gefunden"}}));
  EXPECT_EQ(call("GET", "/api/jobs/0123456789abcdef0123456789abcdef").code, 404);

  Answer done;
  // Asks until the answer is no longer 202; until then every answer has to name the same job. If
  // time runs out, the check for 200 below fails.
  eventually([&] {
    done = call("GET", "/api/jobs/" + id);
    if (done.code != 202) return true;
    EXPECT_EQ(json(done)["job"], id);
    return false;
  });
  ASSERT_EQ(done.code, 200) << done.body;
  Json rows = json(done);
  // The fixture's customer is the only one with a tenant id here.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["org"], org);
  EXPECT_NE(rows[0]["summary"], "");

  // The same request answered directly gives rows of the same form.
  app->config.longRequestWait = kEventually;
  Json direct = json(call("POST", "/api/m365/all/sync", "{}"));
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]["org"], org);
  // Compares whether the two rows carry an error, not its text.
  EXPECT_EQ(direct[0].contains("error"), rows[0].contains("error"));
}

}  // namespace
}  // namespace pelkar
