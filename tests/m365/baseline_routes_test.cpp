// The console's baseline routes, called as the route table calls them once the console
// wrapper has let the caller through.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/json.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/routes.h"
#include "m365/baseline/script.h"
#include "server/perm.h"
#include "server/server_support.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::makeRequest;
using testing::record;

// 2025-06-15T10:00:00Z
const Time kRoutesNow = Time::fromUnix(1749981600);

// Calls the route handlers directly and checks the recorded answers and what they leave in the
// store. write() and add() prepare objects; getJson(), confirm() and script() each send a request
// with a chosen Perm; org() reads an organisation back. Clock and time zone are fixed, so times
// can be compared as text. The store lives as long as the test, so a later call sees earlier
// confirmations.
class BaselineRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script prints local time: 10:00 UTC becomes 12:00 in Berlin's summer. tzset() is needed
    // so that the C library takes over the changed variable.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    app_ = dir_.app();
    // Both the "at" of a confirmation and the date in the script's heading come from this clock.
    app_->store().setClock([] { return kRoutesNow; });
    caller_.UserID = "u1";
    caller_.Name = "Anna Berg";
    // This profile may confirm variants, and so may "admin"; "analyst" may not. Tests that need
    // fewer rights change a copy of the caller.
    caller_.Profiles = {"advop"};
    caller_.AllOrgs = true;
  }

  // The pointer lets a caller set further relations inside the same transaction, as
  // ActivationFacts does with the owner. createdSec spaces the creation times, so that "first" and
  // "newest" are well defined. Without an org no relation is set at all.
  Obj* add(Tx& tx, std::string id, std::string cls, Json props, int createdSec = 0,
           std::string org = {}) {
    Obj o;
    o.ID = std::move(id);
    o.Class = std::move(cls);
    for (auto& [k, v] : props.items()) o.P[k] = v;
    o.Created = Time::fromUnix(1700000000 + createdSec);
    if (!org.empty()) o.Rel["org"] = {org};
    return tx.Add(std::move(o));
  }
  void write(const std::function<void(Tx&)>& fn) {
    app_->store().Write([&](Tx& tx) { fn(tx); });
  }
  // The route table takes no part here, so the handler is picked by the start of the path;
  // anything but the overview goes to hPolicies. A wrong status is only recorded as a failure, and
  // the body is parsed all the same.
  Json getJson(const std::string& target, const Perm& p) {
    const Answer a = record([&](ResponseWriter& w) {
      Request q = makeRequest("GET", target);
      if (target.starts_with("/api/policies/overview")) {
        hPoliciesOverview(*app_, w, q, p);
      } else {
        hPolicies(*app_, w, q, p);
      }
    });
    EXPECT_EQ(a.code, 200);
    return Json::parse(a.body);
  }
  // The answer of the confirmation as the route's guard writes it.
  Answer confirm(const Json& body, const Perm& p) {
    return record([&](ResponseWriter& w) {
      Request q = makeRequest("POST", "/api/policies/confirm", {}, body.dump());
      try {
        // The handler refuses by throwing ApiError, which is turned into status and message below.
        // Any other exception passes through and fails the test.
        hPoliciesConfirm(*app_, w, q, p);
      } catch (const ApiError& e) {
        w.writeHeader(e.status());
        w.write(Json{{"error", e.what()}}.dump());
      }
    });
  }
  Answer script(const std::string& org, const Perm& p) {
    return record([&](ResponseWriter& w) {
      // The ID goes into the query as it stands, without escaping, so only plain IDs may be
      // passed. An empty one sends "org=" without a value.
      Request q = makeRequest("GET", "/api/policies/script?org=" + org);
      hPolicyScript(*app_, w, q, p);
    });
  }
  // Puts the properties and the history texts into one value. Comparing two such values shows in
  // one step that a refused request changed neither. The ID must exist, as the result of Get() is
  // dereferenced.
  Json org(const std::string& id) {
    return app_->store().Read([&](const Tx& tx) {
      Json out;
      to_json(out, tx.Get(id)->P);
      Json hist = Json::array();
      // Copies the text into a string, so the result does not depend on the store after the read
      // has ended.
      for (const Hist& h : tx.Get(id)->History) hist.push_back(std::string(h.What.view()));
      out["_history"] = hist;
      return out;
    });
  }

  // Declared before app_ on purpose: members are destroyed in reverse order, so the app goes
  // before the directory it came from.
  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_;
  Perm caller_;
};

