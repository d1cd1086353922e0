// The licence reconciliation in process: the hints of each licence as one table, the sums,
// the scope of licences without customer and the order of the rows.
#include <gtest/gtest.h>

#include "../server/server_support.h"
#include "base/json.h"
#include "msp/licences.h"
#include "msp/module.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {
namespace {

using std::chrono::hours;

// Runs licenseRecon over a store with two customers and a clock fixed at 1 June 2025, 10:00 UTC.
// Objects are written through add, one transaction each, and recon reads the result as JSON for a
// given caller and, if wanted, a single customer. One test puts one licence at a time through a
// table of cases to check hints and sums; the other holds several licences together to check
// scope, order and number formats.
class Licences : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(modules());
    // The store reads the fixture's now on each call, so renewal distances do not depend on the
    // day the test runs.
    app->store().setClock([this] { return now; });
    add("Organisation", "orgA", {{"displayName", "Alpha"}});
    add("Organisation", "orgB", {{"displayName", "Beta"}});
  }
  static Modules modules() {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &mspModule()};
    return kModules;
  }
  void add(const char* cls, const std::string& id, Props p, const std::string& org = "") {
    app->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      o.P = std::move(p);
      if (!org.empty()) o.Rel["org"] = {org};
      tx.Add(std::move(o));
    });
  }
  Json recon(const Perm& p, const std::string& only = "") {
    return app->store().Read([&](const Tx& tx) { return licenseRecon(tx, p, only); });
  }
  std::string iso(hours h) { return formatRFC3339(now.add(h)); }

  // Declared first, so the time zone is in place before the app is built and is restored after the
  // app is gone.
  ScopedTZ tz{"Europe/Berlin"};
  ServerTestDir dir;
  std::unique_ptr<App> app;
  Time now = *parseRFC3339("2025-06-01T10:00:00Z");
  Perm admin = caller("a", {"admin"}, true);
};

// A null hints value stands for a licence without hints, and sum lists every key expected in the
// totals, including those that are zero.
struct HintCase {
  const char* name;
  Props props;
  Json hints;
  Json sum;
};

TEST_F(Licences, HintsAndSumsOfOneLicence) {
  // Worked examples: 5 bought and 2 assigned leave 3 unused, and 240 hours ahead is 11 June. The
  // advice to reduce also appears five days after the renewal but not 61 days before it. Four
  // assigned at "9,90" without a billed quantity make 39.6 unbilled. With 1 bought and 3 assigned,
  // unused stays at 0 instead of turning negative. A missing price is reported only when something
  // is assigned.
  const std::vector<HintCase> cases = {
      {"renewal in 10 days",
       {{"total", 5.0}, {"assigned", 2.0}, {"renewal", iso(hours(240))}},
       {"3 ungenutzt", "vor Verlängerung am 11.06. um 3 reduzieren",
        "Verkaufspreis/abgerechnete Anzahl fehlt"},
       {{"unused", 3.0}, {"revenue", 0.0}, {"noPrice", 1.0}}},
      {"renewal in 61 days",
       {{"total", 5.0}, {"assigned", 0.0}, {"renewal", iso(hours(61 * 24))}},
       {"5 ungenutzt"},
       {{"unused", 5.0}, {"revenue", 0.0}}},
      {"renewal 5 days past",
       {{"total", 3.0}, {"assigned", 0.0}, {"renewal", iso(hours(-5 * 24))}},
       {"3 ungenutzt", "vor Verlängerung am 27.05. um 3 reduzieren"},
       {{"unused", 3.0}, {"revenue", 0.0}}},
      {"price without quantity",
       {{"total", 4.0}, {"assigned", 4.0}, {"salePrice", "9,90"}},
       {"4 zugewiesen, aber nur 0 abgerechnet"},
       {{"unused", 0.0}, {"revenue", 0.0}, {"unbilled", 4.0}, {"unbilledEUR", 39.6}}},
      {"billed beyond bought",
       {{"total", 10.0}, {"assigned", 10.0}, {"salePrice", "10"}, {"billedQty", 12.0}},
       {"12 abgerechnet, aber nur 10 gekauft"},
       {{"unused", 0.0}, {"revenue", 120.0}}},
      {"quantity 0 is price data",
       {{"total", 2.0}, {"assigned", 2.0}, {"billedQty", 0.0}},
       {"2 zugewiesen, aber nur 0 abgerechnet"},
       {{"unused", 0.0}, {"revenue", 0.0}, {"unbilled", 2.0}, {"unbilledEUR", 0.0}}},
      {"free product",
       {{"total", 100.0}, {"assigned", 1.0}, {"skuPart", "FLOW_FREE"}},
       nullptr,
       Json::object()},
      {"lower case is not free",
       {{"total", 1.0}, {"assigned", 1.0}, {"skuPart", "flow_free"}},
       {"Verkaufspreis/abgerechnete Anzahl fehlt"},
       {{"unused", 0.0}, {"revenue", 0.0}, {"noPrice", 1.0}}},
      {"more assigned than bought",
       {{"total", 1.0}, {"assigned", 3.0}, {"salePrice", "5"}, {"billedQty", 3.0}},
       {"3 abgerechnet, aber nur 1 gekauft"},
       {{"unused", 0.0}, {"revenue", 15.0}}},
      {"nothing at all", {}, nullptr, {{"unused", 0.0}, {"revenue", 0.0}}},
  };
  int n = 0;
  for (const HintCase& c : cases) {
    const std::string id = "lic" + std::to_string(++n);
    add("License", id, c.props, "orgA");
    const Json r = recon(admin);
    ASSERT_EQ(r["rows"].size(), 1u) << c.name;
    EXPECT_EQ(r["rows"][0]["hints"], c.hints) << c.name;
    // Comparing the number of keys first catches a total that should be absent, such as noPrice,
    // which the loop over the expected keys would miss.
    ASSERT_EQ(r["sum"].size(), c.sum.size()) << c.name << r["sum"].dump();
    for (const auto& [k, v] : c.sum.items()) {
      // Prices like 9.90 have no exact binary form, so the products are compared with a tolerance.
      EXPECT_NEAR(r["sum"][k].get<double>(), v.get<double>(), 1e-9) << c.name << " " << k;
    }
    // Clears the store for the next case, which again expects exactly one row and totals from its
    // own licence.
    app->store().Write([&](Tx& tx) { tx.Remove(id); });
  }
}

