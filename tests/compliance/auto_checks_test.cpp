// The automatic checks: the posture checklist, backup and restore test, security incidents,
// private devices, removable media and shared folders, measured on a customer's stored data.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "compliance/auto_checks.h"
#include "compliance/catalog.h"
#include "store/store.h"
#include "support/clocked_store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using std::chrono::hours;
using Names = std::vector<std::string>;

// 2025-06-15T10:00:00Z, 12:00 in Berlin.
const Time kChecksNow = Time::fromUnix(1749981600);

// Gives a time relative to the fixed clock as stored text: at(hours(-1)) is the instant 09:00 UTC,
// which the checks display as 11:00 in Berlin.
std::string at(hours fromNow) {
  return formatRFC3339(kChecksNow.add(fromNow));
}

// A posture entry with a verdict. The boolean under "ok" decides, the detail is the text that ends
// up in the result's value.
Json item(bool ok, const char* detail) {
  return {{"ok", ok}, {"detail", detail}};
}
// A posture entry that was looked at without reaching a verdict. The "ok" key is absent rather
// than false, and the checks must tell the two apart.
Json undetermined(const char* detail) {
  return {{"detail", detail}};
}

// Keeps the order of the result, so a comparison with a list of names also fixes order and number.
Names affectedOf(const CheckResult& r) {
  Names out;
  for (const AffectedEntry& e : r.Affected) out.push_back(e.at("name"));
  return out;
}

// Each test gets a fresh fixture and with it an empty store, while the cases of one table share
// that store. They stay apart because customer() hands out a new id per call and add() ties
// objects to it.
class AutoChecks : public ::testing::Test {
 protected:
  // The store's clock stands at kChecksNow, so the ages that the cases build with at() do not
  // drift with the day the test runs.
  void SetUp() override { store_ = testing::openClockedStore(tmp_, kChecksNow); }

  // A new customer for every case, so that one case's objects never count for another.
  Obj customer(const Json& props = Json::object()) {
    // The customer is built in memory and not written to the store. The evaluation receives it as
    // an argument, and stored objects refer to it through its id alone.
    Obj o;
    o.ID = fmt::format("org{}", ++customers_);
    o.Class = "Organisation";
    for (const auto& [k, v] : props.items()) o.P[k] = v;
    return o;
  }
  // An object of the customer, or of the customers `orgs` names; ids rise in the order added.
  std::string add(const Obj& org, const char* cls, const Json& props,
                  std::vector<std::string> orgs = {}) {
    Obj o;
    // The padding to two digits keeps the text order equal to the order of adding, up to 99
    // objects per test. RemovableMedia adds 18, and unpadded "-10" would sort before "-9".
    o.ID = fmt::format("{}-{:02}", org.ID, ++objects_);
    o.Class = cls;
    for (const auto& [k, v] : props.items()) o.P[k] = v;
    // A given list replaces the default owner instead of extending it, so a caller who wants this
    // customer among several must name org.ID itself.
    o.Rel["org"] = orgs.empty() ? std::vector<std::string>{org.ID} : std::move(orgs);
    // The lambda returns the id by value, so it is copied out while the transaction is still open.
    return store_->Write([&](Tx& tx) { return tx.Add(std::move(o))->ID; });
  }

  // Returns whether evalAuto took charge of the check; the outcome itself is written into r.
  bool eval(const Obj& org, CheckResult& r) {
    return store_->Read([&](const Tx& tx) { return evalAuto(tx, org, r); });
  }
  // The result of a check that must be measured here, prefilled as the evaluation does.
  CheckResult check(const Obj& org, const std::string& id) {
    // The result starts as a copy of the catalogue entry with the outcome still empty. An id
    // outside the catalogue makes at() throw and the test fail.
    CheckResult r{*catalogByID().at(id)};
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(eval(org, r)) << id;
    return r;
  }

  testing::TempDir tmp_;
  // Declared after tmp_ so that it is destroyed first: the store is closed before its directory is
  // removed.
  std::unique_ptr<Store> store_;
  int customers_ = 0;
  int objects_ = 0;
};

