// The compliance routes called in process: what the overview counts as failed and open, what
// manual evidence stores and refuses, the snapshot of an evaluation, and whose customer the
// portal view may show.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "compliance/catalog.h"
#include "compliance/frameworks.h"
#include "compliance/routes_evidence.h"
#include "compliance/routes_results.h"
#include "server/server_support.h"
#include "store/store.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::caller;
using testing::makeRequest;
using testing::record;

using Route = void (*)(App&, ResponseWriter&, Request&, const Perm&);

// Each test gets its own app and store, filled through addObj(). Routes are called as plain
// functions through call(), and obj() then shows what they left in the store.
class ComplianceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.app();
    // The lambda reads now_ each time the store asks for the time, so a test moves the clock
    // simply by assigning now_.
    app_->store().setClock([this] { return now_; });
  }

  // Each object is added in a write of its own. Without orgs the "org" relation is not created at
  // all, which is how a user without a customer is set up.
  void addObj(const std::string& id, const std::string& cls, Json props,
              std::vector<std::string> orgs = {}) {
    app_->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      for (auto& [k, v] : props.items()) o.P[k] = v;
      if (!orgs.empty()) o.Rel["org"] = std::move(orgs);
      tx.Add(std::move(o));
    });
  }
  // Deleting only sets a flag, so the object can still be reached by its ID. The ID has to exist,
  // because the returned pointer is used directly.
  void deleteObj(const std::string& id) {
    app_->store().Write([&](Tx& tx) { tx.Mut(id)->Deleted = true; });
  }
  // Returns a copy that stays usable after the read has ended. It does not follow later writes, so
  // tests fetch the object again after each request.
  Obj obj(const std::string& id) {
    return app_->store().Read([&](const Tx& tx) { return *tx.Get(id); });
  }

  // One request to `route`, ApiErrors answered as the route table answers them.
  Answer call(Route route, const Perm& p, const std::string& target, const std::string& id = "",
              const std::string& body = "") {
    // An empty body makes the request a GET, any other a POST, and the path value is set only for
    // a non-empty id. Only ApiError is turned into an answer; another exception leaves the helper
    // and fails the test.
    return record([&](ResponseWriter& w) {
      Request q = makeRequest(body.empty() ? "GET" : "POST", target, {}, body);
      if (!id.empty()) q.setPathValue("id", id);
      try {
        route(*app_, w, q, p);
      } catch (const ApiError& e) {
        // The status is set before the body is written, since a response commonly counts as
        // started with its first write.
        w.writeHeader(e.status());
        w.write(Json{{"error", e.what()}}.dump());
      }
    });
  }
  // Uses EXPECT because ASSERT can only stand in functions that return void. The body is printed
  // with a wrong code, so the error text of the route is visible.
  Json ok(const Answer& a) {
    EXPECT_EQ(a.code, 200) << a.body;
    return parseJson(a.body);
  }

  // Members are built in this order and destroyed in reverse: the time zone is in place before the
  // app starts, and the app is gone before its directory object is.
  testing::ScopedTZ tz_{"Europe/Berlin"};
  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_;
  // 00:30 summer time in Berlin, still the day before in UTC.
  Time now_ = *parseRFC3339("2025-06-14T22:30:00Z");
  const Perm admin_ = caller("u-admin", {"admin"}, false);
};

// Reports a missing customer with ADD_FAILURE and returns an empty object, because a function with
// a return value cannot use the fatal macros.
Json rowOf(const Json& overview, const std::string& id) {
  for (const Json& row : overview["customers"]) {
    if (row["id"] == id) return row;
  }
  ADD_FAILURE() << id << " is not in the overview";
  return Json::object();
}