TEST_F(Licences, RowsScopeAndOrder) {
  const Perm limited = caller("l", {"advop"}, false, {"orgA"});
  // Without licences rows is null, not an empty list, and sum is an empty object.
  EXPECT_EQ(recon(admin).dump(), R"({"rows":null,"sum":{}})");
  add("License", "l1", {{"displayName", "Zeta"}, {"total", 1.0}, {"assigned", 1.0}}, "orgA");
  add("License", "l2", {{"displayName", "Alpha"}, {"total", 1.0}, {"assigned", 1.0}}, "orgA");
  add("License", "l3", {{"displayName", "Mitte"}, {"total", 1.0}}, "orgB");
  add("License", "l4", {{"displayName", "Ohne"}, {"total", 1.0}});
  add("License", "l5", {{"displayName", "Weg"}, {"m365Removed", true}}, "orgA");
  // Fractions show the number formats: bought and assigned are cut to 2 and 1, while the billed
  // quantity stays a floating-point number.
  add("License", "l6",
      {{"displayName", "Stück"},
       {"total", 2.5},
       {"assigned", 1.9},
       {"billedQty", 1.0},
       {"renewal", "2025-06-03"}},
      "orgA");
  Json rows = recon(admin)["rows"];
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(r["id"]);
  // Sorted by customer name, then by licence name: the licence without customer has an empty name
  // and leads, Alpha's follow as Alpha, Stück, Zeta, and Beta's comes last. The removed l5 is
  // missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"l4", "l2", "l6", "l1", "l3"}));
  EXPECT_EQ(rows[0]["org"], "");
  EXPECT_EQ(rows[0]["orgName"], "");
  EXPECT_EQ(rows[2]["total"], 2);
  EXPECT_EQ(rows[2]["assigned"], 1);
  EXPECT_EQ(rows[2]["billedQty"], 1.0);
  EXPECT_EQ(rows[2]["renewDays"], 1);  // 38 hours ahead
  // A missing quantity must stay null, because a quantity of 0 counts as price data.
  EXPECT_TRUE(rows[1]["billedQty"].is_null());
  rows = recon(limited)["rows"];
  EXPECT_EQ(rows.size(), 4u);  // orgB's is hidden, the one without customer is not
  rows = recon(admin, "orgB")["rows"];
  // Asking for one customer also drops the licence without customer, which the unfiltered list
  // includes.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "l3");
}

}  // namespace
}  // namespace pelkar::testing
