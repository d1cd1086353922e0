// Maintenance plans in process: the date arithmetic, the job through the job pass with a
// clock that stands still, and the console handlers (package, list, run now).
#include <gtest/gtest.h>

#include "../server/server_support.h"
#include "base/json.h"
#include "model/history.h"
#include "msp/maintenance.h"
#include "msp/module.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {
namespace {

// Covers maintenance plans on three levels: the date functions alone, the job as started by
// runJobs, and the console handlers called directly. The Maint fixture keeps the time in now; pass
// moves it and runs the jobs, so a plan whose nextDue has gone by yields a ticket and gets a new
// date. Plans are made from templates, either by plan or by the standard package handler, and the
// results are read back from the store. This helper parses the literal times and dereferences the
// result, so it takes valid RFC 3339 text only.
Time at(const char* text) {
  return *parseRFC3339(text);
}

TEST(MaintDates, NextIntervalAndFirstDue) {
  // Months are added to the calendar date and surplus days roll over: 31 January plus a month is
  // 31 February, which becomes 3 March in 2025 but 2 March in the leap year 2024. An empty or
  // unknown interval counts as monthly.
  const std::tuple<const char*, const char*, const char*> next[] = {
      {"2025-01-31T06:00:00Z", "monthly", "2025-03-03T06:00:00Z"},
      {"2024-01-31T06:00:00Z", "monthly", "2024-03-02T06:00:00Z"},
      {"2024-02-29T06:00:00Z", "yearly", "2025-03-01T06:00:00Z"},
      {"2024-01-31T06:00:00Z", "", "2024-03-02T06:00:00Z"},
      {"2024-01-31T06:00:00Z", "daily", "2024-03-02T06:00:00Z"},
      {"2024-03-30T06:00:00Z", "weekly", "2024-04-06T06:00:00Z"},
      {"2024-11-30T06:00:00Z", "quarterly", "2025-03-02T06:00:00Z"},
      {"2024-08-31T06:00:00Z", "halfyear", "2025-03-03T06:00:00Z"},
      // Reckoned in the time's own offset: still 31 January there.
      {"2025-01-31T23:30:00-02:00", "monthly", "2025-03-03T23:30:00-02:00"},
  };
  for (auto [from, interval, to] : next) {
    // Compared as text, so the offset must survive too. Reckoned in UTC the last case would start
    // on 1 February and give 1 March instead.
    EXPECT_EQ(formatRFC3339(nextInterval(at(from), interval)), to) << from << " " << interval;
  }
  // Weekly plans start on a Tuesday at 06:00, and late on a Tuesday that means the following week.
  // The other intervals, yearly included, start on the first of the next month, so December leads
  // into January of the next year.
  const std::tuple<const char*, const char*, const char*> first[] = {
      {"2025-06-02T10:00:00Z", "weekly", "2025-06-03T06:00:00Z"},  // Monday
      {"2025-06-03T23:59:00Z", "weekly", "2025-06-10T06:00:00Z"},  // Tuesday
      {"2025-06-01T00:00:00Z", "weekly", "2025-06-03T06:00:00Z"},  // Sunday
      {"2024-12-15T12:00:00Z", "monthly", "2025-01-01T06:00:00Z"},
      {"2025-06-03T08:00:00Z", "yearly", "2025-07-01T06:00:00Z"},
  };
  for (auto [now, interval, due] : first) {
    EXPECT_EQ(formatRFC3339(firstDue(at(now), interval)), due) << now << " " << interval;
  }
}

TEST(MaintJobs, RunAfterTheHeartbeatAndBeforeTheRules) {
  const Module* const mods[] = {&modelModule(), &serverModule(), &mspModule()};
  std::vector<std::pair<std::string, int>> order;
  for (const auto* j : inOrder(Modules(mods), &Module::jobs)) order.emplace_back(j->name, j->rank);
  // Makes sure the loop below has at least one job to look at beyond the three of the maintenance
  // group.
  ASSERT_GE(order.size(), 4u);
  // The three share rank -5, so their order among themselves is pinned by name; the remaining jobs
  // must have rank 0 or higher.
  EXPECT_EQ(order[0], (std::pair<std::string, int>{"Wartungspläne", -5}));
  EXPECT_EQ(order[1], (std::pair<std::string, int>{"Terminerinnerungen", -5}));
  EXPECT_EQ(order[2], (std::pair<std::string, int>{"Ablaufüberwachung", -5}));
  for (size_t i = 3; i < order.size(); ++i) EXPECT_GE(order[i].second, 0) << order[i].first;
}

class Maint : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(modules());
    app->store().setClock([this] { return now; });
    // Creates the user that the job later enters as affected user of its tickets, the
    // administrator who calls the handlers, and the one customer.
    app->store().Write([&](Tx& tx) {
      Obj u;
      u.ID = "u-watch";
      u.Class = "User";
      u.P["userName"] = "ueberwachung";
      u.P["displayName"] = "Überwachung";
      tx.Add(std::move(u));
      Obj a;
      a.ID = "u-admin";
      a.Class = "User";
      a.P["displayName"] = "Erika Muster";
      tx.Add(std::move(a));
      Obj o;
      o.ID = "org1";
      o.Class = "Organisation";
      o.P["displayName"] = "Kanzlei Berg";
      tx.Add(std::move(o));
    });
  }
  static Modules modules() {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &mspModule()};
    return kModules;
  }
  // Copies the template into a plan with a chosen due date. The key must exist, as the template is
  // used without a check. The flag is a Json value so that a test can store text or null in it,
  // and an empty org leaves the plan without customer.
  std::string plan(const char* key, const char* due, Json active = true, const char* org = "org1") {
    const maintTpl* t = maintTplByKey(key);
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "MaintenancePlan";
      o.P["displayName"] = t->Title;
      o.P["interval"] = t->Interval;
      o.P["checklist"] = t->Checklist;
      o.P["why"] = t->Why;
      o.P["minutes"] = t->Minutes;
      o.P["templateKey"] = t->Key;
      o.P["active"] = active;
      o.P["nextDue"] = due;
      if (*org) o.Rel["org"] = {org};
      return tx.Add(std::move(o))->ID;
    });
  }
  // Returns copies, which stay valid after the read transaction has ended.
  std::vector<Obj> tickets() {
    return app->store().Read([&](const Tx& tx) {
      std::vector<Obj> out;
      for (const Obj* o : tx.Live("ServiceRequest")) out.push_back(*o);
      return out;
    });
  }
  Obj get(const std::string& id) {
    return app->store().Read([&](const Tx& tx) { return *tx.Get(id); });
  }
  // Sets now before the run, so the store's clock and the time handed to the jobs agree.
  void pass(const char* when) {
    now = at(when);
    app->runJobs(now);
  }
  // Calls the handler without the routes, so the permission is passed in directly and no sign-in
  // takes place.
  Answer call(const std::string& method, const std::string& target, const std::string& body,
              const Perm& p, void (*h)(App&, ResponseWriter&, Request&, const Perm&),
              const std::string& id = "") {
    Request q = makeRequest(method, target, {{"X-Requested-With", "Pelkar"}}, body);
    // No router fills in the path value here, so a handler that needs an ID gets it this way.
    if (!id.empty()) q.setPathValue("id", id);
    return record([&](ResponseWriter& w) {
      // Turns a thrown ApiError into a status and a plain text body, which is why the refusals
      // below compare the bare message and not JSON.
      try {
        h(*app, w, q, p);
      } catch (const ApiError& e) {
        w.writeHeader(e.status());
        w.write(e.what());
      }
    });
  }
  ScopedTZ tz{"Europe/Berlin"};
  ServerTestDir dir;
  std::unique_ptr<App> app;
  Time now = at("2024-03-01T05:00:00Z");
  Perm admin = caller("u-admin", {"admin"}, true);
};

