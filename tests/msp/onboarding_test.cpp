// The onboarding checklist in process: the checks as one table over small fixture customers,
// confirmations with their notes and the completion date, and the refusals of the routes.
#include <gtest/gtest.h>

#include "../server/server_support.h"
#include "base/json.h"
#include "msp/module.h"
#include "msp/onboarding.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {
namespace {

using std::chrono::hours;

// Tests the checklist from two sides: entry computes it straight from the stored objects, while
// post and the listing calls go through the routes with the session of one of three users, so that
// permissions and error answers apply. Both yield JSON whose items are looked up by key with item.
// A confirmation is followed from the request into the answer, the customer's history and the
// completion date. The clock stands at 1 June 2025, 10:00 UTC, until a test moves it.
class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(modules());
    app->store().setClock([this] { return now; });
    // Three sessions for the refusals: an administrator, an operator limited to orgA, and a user
    // whose incident role does not suffice to confirm an item.
    app->store().Write([&](Tx& tx) {
      all = signIn(tx, "admin1", "admin", true);
      one = signIn(tx, "op1", "advop", false, {"orgA"});
      reader = signIn(tx, "rd1", "incident", true);
    });
    routes = app->routes();
  }
  static Modules modules() {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &mspModule()};
    return kModules;
  }
  // Links the object to a customer only if one is given. The tests check the returned pointer for
  // null and reach the object again through a new transaction to change it.
  Obj* add(const char* cls, const std::string& id, Props p, const std::string& org = "") {
    Obj* out = nullptr;
    app->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      o.P = std::move(p);
      if (!org.empty()) o.Rel["org"] = {org};
      out = tx.Add(std::move(o));
    });
    return out;
  }
  // The customer must exist, as the lookup is dereferenced. The view is built on the transaction,
  // so the JSON has to be finished before the read ends.
  Json entry(const std::string& org) {
    return app->store().Read([&](const Tx& tx) {
      const obView v(tx);
      return onboardingOf(v, *tx.Get(org));
    });
  }
  // Returns a reference into the given entry, so the entry must outlive it. An unknown key gives a
  // shared null value instead.
  static const Json& item(const Json& e, std::string_view key) {
    for (const Json& it : e["items"]) {
      if (it["key"] == key) return it;
    }
    static const Json none;
    return none;
  }
  Answer post(const std::string& sid, const Json& body) {
    return callAs(routes, sid, "POST", "/api/onboarding/confirm", body.dump());
  }
  std::string iso(hours h) { return formatRFC3339(now.add(h)); }

  ScopedTZ tz{"Europe/Berlin"};
  ServerTestDir dir;
  std::unique_ptr<App> app;
  Handler routes;
  std::string all, one, reader;
  Time now = *parseRFC3339("2025-06-01T10:00:00Z");
};

// An object to be created for the customer of a case.
struct Extra {
  const char* cls;
  Props props;
};
// One case: the customer's own properties, the objects linked to it, and the expected state and
// detail text of the single item named by key.
struct CheckCase {
  const char* name;
  Props org;
  std::vector<Extra> objects;
  const char* key;
  bool done;
  std::string detail;
};