TEST_F(ComplianceRoutes, OverviewCountsPartialAsOpenAndFailAsFailed) {
  // Three connected customers alike but for the secure score, whose check is then partial,
  // failed or passed.
  for (auto [id, score] : {std::pair{"k-partial", 50}, {"k-fail", 30}, {"k-pass", 70}}) {
    addObj(id, "Organisation", {{"displayName", id}, {"tenantId", "t"}, {"secureScore", score}});
  }
  // The three rows are compared with each other instead of with fixed numbers. All other checks
  // come out alike for the three customers and cancel out, so the catalogue can grow without
  // touching the test.
  const Json overview = ok(call(hComplianceOverview, admin_, "/api/compliance/overview"));
  const Json partial = rowOf(overview, "k-partial");
  const Json fail = rowOf(overview, "k-fail");
  const Json pass = rowOf(overview, "k-pass");
  // If the partial customer had 10 failed and 5 open, the failing one must have 11 and 4 and the
  // passing one 10 and 4: the one check moves from open to failed, or leaves both counts.
  EXPECT_EQ(fail["fail"], partial["fail"].get<int>() + 1);
  EXPECT_EQ(fail["open"], partial["open"].get<int>() - 1);
  EXPECT_EQ(pass["fail"], partial["fail"]);
  EXPECT_EQ(pass["open"], partial["open"].get<int>() - 1);
  EXPECT_EQ(partial["secureScore"], 50);
  EXPECT_EQ(partial["tenant"], true);
  EXPECT_EQ(partial["scores"].size(), frameworks().size());

  // Narrowing by org must give the very row that the full list holds, not one calculated
  // differently.
  const Json one =
      ok(call(hComplianceOverview, admin_, "/api/compliance/overview?org=k-fail"))["customers"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], fail);
}

TEST_F(ComplianceRoutes, ManualEvidenceReplacesTheEntryAndNotesItInHistory) {
  // A value of another kind than an object is given up for a fresh object.
  addObj("k1", "Organisation", {{"displayName", "Kunde"}, {"compliance", "alt"}});
  // Remembered before the clock moves on by an hour. Were Modified touched by recording evidence,
  // the later comparison would see the new time.
  const Time modified = obj("k1").Modified;
  now_ = now_.add(std::chrono::hours(1));

  // Member names are accepted in any of these spellings, "CHECK" as well as "Status". The \t and
  // \n are JSON escapes inside the raw string, so the note really begins and ends with white
  // space, which is trimmed before storing.
  const std::string body =
      R"({"CHECK":"risk-assessment","Status":"manual_done","note":" \t Protokoll 3 \n"})";
  EXPECT_EQ(ok(call(hComplianceManual, admin_, "/", "k1", body)), Json({{"ok", true}}));
  Obj org = obj("k1");
  // The old text value "alt" is gone and the object has just the one entry. Its time is the start
  // time 22:30 plus the added hour, in UTC.
  EXPECT_EQ(org.P["compliance"],
            Json::parse(R"({"risk-assessment":{"status":"manual_done","note":"Protokoll 3",
                            "by":"Name u-admin","at":"2025-06-14T23:30:00Z"}})"));
  EXPECT_EQ(org.Modified, modified);
  ASSERT_EQ(org.History.size(), 1u);
  // The history line is put together from the title in the catalogue and a German label for the
  // status; manual_done reads "Nachweis vorhanden" and customer reads "Beim Kunden offen".
  EXPECT_EQ(org.History.back().What.view(),
            "Compliance-Nachweis aktualisiert: " + catalogByID().at("risk-assessment")->Title +
                " → Nachweis vorhanden");
  EXPECT_EQ(org.History.back().By.view(), "Name u-admin");

  // A second recording replaces status, note, author and time as a whole.
  now_ = now_.add(std::chrono::minutes(5));
  const Perm author = caller("u-autor", {"author"}, true);
  ok(call(hComplianceManual, author, "/", "k1",
          R"({"check":"risk-assessment","status":"customer"})"));
  // Read back through the evaluation, which shows that the recorded status and its author reach
  // the results and are not merely stored.
  const Json results = ok(call(hCompliance, admin_, "/api/compliance?org=k1"))["results"];
  for (const Json& r : results) {
    if (r["id"] != "risk-assessment") continue;
    EXPECT_EQ(r["status"], "customer");
    // The second request carries no note, so the first one's "Protokoll 3" must not survive.
    EXPECT_FALSE(r.contains("note"));
    EXPECT_EQ(r["by"], "Name u-autor");
    EXPECT_EQ(r["at"], "2025-06-14T23:35:00Z");
  }
  EXPECT_EQ(obj("k1").History.back().What.view(),
            "Compliance-Nachweis aktualisiert: " + catalogByID().at("risk-assessment")->Title +
                " → Beim Kunden offen");
}

