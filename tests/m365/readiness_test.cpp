// The readiness report over stored baseline states and a compliance evaluation the tests
// script through the compliance interface.

#include <gtest/gtest.h>

#include "base/json.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/compliance_link.h"
#include "m365/baseline/readiness.h"
#include "server/perm.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::makeRequest;
using testing::record;

// Checks how the readiness report counts baseline variants and compliance checks and sorts the
// open ones into groups by what closes them. A test edits the baseline states and the scripted
// compliance outcomes; report() then stores the states on the organisation "org1" and calls the
// real handler, whose JSON answer is examined. The evaluator reads the fixture's outcomes at the
// time of the call, so they can be changed between two requests. green() is the state of a
// fulfilled variant, from which tests switch off single fields.
Json green() {
  return {{"ok", true},       {"known", true},  {"na", false},
          {"partial", false}, {"detail", "da"}, {"lic", ""}};
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.app();
    caller_.UserID = "u1";
    caller_.AllOrgs = true;
    // The callback captures this fixture and takes no App, so each test registers its own before
    // the first request and results_ is read afresh on every call.
    registerComplianceEvaluator([this](const Tx&, const Obj&) { return results_; });
    // Empty tables replace those a previous test may have registered; otherwise its document
    // checks would change the actions here.
    registerComplianceTables({});
    // Every variant of the baseline gets a state, since a variant without one counts as open, as
    // the test before the first sync shows.
    for (const auto& [id, v] : baselineByVariant()) states_[id] = green();
  }
  // Adds the organisation under a fixed id, so a test calls this once and uses get("org1") for
  // further requests.
  Json report() {
    app_->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = "org1";
      o.Class = "Organisation";
      o.P["baseline"] = states_;
      tx.Add(std::move(o));
    });
    return get("org1");
  }
  Json get(const std::string& id, int want = 200) {
    const Answer a = record([&](ResponseWriter& w) {
      Request q = makeRequest("GET", "/api/policies/readiness?org=" + id);
      hPolicyReadiness(*app_, w, q, caller_);
    });
    EXPECT_EQ(a.code, want) << a.body;
    return parseJson(a.body);
  }
  static std::vector<std::string> keys(const Json& r) {
    std::vector<std::string> out;
    for (const Json& g : r["groups"]) out.push_back(g["key"]);
    return out;
  }
  // A missing item is recorded as a failure and yields null, so the test goes on and the message
  // shows the whole report.
  static Json itemOf(const Json& r, const std::string& group, const std::string& id) {
    for (const Json& g : r["groups"]) {
      if (g["key"] != group) continue;
      for (const Json& i : g["items"]) {
        if (i["id"] == id) return i;
      }
    }
    ADD_FAILURE() << group << " " << id << " in " << r.dump();
    return {};
  }

  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_;
  Perm caller_;
  Json states_ = Json::object();
  std::vector<ComplianceOutcome> results_;
};

TEST_F(Readiness, AllGreenAndTheBaselineMirrorsAreNotCountedTwice) {
  // Neither outcome may change the total of 95: the first fails but only mirrors the baseline, the
  // second is not applicable.
  results_ = {{"bl-x", "Spiegel", "technical", "fail", ""},
              {"n/a", "Nicht", "technical", "na", ""}};
  const Json r = report();
  // With nothing open the groups are null and not an empty list, which a reader of the answer has
  // to accept.
  EXPECT_TRUE(r["groups"].is_null());
  EXPECT_EQ(r["percent"], 100);
  EXPECT_EQ(r["total"], 95);
}

TEST_F(Readiness, OpenVariantsAreSortedByWhatClosesThem) {
  states_["ca-mfa"]["ok"] = false;
  states_["ca-mfa"]["partial"] = true;
  states_["ca-signinrisk"]["ok"] = false;
  states_["ca-signinrisk"]["lic"] = "Entra ID P2";
  // "ok" stays true here, and still the variant is not green: being partial alone makes it open,
  // and it lands under "ops" with its own detail.
  states_["enc-win"]["partial"] = true;
  states_["pim"]["known"] = false;
  states_["consent-off"]["ok"] = false;
  // The expected groups depend on these flags of the baseline itself. If one changes, the test
  // stops here and not at a puzzling group mismatch.
  ASSERT_TRUE(baselineByVariant().at("ca-mfa")->CA && baselineByVariant().at("ca-mfa")->Auto);
  ASSERT_TRUE(baselineByVariant().at("enc-win")->Auto && !baselineByVariant().at("enc-win")->CA);
  ASSERT_TRUE(baselineByVariant().at("consent-off")->Auto);
  const Json r = report();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"click", "manual", "ops"}));
  EXPECT_EQ(itemOf(r, "click", "ca-mfa")["action"],
            "„Alles aktivieren“ mit Modus „aktiv“ schaltet die Richtlinie scharf");
  EXPECT_EQ(itemOf(r, "click", "consent-off")["action"], "„Alles aktivieren“");
  EXPECT_EQ(itemOf(r, "manual", "ca-signinrisk")["action"],
            "Lizenz Entra ID P2 fehlt – Lizenz ergänzen oder als nicht zutreffend bestätigen");
  EXPECT_EQ(itemOf(r, "manual", "pim")["action"],
            "Restskript ausführen bzw. Klickpfad, dann bestätigen");
  const Json enc = itemOf(r, "ops", "enc-win");
  EXPECT_EQ(enc["detail"], "da");
  EXPECT_EQ(enc["title"].get<std::string>(), blReqOfVariant("enc-win")->Title + " (Windows)");
  EXPECT_EQ(r["total"], 95);
  // Five of the 95 variants were changed, each in a way that makes it open, which leaves 90.
  EXPECT_EQ(r["green"], 90);
}