TEST_F(Onboarding, ChecksReadTheCustomersData) {
  // A null kind leaves the property out; such a credential still counts as an admin account, while
  // an emergency one does not. For the emergency accounts a stored secret is what counts: of two
  // credentials with one secret, 1 of 2 is reached, and three of them give "3 von 2" and pass.
  const auto cred = [](const char* kind, bool secret) {
    Props p;
    if (kind) p["kind"] = kind;
    p["hasSecret"] = secret;
    return Extra{"Credential", p};
  };
  // The share is taken over enabled users from Entra ID. In the first case the third user has no
  // entraId and the fourth is disabled, so 1 of 2 remains. Addresses like notfall1@ and bg-admin@
  // are left out as emergency accounts, so their missing registration does not spoil the 2 of 2.
  const auto user = [](bool entra, bool enabled, bool mfa, const char* upn = "a@k.de") {
    Props p{{"accountEnabled", enabled}, {"mfaRegistered", mfa}, {"upn", upn}};
    if (entra) p["entraId"] = "e1";
    return Extra{"User", p};
  };
  // Free, removed and zero-total licences are not counted, which leaves 1 of 1. A billed quantity
  // of 0 completes the price data, null does not.
  const auto lic = [](Props p) { return Extra{"License", std::move(p)}; };
  const Props full{
      {"customerNumber", "K1"}, {"address", "Weg 1"}, {"phone", "0301"}, {"email", "a@b.de"}};
  // A phone number of blanks counts as missing.
  Props blankPhone = full;
  blankPhone["phone"] = "   ";
  // The customer number has to be text; a number in its place is reported as missing.
  Props numberNo = full;
  numberNo["customerNumber"] = 4711.0;
  // The limits lie between neighbouring cases. A restore test 365 days ago, on 1 June 2024, still
  // passes, and one a day older fails. A flat contract with a fee of 0.5 is not complete, one with
  // 300 is, and a contract by time needs no fee. Blank lines among the websites are skipped, so
  // two hosts remain. The last sync at 07:00 UTC is shown as 09:00 in Berlin summer time. An
  // active flag stored as text does not make a plan active.
  const std::vector<CheckCase> cases = {
      {"stamm full", full, {}, "stamm", true, ""},
      {"stamm blank phone", blankPhone, {}, "stamm", false, "fehlt: Telefon"},
      {"stamm number", numberNo, {}, "stamm", false, "fehlt: Kundennummer"},
      {"stamm empty", {}, {}, "stamm", false, "fehlt: Kundennummer, Anschrift, Telefon, E-Mail"},
      {"contract time",
       {{"contractType", "time"}, {"contractStart", "2025-01-01"}},
       {},
       "contract",
       true,
       "Nach Aufwand"},
      {"contract flat 0.5",
       {{"contractType", "flat"}, {"contractStart", "2025-01-01"}, {"monthlyFee", 0.5}},
       {},
       "contract",
       false,
       "Reiter „Vertrag & Abrechnung“ am Kunden"},
      {"contract flat",
       {{"contractType", "flat"}, {"contractStart", "2025-01-01"}, {"monthlyFee", 300.0}},
       {},
       "contract",
       true,
       "Pauschale (Managed Service)"},
      {"breakglass 1 of 2",
       {},
       {cred("cred.breakglass", true), cred("cred.breakglass", false)},
       "breakglass",
       false,
       "im Tresor: 1 von 2"},
      {"breakglass 3",
       {},
       {cred("cred.breakglass", true), cred("cred.breakglass", true),
        cred("cred.breakglass", true)},
       "breakglass",
       true,
       "3 von 2"},
      {"adminaccts",
       {},
       {cred(nullptr, false), cred("cred.breakglass", true)},
       "adminaccts",
       true,
       "1 Eintrag"},
      {"adminaccts none", {}, {cred("cred.breakglass", true)}, "adminaccts", false, "0 Einträge"},
      {"restore 366",
       {{"backupLastTested", iso(hours(-366 * 24))}},
       {},
       "restore",
       false,
       "zuletzt 31.05.2024"},
      {"restore 365",
       {{"backupLastTested", iso(hours(-365 * 24))}},
       {},
       "restore",
       true,
       "zuletzt 01.06.2024"},
      {"restore never", {}, {}, "restore", false, "noch nie"},
      {"websites", {{"websites", "a.de\n\n   \nb.de\n"}}, {}, "websites", true, "2 Hosts"},
      {"mfa",
       {},
       {user(true, true, true), user(true, true, false), user(false, true, false),
        user(true, false, false)},
       "mfa",
       false,
       "1 von 2 Benutzern"},
      {"mfa none", {}, {user(false, true, true)}, "mfa", false, "keine Benutzer aus Entra ID"},
      {"mfa without emergency accounts",
       {},
       {user(true, true, true), user(true, true, false, "notfall1@k.de"),
        user(true, true, false, "bg-admin@k.de"), user(true, true, true, "x@k.de")},
       "mfa",
       true,
       "2 von 2 Benutzern"},
      {"licprice",
       {},
       {lic({{"total", 5.0}, {"salePrice", "12,50"}, {"billedQty", 0.0}}),
        lic({{"total", 5.0}, {"skuPart", "FLOW_FREE"}}),
        lic({{"total", 5.0}, {"m365Removed", true}}), lic({{"total", 0.0}})},
       "licprice",
       true,
       "1 von 1 Produkten"},
      {"licprice null qty",
       {},
       {lic({{"total", 5.0}, {"salePrice", "12,50"}, {"billedQty", nullptr}})},
       "licprice",
       false,
       "0 von 1 Produkten"},
      {"licprice none", {}, {}, "licprice", false, "keine kostenpflichtigen Lizenzen gefunden"},
      {"remote without vnc",
       {{"rcAllow", "10.0.0.0/24"}},
       {},
       "remote",
       false,
       "Fernwartungskonsole › Kunde einrichten"},
      {"tenant connected",
       {{"tenantId", "t1"}, {"m365Connected", true}, {"m365LastSync", "2024-05-03T07:00:00Z"}},
       {},
       "tenant",
       true,
       "letzter Abgleich 03.05.2024 09:00"},
      {"tenant missing", {{"m365Connected", true}}, {}, "tenant", false, "Mandanten-ID fehlt"},
      {"tenant error",
       {{"tenantId", "t1"}, {"m365ConnError", "Zustimmung fehlt"}},
       {},
       "tenant",
       false,
       "Zustimmung fehlt"},
      {"network",
       {},
       {{"NetworkSite", {}}, {"ProviderContract", {}}},
       "network",
       true,
       "1 Standorte, 0 Geräte, 1 Anbieterverträge"},
      {"maint",
       {},
       {{"MaintenancePlan", {{"active", true}}}, {"MaintenancePlan", {{"active", "true"}}}},
       "maint",
       true,
       "1 aktive Pläne"},
      {"billingmail",
       {{"billingEmail", "rechnung@x.de"}},
       {},
       "billingmail",
       true,
       "rechnung@x.de"},
      {"backup", {{"backupProvider", "Veeam"}}, {}, "backup", true, "Veeam"},
      {"baseline", {}, {}, "baseline", false, "erst nach dem ersten Abgleich"},
      {"avv never", {}, {}, "avv", false, "noch nicht hochgeladen (Vorlage unter Audit-Dokumente)"},
  };
  int n = 0;
  for (const CheckCase& c : cases) {
    // A customer of its own per case, so the objects of earlier cases cannot leak into this one.
    const std::string org = "org" + std::to_string(++n);
    add("Organisation", org, c.org);
    // Runs on across both loops, which keeps the IDs of the customer's objects and of the foreign
    // copies apart.
    int k = 0;
    for (const Extra& e : c.objects) add(e.cls, org + "-" + std::to_string(++k), e.props, org);
    // Objects of another customer never count.
    for (const Extra& e : c.objects) add(e.cls, org + "-x" + std::to_string(++k), e.props, "other");
    const Json e = entry(org);
    // Refers into e, which therefore has to be kept in a variable.
    const Json& it = item(e, c.key);
    EXPECT_EQ(it["done"], c.done) << c.name;
    EXPECT_EQ(it["detail"], c.detail) << c.name;
    // Marks the item as one with an automatic check; the manual ones lack this field.
    EXPECT_EQ(it.contains("auto"), true) << c.name;
  }
}

