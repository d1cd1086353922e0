// The console reports in process: the period rules, the two output forms and the eight
// computations over small fixture stores, each case naming the rule that decides it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/perm.h"
#include "server/reports.h"
#include "server_support.h"
#include "store/read_slices.h"
#include "store/store.h"

#include "support/scoped_tz.h"
#include "support/time_at.h"

namespace pelkar {
namespace {

using testing::at;
using testing::makeRequest;
using testing::record;

using testing::ScopedTZ;

// Fills a Perm by hand, so the report cases need no user or role in the store and do not depend on
// permFor.
Perm admin() {
  Perm p;
  p.UserID = "adm";
  p.Profiles = {"admin"};
  p.AllOrgs = true;
  return p;
}

// AllOrgs keeps its default here, which leaves the caller with the one customer in Orgs; the scope
// case depends on that.
Perm technicianOf(const char* org) {
  Perm p;
  p.UserID = "tom";
  p.Profiles = {"incident"};
  p.Orgs = {org};
  return p;
}

// The period every computation case below uses, unless it says otherwise.
const ReportPeriod kMarch{at("2026-03-01T00:00:00Z"), at("2026-03-31T00:00:00Z")};

// Zero minutes is a valid entry, used below for a plain comment that must not change the hours.
LogEntry entry(const char* when, int64_t minutes, std::string text = "", const char* by = "Tom") {
  LogEntry l;
  l.At = at(when);
  l.Minutes = minutes;
  l.Text = std::move(text);
  l.By = by;
  return l;
}

// Each case fills an empty store in one write through add(), computes a report through run() and
// compares it column by column through column(). Handlers are called directly, without a server or
// router.
class ReportsTest : public ::testing::Test {
 protected:
  // The binary's start-up builds the model's tables only; the catalogue is the server's.
  void SetUp() override { buildReportList(); }

  // Returns the stored object, so a case can go on to set Log, Rel, Num or Deleted within the same
  // write. The default creation time lies inside kMarch; a case about period rules on creation has
  // to pass its own.
  Obj* add(Tx& tx, const std::string& id, const char* cls, Props p = {}, const char* org = "",
           const char* created = "2026-03-10T10:00:00Z") {
    Obj o;
    o.ID = id;
    o.Class = cls;
    o.P = std::move(p);
    if (*org) o.Rel["org"] = {org};
    o.Created = at(created);
    return tx.Add(std::move(o));
  }
  void customers(Tx& tx) {
    add(tx, "orgA", "Organisation", {{"displayName", "Kunde A"}});
    add(tx, "orgB", "Organisation", {{"displayName", "Kunde B"}});
  }

  // The result is dereferenced without a check, so id must be in the catalogue. Unknown ids are
  // tested through hReport instead.
  Report run(const char* id, const Perm& p = admin(), const ReportPeriod& period = kMarch,
             const char* org = "") {
    return app_->store().Read([&](const Tx& tx) { return *computeReport(tx, id, period, org, p); });
  }