TEST_F(Readiness, ComplianceChecksAndPercent) {
  // Only three points count: two green variants and one open one.
  int kept = 0;
  for (auto& [id, s] : states_.items()) {
    // Variants that are not applicable leave the total as well as the green count, so three of the
    // 95 remain.
    if (++kept > 3) s["na"] = true;
  }
  states_.begin().value()["ok"] = false;
  Json r = report();
  EXPECT_EQ(r["total"], 3);
  // Two of three are 66.67 percent; the value is cut and not rounded, so that an incomplete state
  // never shows as more than it is.
  EXPECT_EQ(r["percent"], 66);

  ComplianceTables t;
  // "gone" has no entry in auditDocs and is left out of the action, which names only the
  // IT-Richtlinie. The second check's only document is approved, so its list of names stays empty.
  t.checkDocs = {{"doc-check", {"policy", "gone"}}, {"all-approved", {"ok-doc"}}};
  t.checkBaseline = {{"cloud-hardening", {}}};
  t.auditDocs = {{"policy", "IT-Richtlinie"}, {"ok-doc", "Freigegeben"}};
  t.docStatus = [](const Tx&, std::string_view, const ComplianceDoc& d) {
    return d.Key == "ok-doc" ? std::string("ok") : std::string("missing");
  };
  registerComplianceTables(t);
  // The seven outcomes join the three variants to make 10, and only "passed" joins the two green
  // ones. "manual_done" on a check with documents still leaves it open.
  results_ = {{"mfa-all", "MFA", "technical", "partial", "3 von 4"},
              {"other-tech", "X", "technical", "fail", ""},
              {"doc-check", "Dok", "organizational", "manual_done", ""},
              {"all-approved", "Dok2", "organizational", "fail", ""},
              {"cloud-hardening", "Härtung", "organizational", "fail", ""},
              {"org-check", "Org", "organizational", "customer", "v"},
              {"passed", "P", "organizational", "pass", ""}};
  r = get("org1");
  EXPECT_EQ(r["total"], 10);
  EXPECT_EQ(r["green"], 3);
  const std::vector<std::string> k = keys(r);
  // Guards the subtraction of 3 from the end below. The open variant adds a group in front, which
  // is why only the last three are compared.
  ASSERT_GE(k.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()),
            (std::vector<std::string>{"ops", "docs", "org"}));
  EXPECT_EQ(itemOf(r, "ops", "mfa-all")["action"],
            "Benutzer richten die Authenticator-App ein (Hilfeartikel „MFA einrichten“)");
  EXPECT_EQ(itemOf(r, "ops", "mfa-all")["detail"], "3 von 4");
  EXPECT_EQ(itemOf(r, "ops", "other-tech")["action"], "");
  EXPECT_EQ(itemOf(r, "docs", "doc-check")["action"],
            "Freigeben im Kundenportal (Dokumente): IT-Richtlinie");
  EXPECT_EQ(itemOf(r, "docs", "all-approved")["action"], "Freigeben im Kundenportal (Dokumente): ");
  EXPECT_EQ(itemOf(r, "ops", "cloud-hardening")["action"],
            "Wird automatisch grün, sobald die offenen Einstellungen der Sicherheits-Baseline "
            "umgesetzt sind");
  EXPECT_EQ(itemOf(r, "org", "org-check")["action"],
            "Im Compliance-Modul als erfüllt dokumentieren");
}

TEST_F(Readiness, BeforeTheFirstSyncEveryVariantIsOpen) {
  states_ = Json::object();
  const Json r = report();
  EXPECT_EQ(r["total"], 95);
  EXPECT_EQ(r["green"], 0);
  for (const Json& g : r["groups"]) {
    // Without any state nothing can be partly in place, so no variant falls under "ops".
    EXPECT_TRUE(g["key"] == "click" || g["key"] == "manual") << g["key"];
    for (const Json& i : g["items"]) EXPECT_EQ(i["detail"], "Noch kein Abgleich") << i["id"];
  }
}

TEST_F(Readiness, UnknownOrHiddenCustomersAreNotFound) {
  report();
  for (const char* id : {"", "nope", "org1"}) {
    // Comes last because it narrows the caller for good. The first two ids fail although the
    // caller sees all customers; the third exists but is hidden, and the answer must not tell the
    // difference.
    if (std::string(id) == "org1") {
      caller_.AllOrgs = false;
      caller_.Orgs = {"other"};
    }
    const Json r = get(id, 404);
    EXPECT_EQ(r["error"], "Kunde nicht gefunden") << id;
  }
}

}  // namespace
}  // namespace pelkar