TEST_F(Onboarding, RemoteAndPortalAndAuditDocuments) {
  add("Organisation", "orgA", {{"rcAllow", "10.0.0.0/24"}});
  // The remote item needs this stored secret as well as the allowed network. With the network
  // alone it stays open, as the table of checks shows.
  app->store().Write([&](Tx& tx) { tx.Secrets()["vnc:orgA"] = "geheim"; });
  add("User", "pa1", {{"portalAudit", true}, {"displayName", "Chefin"}}, "orgA");
  // Has no display name, so the list of portal users below ends in a comma and an empty name.
  add("User", "pa2", {{"portalAudit", true}}, "orgA");
  // Expired a day ago. The file attached below does not help: the item stays open and asks for a
  // new version.
  Obj* avv =
      add("AuditDocument", "d-avv", {{"docKey", "avv"}, {"validUntil", iso(hours(-24))}}, "orgA");
  ASSERT_TRUE(avv);
  app->store().Write([&](Tx& tx) {
    tx.Mut("d-avv")->Attachments.push_back({"a1", "avv.pdf", 3, now, "x"});
    // The counterpart without an expiry date: a document with an attachment is enough, and the
    // detail names the file.
    Obj d;
    d.ID = "d-bet";
    d.Class = "AuditDocument";
    d.P["docKey"] = "betrieb";
    d.Rel["org"] = {"orgA"};
    d.Attachments.push_back({"a2", "konzept.pdf", 3, now, "x"});
    tx.Add(d);
  });
  const Json e = entry("orgA");
  EXPECT_EQ(item(e, "remote")["detail"], "Freigabenetz 10.0.0.0/24");
  EXPECT_EQ(item(e, "remote")["done"], true);
  EXPECT_EQ(item(e, "portal")["detail"], "Chefin, ");
  EXPECT_EQ(item(e, "avv")["detail"], "abgelaufen – neue Fassung hochladen");
  EXPECT_EQ(item(e, "avv")["done"], false);
  EXPECT_EQ(item(e, "betrieb")["detail"], "hochgeladen: konzept.pdf");
  EXPECT_EQ(item(e, "betrieb")["done"], true);
  // These items have no check behind them, so nothing but a confirmation can complete them.
  for (const char* manual : {"gdap", "welcome", "kickoff", "qbr"}) {
    EXPECT_FALSE(item(e, manual).contains("auto")) << manual;
    EXPECT_EQ(item(e, manual)["manual"], true) << manual;
  }
  EXPECT_EQ(e["items"].size(), 23u);
  EXPECT_EQ(e["total"], 23);
}