TEST_F(Maint, JobMakesOneTicketWhenDue) {
  const std::string id = plan("mt-accounts", "2024-03-01T06:00:00Z");
  // One second before the due time nothing may happen.
  pass("2024-03-01T05:59:59Z");
  EXPECT_TRUE(tickets().empty());
  pass("2024-03-01T06:00:30Z");
  auto ts = tickets();
  ASSERT_EQ(ts.size(), 1u);
  const Obj& t = ts[0];
  EXPECT_EQ(t.S("title"), "Wartung: Benutzer- und Administratorkonten prüfen – Kanzlei Berg");
  const std::string desc = t.S("description");
  // Searching from position 0 and expecting 0 tests for a prefix: the source of the plan, a blank
  // line, then the checklist with a box per line.
  EXPECT_EQ(desc.rfind("Wiederkehrende Wartung aus dem Wartungsplan (ISO 27001 A.5.18 · NIS2 Art. "
                       "21(2)(i)).\n\nCheckliste:\n☐ Konten ohne Anmeldung seit 90 Tagen prüfen\n",
                       0),
            0u)
      << desc;
  EXPECT_NE(
      desc.find("☐ Lizenzen auf gesperrten Konten freigeben\n\nGeplanter Aufwand: 20 Minuten"),
      std::string::npos)
      << desc;
  EXPECT_EQ(t.Rel.at("maintenancePlan"), std::vector<std::string>{id});
  EXPECT_EQ(t.Rel.at("affectedUser"), std::vector<std::string>{"u-watch"});
  EXPECT_EQ(t.R1("org"), "org1");
  EXPECT_EQ(t.S("source"), "src.console");
  const Obj p = get(id);
  // A month on from the due time, not from the pass thirty seconds later, so the plan does not
  // drift.
  EXPECT_EQ(p.S("nextDue"), "2024-04-01T06:00:00Z");
  EXPECT_EQ(p.S("lastTicket"), displayID(t));
  EXPECT_FALSE(p.S("lastTicket").empty());
  // Unlike nextDue, this holds the moment of the pass.
  EXPECT_EQ(p.S("lastCreated"), "2024-03-01T06:00:30Z");
  EXPECT_EQ(p.History.back().What.str(), "Ticket " + displayID(t) + " erzeugt");
  // The date has moved on, so the next pass finds nothing due and creates no second ticket.
  pass("2024-03-01T06:01:00Z");
  EXPECT_EQ(tickets().size(), 1u);
}