// Copies the variant's JSON from the answer to *out and returns its catalogue entry. If the answer
// lacks the ID, the result is nullptr and *out keeps its old value, which matters where a test
// uses the same variable again.
const BaselineVariant* findVariant(const Json& answer, std::string_view id, Json* out) {
  for (const Json& r : answer["requirements"]) {
    for (const Json& v : r["variants"]) {
      if (v["id"] == id) {
        *out = v;
        return baselineByVariant().find(id)->second;
      }
    }
  }
  return nullptr;
}

TEST_F(BaselineRoutes, WithoutCustomer) {
  write([&](Tx& tx) {
    add(tx, "o-plain", "Organisation", {{"displayName", "Ohne Tenant"}});
    add(tx, "o-other", "Organisation", {{"displayName", "Fremd"}, {"tenantId", "t-9"}});
  });
  // This caller sees only the organisation without a tenant ID. That one is no customer, so
  // nothing is left to choose.
  Perm p = caller_;
  p.AllOrgs = false;
  p.Orgs = {"o-plain"};
  const Json a = getJson("/api/policies", p);
  // No customers are sent as null, not as an empty array.
  EXPECT_TRUE(a["orgs"].is_null());
  // Without a chosen customer these keys are missing altogether, while the requirements still come
  // in full.
  for (const char* key : {"score", "org", "groups", "orgName", "platforms"}) {
    EXPECT_FALSE(a.contains(key)) << key;
  }
  ASSERT_EQ(a["requirements"].size(), 63u);
  const Json r0 = a["requirements"][0];
  EXPECT_EQ(r0["id"], "bl-encryption");
  EXPECT_EQ(r0["level"], 1);
  EXPECT_EQ(r0["maps"]["tom"], Json::array({"TOM.9"}));
  size_t variants = 0;
  for (const Json& r : a["requirements"]) {
    for (const Json& v : r["variants"]) {
      ++variants;
      // A fixed number of keys: empty values are sent along, such as "" for the licence of
      // "lock-win" or null for the help. The catalogue's own JSON leaves such fields out.
      EXPECT_EQ(v.size(), 17u) << v["id"];
      EXPECT_EQ(v["status"],
                Json::parse(R"({"ok":false,"known":false,"detail":"Kein Kunde ausgewählt"})"));
      EXPECT_TRUE(v["help"].is_null()) << v["id"];
    }
  }
  EXPECT_EQ(variants, 95u);
  Json v;
  findVariant(a, "cg-win", &v);
  EXPECT_EQ(v["policyName"], "Pelkar – Credential Guard (Windows)");
  EXPECT_EQ(v["license"], "Windows Enterprise E3");
  EXPECT_EQ(v["phase"], 1);
  findVariant(a, "lock-win", &v);
  EXPECT_EQ(v["policyName"], "Pelkar – Kennwort und automatische Bildschirmsperre (Windows)");
  EXPECT_EQ(v["license"], "");
  EXPECT_EQ(v["phase"], 2);
  findVariant(a, "ca-device", &v);
  EXPECT_EQ(v["phase"], 3);
  EXPECT_EQ(v["ca"], true);

  // The one organisation without a tenant is no customer here, even when asked for.
  const Json asked = getJson("/api/policies?org=o-plain", caller_);
  // A requested ID that is no customer is not replaced by another. "o-other" is listed, but it is
  // not selected in its place.
  EXPECT_FALSE(asked.contains("org"));
  EXPECT_EQ(asked["orgs"], Json::parse(R"([{"id":"o-other","name":"Fremd"}])"));
}