TEST_F(Onboarding, ConfirmationsNotesAndCompletion) {
  add("Organisation", "orgA", {{"displayName", "Alpha"}});
  // 600 characters between blanks. The blanks are trimmed and the rest is cut to 500, so 300 x and
  // 200 y remain.
  const std::string note = "  " + std::string(300, 'x') + std::string(300, 'y') + "  ";
  // The customer field is accepted with a capital letter too.
  Answer a = post(all, {{"Org", "orgA"}, {"key", "gdap"}, {"done", true}, {"note", note}});
  ASSERT_EQ(a.code, 200) << a.body;
  Json e = Json::parse(a.body);
  const std::string kept = std::string(300, 'x') + std::string(200, 'y');
  EXPECT_EQ(item(e, "gdap")["confirmed"]["note"], kept);
  // The confirmation records the display name of the signed-in user, not the user's ID.
  EXPECT_EQ(item(e, "gdap")["confirmed"]["by"], "Name admin1");
  EXPECT_EQ(item(e, "gdap")["confirmed"]["at"], "2025-06-01T10:00:00Z");
  app->store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get("orgA");
    ASSERT_FALSE(o->History.empty());
    // The history line carries the full title of the item and, after a dash, the note in its
    // shortened form.
    EXPECT_EQ(o->History.back().What.str(),
              "Onboarding bestätigt: Partnerzugriff nur über GDAP mit minimalen Rollen (kein DAP, "
              "kein dauerhafter Globaler Administrator) – " +
                  kept);
  });

  // A confirmed automatic item whose check fails shows the note, and without one the check's.
  post(all, {{"org", "orgA"}, {"key", "stamm"}, {"done", true}, {"note", " Papierakte "}});
  // An empty note leaves the detail to the check, which here says that no restore was ever tested.
  a = post(all, {{"org", "orgA"}, {"key", "restore"}, {"done", true}, {"note", ""}});
  e = Json::parse(a.body);
  EXPECT_EQ(item(e, "stamm")["detail"], "Papierakte");
  // The master data are still incomplete, but the confirmation settles the item.
  EXPECT_EQ(item(e, "stamm")["done"], true);
  EXPECT_EQ(item(e, "restore")["detail"], "noch nie");

  // Withdrawing what was never confirmed still answers and writes the history.
  a = post(all, {{"org", "orgA"}, {"key", "qbr"}, {"done", false}, {"note", ""}});
  // The answer is 200 even though there was no confirmation to take back.
  ASSERT_EQ(a.code, 200);
  app->store().Read([&](const Tx& tx) {
    EXPECT_EQ(tx.Get("orgA")->History.back().What.str(),
              "Onboarding-Bestätigung zurückgenommen: Erstes Quartalsgespräch (QBR) terminiert");
  });

  // Confirms every item but the quarterly talk: 22 of 23 are 95.65 percent, cut to 95. The value
  // is overwritten on each turn, so the last answer counts.
  int pct = 0;
  for (const obItem& it : obItems()) {
    if (it.Key == "qbr") continue;
    e = Json::parse(
        post(all, {{"org", "orgA"}, {"key", it.Key}, {"done", true}, {"note", ""}}).body);
    pct = e["pct"].get<int>();
  }
  EXPECT_EQ(pct, 95);
  // The completion date stays null as long as one item is open.
  EXPECT_TRUE(e["completed"].is_null());
  // The last open item completes the list, at 10:00 by the fixed clock.
  post(all, {{"org", "orgA"}, {"key", "qbr"}, {"done", true}, {"note", ""}});
  // Moves on an hour, so that a date rewritten by the withdrawal would differ from the original
  // one.
  now = now.add(hours(1));
  e = Json::parse(post(all, {{"org", "orgA"}, {"key", "qbr"}, {"done", false}, {"note", ""}}).body);
  EXPECT_EQ(e["pct"], 95);
  // Withdrawing an item lowers the percentage but keeps the date on which the list was first
  // complete.
  EXPECT_EQ(e["completed"], "2025-06-01T10:00:00Z");
  app->store().Read([&](const Tx& tx) {
    // Counts the entries to show that completion was recorded exactly once.
    int finished = 0;
    for (const auto& h : tx.Get("orgA")->History)
      finished += h.What.str() == "Onboarding abgeschlossen";
    EXPECT_EQ(finished, 1);
  });
}