  // Has to come before app_, which is created from it and must be destroyed first.
  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_ = dir_.app();
};

// The values of one column, in row order; "<null>" for null, "<none>" for an absent key.
std::vector<std::string> column(const Report& r, const std::string& key) {
  std::vector<std::string> out;
  for (const RepRow& row : r.Rows) {
    // An absent key and a null value are different results: a customer without a contract has no
    // "contract" key, while a priority without an objective has a null "pct".
    auto it = row.find(key);
    if (it == row.end()) {
      out.push_back("<none>");
      continue;
    }
    // Numbers go through the JSON writer, so a whole double reads "2" and not "2.0", and the
    // expected strings need not tell integers from doubles. The type is decayed first because v
    // arrives as a const reference, which would match none of the branches.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out.push_back("<null>");
          } else if constexpr (std::is_same_v<T, std::string>) {
            out.push_back(v);
          } else if constexpr (std::is_same_v<T, Time>) {
            out.push_back(formatRFC3339(v));
          } else {
            out.push_back(toJson(Json(v)));
          }
        },
        it->second);
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST_F(ReportsTest, CatalogueAndUnknownIds) {
  auto list = record([&](ResponseWriter& w) {
    Request r = makeRequest("GET", "/api/reports");
    hReports(*app_, w, r, admin());
  });
  Json got = parseJson(list.body);
  Strings ids;
  for (const Json& e : got) ids.push_back(e["id"]);
  // The order is part of the contract checked here, not just the set of ids.
  EXPECT_EQ(ids, (Strings{"timeByOrg", "timeDetail", "analyst", "resolution", "openByOrg",
                          "availability", "alerts", "changes"}));
  EXPECT_EQ(toJson(got[1]),
            R"({"desc":"Jeder Zeiteintrag mit Arbeitsaufgabe, Analyst und Kommentar",)"
            R"("id":"timeDetail","title":"Arbeitszeit – Einzelnachweis"})");

  // An unknown id is answered in JSON even when CSV was asked for.
  for (const char* target : {"/api/reports/nope", "/api/reports/nope?format=csv"}) {
    auto a = record([&](ResponseWriter& w) {
      Request r = makeRequest("GET", target);
      // No router runs in process, so the path parameter has to be set by hand.
      r.setPathValue("id", "nope");
      hReport(*app_, w, r, admin());
    });
    EXPECT_EQ(a.code, 404) << target;
    EXPECT_EQ(a.body, "{\"error\":\"Bericht nicht gefunden\"}\n") << target;
  }
}

TEST(ReportPeriodTest, BoundsAndDefaults) {
  // Bare dates are read in local time, so the zone must be fixed. Berlin also changes to summer
  // time within March 2026: the first starts at 23:00Z the day before (+1), while the 31st ends at
  // 21:59:59Z (+2).
  ScopedTZ tz("Europe/Berlin");
  struct Case {
    const char *from, *to, *now;
    const char *wantFrom, *wantTo;
  } cases[] = {
      // A bare date as end covers the whole local day; a date with a time does not.
      {"2026-03-01", "2026-03-31", "2026-04-10T00:00:00Z", "2026-02-28T23:00:00Z",
       "2026-03-31T21:59:59Z"},
      {"2026-03-01T08:00", "2026-03-31T00:00", "2026-04-10T00:00:00Z", "2026-03-01T07:00:00Z",
       "2026-03-30T22:00:00Z"},
      {"2026-03-01T08:00:00Z", "2026-03-31T00:00:00+02:00", "2026-04-10T00:00:00Z",
       "2026-03-01T08:00:00Z", "2026-03-30T22:00:00Z"},
      // Without both: a calendar month back at the same local time of day, a missing day
      // running over into the next month (31 March: 3 March, in a leap year 2 March).
      {"", "", "2026-03-31T12:00:00Z", "2026-03-03T13:00:00Z", "2026-03-31T12:00:00Z"},
      {"", "", "2024-03-31T12:00:00Z", "2024-03-02T13:00:00Z", "2024-03-31T12:00:00Z"},
      {"gestern", "bald", "2026-06-15T08:30:00Z", "2026-05-15T08:30:00Z", "2026-06-15T08:30:00Z"},
  };
  // In the default case, 12:00Z on 31 March is 14:00 local; 14:00 on 3 March is still winter time,
  // hence 13:00Z. Text that is no date, such as "gestern", is treated like an empty bound.
  for (const Case& c : cases) {
    ReportPeriod p = reportPeriod(c.from, c.to, at(c.now));
    EXPECT_EQ(formatRFC3339(p.from.utc()), c.wantFrom) << c.from << " " << c.now;
    EXPECT_EQ(formatRFC3339(p.to.utc()), c.wantTo) << c.to << " " << c.now;
  }
}

TEST_F(ReportsTest, DefaultPeriodFollowsTheStoreClock) {
  ScopedTZ tz("Europe/Berlin");
  // The request below names no period, so the store clock alone decides it: 3 March 13:00Z to 31
  // March 12:00Z.
  app_->store().setClock([] { return at("2026-03-31T12:00:00Z"); });
  app_->store().Write([&](Tx& tx) {
    Obj* o = add(tx, "ir1", "Incident", {{"title", "T"}});
    // Two entries sit exactly on the bounds and two lie one second outside, which shows that both
    // ends are inclusive.
    o->Log = {entry("2026-03-03T12:59:59Z", 5, "zu früh"),
              entry("2026-03-03T13:00:00Z", 5, "Anfang"), entry("2026-03-31T12:00:00Z", 5, "Ende"),
              entry("2026-03-31T12:00:01Z", 5, "später")};
  });
  auto a = record([&](ResponseWriter& w) {
    Request r = makeRequest("GET", "/api/reports/timeDetail?format=csv");
    r.setPathValue("id", "timeDetail");
    hReport(*app_, w, r, admin());
  });
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"timeDetail-2026-03-31.csv\"");
  // The semicolons pin the text to a whole CSV cell with a cell on either side.
  EXPECT_NE(a.body.find(";Anfang;"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(";Ende;"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("früh"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("später"), std::string::npos) << a.body;
}

TEST_F(ReportsTest, PeriodBoundsOfTheTimeReports) {
  ScopedTZ tz("Europe/Berlin");
  app_->store().Write([&](Tx& tx) {
    Obj* o = add(tx, "ir1", "Incident", {{"title", "T"}});
    // The entries are logged out of order on purpose; the report has to return them by time.
    o->Log = {entry("2026-03-31T21:59:59Z", 10, "letzte Sekunde"),  // 23:59:59 local
              entry("2026-03-30T22:00:01Z", 10, "nach Mitternacht"),
              entry("2026-02-28T23:00:00Z", 10, "Anfang")};
  });
  auto texts = [&](const char* from, const char* to) {
    // Both bounds are given in each call, so the "now" passed here has no influence on the period.
    return column(run("timeDetail", admin(), reportPeriod(from, to, at("2026-05-01T00:00:00Z"))),
                  "text");
  };
  EXPECT_EQ(texts("2026-03-01", "2026-03-31"),
            (Strings{"Anfang", "nach Mitternacht", "letzte Sekunde"}));
  // An end with a time is taken exactly: local midnight is 22:00:00Z on the 30th, so the entry one
  // second later drops out.
  EXPECT_EQ(texts("2026-03-01", "2026-03-31T00:00"), (Strings{"Anfang"}));
}

TEST_F(ReportsTest, TimeByOrgBillsTheRoundedHours) {
  app_->store().Write([&](Tx& tx) {
    // 600 contract minutes are reported as 10 hours; customers without contractMinutes get no
    // "contract" key at all.
    add(tx, "o90", "Organisation",
        {{"displayName", "Neunzig"}, {"hourlyRate", 130}, {"contractMinutes", 600}});
    add(tx, "o20", "Organisation", {{"displayName", "Zwanzig"}, {"hourlyRate", 130}});
    // A fractional rate is cut, not rounded: 99.9 bills as 99, and the default of 100.7 below as
    // 100.
    add(tx, "oOdd", "Organisation", {{"displayName", "Krumm"}, {"hourlyRate", 99.9}});
    // A rate of zero does not mean free of charge; it falls back to the default rate, as does time
    // without a customer.
    add(tx, "oZero", "Organisation", {{"displayName", "Null"}, {"hourlyRate", 0}});
    struct Item {
      const char *id, *cls, *org;
      std::vector<LogEntry> log;
    } items[] = {
        {"a",
         "Incident",
         "o90",
         {entry("2026-03-05T10:00:00Z", 60), entry("2026-03-06T10:00:00Z", 0, "Kommentar")}},
        {"b", "ServiceRequest", "o90", {entry("2026-03-07T10:00:00Z", 30)}},
        {"c", "Incident", "o20", {entry("2026-03-05T10:00:00Z", 20)}},
        {"d", "ManualActivity", "oOdd", {entry("2026-03-05T10:00:00Z", 60)}},
        {"e", "Problem", "oZero", {entry("2026-03-05T10:00:00Z", 60)}},
        {"f", "Incident", "", {entry("2026-03-05T10:00:00Z", 120)}},
        // Neither a configuration item nor a deleted item nor time outside the period counts.
        {"g", "WindowsComputer", "o20", {entry("2026-03-05T10:00:00Z", 600)}},
        {"h", "Incident", "o20", {entry("2026-02-05T10:00:00Z", 600)}},
    };
    // The log is set through the pointer add() returns. The title is the id, which plays no part
    // in the sums.
    for (Item& i : items) add(tx, i.id, i.cls, {{"title", i.id}}, i.org)->Log = i.log;
    // This item matches customer, class and period, so the Deleted flag is the only thing keeping
    // its 10 hours out.
    Obj* gone = add(tx, "x", "Incident", {}, "o20");
    gone->Deleted = true;
    gone->Log = {entry("2026-03-05T10:00:00Z", 600)};
    tx.Settings()["defaultHourlyRate"] = 100.7;
  });
  Report r = run("timeByOrg");
  // Neunzig's two items are a and b; the zero-minute comment adds none. Null and Krumm both have
  // one hour, and Null comes first with the higher amount, 100 against 99.
  EXPECT_EQ(column(r, "org"), (Strings{"(ohne Kunde)", "Neunzig", "Null", "Krumm", "Zwanzig"}));
  EXPECT_EQ(column(r, "items"), (Strings{"1", "2", "1", "1", "1"}));
  EXPECT_EQ(column(r, "hours"), (Strings{"2", "1.5", "1", "1", "0.33"}));
  EXPECT_EQ(column(r, "rate"), (Strings{"100", "130", "100", "99", "130"}));
  // Hours are rounded before they are multiplied: 20 minutes become 0.33 hours, and 0.33 times 130
  // is 42.9, where the exact third would give 43.33.
  EXPECT_EQ(column(r, "amount"), (Strings{"200", "195", "100", "99", "42.9"}));
  EXPECT_EQ(column(r, "contract"), (Strings{"<none>", "10", "<none>", "<none>", "<none>"}));
  // The totals add up the rounded rows: 200 + 195 + 100 + 99 + 42.9 = 636.9, and 2 + 1.5 + 1 + 1 +
  // 0.33 = 5.83.
  EXPECT_EQ(toJson(Json::parse(reportJson(r))["totals"]), R"({"amount":636.9,"hours":5.83})");

  // Without the setting the default rate is 130; a customer filter drops "(ohne Kunde)".
  app_->store().Write([&](Tx& tx) { tx.Settings().erase("defaultHourlyRate"); });
  // One hour at the built-in rate gives 130, since oZero's own rate is zero and the setting has
  // just been erased.
  r = run("timeByOrg", admin(), kMarch, "oZero");
  EXPECT_EQ(column(r, "org"), (Strings{"Null"}));
  EXPECT_EQ(column(r, "amount"), (Strings{"130"}));
}

TEST_F(ReportsTest, TimeDetailRows) {
  app_->store().Write([&](Tx& tx) {
    customers(tx);
    // The number gives the label its "IR7" prefix; the problem below is given none and is labelled
    // with its title alone.
    add(tx, "inc", "Incident", {{"title", "Drucker"}}, "orgA")->Num = 7;
    // The entries are stored newest first and the problem's entry falls between them, so the
    // expected order can only come from sorting across items.
    tx.Mut("inc")->Log = {entry("2026-03-09T10:00:00Z", 45, "zweiter", "Eva"),
                          entry("2026-03-02T10:00:00Z", 20, "erster")};
    add(tx, "pr", "Problem", {{"title", "Ohne"}})->Log = {
        entry("2026-03-05T10:00:00Z", 90, "mitte")};
  });
  Report r = run("timeDetail");
  EXPECT_EQ(column(r, "text"), (Strings{"erster", "mitte", "zweiter"}));
  EXPECT_EQ(column(r, "item"), (Strings{"IR7 - Drucker", "Ohne", "IR7 - Drucker"}));
  EXPECT_EQ(column(r, "org"), (Strings{"Kunde A", "–", "Kunde A"}));
  EXPECT_EQ(column(r, "analyst"), (Strings{"Tom", "Tom", "Eva"}));
  EXPECT_EQ(column(r, "minutes"), (Strings{"20", "90", "45"}));
  EXPECT_EQ(column(r, "hours"), (Strings{"0.33", "1.5", "0.75"}));
  EXPECT_EQ(std::get<double>(r.Totals->at("hours")), 2.58);  // 155 minutes, rounded once
  EXPECT_FALSE(r.Chart);
}

TEST_F(ReportsTest, OutputForms) {
  ScopedTZ tz("Europe/Berlin");
  // The report is put together by hand, so both writers are tested without any computation.
  Report r;
  r.ID = "x";
  r.Title = "Titel";
  r.Desc = "Beschreibung";
  r.Cols = {
      {"t", "Text", ""}, {"n", "Zahl", "num"}, {"f", "Stunden", "hours"}, {"d", "Datum", "date"}};
  // Compared as raw text, because the order of the keys counts. An empty column type is left out,
  // as are totals and chart when unset, while empty rows still appear as an array.
  EXPECT_EQ(
      reportJson(r),
      R"({"id":"x","title":"Titel","desc":"Beschreibung","columns":[{"key":"t","label":"Text"},)"
      R"({"key":"n","label":"Zahl","type":"num"},{"key":"f","label":"Stunden","type":"hours"},)"
      R"({"key":"d","label":"Datum","type":"date"}],"rows":[]})");
  // The CSV starts with a UTF-8 byte order mark and ends its lines with CRLF; without rows the
  // header line remains.
  EXPECT_EQ(reportCsv(r), "\xEF\xBB\xBFText;Zahl;Stunden;Datum\r\n");

  // The first row has a value for each column, one containing the separator, plus a key that no
  // column names. The second combines a null, an absent "n" and a zero time.
  r.Rows = {{{"t", std::string("a;b")},
             {"n", int64_t(12)},
             {"f", 12.0},
             {"d", at("2026-03-31T12:05:00Z")},
             {"extra", std::string("nicht im CSV")}},
            {{"t", RepValue()}, {"f", -1.5}, {"d", Time{}}}};
  r.Totals = RepRow{{"f", 10.5}};
  r.Chart = {{{"label", "t"}, {"value", "f"}, {"unit", "Std."}}};
  Json j = Json::parse(reportJson(r));
  // Parsing and writing again sorts the keys, so the comparison does not depend on their order in
  // the row. JSON keeps the extra key and writes the zero time out in full.
  EXPECT_EQ(toJson(j["rows"]),
            R"([{"d":"2026-03-31T12:05:00Z","extra":"nicht im CSV","f":12,"n":12,"t":"a;b"},)"
            R"({"d":"0001-01-01T00:00:00Z","f":-1.5,"t":null}])");
  EXPECT_EQ(toJson(j["totals"]), R"({"f":10.5})");
  EXPECT_EQ(toJson(j["chart"]), R"({"label":"t","unit":"Std.","value":"f"})");
  // A cell containing the separator is quoted, hours get two decimals and a comma, and dates are
  // local: 12:05Z becomes 14:05. Null, absent and zero time all give an empty cell. Neither the
  // extra key nor the totals appear.
  EXPECT_EQ(reportCsv(r),
            "\xEF\xBB\xBFText;Zahl;Stunden;Datum\r\n"
            "\"a;b\";12;12,00;31.03.2026 14:05\r\n"
            ";;-1,50;\r\n");
}

TEST_F(ReportsTest, Analyst) {
  app_->store().Write([&](Tx& tx) {
    add(tx, "u1", "User", {{"displayName", "Eva Analytik"}});
    // Empty strings leave out the resolution date or the assignee, so one helper covers open and
    // unassigned incidents.
    auto inc = [&](const char* id, const char* created, const char* resolved, const char* who) {
      Obj* o = add(tx, id, "Incident", {{"title", id}}, "", created);
      if (*resolved) o->P["resolvedDate"] = resolved;
      if (*who) o->Rel["assignedTo"] = {who};
      return o;
    };
    // Created before the period and resolved in it: resolved, not assigned.
    inc("old", "2026-02-20T10:00:00Z", "2026-03-02T10:00:00Z", "u1")->Log = {
        // The entry was written by someone else, yet its half hour counts for Eva: time goes to
        // the item's assignee, not to its author. The 600 minutes from February are outside the
        // period.
        entry("2026-03-02T09:00:00Z", 30, "", "jemand anders"), entry("2026-02-21T09:00:00Z", 600)};
    inc("new", "2026-03-05T10:00:00Z", "2026-03-05T14:00:00Z", "u1");
    inc("open", "2026-03-06T10:00:00Z", "", "u1");
    // Resolved only in April, so it counts as assigned in the period but not as resolved.
    inc("later", "2026-03-06T10:00:00Z", "2026-04-02T10:00:00Z", "");
    // The assignee does not exist in the store; the row must survive and show the bare id as its
    // name.
    inc("ghost", "2026-03-07T10:00:00Z", "", "u-weg");
    // Neither created nor resolved in March. If it counted, Eva's figures of 2 assigned and 2
    // resolved would rise.
    inc("outside", "2026-01-07T10:00:00Z", "2026-02-01T10:00:00Z", "u1");
  });
  Report r = run("analyst");
  EXPECT_EQ(column(r, "analyst"), (Strings{"Eva Analytik", "(nicht zugewiesen)", "u-weg"}));
  EXPECT_EQ(column(r, "assigned"), (Strings{"2", "1", "1"}));
  EXPECT_EQ(column(r, "resolved"), (Strings{"2", "0", "0"}));
  EXPECT_EQ(column(r, "avg"), (Strings{"122", "0", "0"}));  // (240 h + 4 h) / 2
  EXPECT_EQ(column(r, "hours"), (Strings{"0.5", "0", "0"}));
}

TEST_F(ReportsTest, Resolution) {
  // An open incident is judged against the clock, so it is fixed well past the four-hour target of
  // those created on 5 March.
  app_->store().setClock([] { return at("2026-03-20T00:00:00Z"); });
  app_->store().Write([&](Tx& tx) {
    Obj* q = add(tx, "q", "Queue",
                 {{"displayName", "Q"},
                  {"targetClass", "Incident"},
                  {"criteria", Json::parse(R"([{"field":"title","op":"eq","value":"sla"}])")}});
    // The objective applies through its queue, whose criteria select incidents titled "sla"; the
    // target is 240 minutes.
    add(tx, "slo", "SLO",
        {{"displayName", "4h"},
         {"enabled", true},
         {"metric", "resolution"},
         {"targetMinutes", 240}})
        ->Rel["queue"] = {q->ID};
    // Only incidents titled "sla" come under the objective.
    auto inc = [&](const char* id, Json prio, const char* created, const char* resolved) {
      // The comparison holds for 2 and 2.0 alike, so both kinds of number get the "sla" title and
      // come under the objective.
      Obj* o = add(tx, id, "Incident", {{"title", prio == 2 ? "sla" : id}}, "", created);
      // A null priority is not stored, which tests an absent property and not a null one.
      if (!prio.is_null()) o->P["priority"] = prio;
      if (*resolved) o->P["resolvedDate"] = resolved;
    };
    inc("met", 2, "2026-03-05T10:00:00Z", "2026-03-05T12:00:00Z");
    // Stored as a floating-point number, it must still land in the P2 row. It took 24 hours and so
    // misses the target.
    inc("late", 2.0, "2026-03-05T10:00:00Z", "2026-03-06T10:00:00Z");
    inc("open", 2, "2026-03-05T10:00:00Z", "");  // past its target at the clock: breached
    inc("p5", 5, "2026-03-05T10:00:00Z", "2026-04-05T10:00:00Z");  // resolved after the period
    // Priorities 0 and 10 and a missing one get no row of their own, so only P2 and P5 are
    // expected.
    inc("p0", 0, "2026-03-05T10:00:00Z", "");
    inc("p10", 10, "2026-03-05T10:00:00Z", "");
    inc("none", nullptr, "2026-03-05T10:00:00Z", "");
    // Creation decides who is counted: this one was resolved in March but created in February, and
    // P2's total stays at 3.
    inc("before", 2, "2026-02-05T10:00:00Z", "2026-03-05T12:00:00Z");
  });
  Report r = run("resolution");
  EXPECT_EQ(column(r, "priority"), (Strings{"P2", "P5"}));
  EXPECT_EQ(column(r, "total"), (Strings{"3", "1"}));
  EXPECT_EQ(column(r, "resolved"), (Strings{"2", "1"}));
  // P2 averages the 2 and 24 hours of its resolved incidents to 13. P5 took 31 days, 744 hours,
  // and counts as resolved although that happened after the period.
  EXPECT_EQ(column(r, "avg"), (Strings{"13", "744"}));
  EXPECT_EQ(column(r, "met"), (Strings{"1", "0"}));
  EXPECT_EQ(column(r, "breached"), (Strings{"2", "0"}));
  // One of three met gives 33.33. P5 has no incident under an objective, so its share is null and
  // not 0.
  EXPECT_EQ(column(r, "pct"), (Strings{"33.33", "<null>"}));
  // P5 has a target although no objective covers it, so this column does not come from the SLO
  // above.
  EXPECT_EQ(column(r, "target"), (Strings{"8", "24"}));
}

TEST_F(ReportsTest, OpenByOrg) {
  app_->store().Write([&](Tx& tx) {
    customers(tx);
    add(tx, "i1", "Incident", {{"status", "Active"}}, "orgA");
    add(tx, "i2", "Incident", {}, "orgA");  // no status counts as open
    add(tx, "rr", "ReleaseRecord", {}, "orgA");
    add(tx, "sr", "ServiceRequest", {}, "orgB");
    add(tx, "cr", "ChangeRequest", {}, "orgB");
    add(tx, "pr", "Problem", {});
    add(tx, "ma", "ManualActivity", {}, "orgA");
    // Each of these statuses counts as finished. They all go to Kunde B, so one wrongly taken as
    // open would raise its total above 2.
    for (const char* st :
         {"Closed", "Failed", "Skipped", "Rejected", "Resolved", "Cancelled", "Completed"}) {
      add(tx, std::string("done-") + st, "Incident", {{"status", st}}, "orgB");
    }
    add(tx, "gone", "Incident", {}, "orgB")->Deleted = true;
  });
  Report r = run("openByOrg");
  // The rows are ordered by falling total.
  EXPECT_EQ(column(r, "org"), (Strings{"Kunde A", "Kunde B", "(ohne Kunde)"}));
  EXPECT_EQ(column(r, "inc"), (Strings{"2", "0", "0"}));
  EXPECT_EQ(column(r, "sr"), (Strings{"0", "1", "0"}));
  EXPECT_EQ(column(r, "cr"), (Strings{"0", "1", "0"}));
  EXPECT_EQ(column(r, "pr"), (Strings{"0", "0", "1"}));
  // Kunde A's 3 is more than its 2 incidents although sr, cr and pr are 0: the total takes in more
  // than these four columns.
  EXPECT_EQ(column(r, "total"), (Strings{"3", "2", "1"}));
}

TEST_F(ReportsTest, Availability) {
  app_->store().Write([&](Tx& tx) {
    customers(tx);
    // Passing nullptr for the states leaves the computer without any history, and the agent state
    // decides whether it is reported at all.
    auto pc = [&](const char* id, const char* org, Json states, const char* agent = "managed") {
      add(tx, id, "WindowsComputer", {{"displayName", id}, {"agentState", agent}}, org);
      // The history is kept beside the objects, under the computer's id.
      if (!states.is_null()) tx.States()[id] = std::move(states);
    };
    auto change = [](const char* when, const char* to, const char* monitor = "mon.heartbeat") {
      return Json{{"at", when}, {"monitor", monitor}, {"target", ""},
                  {"from", ""}, {"to", to},           {"context", ""}};
    };
    // 30 days in the period; 36 h down before it and 12 h inside count 12 h.
    pc("vorher", "orgA",
       Json::array({change("2026-02-27T12:00:00Z", "critical"),
                    change("2026-03-01T12:00:00Z", "healthy")}));
    // Two critical changes: the later one opens the outage; still open at the end.
    pc("offen", "orgB",
       Json::array({change("2026-03-29T00:00:00Z", "critical"),
                    change("2026-03-30T00:00:00Z", "critical"),
                    change("2026-03-30T06:00:00Z", "warning", "mon.cpu")}));
    pc("gesund", "", Json::array({change("2026-03-10T00:00:00Z", "healthy")}));
    // Its agent is only pending, so it gets no row, not even one with 100 percent.
    pc("fremd", "orgA", nullptr, "pending");
  });
  Report r = run("availability");
  EXPECT_EQ(column(r, "computer"), (Strings{"offen", "vorher", "gesund"}));
  EXPECT_EQ(column(r, "org"), (Strings{"Kunde B", "Kunde A", ""}));
  // "offen" is down from 30 March 00:00 to the end of the period, 24 hours; the warning at 06:00
  // is from another monitor and does not end the outage.
  EXPECT_EQ(column(r, "down"), (Strings{"24", "12", "0"}));
  // Measured against 720 hours: 696 of them up is 96.67 percent, and 708 is 98.33.
  EXPECT_EQ(column(r, "pct"), (Strings{"96.67", "98.33", "100"}));

  // A period of no length would mean dividing by zero; the answer is 100 percent even for "offen",
  // which has already turned critical by then.
  const ReportPeriod instant{at("2026-03-29T12:00:00Z"), at("2026-03-29T12:00:00Z")};
  EXPECT_EQ(column(run("availability", admin(), instant), "pct"), (Strings{"100", "100", "100"}));
}

TEST_F(ReportsTest, Alerts) {
  app_->store().Write([&](Tx& tx) {
    add(tx, "pc1", "WindowsComputer", {{"displayName", "PC-1"}});
    auto alert = [&](const std::string& id, const char* computer, const char* sev,
                     const char* when) {
      // The "created" property is set apart from the object's own creation time, which add() puts
      // in March. Since a4 is left out, it is the property that the period applies to.
      Obj* o = add(tx, id, "Alert", {{"severity", sev}, {"created", when}});
      if (*computer) o->Rel["computer"] = {computer};
    };
    alert("a1", "pc1", "critical", "2026-03-02T00:00:00Z");
    alert("a2", "pc1", "warning", "2026-03-03T00:00:00Z");
    alert("a3", "pc1", "info", "2026-03-04T00:00:00Z");
    alert("a4", "pc1", "critical", "2026-02-04T00:00:00Z");
    // An alert without a computer is not dropped but collected in a row named "–".
    alert("a5", "", "info", "2026-03-04T00:00:00Z");
  });
  Report r = run("alerts");
  EXPECT_EQ(column(r, "computer"), (Strings{"PC-1", "–"}));
  EXPECT_EQ(column(r, "critical"), (Strings{"1", "0"}));
  EXPECT_EQ(column(r, "warning"), (Strings{"1", "0"}));
  // PC-1's total of 3 includes the info alert, which neither the critical nor the warning column
  // counts.
  EXPECT_EQ(column(r, "total"), (Strings{"3", "1"}));
}

TEST_F(ReportsTest, Changes) {
  app_->store().Write([&](Tx& tx) {
    customers(tx);
    auto change = [&](const char* id, const char* start, const char* end, const char* org = "") {
      Obj* o = add(tx, id, "ChangeRequest",
                   {{"title", id}, {"status", "New"}, {"risk", "nie-gehoert"}}, org);
      // Empty strings leave the planned start or end out, so that missing dates can be tested.
      if (*start) o->P["scheduledStart"] = start;
      if (*end) o->P["scheduledEnd"] = end;
    };
    change("spaet", "2026-03-20T00:00:00Z", "", "orgA");
    change("frueh", "2026-02-20T00:00:00Z", "2026-03-02T00:00:00Z");
    // A change is listed when its start or its end falls into the period; this one has neither
    // there and is left out.
    change("ganz", "2026-02-20T00:00:00Z", "2026-04-02T00:00:00Z");  // spans the period
    // Its end lies in the period, but without a planned start it gets no row.
    change("ohneStart", "", "2026-03-05T00:00:00Z");
    change("draussen", "2026-04-20T00:00:00Z", "2026-04-21T00:00:00Z");
  });
  Report r = run("changes");
  // Rows are ordered by planned start, so "frueh" from February comes before "spaet", which was
  // added first.
  EXPECT_EQ(column(r, "item"), (Strings{"frueh", "spaet"}));
  // The missing end of "spaet" comes back as the zero time, not as null or an absent key.
  EXPECT_EQ(column(r, "end"), (Strings{"2026-03-02T00:00:00Z", "0001-01-01T00:00:00Z"}));
  EXPECT_EQ(column(r, "org"), (Strings{"–", "Kunde A"}));
  EXPECT_EQ(column(r, "risk"), (Strings{"nie-gehoert", "nie-gehoert"}));  // unknown item: its id
  EXPECT_NE(column(r, "status")[0], "");
}

// A caller of customer A sees none of customer B's data in any report, and naming B as the
// filter gives an empty answer, not an error.
TEST_F(ReportsTest, CustomerScope) {
  app_->store().Write([&](Tx& tx) {
    customers(tx);
    for (const char* org : {"orgA", "orgB"}) {
      std::string s(org);
      // The priorities differ so that the resolution report, which has one row per priority, also
      // yields one row per customer.
      Obj* inc = add(tx, "inc-" + s, "Incident",
                     {{"title", "T " + s},
                      {"priority", s == "orgA" ? 2 : 3},
                      {"resolvedDate", "2026-03-11T10:00:00Z"}},
                     org);
      inc->Log = {entry("2026-03-10T11:00:00Z", 30, "Zeit " + s)};
      inc->Rel["assignedTo"] = {"user-" + s};
      add(tx, "user-" + s, "User", {{"displayName", "Analyst " + s}});
      // Ids and names of all these objects contain their customer's id, so a text search can find
      // a leak from any of them.
      add(tx, "pc-" + s, "WindowsComputer", {{"displayName", "PC " + s}, {"agentState", "managed"}},
          org);
      add(tx, "al-" + s, "Alert", {{"severity", "critical"}, {"created", "2026-03-10T10:00:00Z"}},
          org)
          ->Rel["computer"] = {"pc-" + s};
      add(tx, "cr-" + s, "ChangeRequest",
          {{"title", "Ä " + s}, {"scheduledStart", "2026-03-12T10:00:00Z"}}, org);
    }
  });
  for (const ReportEntry& e : reportList()) {
    const char* id = e.at("id").c_str();
    EXPECT_EQ(run(id, admin()).Rows.size(), 2u) << id;  // one row per customer
    // The whole JSON is searched, not just the shown columns. It includes title, description and
    // column labels, so a catalogue text containing " B" would fail here without any leak.
    std::string mine = reportJson(run(id, technicianOf("orgA")));
    EXPECT_EQ(mine.find("orgB"), std::string::npos) << id << mine;
    EXPECT_EQ(mine.find(" B"), std::string::npos) << id << mine;
    // Exactly one row also rules out a scope that passes the searches by hiding everything.
    EXPECT_EQ(Json::parse(mine)["rows"].size(), 1u) << id << mine;
    EXPECT_TRUE(run(id, technicianOf("orgA"), kMarch, "orgB").Rows.empty()) << id;
  }
}

// In short reads, here one object a read, every report is the one of a single read, ties of
// equal times included. A writer between the first two reads removes an incident not yet
// visited and adds one before the walk's place: the one is left out, the other not met, and
// no object counts twice.
TEST_F(ReportsTest, ShortReadsAnswerAsOneReadBesideAWriter) {
  const auto incident = [&](Tx& tx, const std::string& id, const char* org) {
    Obj* o = add(tx, id, "Incident", {{"status", "Active"}, {"priority", 2}}, org);
    o->Rel["assignedTo"] = {"u1"};
    // All entries share one time, so their order rests on how ties are broken.
    o->Log = {entry("2026-03-12T09:00:00Z", 30, "Arbeit " + id)};
  };
  app_->store().Write([&](Tx& tx) {
    customers(tx);
    add(tx, "u1", "User", {{"displayName", "Ute"}});
    for (int i = 1; i <= 4; ++i) incident(tx, "inc" + std::to_string(i), i % 2 ? "orgA" : "orgB");
    add(tx, "pc1", "WindowsComputer", {{"displayName", "PC 1"}, {"agentState", "managed"}}, "orgA");
    add(tx, "al1", "Alert", {{"severity", "warning"}, {"created", "2026-03-10T10:00:00Z"}}, "orgA")
        ->Rel["computer"] = {"pc1"};
    // Added in the order cr2, cr1 with the same planned start, to give the changes report a tie as
    // well. Being closed, they stay out of openByOrg.
    for (const char* id : {"cr2", "cr1"}) {
      add(tx, id, "ChangeRequest",
          {{"status", "Closed"}, {"scheduledStart", "2026-03-12T10:00:00Z"}}, "orgB");
    }
  });
  SliceSeams seams;
  // With no time allowed for a read, each one ends after a single object.
  seams.slice = std::chrono::steady_clock::duration::zero();
  const auto sliced = [&](const std::string& id) {
    return *computeReport(app_->store(), id, kMarch, "", admin(), &seams);
  };
  for (const ReportEntry& e : reportList()) {
    const std::string& id = e.at("id");
    // Nothing is written between the reads yet, so the complete JSON must match, including row
    // order.
    EXPECT_EQ(reportJson(sliced(id)), reportJson(run(id.c_str()))) << id;
  }

  bool first = true;
  seams.between = [&] {
    // std::exchange returns the old value while clearing the flag, so only the first gap between
    // reads writes.
    if (!std::exchange(first, false)) return;
    app_->store().Write([&](Tx& tx) {
      // As the last incident by id, inc4 has not been reached at this point.
      tx.Remove("inc4");
      incident(tx, "a0", "orgA");  // before "al1", the first object of the walk by id
    });
  };
  // The expected values are the same for each report's view of one state: inc1 and inc3 for Kunde
  // A, inc2 for Kunde B, with neither inc4 nor a0.
  struct Case {
    const char* report;
    const char* key;
    Strings values;
  } cases[] = {
      {"openByOrg", "total", {"2", "1"}},  // Kunde A, Kunde B
      {"timeByOrg", "items", {"2", "1"}},
      {"timeDetail", "text", {"Arbeit inc1", "Arbeit inc2", "Arbeit inc3"}},
      {"analyst", "assigned", {"3"}},
  };
  for (const Case& c : cases) {
    // The flag must be set again for each case, or the writer would act in the first one only.
    first = true;
    EXPECT_EQ(column(sliced(c.report), c.key), c.values) << c.report;
    // Puts the store back to its four incidents, so the next case starts from the same state.
    app_->store().Write([&](Tx& tx) {
      tx.Remove("a0");
      incident(tx, "inc4", "orgB");
    });
  }
}

}  // namespace
}  // namespace pelkar