TEST_F(AutoChecks, WhatIsMeasuredHere) {
  // "defender" and checks without a rule here are left to the evaluation, untouched.
  const Obj org = customer(
      {{"posture", {{"defenderXdr", item(true, "alles gut")}}}, {"hornetConnected", true}});
  // The customer carries data about Defender and backup on purpose, so "untouched" is not merely
  // the result of having nothing to read.
  for (const char* id : {"defender", "mfa-all", "secure-score", "risk-assessment"}) {
    SCOPED_TRACE(id);
    CheckResult r{*catalogByID().at(id)};
    // The JSON form is the snapshot, so a change to any serialised field would show, not just one
    // to the status.
    const Json before = r;
    EXPECT_FALSE(eval(org, r));
    EXPECT_EQ(Json(r), before);
  }
  // The "bl-" prefix alone does not make a baseline requirement. An id unknown to the baseline is
  // declined and its status stays empty.
  CheckResult unknown{ComplianceCheck{.ID = "bl-unbekannt"}};
  EXPECT_FALSE(eval(org, unknown));
  EXPECT_EQ(unknown.Status, "");

  // A baseline requirement is scored from its variants; never synced, each is open.
  const auto bl = std::find_if(complianceCatalog().begin(), complianceCatalog().end(),
                               [](const ComplianceCheck& c) { return c.ID.starts_with("bl-"); });
  // Must stop the test here, since bl is dereferenced next.
  ASSERT_NE(bl, complianceCatalog().end());
  const CheckResult r = check(org, bl->ID);
  EXPECT_EQ(r.Status, "manual_open");
  EXPECT_TRUE(r.Value.starts_with("? ")) << r.Value;
}