TEST_F(BaselineRoutes, SelectionGroupsAndHelp) {
  write([&](Tx& tx) {
    add(tx, "o-zeta", "Organisation",
        {{"displayName", "Zeta AG"},
         {"tenantId", "t-1"},
         {"m365LastSync", "2025-06-14T08:00:00Z"},
         {"platforms", {{"Windows", 4}}}},
        1);
    add(tx, "o-alpha", "Organisation", {{"displayName", "Alpha KG"}, {"tenantId", "t-2"}}, 2);
    // Its name would sort first in the list, so it would show at once if the caller's scope were
    // not applied.
    add(tx, "o-hidden", "Organisation", {{"displayName", "Aaa"}, {"tenantId", "t-3"}}, 3);
    // The groups cover the cases one by one: g1 is kept, g2 falls out as a distribution list, g3
    // as removed and g4 as another customer's. g5 stays although it has neither an ID nor a kind.
    add(tx, "g1", "EntraGroup",
        {{"entraId", "e1"}, {"displayName", "Vertrieb"}, {"groupKind", "security"}}, 4, "o-zeta");
    add(tx, "g2", "EntraGroup",
        {{"entraId", "e2"}, {"displayName", "Alle"}, {"groupKind", "distribution"}}, 5, "o-zeta");
    add(tx, "g3", "EntraGroup", {{"entraId", "e3"}, {"displayName", "Alt"}, {"m365Removed", true}},
        6, "o-zeta");
    add(tx, "g4", "EntraGroup", {{"entraId", "e4"}, {"displayName", "Fremd"}}, 7, "o-alpha");
    add(tx, "g5", "EntraGroup", {{"displayName", "Ohne Id"}}, 8, "o-zeta");
    // Two articles share one help key. The one created later is used, which is why the creation
    // times differ.
    add(tx, "k-old", "KnowledgeArticle", {{"helpKey", "win-sperren"}, {"title", "Alt"}}, 9);
    add(tx, "k-new", "KnowledgeArticle",
        {{"helpKey", "win-sperren"}, {"title", "Bildschirm sperren"}, {"displayId", "KB12"}}, 10);
    // The title is a number here. It is sent as an empty text and the article stays in the answer.
    add(tx, "k-pin", "KnowledgeArticle", {{"helpKey", "sec-gutes-kennwort"}, {"title", 5}}, 11);
  });
  Perm p = caller_;
  p.AllOrgs = false;
  p.Orgs = {"o-zeta", "o-alpha"};

  const Json first = getJson("/api/policies", p);
  EXPECT_EQ(first["orgs"], Json::parse(R"([{"id":"o-alpha","name":"Alpha KG"},
                                           {"id":"o-zeta","name":"Zeta AG"}])"));
  EXPECT_EQ(first["org"], "o-zeta");  // the first in store order, not by name
  EXPECT_EQ(first["orgName"], "Zeta AG");
  EXPECT_EQ(first["lastSync"], "2025-06-14T08:00:00Z");
  EXPECT_EQ(first["platforms"], Json::parse(R"({"Windows":4})"));
  // The missing Entra ID of the last group becomes an empty text; the group is still offered.
  EXPECT_EQ(first["groups"],
            Json::parse(R"([{"id":"e1","name":"Vertrieb"},{"id":"","name":"Ohne Id"}])"));
  // Without stored states all 95 variants count as open.
  EXPECT_EQ(first["score"]["openSteps"], 95);
  Json v;
  findVariant(first, "lock-win", &v);
  // What counts is the stored baseline, which is missing here, and not the time of the last sync,
  // which this organisation has.
  EXPECT_EQ(v["status"],
            Json::parse(R"({"ok":false,"known":false,"detail":"Noch kein Abgleich"})"));
  // The order follows the variant's own list of help keys. That list has three, but
  // "win-hello-pin" has no article and is skipped.
  EXPECT_EQ(v["help"], Json::parse(R"([
    {"key":"win-sperren","id":"k-new","title":"Bildschirm sperren","displayId":"KB12"},
    {"key":"sec-gutes-kennwort","id":"k-pin","title":"","displayId":""}])"));

  const Json alpha = getJson("/api/policies?org=o-alpha", p);
  EXPECT_EQ(alpha["org"], "o-alpha");
  EXPECT_EQ(alpha["groups"], Json::parse(R"([{"id":"e4","name":"Fremd"}])"));
  // Values that were never stored differ by field: null for the platforms, an empty text for the
  // last sync.
  EXPECT_TRUE(alpha["platforms"].is_null());
  EXPECT_EQ(alpha["lastSync"], "");

  // An existing customer outside the scope and an unknown ID get the same answer, and neither
  // falls back to a customer the caller may see.
  for (const char* other : {"o-hidden", "nichts"}) {
    const Json none = getJson(std::string("/api/policies?org=") + other, p);
    EXPECT_FALSE(none.contains("org")) << other;
    EXPECT_FALSE(none.contains("score")) << other;
  }
}