TEST_F(ComplianceRoutes, RefusedEvidenceChangesNothing) {
  addObj("k1", "Organisation", {{"displayName", "Kunde"}});
  addObj("k2", "Organisation", {{"displayName", "Fremd"}});
  addObj("u1", "User", {{"displayName", "Kein Kunde"}});
  const Perm scoped = caller("u-op", {"advop"}, false, {"k1"});
  const Perm reader = caller("u-lesen", {"readonly"}, true);
  // Valid in itself, so the rows that use it are refused only for the caller's profile or for the
  // object named.
  const std::string good = R"({"check":"risk-assessment","status":"manual_na"})";
  struct Case {
    const Perm* perm;
    const char* id;
    std::string body;
    int code;
    const char* error;
  };
  // A body of "null" is taken as an empty request and therefore fails at the unknown check, not at
  // parsing. A customer outside the caller's list, an object of another class and an unknown id
  // all get the same "Objekt nicht gefunden".
  const Case cases[] = {
      {&reader, "k1", good, 403, "Keine Berechtigung für diese Aktion"},
      {&scoped, "k1", "{", 400, "ungültige Anfrage"},
      {&scoped, "k1", "[1]", 400, "ungültige Anfrage"},
      {&scoped, "k1", R"({"check":"risk-assessment","status":"manual_na","note":3})", 400,
       "ungültige Anfrage"},
      {&scoped, "k1", "null", 400, "unbekannter Prüfpunkt oder Status"},
      {&scoped, "k1", R"({"check":"risk-assessment","status":"pass"})", 400,
       "unbekannter Prüfpunkt oder Status"},
      {&scoped, "k1", R"({"check":"gibt-es-nicht","status":"manual_na"})", 400,
       "unbekannter Prüfpunkt oder Status"},
      {&scoped, "k2", good, 400, "Objekt nicht gefunden"},
      {&scoped, "u1", good, 400, "Objekt nicht gefunden"},
      {&admin_, "fehlt", good, 400, "Objekt nicht gefunden"},
  };
  for (const Case& c : cases) {
    for (Route route : {Route(hComplianceManual), Route(hComplianceAudit)}) {
      // The snapshot reads no body: only the refusals of profile and customer apply to it.
      const bool bodyCase = c.code == 400 && std::string(c.error) != "Objekt nicht gefunden";
      // Without this skip the snapshot route would go through for k1, since it does not look at
      // the faulty body, and the expected 400 would not come.
      if (route == Route(hComplianceAudit) && bodyCase) continue;
      const Answer a = call(route, *c.perm, "/", c.id, c.body);
      EXPECT_EQ(a.code, c.code) << c.id << " " << c.body;
      EXPECT_EQ(parseJson(a.body), Json({{"error", c.error}})) << c.id << " " << c.body;
    }
  }
  // Checked after all refusals together: a single write by any of them would leave a property or a
  // history entry on one of these objects.
  for (const char* id : {"k1", "k2", "u1"}) {
    const Obj o = obj(id);
    EXPECT_FALSE(o.P.contains("compliance")) << id;
    EXPECT_FALSE(o.P.contains("lastComplianceAudit")) << id;
    EXPECT_TRUE(o.History.empty()) << id;
  }
  // The snapshot is an object of its own, so its absence has to be checked apart from the
  // customers.
  EXPECT_TRUE(app_->store().Read([](const Tx& tx) { return tx.Live("ComplianceAudit"); }).empty());

  // A customer in the bin still takes evidence.
  deleteObj("k1");
  EXPECT_EQ(call(hComplianceManual, scoped, "/", "k1", good).code, 200);
}