TEST_F(Maint, OverdueInactiveAndOddPlans) {
  // Five months overdue: the plan gets one ticket, not one per missed month, and its date skips
  // November to March and lands on 1 April, the first one after the pass.
  const std::string late = plan("mt-accounts", "2023-10-01T06:00:00Z");
  plan("mt-patch", "2024-01-01T06:00:00Z", "true");  // a text is not the flag
  // A null flag does not make the plan active either.
  plan("mt-security", "2024-01-01T06:00:00Z", nullptr);
  const std::string orphan = plan("mt-license", "2024-01-01T06:00:00Z", true, "");
  pass("2024-03-05T08:00:00Z");
  ASSERT_EQ(tickets().size(), 1u);
  EXPECT_EQ(get(late).S("nextDue"), "2024-04-01T06:00:00Z");
  // A plan without customer stays due and is tried again.
  EXPECT_EQ(get(orphan).S("nextDue"), "2024-01-01T06:00:00Z");
}

TEST_F(Maint, PackageListAndRunNow) {
  now = at("2024-03-14T09:00:00Z");
  // An empty key list means the whole package, here eleven templates.
  Answer a = call("POST", "/api/maintenance/standard", R"({"org":"org1","keys":[]})", admin,
                  hMaintenanceStandard);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(parseJson(a.body), Json({{"created", 11}}));
  Obj org = get("org1");
  ASSERT_FALSE(org.History.empty());
  EXPECT_EQ(org.History.back().What.str(), "Wartungspaket angelegt (11 Pläne)");
  const size_t hist = org.History.size();
  // The second call finds the plans in place, so it creates none and leaves the history alone. It
  // also shows that the field name is accepted with a capital letter, and that keys may be left
  // out.
  a = call("POST", "/api/maintenance/standard", R"({"Org":"org1"})", admin, hMaintenanceStandard);
  EXPECT_EQ(parseJson(a.body), Json({{"created", 0}}));
  EXPECT_EQ(get("org1").History.size(), hist);

  // Added after Kanzlei Berg but expected before it, so the list must be sorted by name.
  app->store().Write([&](Tx& tx) {
    Obj o;
    o.ID = "org0";
    o.Class = "Organisation";
    o.P["displayName"] = "Autohaus Abel";
    tx.Add(std::move(o));
  });
  a = call("GET", "/api/maintenance", "", admin, hMaintenance);
  const Json list = parseJson(a.body);
  ASSERT_EQ(list["templates"].size(), 11u);
  EXPECT_EQ(list["templates"][0]["key"], "mt-accounts");
  EXPECT_EQ(list["templates"][10]["key"], "mt-awareness");
  EXPECT_FALSE(list["templates"][0].contains("checklist"));
  EXPECT_EQ(list["orgs"][0]["name"], "Autohaus Abel");
  EXPECT_EQ(list["orgs"][1]["name"], "Kanzlei Berg");
  ASSERT_EQ(list["plans"].size(), 11u);
  std::string accounts;
  for (const Json& p : list["plans"]) {
    EXPECT_EQ(p["active"], true);
    // From 14 March the first of the next month is 1 April. Weekly plans start on a Tuesday and
    // are left out of this check.
    if (p["interval"] != "weekly") {
      EXPECT_EQ(p["nextDue"], "2024-04-01T06:00:00Z") << p;
    }
    if (p["title"] == "Benutzer- und Administratorkonten prüfen") {
      EXPECT_EQ(p["items"], 5);
      // From 14 March 09:00 to 1 April 06:00 are 17 days and 21 hours; the started day is not
      // counted.
      EXPECT_EQ(p["days"], 17);
      accounts = p["id"];
    }
  }
  // A caller who sees another customer only gets none of these plans.
  const Answer other = call("GET", "/api/maintenance", "",
                            caller("u-x", {"incident"}, false, {"org0"}), hMaintenance);
  EXPECT_TRUE(parseJson(other.body)["plans"].empty());
  // Creating the package for a customer outside the caller's scope is refused with 400.
  EXPECT_EQ(call("POST", "/api/maintenance/standard", R"({"org":"org1"})",
                 caller("u-x", {"incident"}, false, {"org0"}), hMaintenanceStandard)
                .code,
            400);

  a = call("POST", "/api/maintenance/" + accounts + "/run", "", admin, hMaintenanceRun, accounts);
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string ticket = parseJson(a.body)["id"];
  EXPECT_EQ(get(ticket).Class, "ServiceRequest");
  // A run by hand counts the month from the moment of the run, 14 March 09:00, and not from the
  // old due date of 1 April.
  EXPECT_EQ(get(accounts).S("nextDue"), "2024-04-14T09:00:00Z");

  const std::string orphan = plan("mt-qbr", "2024-01-01T06:00:00Z", true, "");
  // The target is arbitrary, since the handler is called directly and gets the plan's ID as a path
  // value.
  a = call("POST", "/x", "", admin, hMaintenanceRun, orphan);
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.body, "Objekt nicht gefunden");
  // The ID exists but belongs to a user, and the answer is the same as for a missing object.
  a = call("POST", "/api/maintenance/standard", R"({"org":"u-watch"})", admin,
           hMaintenanceStandard);
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.body, "Objekt nicht gefunden");
}

}  // namespace
}  // namespace pelkar::testing
