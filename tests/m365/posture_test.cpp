// The security checklist: the bakery's after a full sync, conditional access and the policy
// patterns on scripted answers, and the rules of verdicts and missing items on small records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "m365/sync/apply.h"
#include "m365/sync/fetch.h"
#include "m365/sync/posture.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

// Checks the rules that turn a sync's record and the stored objects into an organisation's
// checklist, kept under its "posture" property. Some tests run a full sync against the scripted
// transport, then read the stored checklist back. The others hand a small m365Data straight to
// computePosture, so a single field decides the verdict. An item carries a detail and a time, and
// an "ok" only where a verdict was possible. The tests therefore tell three outcomes apart: a
// false "ok", an item without "ok", and no item at all.
TEST(Posture, NamesOr) {
  EXPECT_EQ(namesOr({}, "keine"), "keine");
  EXPECT_EQ(namesOr({"A"}, "keine"), "A");
  EXPECT_EQ(namesOr({"A", "B", "C"}, "keine"), "A, B, C");
  // Three names at most are written out and the rest is counted: five names give the first three
  // and 5 - 3 = 2 as "(+2)".
  EXPECT_EQ(namesOr({"A", "B", "C", "D", "E"}, "keine"), "A, B, C (+2)");
}

// The server's zone for one test; the checklist's times carry its offset.
class ZoneGuard {
 public:
  // Sets TZ for the whole process, so the guard has to be created before the sync or computation
  // whose times are checked.
  explicit ZoneGuard(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  // Puts back what the constructor found, so that later tests in the same process see the zone
  // they started with.
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Empty means TZ was not set at all, which the destructor restores with unsetenv; a TZ set to an
  // empty text is a different state and is written back as such.
  std::optional<std::string> old_;
};

class PostureTest : public testing::SyncFixture {
 protected:
  // Reads with at(), so an organisation without a checklist throws here instead of passing a null
  // on to the checks.
  Json posture() { return get(org).P.at("posture"); }
  // The checklist computed directly from a record, for an organisation without objects.
  Json compute(const m365Data& d, const std::string& oid) {
    // computePosture writes its result into the organisation inside this transaction; the
    // checklist is read back from the store only after Write has returned.
    app->store().Write([&](Tx& tx) { computePosture(*app, tx, *tx.Mut(oid), d); });
    return get(oid).P.at("posture");
  }
  // Stores a policy object directly, without a sync. The settings may be any JSON value, since the
  // matching tests need arrays, objects and null.
  std::string addPolicy(const std::string& oid, const std::string& name, Json settings,
                        bool removed = false) {
    return app->store().Write([&](Tx& tx) {
      Obj p;
      p.Class = "IntunePolicy";
      p.P["displayName"] = name;
      p.P["settings"] = std::move(settings);
      p.P["m365Removed"] = removed;
      p.Rel["org"] = {oid};
      return tx.Add(std::move(p))->ID;
    });
  }
};

TEST_F(PostureTest, BakeryAfterAFullSync) {
  ZoneGuard zone("Europe/Berlin");
  app->store().Write([&](Tx& tx) {
    // Planted before the sync to show that the checklist is replaced as a whole: merging new items
    // into the old ones would leave this key behind.
    tx.Mut(org)->P["posture"] = Json{{"staleItem", {{"ok", true}, {"detail", "alt"}}}};
  });
  sync();
  const Json p = posture();

  std::set<std::string> keys;
  std::set<std::string> ats;
  for (const auto& [key, item] : p.items()) {
    keys.insert(key);
    // Collecting the times in a set shows that all items of one run share one stamp: a single
    // differing time would make a second element.
    ats.insert(item.at("at").get<std::string>());
    EXPECT_TRUE(item.at("detail").is_string()) << key;
  }
  // 2026-01-01 00:00 UTC is 01:00 in Berlin.
  EXPECT_EQ(ats, std::set<std::string>{"2026-01-01T01:00:00+01:00"});
  EXPECT_FALSE(keys.contains("staleItem"));
  // Only the presence of these keys is checked, so a new checklist item does not break the test,
  // while a lost or renamed one does.
  for (const char* k : {"users",           "mfaRegistered",    "caMfa",          "caLegacy",
                        "intuneDevices",   "compliancePolicy", "updateRing",     "deviceCompliance",
                        "removablePolicy", "lapsPolicy",       "avPolicy",       "firewallPolicy",
                        "bitlockerPolicy", "defenderActive",   "firewallActive", "encrypted",
                        "mailboxes",       "licenses",         "sharepoint",     "dkim",
                        "safeLinks",       "safeAttach",       "antiPhish",      "retention",
                        "archive",         "litigationHold",   "autoExpand",     "backupConnector",
                        "defenderXdr",     "printerScript",    "entraDevices",   "signInLogs",
                        "appProtection",   "spPermissions"})
    EXPECT_TRUE(keys.contains(k)) << k;

  auto detail = [&](const char* key) { return p.at(key).at("detail").get<std::string>(); };
  EXPECT_EQ(detail("users"), "4 aktive Benutzer gelesen");
  EXPECT_EQ(detail("intuneDevices"), "3 Windows-, 2 Mobilgeräte in Intune");
  EXPECT_EQ(detail("deviceCompliance"), "2 von 3 Windows-Geräten konform");
  // Two of three devices are not enough: the verdict is true only if every counted device
  // conforms.
  EXPECT_EQ(p["deviceCompliance"]["ok"], false);
  EXPECT_EQ(detail("encrypted"), "BitLocker auf 2 von 3 Geräten");
  EXPECT_EQ(detail("mailboxes"), "6 Postfächer gelesen (Exchange Online)");
  // Business Premium, Business Basic and the Copilot licence the simulator adds.
  EXPECT_EQ(detail("licenses"), "3 Lizenzprodukte");
  EXPECT_EQ(detail("sharepoint"), "2 SharePoint-Websites");
  // Compares the whole object, so an additional field in the item fails here as well as a wrong
  // value.
  EXPECT_EQ(p["backupConnector"],
            (Json{{"ok", false},
                  {"detail", "kein API-Schlüssel für Hornetsecurity am Kunden"},
                  {"at", "2026-01-01T01:00:00+01:00"}}));

  // A cmdlet that fails takes its item away at the next sync; refused retention policies
  // leave an item without verdict.
  transport->add(MsRule{.bodyHas = "Get-DkimSigningConfig", .status = 403, .body = "denied"});
  // Both rules match on the cmdlet name in the request body, so the other cmdlets of the same sync
  // still get their normal answers.
  transport->add(
      MsRule{.bodyHas = "Get-RetentionCompliancePolicy", .status = 403, .body = "denied"});
  sync();
  const Json again = posture();
  EXPECT_FALSE(again.contains("dkim"));
  EXPECT_FALSE(again["retention"].contains("ok"));
  EXPECT_EQ(again["retention"]["detail"],
            "Aufbewahrungsrichtlinien nicht lesbar (Security & Compliance, Rolle "
            "Compliance-Administrator)");
}

TEST_F(PostureTest, ConditionalAccessCountsOnlyEnabledPolicies) {
  // The name doubles as the id, which keeps the ids distinct as long as the names are.
  const auto policy = [](const char* name, const char* state) {
    return Json{{"id", name}, {"displayName", name}, {"state", state}};
  };
  // Each name would match one of the two patterns, so the state decides: the report-only and the
  // disabled policy drop out. "Admins mfa" also shows that case does not matter.
  transport->answer("/identity/conditionalAccess/policies",
                    Json{{"value",
                          {policy("MFA für alle", "enabledForReportingButNotEnforced"),
                           policy("Legacy VERALTET blockieren", "enabled"),
                           policy("Admins mfa", "enabled"), policy("Alt: legacy", "disabled")}}});
  sync();
  Json p = posture();
  EXPECT_EQ(p["caMfa"]["ok"], true);
  EXPECT_EQ(p["caMfa"]["detail"], "Admins mfa");
  EXPECT_EQ(p["caLegacy"]["ok"], true);
  EXPECT_EQ(p["caLegacy"]["detail"], "Legacy VERALTET blockieren");

  transport->clear();
  // The list is readable but holds no enabled policy, which is a negative verdict. The refused
  // list further down gives no verdict, because nothing is known then.
  transport->answer("/identity/conditionalAccess/policies",
                    Json{{"value", {policy("MFA für alle", "enabledForReportingButNotEnforced")}}});
  sync();
  p = posture();
  EXPECT_EQ(p["caMfa"]["ok"], false);
  EXPECT_EQ(p["caMfa"]["detail"], "keine aktive MFA-Richtlinie");
  EXPECT_EQ(p["caLegacy"]["detail"], "Legacy-Authentifizierung nicht blockiert");

  transport->clear();
  transport->fail("/identity/conditionalAccess/policies");
  sync();
  p = posture();
  for (const char* k : {"caMfa", "caLegacy"}) {
    EXPECT_FALSE(p[k].contains("ok")) << k;
    EXPECT_EQ(p[k]["detail"], "Conditional Access nicht lesbar (Entra ID P1 / Policy.Read.All)");
  }
}

TEST_F(PostureTest, PoliciesByNameAndSettings) {
  const std::string other = addOrg("Andere", "00000000-0000-4000-8000-000000000001");
  addPolicy(org, "Windows-Grundschutz", Json::array({"Require Device Encryption: BitLocker", 3}));
  // Without settings the name alone has to match, here against the pattern for removable media.
  addPolicy(org, "USB sperren", nullptr);
  // Its name would match BitLocker, but a policy marked as removed must not count for the
  // organisation.
  addPolicy(org, "BitLocker alt", Json::array(), true);
  // Belongs to the other organisation: it must not appear in the first one's matches, yet it is
  // enough for a positive verdict of its own.
  addPolicy(other, "BitLocker", Json::array());
  addPolicy(org, "Windows-Grundschutz", Json::array({Json{{"k", "Verschlüsselung"}}}));

  // The results come back in the order BitLocker, removable media, firewall, which the indexes 0
  // to 2 below rely on.
  const auto found = read([&](const Tx& tx) {
    return std::vector{policyMatch(tx, org, reBitLocker()), policyMatch(tx, org, reRemovable()),
                       policyMatch(tx, org, reFirewall())};
  });
  // Settings that are no text are matched in their printed form; duplicates stay.
  EXPECT_EQ(found[0], (std::vector<std::string>{"Windows-Grundschutz", "Windows-Grundschutz"}));
  EXPECT_EQ(found[1], (std::vector<std::string>{"USB sperren"}));
  EXPECT_TRUE(found[2].empty());

  // The record is empty, so the verdicts on policies come from the stored policy objects and not
  // from what the sync fetched.
  const Json p = compute(m365Data{}, org);
  EXPECT_EQ(p["bitlockerPolicy"]["ok"], true);
  EXPECT_EQ(p["firewallPolicy"]["ok"], false);
  EXPECT_EQ(p["firewallPolicy"]["detail"], "keine Firewall-Richtlinie");
  EXPECT_EQ(compute(m365Data{}, other)["bitlockerPolicy"]["ok"], true);
}

TEST_F(PostureTest, VerdictsAndMissingItemsOfSmallRecords) {
  m365Data d;
  d.posture.dkim = JsonList{Json{{"Enabled", false}}, Json{{"Enabled", true}}};
  // One of the two flags is enough: the policy is not enabled as such but covers e-mail, and the
  // item is positive.
  d.posture.safeLinks = JsonList{Json{{"IsEnabled", false}, {"EnableSafeLinksForEmail", true}}};
  d.posture.safeAttach = JsonList{Json{{"Enable", "true"}}};
  // Only enabled policies are named, so the detail below reads "Sieben Jahre" without "Aus".
  d.posture.retPols = {Json{{"Name", "Sieben Jahre"}, {"Enabled", true}},
                       Json{{"Name", "Aus"}, {"Enabled", false}}};
  d.posture.orgCfg = Json{{"AutoExpandingArchiveEnabled", true}};
  // The second mailbox has no litigation hold field, which counts as not held. One active archive
  // out of two leaves the archive item negative.
  d.mailboxes = {Json{{"ArchiveStatus", "Active"}, {"LitigationHoldEnabled", false}},
                 Json{{"ArchiveStatus", "None"}}};
  // Extra items only fill gaps here. "users" is taken over because there are no users to count,
  // while "backupConnector" is computed from the organisation and wins over the extra's true.
  d.extraPosture["users"] = {std::nullopt, "von anderswo"};
  d.extraPosture["backupConnector"] = {true, "von anderswo"};
  Json p = compute(d, org);

  // A tenant without users and without managed computers.
  EXPECT_EQ(p["users"], (Json{{"detail", "von anderswo"}, {"at", p["users"]["at"]}}));
  // With no users, no managed computers and no anti-phishing answer there is nothing to judge, so
  // these items are left out instead of reporting "0 von 0".
  for (const char* k : {"mfaRegistered", "deviceCompliance", "defenderActive", "firewallActive",
                        "encrypted", "antiPhish"})
    EXPECT_FALSE(p.contains(k)) << k;
  EXPECT_EQ(p["intuneDevices"]["ok"], false);
  EXPECT_EQ(p["dkim"]["ok"], false);
  EXPECT_EQ(p["dkim"]["detail"], "DKIM aktiv für 1 von 2 Domänen");
  EXPECT_EQ(p["safeLinks"]["ok"], true);
  EXPECT_EQ(p["safeAttach"]["ok"], false);  // a text is no flag
  EXPECT_EQ(p["retention"]["detail"], "Sieben Jahre");
  EXPECT_EQ(p["archive"]["ok"], false);
  EXPECT_EQ(p["archive"]["detail"], "In-Place-Archiv bei 1 von 2 Postfächern");
  EXPECT_EQ(p["litigationHold"]["ok"], false);
  EXPECT_EQ(p["autoExpand"]["ok"], true);
  EXPECT_EQ(p["backupConnector"]["ok"], false);
  EXPECT_EQ(p["sharepoint"]["detail"], "0 SharePoint-Websites");

  // A list that was read and is empty still gives a negative verdict, unlike a failed cmdlet,
  // which removes the item.
  d.posture.dkim = JsonList{};
  // The flag on the organisation alone turns the connector item positive; the detail is again the
  // computed one, not the extra's text.
  app->store().Write([&](Tx& tx) { tx.Mut(org)->P["hornetConnected"] = true; });
  p = compute(d, org);
  EXPECT_EQ(p["dkim"]["ok"], false);
  EXPECT_EQ(p["backupConnector"]["ok"], true);
  EXPECT_EQ(p["backupConnector"]["detail"], "Hornetsecurity-Connector eingerichtet");
}

// Each object differs from a counted one in one respect. Of the users only u1 and u2 count,
// because the others are disabled, have no Entra id or are marked as removed; u3's MFA
// registration must not raise the 1 of 2.
TEST_F(PostureTest, UsersAndComputersCountWhatTheOrganisationHas) {
  app->store().Write([&](Tx& tx) {
    auto add = [&](const char* cls, Props p) {
      Obj o;
      o.Class = cls;
      o.P = std::move(p);
      o.Rel["org"] = {org};
      tx.Add(std::move(o));
    };
    add("User", {{"entraId", "u1"}, {"accountEnabled", true}, {"mfaRegistered", true}});
    add("User", {{"entraId", "u2"}, {"accountEnabled", true}});
    add("User", {{"entraId", "u3"}, {"accountEnabled", false}, {"mfaRegistered", true}});
    add("User", {{"accountEnabled", true}});  // not synced
    add("User", {{"entraId", "u4"}, {"accountEnabled", true}, {"m365Removed", true}});
    add("WindowsComputer", {{"intuneId", "c1"},
                            {"compliance", "compliant"},
                            {"defenderOn", true},
                            {"firewallOn", true},
                            {"encrypted", true}});
    // "Compliant" with a capital does not count as compliant, hence 1 of 2. Real-time protection
    // without Defender here and Defender without real-time protection on c1 give 0 of 2, as one
    // device needs both.
    add("WindowsComputer", {{"intuneId", "c2"}, {"compliance", "Compliant"}, {"rtpOn", true}});
    // Has no Intune id and so is missing from every total below, which stays at two computers.
    add("WindowsComputer", {{"displayName", "ohne Intune"}});
    add("MobileDevice", {{"intuneId", "m1"}});
  });
  const Json p = compute(m365Data{}, org);
  EXPECT_EQ(p["users"]["detail"], "2 aktive Benutzer gelesen");
  EXPECT_EQ(p["mfaRegistered"]["ok"], false);
  EXPECT_EQ(p["mfaRegistered"]["detail"], "1 von 2 Benutzern für MFA registriert");
  EXPECT_EQ(p["intuneDevices"]["detail"], "2 Windows-, 1 Mobilgeräte in Intune");
  EXPECT_EQ(p["deviceCompliance"]["detail"], "1 von 2 Windows-Geräten konform");
  EXPECT_EQ(p["defenderActive"]["detail"], "Defender + Echtzeitschutz auf 0 von 2 Geräten");
  EXPECT_EQ(p["firewallActive"]["detail"], "Firewall aktiv auf 1 von 2 Geräten");
  EXPECT_EQ(p["encrypted"]["ok"], false);
}

}  // namespace
}  // namespace pelkar