TEST_F(ComplianceRoutes, SnapshotFreezesTheEvaluation) {
  addObj("k1", "Organisation", {{"displayName", "Büro & Café Nord"}, {"tenantId", "t"}});
  // Gives the snapshot something to count: an enabled account without MFA makes the check
  // "mfa-all" name one affected object.
  addObj("u1", "User",
         {{"displayName", "Ohne MFA"},
          {"entraId", "e1"},
          {"upn", "o@k.de"},
          {"accountEnabled", true},
          {"mfaRegistered", false}},
         {"k1"});
  // Taken before the snapshot and with the clock standing still, so both evaluations see the same
  // data and can be compared row by row.
  const Json live = ok(call(hCompliance, admin_, "/api/compliance?org=k1"));
  // The body only makes call() send a POST; its content plays no part in the result.
  const Json answer = ok(call(hComplianceAudit, admin_, "/", "k1", "ignoriert"));
  ASSERT_EQ(answer["ok"], true);
  const Obj snap = obj(answer["id"]);
  EXPECT_EQ(snap.Class, "ComplianceAudit");
  EXPECT_EQ(snap.Rel.at("org"), std::vector<std::string>{"k1"});
  // The local date: in Berlin it is already the 15th.
  EXPECT_EQ(snap.P.at("displayName"), "Compliance-Audit Büro & Café Nord – 2025-06-15");
  EXPECT_EQ(snap.P.at("customerName"), "Büro & Café Nord");
  EXPECT_EQ(snap.P.at("auditor"), "Name u-admin");
  EXPECT_EQ(snap.P.at("auditDate"), "2025-06-14T22:30:00Z");
  // Customer and snapshot carry the same moment in UTC, while the display name above uses the
  // local calendar day: 22:30 UTC on the 14th is 00:30 on the 15th in Berlin.
  EXPECT_EQ(obj("k1").P.at("lastComplianceAudit"), snap.P.at("auditDate"));
  // A snapshot gets neither a number nor a creator; who took it is found in "auditor".
  EXPECT_EQ(snap.Num, 0);
  EXPECT_EQ(snap.CreatedBy, "");
  ASSERT_EQ(snap.History.size(), 1u);
  EXPECT_EQ(snap.History[0].What.view(), "Audit-Snapshot erstellt");

  EXPECT_EQ(snap.P.at("scores"), live["scores"]);
  const Json& rows = snap.P.at("results");
  EXPECT_EQ(snap.P.at("checksTotal"), live["results"].size());
  ASSERT_EQ(rows.size(), live["results"].size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& want = live["results"][i];
    // Each frozen row is compared whole, so extra members would fail. Unlike a live result it has
    // a note even when empty, and the affected objects shrink to their number. The live row leaves
    // both members out when empty, hence the defaults "" and an empty array.
    EXPECT_EQ(rows[i], Json({{"id", want["id"]},
                             {"title", want["title"]},
                             {"category", want["category"]},
                             {"kind", want["kind"]},
                             {"responsible", want["responsible"]},
                             {"status", want["status"]},
                             {"value", want["value"]},
                             {"note", want.value("note", "")},
                             {"affected", want.value("affected", Json::array()).size()}}));
    // Makes sure that the counts compared above are not all zero.
    if (want["id"] == "mfa-all") {
      EXPECT_EQ(rows[i]["affected"], 1);
    }
  }

  // The overview shows when the last snapshot was taken.
  EXPECT_EQ(
      rowOf(ok(call(hComplianceOverview, admin_, "/api/compliance/overview")), "k1")["lastAudit"],
      "2025-06-14T22:30:00Z");
}

TEST_F(ComplianceRoutes, PortalShowsOnlyALiveCustomerOfTheUser) {
  addObj("k1", "Organisation", {{"displayName", "Kunde"}, {"secureScore", 61.5}});
  addObj("k-weg", "Organisation", {{"displayName", "Gelöscht"}});
  deleteObj("k-weg");
  addObj("ou", "User", {{"displayName", "Andere Person"}});
  // Besides the good user: one without a customer, one whose customer is deleted, and one whose
  // "org" relation points to a person. The id u-fehlt, used below, is never stored at all.
  const std::pair<const char*, std::vector<std::string>> users[] = {
      {"u-ok", {"k1"}}, {"u-ohne", {}}, {"u-weg", {"k-weg"}}, {"u-person", {"ou"}}};
  for (const auto& [id, orgs] : users) addObj(id, "User", {{"displayName", id}}, orgs);

  // The four causes must be indistinguishable in the answer: same code, same text.
  for (const char* id : {"u-ohne", "u-weg", "u-person", "u-fehlt"}) {
    const Answer a = call(hPortalCompliance, caller(id, {"enduser"}, false), "/");
    EXPECT_EQ(a.code, 404) << id;
    EXPECT_EQ(parseJson(a.body), Json({{"error", "Keine Daten"}})) << id;
  }
  // The request names no customer; k1 is found through the "org" relation of the caller's own user
  // object.
  const Json view = ok(call(hPortalCompliance, caller("u-ok", {"enduser"}, false), "/"));
  EXPECT_EQ(view["org"], "Kunde");
  // k1 was stored without a tenantId and no snapshot has been taken, so the view says false here
  // and gives an empty text for the last audit.
  EXPECT_EQ(view["connected"], false);
  EXPECT_EQ(view["secureScore"], 61.5);
  EXPECT_EQ(view["lastAudit"], "");
  ASSERT_EQ(view["results"].size(), complianceCatalog().size());
  // The keys come out in alphabetical order because Json keeps its objects sorted. The exact list
  // also shows that note, by, at and desc do not reach the portal.
  for (const Json& row : view["results"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"affected", "category", "id", "kind", "responsible",
                                              "status", "title", "value"}));
    // Portal users get the number of affected objects, not their names.
    EXPECT_TRUE(row["affected"].is_number_integer());
  }
}

}  // namespace
}  // namespace pelkar