TEST_F(BaselineRoutes, OverviewLowestFirst) {
  // Marks all variants as not applicable and then sets the given ones. Only those enter the score,
  // so the percentages below can be worked out by hand.
  auto states = [](std::initializer_list<std::pair<const char*, Json>> set) {
    Json m = Json::object();
    for (const auto& [id, v] : baselineByVariant()) m[id] = Json{{"na", true}};
    for (const auto& [id, s] : set) m[id] = s;
    return m;
  };
  const Json ok = {{"ok", true}, {"known", true}};
  write([&](Tx& tx) {
    add(tx, "o-90", "Organisation",
        {{"displayName", "Neunzig"},
         {"tenantId", "t-1"},
         {"baseline", states({{"fw-win", ok},
                              {"fw-mac", ok},
                              {"rem-win", ok},
                              {"lock-win", {{"ok", true}, {"known", true}, {"partial", true}}}})}},
        1);
    add(tx, "o-40", "Organisation",
        {{"displayName", "Vierzig"},
         {"tenantId", "t-2"},
         {"baseline", states({{"fw-win", {{"known", true}}}, {"rem-win", ok}})}},
        2);
    add(tx, "o-none", "Organisation", {{"displayName", "Kein Tenant"}}, 3);
  });
  const Json a = getJson("/api/policies/overview", caller_);
  ASSERT_EQ(a["customers"].size(), 2u);
  EXPECT_EQ(a["customers"][0]["id"], "o-40");
  // The percentages fit weights of 3 for the firewall and 2 for the other two, with half the
  // weight for a partial variant. Here 2 of 3 + 2 gives 40. For "o-90" it is 3 + 3 + 2 + 1 of 3 +
  // 3 + 2 + 2, which is 90.
  EXPECT_EQ(a["customers"][0]["score"]["pct"], 40);
  EXPECT_EQ(a["customers"][1]["id"], "o-90");
  EXPECT_EQ(a["customers"][1]["score"]["pct"], 90);
  EXPECT_EQ(a["customers"][1]["lastSync"], "");
  EXPECT_TRUE(a["customers"][1]["platforms"].is_null());

  Perm nobody = caller_;
  nobody.AllOrgs = false;
  // A caller without organisations gets null instead of an empty array, as with the list of
  // customers.
  EXPECT_TRUE(getJson("/api/policies/overview", nobody)["customers"].is_null());
}