// Covers how a checklist check folds its posture entries into one status. All passed gives "pass",
// all failed "fail", a pass beside anything else "partial", and no verdict at all "manual_open".
// The value joins the details in checklist order, marked ✓ or ✗ where there is a verdict and
// unmarked where there is none; an empty detail drops out together with its separator.
TEST_F(AutoChecks, PostureChecklist) {
  const struct {
    const char* name;
    const char* check;
    // Stored as the customer's "posture" property. Entries the check knows but the customer lacks
    // are passed over: "laps" passes on lapsPolicy alone.
    Json posture;
    const char* status;
    const char* value;
  } cases[] = {
      {"one passed, one failed",
       "firewall",
       {{"firewallPolicy", item(true, "Richtlinie zugewiesen")},
        {"firewallActive", item(false, "2 Geräte ohne Firewall")}},
       "partial",
       "✓ Richtlinie zugewiesen · ✗ 2 Geräte ohne Firewall"},
      {"both failed",
       "firewall",
       {{"firewallPolicy", item(false, "keine Richtlinie")},
        {"firewallActive", item(false, "aus")}},
       "fail",
       "✗ keine Richtlinie · ✗ aus"},
      {"undetermined beside a pass",
       "firewall",
       {{"firewallPolicy", item(true, "Richtlinie zugewiesen")},
        {"firewallActive", undetermined("Gerätestatus nicht lesbar")}},
       "partial",
       "✓ Richtlinie zugewiesen · Gerätestatus nicht lesbar"},
      {"all passed",
       "mail-protection",
       {{"safeLinks", item(true, "a")},
        {"safeAttach", item(true, "b")},
        {"antiPhish", item(true, "c")}},
       "pass",
       "✓ a · ✓ b · ✓ c"},
      {"only a reason, no verdict",
       "archive",
       {{"archive", undetermined("Postfächer nicht lesbar")}, {"autoExpand", undetermined("")}},
       "manual_open",
       "Postfächer nicht lesbar"},
      // A verdict only as a JSON boolean; an entry that is no object is no entry.
      {"ill-typed verdicts",
       "conditional-access",
       {{"caMfa", {{"ok", "true"}, {"detail", "Text statt Wahrheitswert"}}}, {"caLegacy", true}},
       "manual_open",
       "Text statt Wahrheitswert"},
      {"a number as detail",
       "laps",
       {{"lapsPolicy", {{"ok", true}, {"detail", 3}}}},
       "pass",
       "✓ 3"},
      {"failed, no hint", "email-auth", {{"dkim", item(false, "DKIM aus")}}, "fail", "✗ DKIM aus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckResult r = check(customer({{"posture", c.posture}}), c.check);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Value, c.value);
    // Holds for the failed DKIM too: the hint about SPF and DMARC is added to a pass and must not
    // appear here.
    EXPECT_EQ(r.Detail, "");
    EXPECT_TRUE(r.Affected.empty());
  }

  // DNS records are beyond the tenant's reach: a passing DKIM points to where they are read.
  const CheckResult mail =
      check(customer({{"posture", {{"dkim", item(true, "DKIM aktiv")}}}}), "email-auth");
  EXPECT_EQ(mail.Status, "pass");
  EXPECT_EQ(mail.Detail,
            "SPF/DMARC zusätzlich unter Sicherheit › E-Mail-Sicherheit (DNS-Abfrage) prüfen");

  // Before the first sync every checklist check waits for it.
  for (const Obj& org : {customer(), customer({{"posture", "kaputt"}})}) {
    for (const char* id : {"laps", "firewall", "archive", "retention", "mail-protection",
                           "conditional-access", "email-auth", "removable-media"}) {
      SCOPED_TRACE(id);
      const CheckResult r = check(org, id);
      EXPECT_EQ(r.Status, "manual_open");
      EXPECT_EQ(r.Value, "Noch kein Abgleich mit Microsoft 365");
      EXPECT_EQ(r.Detail, "");
    }
  }
}

// Two sources meet in this check: the policy from the posture and the devices waiting for approval
// in the store. Waiting devices lower a pass to "partial", but they neither soften a fail nor turn
// an unread policy into a verdict. The detail and the affected list are filled in all three cases.
TEST_F(AutoChecks, RemovableMedia) {
  const struct {
    const char* name;
    Json policy;  // the "removablePolicy" entry, null for none
    const char* status;
  } cases[] = {
      {"policy passes", item(true, "Sperre aktiv"), "partial"},
      {"policy fails", item(false, "keine Sperre"), "fail"},
      {"not yet read", nullptr, "manual_open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json posture = Json::object();
    // Without a policy the key is left out altogether; the posture itself exists, so the check
    // does not answer that the first sync is still due.
    if (!c.policy.is_null()) posture["removablePolicy"] = c.policy;
    const Obj org = customer({{"posture", posture}});
    // Of the six devices added per case two may count. The others each break one condition:
    // already approved, status in another case, removed from Microsoft 365, or owned first by
    // another customer.
    add(org, "RemovableMedia", {{"displayName", "Stick Anna"}, {"mediaStatus", "pending"}});
    add(org, "RemovableMedia", {{"displayName", "freigegeben"}, {"mediaStatus", "approved"}});
    add(org, "RemovableMedia", {{"displayName", "Großschrift"}, {"mediaStatus", "Pending"}});
    add(org, "RemovableMedia",
        {{"displayName", "entfernt"}, {"mediaStatus", "pending"}, {"m365Removed", true}});
    // The customer is named second here. Ownership goes by the first entry of the relation, so
    // this device belongs to "anderer".
    add(org, "RemovableMedia", {{"displayName", "fremd"}, {"mediaStatus", "pending"}},
        {"anderer", org.ID});
    // Added last, behind the devices that do not count, so the list is shown to continue past
    // them. The id is kept for the comparison of the whole entry below.
    const std::string second =
        add(org, "RemovableMedia", {{"displayName", "Platte Bernd"}, {"mediaStatus", "pending"}});
    const CheckResult r = check(org, "removable-media");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Detail, "2 Wechseldatenträger warten auf Freigabe");
    EXPECT_EQ(affectedOf(r), (Names{"Stick Anna", "Platte Bernd"}));
    // Guards the index in the next statement: with fewer than two entries it would read past the
    // end.
    ASSERT_EQ(r.Affected.size(), 2u);
    EXPECT_EQ(
        r.Affected[1],
        (AffectedEntry{{"id", second}, {"name", "Platte Bernd"}, {"class", "RemovableMedia"}}));
  }
  // Nothing waiting: the policy alone decides.
  const CheckResult r =
      check(customer({{"posture", {{"removablePolicy", item(true, "Sperre aktiv")}}}}),
            "removable-media");
  EXPECT_EQ(r.Status, "pass");
  EXPECT_EQ(r.Value, "✓ Sperre aktiv");
  EXPECT_EQ(r.Detail, "");
}

// The order of the rules shows in the cases. Without a connector the check fails, whatever the
// stored status says; with one, an unread status stays open; then a failed result or a backup
// older than 48 hours fails, and a warning within that time gives "partial".
TEST_F(AutoChecks, Backup) {
  auto status = [](const std::string& last, const char* result) {
    return Json{{"lastBackup", last}, {"result", result}};
  };
  const struct {
    const char* name;
    // Only the JSON boolean true counts as connected; the text "true" is treated like no
    // connector.
    Json connected;
    // The age limit is inclusive: success exactly 48 hours ago passes, while a warning 49 hours
    // ago fails. A result word without a label, such as "running", leaves the end of the value
    // empty. Times with another offset are converted first: 08:30 at -01:00 is 09:30 UTC and
    // appears as 11:30.
    Json status;  // "hornetStatus", null for none
    const char* want;
    const char* value;  // null: not compared
  } cases[] = {
      {"no connector", false, status(at(hours(-1)), "success"), "fail",
       "Kein Backup-Connector (Hornetsecurity) eingerichtet"},
      {"connector flag as text", "true", nullptr, "fail",
       "Kein Backup-Connector (Hornetsecurity) eingerichtet"},
      {"status never read", true, nullptr, "manual_open", "Backup-Status noch nicht abgefragt"},
      {"status not an object", true, "ok", "manual_open", "Backup-Status noch nicht abgefragt"},
      {"warning 47 h ago", true, status(at(hours(-47)), "warning"), "partial",
       "Letzte Sicherung 13.06.2025 13:00 – mit Warnungen"},
      {"warning 49 h ago", true, status(at(hours(-49)), "warning"), "fail",
       "Letzte Sicherung 13.06.2025 11:00 – mit Warnungen"},
      {"success exactly 48 h ago", true, status(at(hours(-48)), "success"), "pass",
       "Letzte Sicherung 13.06.2025 12:00 – erfolgreich"},
      {"failed an hour ago", true, status(at(hours(-1)), "failed"), "fail",
       "Letzte Sicherung 15.06.2025 11:00 – fehlgeschlagen"},
      {"still running", true, status(at(hours(-1)), "running"), "pass",
       "Letzte Sicherung 15.06.2025 11:00 – "},
      {"in the future", true, status(at(hours(5)), "success"), "pass",
       "Letzte Sicherung 15.06.2025 17:00 – erfolgreich"},
      {"another offset", true, status("2025-06-15T08:30:00-01:00", "success"), "pass",
       "Letzte Sicherung 15.06.2025 11:30 – erfolgreich"},
      {"no time", true, Json::object({{"result", "success"}}), "fail", nullptr},
      {"unparsable time", true, status("gestern", "success"), "fail", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json props{{"hornetConnected", c.connected}};
    if (!c.status.is_null()) props["hornetStatus"] = c.status;
    const CheckResult r = check(customer(props), "backup");
    EXPECT_EQ(r.Status, c.want);
    // The guard is needed because comparing a std::string with a null char pointer is undefined.
    if (c.value) {
      EXPECT_EQ(r.Value, c.value);
    }
  }
}

// The limit is counted in days, not calendar months: 365 days ago still passes, 366 fails. The
// date is shown in local time, so 23:30 UTC on 31 January becomes 01.02.2025.
TEST_F(AutoChecks, RestoreTest) {
  const struct {
    const char* name;
    // Text that does not parse, such as the German date form "15.06.2025", is treated as if no
    // test had been recorded. A date in the future passes.
    Json tested;  // "backupLastTested", null for none
    const char* status;
    const char* value;
  } cases[] = {
      {"never", nullptr, "manual_open",
       "Rücksicherung noch nicht getestet (Datum am Kunden unter Backup eintragen)"},
      {"not a time", "15.06.2025", "manual_open",
       "Rücksicherung noch nicht getestet (Datum am Kunden unter Backup eintragen)"},
      {"364 days ago", at(hours(-364 * 24)), "pass", "Zuletzt getestet am 16.06.2024"},
      {"365 days ago", at(hours(-365 * 24)), "pass", "Zuletzt getestet am 15.06.2024"},
      {"366 days ago", at(hours(-366 * 24)), "fail",
       "Letzter Test älter als 12 Monate (14.06.2024)"},
      {"local date after midnight", "2025-01-31T23:30:00Z", "pass",
       "Zuletzt getestet am 01.02.2025"},
      {"in the future", "2026-01-01T00:00:00Z", "pass", "Zuletzt getestet am 01.01.2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json props = Json::object();
    if (!c.tested.is_null()) props["backupLastTested"] = c.tested;
    const CheckResult r = check(customer(props), "backup-test");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Value, c.value);
  }
}

// An incident is overdue when it is "new", of high or medium severity and older than 72 hours. One
// overdue incident fails the check; otherwise any open one gives "partial". The posture entry is
// consulted only when nothing is open, to tell a feed that was read from one that was not.
TEST_F(AutoChecks, SecurityIncidents) {
  // The detection time is passed as JSON so that a case can leave it out with null or store text
  // that does not parse.
  auto incident = [](const char* status, const char* severity, Json detected) {
    Json p{{"secStatus", status}, {"secSeverity", severity}};
    if (!detected.is_null()) p["detectedAt"] = detected;
    return p;
  };
  const struct {
    const char* name;
    // An incident without a usable detection time counts as overdue. In the case with four, V1 has
    // no time and V4 an unreadable one, so both are reported; V2 is resolved, and V3 is "active",
    // which is open but not new.
    std::vector<Json> incidents;  // each also named "V<n>" in order
    // Just the existence of a verdict matters here, not its value: with all incidents resolved, an
    // entry with "ok" false still leads to a pass.
    Json xdr;                     // the "defenderXdr" entry, null for none
    const char* status;
    const char* value;
    Names affected;
  } cases[] = {
      {"medium, new, 73 h",
       {incident("new", "medium", at(hours(-73)))},
       nullptr,
       "fail",
       "1 Vorfälle (hoch/mittel) länger als 3 Tage unbearbeitet",
       {"V1"}},
      {"in progress only counts as open",
       {incident("inProgress", "medium", at(hours(-73)))},
       nullptr,
       "partial",
       "1 offene Vorfälle in Bearbeitung",
       {}},
      {"new for 71 h",
       {incident("new", "high", at(hours(-71)))},
       nullptr,
       "partial",
       "1 offene Vorfälle in Bearbeitung",
       {}},
      {"low severity",
       {incident("new", "low", at(hours(-200)))},
       nullptr,
       "partial",
       "1 offene Vorfälle in Bearbeitung",
       {}},
      {"several, without a detection time",
       {incident("new", "high", nullptr), incident("resolved", "high", at(hours(-500))),
        incident("active", "high", at(hours(-500))), incident("new", "medium", "kaputt")},
       item(true, "gelesen"),
       "fail",
       "2 Vorfälle (hoch/mittel) länger als 3 Tage unbearbeitet",
       {"V1", "V4"}},
      {"all resolved, feed read",
       {incident("resolved", "high", at(hours(-100)))},
       item(false, "0 offen"),
       "pass",
       "Keine offenen Sicherheitsvorfälle",
       {}},
      {"feed not readable",
       {},
       undetermined("Graph Security (alerts_v2) nicht lesbar: 403"),
       "manual_open",
       "Graph Security (alerts_v2) nicht lesbar: 403",
       {}},
      {"no feed", {}, nullptr, "manual_open", "Defender XDR nicht angebunden", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json posture = Json::object();
    if (!c.xdr.is_null()) posture["defenderXdr"] = c.xdr;
    const Obj org = customer({{"posture", posture}});
    int n = 0;
    // Taken by value because the name is added to the copy; the table itself is const.
    for (Json p : c.incidents) {
      p["displayName"] = fmt::format("V{}", ++n);
      add(org, "SecurityIncident", p);
    }
    // Incidents of other customers never count, also when this one is named second.
    add(org, "SecurityIncident", incident("new", "high", nullptr), {"anderer", org.ID});
    const CheckResult r = check(org, "sec-incidents");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Value, c.value);
    EXPECT_EQ(affectedOf(r), c.affected);
  }
}

// With no private devices the check passes, even where the protection policy is absent. With
// devices the "appProtection" entry decides, and an undetermined entry hands its detail on as the
// value. Devices are listed as affected only in the failing case.
TEST_F(AutoChecks, PrivateDevices) {
  const struct {
    const char* name;
    int devices;
    Json app;  // the "appProtection" entry, null for none
    const char* status;
    const char* value;
    Names affected;
  } cases[] = {
      {"none, protection missing",
       0,
       item(false, "keine Richtlinie"),
       "pass",
       "Keine privaten Geräte mit Unternehmenszugriff erkannt",
       {}},
      {"protected",
       2,
       item(true, "2 Richtlinien"),
       "pass",
       "2 private Geräte, App-Schutz aktiv (2 Richtlinien)",
       {}},
      {"unprotected",
       2,
       item(false, "keine Richtlinie"),
       "fail",
       "2 private Geräte ohne App-Schutzrichtlinie",
       {"iPhone (anna)", "Pixel ()"}},
      {"not read", 2, undetermined("nicht lesbar"), "manual_open", "nicht lesbar", {}},
      {"no entry", 2, nullptr, "manual_open", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json posture = Json::object();
    if (!c.app.is_null()) posture["appProtection"] = c.app;
    const Obj org = customer({{"posture", posture}});
    // Added in all cases, also in the one with zero devices, where counting it would end the pass.
    add(org, "PersonalDevice", {{"displayName", "alt"}, {"userName", "x"}, {"m365Removed", true}});
    if (c.devices > 0) {
      add(org, "PersonalDevice", {{"displayName", "iPhone"}, {"userName", "anna"}});
      // A user name that is no string is read as empty, hence "Pixel ()" in the expected names.
      add(org, "PersonalDevice", {{"displayName", "Pixel"}, {"userName", 7}});
    }
    const CheckResult r = check(org, "byod-protection");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Value, c.value);
    EXPECT_EQ(affectedOf(r), c.affected);
  }
}

// Folder trees are walked to any depth, and each permission that is an anonymous link or a guest's
// counts once. The count per site goes into the affected name, the sum into the value.
TEST_F(AutoChecks, ExternalSharing) {
  // A guest is recognised by the kind alone; the link is empty here.
  const Json guest{{"link", ""}, {"kind", "Gast/extern"}};
  // A link for the organisation held by a member is the harmless counterpart and must not raise a
  // count.
  const Json orgLink{{"link", "organization/view"}, {"kind", "Mitglied"}};
  // Builds one folder. Null children leave the key out, while any other value is stored as given,
  // so lists and text can both be tried.
  auto folder = [](Json perms, Json children = nullptr) {
    Json f{{"perms", std::move(perms)}};
    if (!children.is_null()) f["children"] = std::move(children);
    return f;
  };
  // A guest on a folder and on its two sub-folders: three places to look at.
  const Json guestTree = Json::array(
      {folder(Json::array({orgLink, guest}),
              Json::array({folder(Json::array({guest})), folder(Json::array({guest, orgLink}))}))});
  // Deep down, an anonymous link that is also a guest's counts once; what is no list or
  // object is passed over.
  const Json deepTree = Json::array(
      {"kein Ordner",
       folder("keine Liste", Json::array({folder(Json::array({7, Json{{"link", "anonymous/edit"},
                                                                      {"kind", "Gast/extern"}}}),
                                                 "keine Liste")}))});
  const Json orgOnly =
      Json::array({folder(Json::array({orgLink}), Json::array({folder(Json::array({orgLink}))}))});

  const struct {
    const char* name;
    bool read;  // "spPermissions" has a verdict
    // In the first case the sites yield 3, 0 and 1. The sum 4 stands in the value, and S2 is not
    // listed because it has nothing to look at.
    std::vector<Json> sites;
    const char* status;
    const char* value;
    // Filled even where the permissions count as unread: the status stays open, but the findings
    // already stored are still shown.
    Names affected;
  } cases[] = {
      {"guests and links",
       true,
       {guestTree, orgOnly, deepTree},
       "partial",
       "4 anonyme Links/Gastfreigaben – prüfen und begründen",
       {"S1 (3)", "S3 (1)"}},
      {"organisation links only",
       true,
       {orgOnly, Json::object()},
       "pass",
       "Keine anonymen Links oder Gastfreigaben in Ordnern",
       {}},
      {"permissions not read",
       false,
       {guestTree},
       "manual_open",
       "Ordnerberechtigungen noch nicht gelesen",
       {"S1 (3)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json posture = Json::object();
    // The verdict merely says that the permissions were read. Its false and its "3 Freigaben" are
    // ignored, as the case that passes with organisation links shows.
    posture["spPermissions"] = c.read ? item(false, "3 Freigaben") : undetermined("");
    const Obj org = customer({{"posture", posture}});
    // Holds three guest permissions, which would change the sums and add a name if removed sites
    // were counted.
    add(org, "SharePointSite",
        {{"displayName", "entfernt"}, {"folders", guestTree}, {"m365Removed", true}});
    int n = 0;
    for (const Json& tree : c.sites) {
      add(org, "SharePointSite", {{"displayName", fmt::format("S{}", ++n)}, {"folders", tree}});
    }
    const CheckResult r = check(org, "external-sharing");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Value, c.value);
    EXPECT_EQ(affectedOf(r), c.affected);
  }
}

}  // namespace
}  // namespace pelkar