TEST_F(Onboarding, ListingScopeAndRefusals) {
  // Beta is added before Alpha, so the expected order must come from sorting by name.
  add("Organisation", "orgB", {{"displayName", "Beta"}});
  add("Organisation", "orgA", {{"displayName", "Alpha"}});
  // Marked as the provider itself and therefore no customer in the listing, which leaves two.
  add("Organisation", "prov", {{"displayName", "Wir"}, {"isProvider", true}});
  Json l = Json::parse(callAs(routes, all, "GET", "/api/onboarding").body);
  ASSERT_EQ(l["customers"].size(), 2u);
  EXPECT_EQ(l["customers"][0]["name"], "Alpha");
  // The listing gives the totals without the items; these come when one customer is asked for.
  EXPECT_FALSE(l["customers"][0].contains("items"));
  EXPECT_EQ(l["customers"][0]["total"], 23);
  l = Json::parse(callAs(routes, one, "GET", "/api/onboarding").body);
  ASSERT_EQ(l["customers"].size(), 1u);
  // A customer outside the caller's scope yields an empty list, not an error, and rows is a real
  // empty array here.
  EXPECT_EQ(callAs(routes, one, "GET", "/api/onboarding?org=orgB").body, "{\"customers\":[]}\n");
  l = Json::parse(callAs(routes, all, "GET", "/api/onboarding?org=orgA").body);
  EXPECT_EQ(l["customers"][0]["items"].size(), 23u);

  // A request with the session that sends it, and the status and message it must be refused with.
  struct Refusal {
    std::string sid;
    Json body;
    int code;
    const char* message;
  };
  // The cases also fix the order of the checks. With both the item and the customer unknown, the
  // item is reported first, with 400; a known item with an unknown or empty customer gives 404. A
  // done value that is not a boolean is refused before the customer is looked for. A customer
  // outside the caller's scope gets 400 with a general message, and a missing permission gets 403.
  const std::vector<Refusal> refusals = {
      {all, {{"org", "nix"}, {"key", "nix"}, {"done", true}}, 400, "unbekannter Punkt"},
      {all, {{"org", "nix"}, {"key", "gdap"}, {"done", true}}, 404, "Kunde nicht gefunden"},
      {all, {{"org", ""}, {"key", "gdap"}, {"done", true}}, 404, "Kunde nicht gefunden"},
      {all, {{"org", "u-none"}, {"key", "gdap"}, {"done", "ja"}}, 400, "ungültige Anfrage"},
      {one, {{"org", "orgB"}, {"key", "gdap"}, {"done", true}}, 400, "ungültige Anfrage"},
      {reader,
       {{"org", "orgA"}, {"key", "gdap"}, {"done", true}},
       403,
       "Keine Berechtigung für diese Aktion"},
  };
  for (const Refusal& r : refusals) {
    const Answer a = post(r.sid, r.body);
    EXPECT_EQ(a.code, r.code) << r.body.dump();
    EXPECT_EQ(Json::parse(a.body)["error"], r.message) << r.body.dump();
  }
  // The user object exists but is no customer.
  EXPECT_EQ(post(all, {{"org", "admin1"}, {"key", "gdap"}, {"done", true}}).code, 404);
  // The operator's refused confirmation must leave nothing behind on orgB.
  app->store().Read([&](const Tx& tx) { EXPECT_FALSE(tx.Get("orgB")->P.contains("onboarding")); });
}

}  // namespace
}  // namespace pelkar::testing