TEST_F(BaselineRoutes, Confirm) {
  write([&](Tx& tx) {
    add(tx, "o1", "Organisation", {{"displayName", "Beispiel GmbH"}, {"tenantId", "t-1"}});
    add(tx, "o2", "Organisation", {{"displayName", "Andere"}, {"tenantId", "t-2"}});
    // An ID that exists but belongs to another class; it must be refused just like an unknown one.
    add(tx, "x1", "Incident", {{"title", "kein Kunde"}});
  });

  // One request can confirm several variants. The note is trimmed, so " x " is stored as "x".
  const Answer done = confirm(
      Json{{"org", "o1"}, {"variants", {"pim", "sspr"}}, {"ok", true}, {"note", " x "}}, caller_);
  EXPECT_EQ(done.code, 200);
  EXPECT_EQ(Json::parse(done.body), Json::parse(R"({"ok":true})"));
  // Also serves as the reference further down: after all refused requests the organisation must
  // still equal this value.
  const Json stored = org("o1");
  // Stored for each variant separately, with the caller's name, not the ID, and the time in UTC.
  for (const char* id : {"pim", "sspr"}) {
    EXPECT_EQ(stored["baselineManual"][id], Json::parse(R"({"ok":true,"note":"x",
      "by":"Anna Berg","at":"2025-06-15T10:00:00Z"})"))
        << id;
  }
  // One entry for each variant, in the order of the request.
  EXPECT_EQ(
      stored["_history"],
      Json::parse(
          R"j(["Sicherheits-Baseline manuell geprüft (umgesetzt): Entra ID – Rollen in Privileged Identity Management als „berechtigt“ zuweisen, Genehmigung für „Globaler Administrator“",
              "Sicherheits-Baseline manuell geprüft (umgesetzt): Entra ID – SSPR für alle Benutzer aktivieren (Methoden aus der Richtlinie für Authentifizierungsmethoden)"])j"));

  struct Case {
    const char* name;
    Json body;
    // Chooses the caller for the row: true for the one with a confirming profile, false for the
    // reader.
    bool profile;
    int code;
    const char* error;
  } refused[] = {
      {"unknown id among known",
       {{"org", "o1"}, {"variants", {"pim", "keine"}}, {"ok", true}},
       true,
       400,
       "ungültige Anfrage"},
      {"no ids", {{"org", "o1"}, {"ok", true}}, true, 400, "ungültige Anfrage"},
      {"no object", Json::array({1}), true, 400, "ungültige Anfrage"},
      {"no profile",
       {{"org", "o1"}, {"variant", "pim"}},
       false,
       403,
       "Keine Berechtigung für diese Aktion"},
      {"no organisation", {{"org", "x1"}, {"variant", "pim"}}, true, 404, "Kunde nicht gefunden"},
      {"unknown organisation",
       {{"org", "o9"}, {"variant", "pim"}},
       true,
       404,
       "Kunde nicht gefunden"},
      {"outside the scope",
       {{"org", "o2"}, {"variant", "pim"}, {"clear", true}},
       true,
       404,
       "Kunde nicht gefunden"},
  };
  // Limited to "o1". For this caller "o2" exists but must answer 404 like an unknown organisation,
  // so the reply does not tell whether it is there.
  Perm scoped = caller_;
  scoped.AllOrgs = false;
  scoped.Orgs = {"o1"};
  Perm reader = scoped;
  reader.Profiles = {"analyst"};
  for (const Case& c : refused) {
    const Answer a = confirm(c.body, c.profile ? scoped : reader);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(Json::parse(a.body)["error"], c.error) << c.name;
  }
  // "pim" was already confirmed with the note "x". Had the request with one unknown ID been
  // carried out in part, the note or the history would differ, so the IDs are checked before
  // anything is written.
  EXPECT_EQ(org("o1"), stored);
  EXPECT_FALSE(org("o2").contains("baselineManual"));

  Perm admin = scoped;
  admin.Profiles = {"admin"};
  // The single "variant" and the list "variants" may come together. The history shows the list's
  // "pim" first and then "dns-spf". The latter had no confirmation to remove and still gets its
  // entry.
  const Answer cleared = confirm(
      Json{{"org", "o1"}, {"variant", "dns-spf"}, {"variants", {"pim"}}, {"clear", true}}, admin);
  EXPECT_EQ(cleared.code, 200);
  const Json after = org("o1");
  EXPECT_FALSE(after["baselineManual"].contains("pim"));
  EXPECT_TRUE(after["baselineManual"].contains("sspr"));
  const Json& hist = after["_history"];
  // Two entries from confirming and two from clearing. ASSERT, because the indexes 2 and 3 are
  // read next.
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[2],
            "Sicherheits-Baseline: Bestätigung entfernt – Rollen in Privileged Identity "
            "Management als „berechtigt“ zuweisen, Genehmigung für „Globaler Administrator“");
  EXPECT_EQ(
      hist[3],
      "Sicherheits-Baseline: Bestätigung entfernt – SPF-Eintrag mit Microsoft 365 und „-all“");

  // "ok": false is a confirmation as well, recorded as checked but not in place. Only "clear"
  // removes one.
  const Answer notOk =
      confirm(Json{{"org", "o1"}, {"variant", "ga-count"}, {"ok", false}}, caller_);
  EXPECT_EQ(notOk.code, 200);
  EXPECT_EQ(org("o1")["_history"].back(),
            "Sicherheits-Baseline manuell geprüft (nicht umgesetzt): Entra ID – Anzahl der "
            "globalen Administratoren prüfen und anpassen");
}

