// The Microsoft 365 expiry data: what a sync against the App's simulator stores, and the rules
// of the evaluation over records the tests write themselves.

#include <gtest/gtest.h>

#include "m365/sync_fixture.h"
#include "m365sim/core/demo_world.h"
#include "msp/expiry.h"

namespace pelkar {
namespace {

using testing::kLawTenant;

// The evaluation is reached by two routes: a full sync, for which SetUp puts the fetch and the
// compute function into the expiry slots, and compute(), which runs the evaluation alone on a
// baseline filled by hand. Both leave their results on the organisation, in m365Expiry and
// subscriptions, and in the renewal of its License objects, where the tests read them back. The
// second test calls compute() three times on one organisation, so the order of the calls matters:
// the later ones show what survives from the earlier ones.
class Expiry : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    fillExpirySlots({fetchExpiryData, computeExpiryData});
  }
  std::string addLicence(const std::string& part, double assigned) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "License";
      o.P["skuPart"] = part;
      o.P["assigned"] = assigned;
      o.Rel["org"] = {org};
      return tx.Add(std::move(o))->ID;
    });
  }
  // The change is made on the stored organisation inside the transaction and read back afterwards,
  // so the returned object shows what was stored.
  Obj compute(const baselineData& b) {
    app->store().Write([&](Tx& tx) { computeExpiryData(tx, *tx.Mut(org), b); });
    return get(org);
  }
};

// A value that is not an array counts as no match, so a missing m365Expiry fails the expectation
// instead of throwing.
bool hasTitle(const Json& items, const std::string& start, const std::string& has = "") {
  if (!items.is_array()) return false;
  for (const Json& i : items) {
    const std::string t = i.value("title", "");
    if (t.starts_with(start) && t.find(has) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Expiry, TheSyncStoresTheTenantsDatesAndRenewals) {
  const std::string law = addOrg("Kanzlei", kLawTenant);
  const std::string practice = addOrg("Praxis", std::string(demo::kPractice.tenantId));
  sync(law);
  sync(practice);
  const Json items = get(law).P["m365Expiry"];
  EXPECT_TRUE(hasTitle(items, "Apple-MDM-Push-Zertifikat")) << items.dump();
  EXPECT_TRUE(hasTitle(items, "ADE-Token ", "ABM")) << items.dump();
  EXPECT_TRUE(hasTitle(items, "App „Pelkar-Verwaltung“")) << items.dump();
  const Json other = get(practice).P["m365Expiry"];
  // This tenant may have no expiry items at all; if it has some, none may be a push certificate.
  if (other.is_array()) {
    for (const Json& i : other) EXPECT_NE(i["kind"], "apns");
  }

  const Json subs = get(law).P["subscriptions"];
  ASSERT_TRUE(subs.is_array() && !subs.empty());
  int renewed = 0;
  for (const Obj& l : live("License")) {
    // Both tenants were synced into one store, so the other one's licences are passed over.
    if (l.R1("org") != law) continue;
    for (const Json& s : subs) {
      if (s["sku"] == l.S("skuPart") && !s["renewal"].get<std::string>().empty()) {
        EXPECT_FALSE(l.S("renewal").empty()) << l.S("skuPart");
        ++renewed;
      }
    }
  }
  // Keeps the loops above from passing without having compared a single renewal.
  EXPECT_GT(renewed, 0);
}

TEST_F(Expiry, ItemsAndSubscriptionsFollowTheRules) {
  // Matches the appId of the first app below, which is what earns its items the ending "App von
  // Pelkar".
  app->store().Write([&](Tx& tx) { tx.Mut(org)->P["appClientId"] = "own"; });
  const std::string e3 = addLicence("SPE_E3", 7);
  baselineData b;
  b.exp.apns = Json{{"appleIdentifier", "it@b.test"}};  // no date: no item
  // Two secrets and one certificate with an end date give three items, the secret without a date
  // gives none, and the second app adds the fourth.
  b.exp.app = {Json{{"displayName", "Pelkar"},
                    {"appId", "own"},
                    {"passwordCredentials",
                     {{{"displayName", "eins"}, {"endDateTime", "2026-03-01T00:00:00Z"}},
                      {{"endDateTime", "2026-04-01T00:00:00Z"}},
                      {{"displayName", "ohne Datum"}}}},
                    {"keyCredentials",
                     {{{"displayName", "cert"}, {"endDateTime", "2027-01-01T00:00:00Z"}}}}},
               Json{{"displayName", "Fremd"},
                    {"passwordCredentials", {{{"endDateTime", "2026-05-01T00:00:00Z"}}}}}};
  // Two rows share one SKU with different dates: the licence must take the earlier one,
  // 2025-07-15, although it comes second.
  b.exp.subs = {Json{{"skuPartNumber", "SPE_E3"},
                     {"nextLifecycleDateTime", "2025-09-01T00:00:00Z"},
                     {"totalLicenses", 10}},
                Json{{"skuPartNumber", "SPE_E3"},
                     {"nextLifecycleDateTime", "2025-07-15T00:00:00Z"},
                     {"isTrial", true}},
                Json{{"skuPartNumber", "FLOW_FREE"}}};
  Obj o = compute(b);
  const Json& items = o.P["m365Expiry"];
  // The items keep the order of the input, not of the dates: the certificate of 2027 stands before
  // the other app's secret of May 2026.
  ASSERT_EQ(items.size(), 4u) << items.dump();
  EXPECT_EQ(items[0]["detail"], "Geheimer Clientschlüssel eins · App von Pelkar");
  // A secret without a name leaves its place empty, hence the two spaces.
  EXPECT_EQ(items[1]["detail"], "Geheimer Clientschlüssel  · App von Pelkar");
  EXPECT_EQ(items[2]["detail"], "Zertifikat cert · App von Pelkar");
  EXPECT_EQ(items[3]["detail"], "Geheimer Clientschlüssel");
  EXPECT_EQ(items[3]["title"], "App „Fremd“");

  const Json& subs = o.P["subscriptions"];
  ASSERT_EQ(subs.size(), 3u);
  // The 7 comes from the licence object with the same SKU, the total of 10 from the subscription
  // itself.
  EXPECT_EQ(subs[0]["assigned"], 7);
  EXPECT_EQ(subs[0]["total"], 10);
  EXPECT_EQ(subs[1]["renewal"], "2025-07-15T00:00:00Z");
  EXPECT_EQ(subs[1]["trial"], true);
  EXPECT_EQ(subs[2]["assigned"], 0);
  EXPECT_EQ(subs[2]["free"], true);
  EXPECT_EQ(get(e3).S("renewal"), "2025-07-15T00:00:00Z");

  // A failed subscription read keeps the last rows and renewals; the dates are renewed anyway.
  baselineData failed;
  failed.exp.subsErr = true;
  o = compute(failed);
  // Read through o again, because the assignment replaced the object that items and subs refer to.
  EXPECT_TRUE(o.P["m365Expiry"].is_null());
  EXPECT_EQ(o.P["subscriptions"].size(), 3u);
  EXPECT_EQ(get(e3).S("renewal"), "2025-07-15T00:00:00Z");

  // A read that succeeds without rows clears the subscriptions, unlike the failed one before.
  o = compute(baselineData{});
  EXPECT_TRUE(o.P["subscriptions"].is_null());
}

}  // namespace
}  // namespace pelkar