TEST_F(BaselineRoutes, ActivationFacts) {
  write([&](Tx& tx) {
    tx.Settings()["supportMailbox"] = "support@msp.example";
    add(tx, "o1", "Organisation",
        {{"displayName", "Beispiel GmbH"}, {"tenantDomain", "beispiel.onmicrosoft.com"}});
    add(tx, "u-on", "User", {{"accountEnabled", true}}, 1, "o1");
    add(tx, "u-off", "User", {{"accountEnabled", false}}, 2, "o1");
    // Apart from the two marked as taken, each row breaks one condition: m2 has a blocked owner,
    // m3 is a user mailbox, m4 is removed, m5 belongs to another organisation, m6 has no Exchange
    // ID and m7 has no owner.
    struct Box {
      const char* id;
      const char* exo;
      const char* type;
      const char* owner;
      const char* org;
      bool removed;
    } boxes[] = {
        {"m1", "exo-info", "SharedMailbox", "u-on", "o1", false},      // taken
        {"m2", "exo-blocked", "SharedMailbox", "u-off", "o1", false},  // cannot sign in
        {"m3", "exo-user", "UserMailbox", "u-on", "o1", false},
        {"m4", "exo-gone", "SharedMailbox", "u-on", "o1", true},
        {"m5", "exo-other", "SharedMailbox", "u-on", "o2", false},
        {"m6", "", "SharedMailbox", "u-on", "o1", false},
        {"m7", "exo-orphan", "SharedMailbox", "", "o1", false},
        {"m8", "exo-buchhaltung", "SharedMailbox", "u-on", "o1", false},  // taken
    };
    int n = 10;
    for (const Box& b : boxes) {
      // n++ gives the mailboxes rising creation times, 10 to 17 seconds after the base, so their
      // order is the same by creation as by insertion.
      Obj* m = add(tx, b.id, "Mailbox",
                   {{"exoId", b.exo}, {"mbxType", b.type}, {"m365Removed", b.removed}}, n++, b.org);
      // An empty owner leaves the relation out instead of pointing it at an empty ID.
      if (*b.owner) m->Rel["owner"] = {b.owner};
    }
  });
  const actExtra x =
      app_->store().Read([&](const Tx& tx) { return actExtraFor(tx, *tx.Get("o1")); });
  // The order is checked too: m1 comes before m8.
  EXPECT_EQ(x.Shared, (std::vector<std::string>{"exo-info", "exo-buchhaltung"}));
  EXPECT_EQ(x.Notify, "support@msp.example");
  EXPECT_EQ(x.OrgName, "Beispiel GmbH");
  EXPECT_EQ(x.Domain, "beispiel.onmicrosoft.com");
}

// Splits at CR LF and reports a stray CR or LF as a failure. A text that ends in CR LF gives no
// empty last element: "a\r\nb\r\n" becomes "a" and "b".
std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "line without CR LF: " << text.substr(start);
      // Without a line end there is no next start to move to, so the rest is reported and left
      // out.
      break;
    }
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    out.push_back(line);
    start = end + 2;
  }
  return out;
}

// Follows one customer's script through three states: nothing confirmed, everything confirmed, and
// evaluated states without confirmations.
TEST_F(BaselineRoutes, Script) {
  write([&](Tx& tx) {
    add(tx, "o1", "Organisation",
        {{"displayName", "Beispiel GmbH"},
         {"tenantId", "t-1"},
         {"tenantDomain", "Beispiel.onmicrosoft.com"}});
  });
  const Answer a = script("o1", caller_);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"Baseline-Restpunkte-Beispiel-GmbH.ps1\"");
  // The byte order mark takes three bytes. ASSERT, because substr(3) cuts them off before the
  // lines are split.
  ASSERT_TRUE(a.body.starts_with("\xEF\xBB\xBF"));
  const std::vector<std::string> lines = crlfLines(a.body.substr(3));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "# Sicherheits-Baseline – Einstellungen ohne Graph-Schnittstelle");
  EXPECT_EQ(lines[1], "# Kunde: Beispiel GmbH · erstellt 15.06.2025 12:00 mit Pelkar");
  // The opening part is six lines, 0 to 5, and ends with this empty one. The search for sections
  // therefore starts at 6.
  EXPECT_EQ(lines[5], "");

  std::vector<std::string> teams, spo, manual;
  // Stays null until the first heading; after that a title is credited to the heading seen last.
  std::vector<std::string>* section = nullptr;
  for (size_t i = 6; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l == "# ---------- Microsoft Teams ----------") section = &teams;
    if (l == "# ---------- SharePoint Online ----------") section = &spo;
    if (l == "# ---------- Manuell im Portal (keine Schnittstelle) ----------") section = &manual;
    if (!section) continue;
    for (const auto& [id, v] : baselineByVariant()) {
      // A title stands alone or behind its platform in square brackets. The whole line has to
      // match, so a title that is merely mentioned in a longer line does not count.
      if (l == "# " + v->Title || l == "# [" + v->Platform + "] " + v->Title) {
        section->push_back(id);
      }
    }
  }
  EXPECT_EQ(teams, (std::vector<std::string>{"teams-report", "teams-external", "teams-meetings"}));
  EXPECT_EQ(spo, std::vector<std::string>{"spo-links"});
  EXPECT_EQ(manual, (std::vector<std::string>{"av-mac", "tamper-win", "upd-and", "ga-count", "pim",
                                              "sspr", "dns-spf", "dns-dmarc"}));
  const std::string body = a.body;
  // The domain is stored with a capital B; the address uses its first label in lower case.
  EXPECT_NE(body.find("\r\nConnect-SPOService -Url https://beispiel-admin.sharepoint.com   # ggf. "
                      "Mandantennamen anpassen\r\n"),
            std::string::npos);
  // For manual points the command is printed behind "#" too, since a DNS record is nothing
  // PowerShell could run. The Teams command below stands on a line of its own and is executed.
  EXPECT_NE(body.find("\r\n#   Klickpfad: DNS-Verwaltung beim Domänenanbieter\r\n#   TXT  @  "
                      "v=spf1 include:spf.protection.outlook.com -all\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("\r\nSet-CsTeamsMessagingPolicy -Identity Global "
                      "-AllowSecurityEndUserReporting $true\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("#   Hinweis: Organisatorisch – manuell anpassen\r\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\r\n"));
  // Exactly one line end closes the file, with no empty line after it.
  EXPECT_FALSE(body.ends_with("\r\n\r\n"));

  // Everything without interface confirmed: only the opening lines and the closing remark.
  for (const std::string& id : teams)
    confirm(Json{{"org", "o1"}, {"variant", id}, {"ok", true}}, caller_);
  for (const std::string& id : spo)
    confirm(Json{{"org", "o1"}, {"variant", id}, {"ok", true}}, caller_);
  for (const std::string& id : manual)
    confirm(Json{{"org", "o1"}, {"variant", id}, {"ok", true}}, caller_);
  const std::vector<std::string> rest = crlfLines(script("o1", caller_).body.substr(3));
  // The six opening lines and one closing remark. ASSERT, because index 6 is read next.
  ASSERT_EQ(rest.size(), 7u);
  EXPECT_EQ(rest[6],
            "# Alle Einstellungen ohne Schnittstelle sind bereits umgesetzt bzw. bestätigt.");

  // A partly applied variant stays in; one that does not apply leaves.
  write([&](Tx& tx) {
    tx.Mut("o1")->P["baseline"] = Json::parse(R"({
      "teams-report": {"ok": true, "known": true, "partial": true, "detail": "teilweise"}})");
    // The confirmations from above have to go, or they would still keep "teams-report" out of the
    // script.
    tx.Mut("o1")->P.erase("baselineManual");
    // Has to follow the assignment of the whole object above, which would otherwise overwrite it.
    tx.Mut("o1")->P["baseline"]["av-mac"] = {{"na", true}, {"detail", "keine Macs"}};
  });
  const std::string partial = script("o1", caller_).body;
  EXPECT_NE(partial.find("\r\n# Meldung von Sicherheitsbedenken in Teams-Chats\r\n"),
            std::string::npos);
  EXPECT_EQ(partial.find("Microsoft Defender for Endpoint (macOS) ausrollen"), std::string::npos);

  // Neither all organisations nor a single one, so even the existing "o1" answers 404.
  Perm outside = caller_;
  outside.AllOrgs = false;
  for (const std::string& id : {std::string("o-unknown"), std::string()}) {
    // script() catches no ApiError, so this 404 has to be written by the handler itself.
    const Answer none = script(id, caller_);
    EXPECT_EQ(none.code, 404);
    EXPECT_EQ(Json::parse(none.body)["error"], "Kunde nicht gefunden");
  }
  EXPECT_EQ(script("o1", outside).code, 404);
}

// Name and domain of a customer end up in a PowerShell file. A line break in them would turn the
// rest of the text into a line that PowerShell runs.
TEST_F(BaselineRoutes, ScriptKeepsCustomerTextsInert) {
  struct Case {
    Json domain;
    // The part before the first dot in lower case, or the whole text if there is no dot. It is
    // taken whole or not at all: a blank or a semicolon gives an empty text, and so does a length
    // of 64, while 63 characters still pass.
    std::string shortName;
  } cases[] = {
      {"Contoso.onmicrosoft.com", "contoso"},
      {"ohne-punkt", "ohne-punkt"},
      {"x;Remove-Item C:\\ -Recurse.onmicrosoft.com", ""},
      {"a b.onmicrosoft.com", ""},
      {std::string(64, 'a') + ".onmicrosoft.com", ""},
      {std::string(63, 'a'), std::string(63, 'a')},
      {".onmicrosoft.com", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    Obj o;
    o.Class = "Organisation";
    // A null in the table stands for an organisation without this property.
    if (!c.domain.is_null()) o.P["tenantDomain"] = c.domain;
    EXPECT_EQ(blShortTenant(o), c.shortName) << c.domain;
  }

  write([&](Tx& tx) {
    add(tx, "o1", "Organisation",
        {{"displayName", "Böse\r\nRemove-Item C:\\ -Recurse\u2028Stop-Computer\x7f"},
         {"tenantDomain", "x\nInvoke-Evil.onmicrosoft.com"}});
  });
  const Answer a = script("o1", caller_);
  const std::vector<std::string> lines = crlfLines(a.body.substr(3));
  // Each control character or line separator becomes one blank: CR LF gives the two after "Böse",
  // U+2028 the one before "Stop-Computer", and the trailing 0x7F the extra one before the dot.
  EXPECT_EQ(lines[1],
            "# Kunde: Böse  Remove-Item C:\\ -Recurse Stop-Computer  · erstellt 15.06.2025 12:00 "
            "mit Pelkar");
  // The next heading line is unchanged, so no part of the name has slipped into a line of its own.
  EXPECT_EQ(lines[2], "#");
  // The line break in the domain empties the short name, so nothing of the stored text reaches the
  // command.
  EXPECT_NE(a.body.find("\r\nConnect-SPOService -Url https://-admin.sharepoint.com   #"),
            std::string::npos);
  EXPECT_EQ(
      a.headers.get("Content-Disposition"),
      "attachment; filename=\"Baseline-Restpunkte-Boese-Remove-Item-C-Recurse-Stop-Computer.ps1\"");
}

}  // namespace
}  // namespace pelkar
