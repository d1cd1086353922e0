// The customer views through the route table with signed-in sessions: identity and mail
// security, quarantine actions, retention and archives against the in-process simulator (or
// scripted answers), the simulated backup status and the inventories from the store.

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "m365/views/views.h"
#include "store/ids.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::kBakeryTenant;
using testing::kLawTenant;
using testing::makeRequest;
using testing::record;

// Tenant of the third simulated customer. The retention and archive tests expect it to have no
// retention policies and no auto-expanding archive, which makes it the counterpart to the law
// firm.
constexpr const char* kViewsPractice = "c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91";

// Requests go through the same route table the application serves, while objects, settings and the
// clock are planted straight in the store. The inherited org is the bakery, already connected, so
// a test that adds no customer still has one to ask about.
class ViewsTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // The base set-up has to come first: app belongs to the base fixture and supplies both the
    // routes and the store in which the administrator is signed in.
    routes = app->routes();
    admin = session("u-admin", "admin", true);
  }

  // Returns the session id that call() and getJson() take as sid. With allOrgs false the session
  // reaches just the customers in orgs. The list is moved inside the transaction, so the callback
  // may run only once; a second run would sign in with an empty list.
  std::string session(const std::string& user, const char* profile, bool allOrgs,
                      std::vector<std::string> orgs = {}) {
    return app->store().Write(
        [&](Tx& tx) { return testing::signIn(tx, user, profile, allOrgs, std::move(orgs)); });
  }

  // An empty sid means the administrator, so this helper cannot send a request without a session.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& sid = "") {
    return testing::callAs(routes, sid.empty() ? admin : sid, method, target, body);
  }
  // The status check does not stop the test. After a wrong code the body is still parsed, and the
  // message shows the target and the body that came back.
  Json getJson(const std::string& target, const std::string& sid = "") {
    Answer a = call("GET", target, "", sid);
    EXPECT_EQ(a.code, 200) << target << " " << a.body;
    return Json::parse(a.body);
  }
  // An error object without the key yields null, so comparing it with an expected text fails
  // instead of throwing.
  static Json error(const Answer& a) { return Json::parse(a.body)["error"]; }

  void setting(const std::string& k, const Json& v) {
    app->store().Write([&](Tx& tx) { tx.Settings()[k] = v; });
  }
  // Goes past the routes and writes no history entry here, which lets a test plant values such as
  // an unreadable time or a number stored as text.
  void setProp(const std::string& id, const std::string& k, const Json& v) {
    app->store().Write([&](Tx& tx) { tx.Mut(id)->P[k] = v; });
  }
  // Returns the id the store assigned. With an empty orgID the object gets no org relation and so
  // belongs to no customer.
  std::string add(const std::string& cls, const std::string& orgID, Props p) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = cls;
      o.P = std::move(p);
      if (!orgID.empty()) o.Rel["org"] = {orgID};
      return tx.Add(std::move(o))->ID;
    });
  }
  // The Exchange cmdlets sent so far.
  std::vector<std::string> cmdlets() {
    std::vector<std::string> out;
    for (const std::string& c : transport->calls()) {
      // The prefix "EXO " is four characters long, so "EXO Get-MessageTrace" becomes
      // "Get-MessageTrace"; calls without the prefix are left out.
      if (c.starts_with("EXO ")) out.push_back(c.substr(4));
    }
    return out;
  }
  // One cmdlet answers these rows.
  void exoAnswer(const std::string& cmdlet, const Json& rows) {
    // The quotes are part of the search text, so the rule matches the whole cmdlet name as it
    // stands in the JSON body and not a longer name that merely begins with it.
    transport->add(MsRule{
        .bodyHas = "\"" + cmdlet + "\"", .status = 200, .body = Json{{"value", rows}}.dump()});
  }
  // Moves the store's clock; the administrator signs in again at the new time.
  void clockAt(const std::string& rfc3339) {
    // The text must be a valid RFC 3339 time, as the parsed result is used directly. Only the
    // administrator's session is renewed; sessions a test holds in its own variables are not.
    clock = parseRFC3339(rfc3339)->sec;
    admin = session("u-admin", "admin", true);
  }

  Handler routes;
  std::string admin;
};

// ---- identity ----

TEST_F(ViewsTest, IdentityOfTheSimulatedLawFirm) {
  const std::string law = addOrg("Kanzlei Hartmann & Partner", kLawTenant);
  // The users figure is counted from accounts in the store, so the sync has to run before the view
  // is read; without it the last expectation would see 0.
  sync(law);
  Json a = getJson("/api/identity/security?org=" + law);
  EXPECT_EQ(a["org"], law);
  ASSERT_TRUE(a["noMfa"].is_array());
  ASSERT_TRUE(a["risky"].is_array());
  ASSERT_TRUE(a["ca"].is_array());
  EXPECT_EQ(a["ca"].size(), 6u) << a["ca"];
  EXPECT_EQ(a["caEnabled"], 5);
  EXPECT_EQ(a["caMfa"], true);
  EXPECT_EQ(a["caLegacyBlock"], true);
  EXPECT_EQ(a["admins"], 4);  // two users and the two break-glass accounts
  EXPECT_GT(a["users"].get<int>(), 0);
}

// Of the nine accounts below three count: e1, e2 and e3. Each of the others breaks exactly one
// condition, so a filter that gets lost shows up as a higher number of users.
TEST_F(ViewsTest, IdentityCountsOnlyActiveSyncedAccountsAndJudgesPoliciesByName) {
  const std::string other = addOrg("Andere", kLawTenant);
  // A null leaves the property out altogether, which differs from storing false or an empty text.
  // The rows with "" and with null for entraId test both forms of an account that was never
  // synced.
  struct Case {
    std::string org;
    Json entraId, enabled, mfa, removed;
  } cases[] = {
      {org, "e1", true, true, nullptr},      // covered
      {org, "e2", true, true, false},        // covered
      {org, "e3", true, nullptr, nullptr},   // counted, listed: no registration known
      {org, "e4", false, false, nullptr},    // disabled
      {org, "e5", true, false, true},        // removed from the tenant
      {org, "", true, false, nullptr},       // never synced
      {org, nullptr, true, false, nullptr},  // never synced
      {org, "e8", "true", false, nullptr},   // a text is no flag
      {other, "e9", true, false, nullptr},   // another customer
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Props p;
    p["displayName"] = "Konto " + std::to_string(ids.size() + 1);
    p["upn"] = "k" + std::to_string(ids.size() + 1) + "@x.example";
    if (!c.entraId.is_null()) p["entraId"] = c.entraId;
    p["accountEnabled"] = c.enabled;
    if (!c.mfa.is_null()) p["mfaRegistered"] = c.mfa;
    if (!c.removed.is_null()) p["m365Removed"] = c.removed;
    ids.push_back(add("User", c.org, std::move(p)));
  }
  // Every policy misses something: the first has a fitting name but only reports, the third would
  // block legacy sign-ins but is disabled. The single enabled one writes mfa and legacy in lower
  // case and must set neither flag.
  transport->answer("conditionalAccess/policies",
                    Json{{"value",
                          {{{"displayName", "MFA für alle Benutzer"},
                            {"state", "enabledForReportingButNotEnforced"}},
                           {{"displayName", "mfa und legacy-Anmeldung"}, {"state", "enabled"}},
                           {{"displayName", "Legacy blockieren"}, {"state", "disabled"}}}}});
  // The role's one member is a text instead of an object, and admins is expected to stay 0.
  // Json::array keeps a one-element list a list; bare braces around a single value may be taken as
  // that value.
  transport->answer("directoryRoles",
                    Json{{"value", Json::array({Json{{"displayName", "Helpdesk Administrator"},
                                                     {"members", Json::array({"x"})}}})}});

  Json a = getJson("/api/identity/security?org=" + org);
  EXPECT_EQ(a["users"], 3);
  // Two of three counted accounts are covered: 200 / 3 is 66.67, cut down to 66 and not rounded to
  // 67.
  EXPECT_EQ(a["mfaCoverage"], 66);
  ASSERT_EQ(a["noMfa"].size(), 1u);
  EXPECT_EQ(a["noMfa"][0], (Json{{"id", ids[2]}, {"name", "Konto 3"}, {"upn", "k3@x.example"}}));
  EXPECT_EQ(a["ca"].size(), 3u);
  EXPECT_EQ(a["caEnabled"], 1);
  EXPECT_EQ(a["caMfa"], false);
  EXPECT_EQ(a["caLegacyBlock"], false);
  EXPECT_EQ(a["admins"], 0);
  const auto sent = transport->calls();
  // The whole request target is compared, including the beta path and the encoded filter, with +
  // for a space and %27 for a quote. A change in the encoding therefore fails here even if the
  // answer stays the same.
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      "/beta/identityProtection/riskyUsers?$filter=riskState+eq+%27atRisk%27"),
            sent.end());
}

TEST_F(ViewsTest, IdentityWithoutCustomerOrConnection) {
  // This id exists but names a user, and the view must refuse it. That differs from an id that
  // names nothing, which is tested further down.
  const std::string user = add("User", org, {});
  Answer a = call("GET", "/api/identity/security?org=" + user);
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(error(a), "Kein mit Microsoft 365 verbundener Kunde ausgewählt");
  const std::string dark = addOrg("Ohne Mandant", "");
  EXPECT_EQ(call("GET", "/api/identity/security?org=" + dark).code, 400);

  // An id that names nothing falls back to the first connected customer; mode "off" fails
  // every read inside the client, the store's figures stay.
  setting("m365Mode", "off");
  // No mfaRegistered is stored, so this account counts as a user, gives a coverage of 0 and
  // appears in noMfa.
  add("User", org, {{"entraId", "e1"}, {"accountEnabled", true}});
  Json off = getJson("/api/identity/security?org=gibt-es-nicht");
  EXPECT_EQ(off["org"], org);
  EXPECT_EQ(off["users"], 1);
  EXPECT_EQ(off["mfaCoverage"], 0);
  EXPECT_EQ(off["ca"], Json::array());
  EXPECT_EQ(off["risky"], Json::array());
  EXPECT_EQ(off["noMfa"].size(), 1u);
}

// ---- mail ----

TEST_F(ViewsTest, MailSecurityOfTheSimulatedLawFirm) {
  const std::string law = addOrg("Kanzlei Hartmann & Partner", kLawTenant);
  // No sync runs before this: quarantine, posture and trace are read from the tenant while the
  // request is handled.
  Json a = getJson("/api/mail/security?org=" + law);
  ASSERT_EQ(a["quarantine"].size(), 3u) << a["quarantine"];
  bool prize = false;
  for (const Json& m : a["quarantine"]) prize = prize || m["subject"] == "Gewinnbenachrichtigung";
  EXPECT_TRUE(prize);
  EXPECT_EQ(a["quarantineCounts"], (Json{{"Phish", 2}, {"Spam", 1}}));
  EXPECT_TRUE(a["trace"].is_array());
  // The exact comparison fixes the order as well as the number of calls: a cmdlet sent twice,
  // added or moved fails the test.
  EXPECT_EQ(cmdlets(), (std::vector<std::string>{"Get-DkimSigningConfig", "Get-AntiPhishPolicy",
                                                 "Get-SafeLinksPolicy", "Get-SafeAttachmentPolicy",
                                                 "Get-HostedContentFilterPolicy",
                                                 "Get-QuarantineMessage", "Get-MessageTrace"}));
}

TEST_F(ViewsTest, MailDnsIsSimulatedOnlyInSimulationMode) {
  // In the simulation the DMARC policy depends on the domain name: both names have a record, but
  // "reject" counts as strong and "none" does not. With mode "off", or "live" without a domain,
  // every flag is false and the policy is empty.
  struct Case {
    const char* mode;
    const char* domain;
    bool spf, found;
    const char* policy;
    bool strong;
  } cases[] = {
      {"sim", "abc.test", true, true, "reject", true},
      {"sim", "ab.test", true, true, "none", false},
      {"off", "abc.test", false, false, "", false},
      {"live", "", false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.domain);
    setting("m365Mode", c.mode);
    setProp(org, "tenantDomain", c.domain);
    // No org is given, so the view falls back to the first connected customer, here the only one,
    // whose domain was just set.
    Json p = getJson("/api/mail/security")["posture"];
    EXPECT_EQ(p["spf"]["ok"], c.spf);
    EXPECT_EQ(p["dmarc"]["ok"], c.found);
    EXPECT_EQ(p["dmarc"]["policy"], c.policy);
    EXPECT_EQ(p["dmarc"]["strong"], c.strong);
  }
}

TEST_F(ViewsTest, MailFlagsAreJsonBooleansOnly) {
  // The text "true" and, below, the number 1 must not pass for an enabled protection. The status
  // text is still handed through, so the DKIM answer reads ok false with status "Valid".
  exoAnswer("Get-DkimSigningConfig", {{{"Enabled", "true"}, {"Status", "Valid"}}});
  exoAnswer("Get-SafeLinksPolicy", {{{"IsEnabled", 1}}});
  exoAnswer("Get-MessageTrace", {{{"Status", "Delivered"}},
                                 {{"Status", "FilteredAsSpam"}},
                                 {{"Status", "Pending"}},
                                 {{"Status", "Failed"}}});
  Json a = getJson("/api/mail/security?org=" + org);
  EXPECT_EQ(a["posture"]["dkim"], (Json{{"ok", false}, {"status", "Valid"}}));
  EXPECT_EQ(a["posture"]["safeLinks"]["ok"], false);
  EXPECT_EQ(a["trace"].size(), 4u);
  // Of the four messages "Delivered" is the one delivered, and "FilteredAsSpam" and "Failed" make
  // two blocked. "Pending" is in neither figure, so the two add up to 3 and not to 4.
  EXPECT_EQ(a["traceDelivered"], 1);
  EXPECT_EQ(a["traceBlocked"], 2);
}

TEST_F(ViewsTest, QuarantineActions) {
  const std::string law = addOrg("Kanzlei Hartmann & Partner", kLawTenant);
  const std::string id = getJson("/api/mail/security?org=" + law)["quarantine"][0]["id"];
  // Fetching the id has already sent cmdlets. Clearing the record lets the check after the delete
  // see just what the action itself sent.
  transport->clear();
  const auto body = [&](const std::string& o, const std::string& action) {
    return Json{{"org", o}, {"id", id}, {"action", action}}.dump();
  };

  Answer del = call("POST", "/api/mail/quarantine", body(law, "delete"));
  EXPECT_EQ(del.code, 200) << del.body;
  EXPECT_EQ(Json::parse(del.body), (Json{{"ok", true}}));
  EXPECT_EQ(cmdlets(), std::vector<std::string>{"Delete-QuarantineMessage"});

  transport->clear();
  // The action words are matched exactly: a capital letter, an empty text and a German word are
  // all refused before anything reaches the tenant.
  for (const char* action : {"Release", "", "freigeben"}) {
    Answer a = call("POST", "/api/mail/quarantine", body(law, action));
    EXPECT_EQ(a.code, 400) << action;
    EXPECT_EQ(error(a), "ungültige Anfrage");
  }
  EXPECT_TRUE(cmdlets().empty()) << "nothing may be released by a wrong word";

  EXPECT_EQ(call("POST", "/api/mail/quarantine", body(law, "release")).code, 200);
  const auto sent = transport->requests();
  ASSERT_FALSE(sent.empty());
  // The last request is the release, and its body has to carry the flag that releases the message
  // to all its recipients.
  EXPECT_NE(sent.back().body.find("\"ReleaseToAll\":true"), std::string::npos);

  // Both sessions reach all customers, so the different answers come from the profile alone:
  // "problem" may not act on the quarantine, "incident" may.
  const std::string reader = session("u-reader", "problem", true);
  EXPECT_EQ(call("POST", "/api/mail/quarantine", body(law, "delete"), reader).code, 403);
  const std::string incident = session("u-inc", "incident", true);
  EXPECT_EQ(call("POST", "/api/mail/quarantine", body(law, "delete"), incident).code, 200);

  const std::string dark = addOrg("Ohne Mandant", "");
  Answer none = call("POST", "/api/mail/quarantine", body(dark, "delete"));
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(error(none), "Kunde nicht verbunden");
  EXPECT_EQ(call("POST", "/api/mail/quarantine", "{").code, 400);
}

// ---- retention and archive ----

TEST_F(ViewsTest, RetentionOfTheThreeSimulatedCustomers) {
  const std::string law = addOrg("Kanzlei Hartmann & Partner", kLawTenant);
  const std::string practice = addOrg("Praxis Dr. Lorenz", kViewsPractice);
  Json cs = getJson("/api/retention")["customers"];
  ASSERT_EQ(cs.size(), 3u);
  // By name: the bakery, the law firm, the practice.
  EXPECT_EQ(cs[0]["id"], org);
  EXPECT_EQ(cs[0]["status"], "partial");
  EXPECT_EQ(cs[1]["id"], law);
  EXPECT_EQ(cs[1]["status"], "ok");
  Json mail, docs;
  // The policies are picked by content, so their order in the answer does not matter. One that is
  // not found stays null and fails the expectations below.
  for (const Json& p : cs[1]["policies"]) {
    if (p["name"] == "GoBD-Aufbewahrung 10 Jahre") mail = p;
    if (p["locations"] == "SharePoint (alle), OneDrive (alle)") docs = p;
  }
  // Years are whole years of 365 days: 3650 / 365 = 10.
  EXPECT_EQ(mail["days"], 3650);
  EXPECT_EQ(mail["years"], 10);
  EXPECT_EQ(mail["locations"], "Exchange (alle)");
  EXPECT_EQ(mail["action"], "Aufbewahren, dann löschen");
  EXPECT_FALSE(docs.is_null()) << cs[1]["policies"];
  EXPECT_EQ(cs[2]["id"], practice);
  // A customer without policies gets null here, not an empty list.
  EXPECT_TRUE(cs[2]["policies"].is_null());
  EXPECT_EQ(cs[2]["status"], "none");
}

TEST_F(ViewsTest, RetentionDurationsLocationsAndMaxima) {
  // The locations cover both ways of writing them: three addresses become "Exchange (3)", while
  // "All" and "all" become "alle" whatever the case. The last two policies name no location and
  // rely on Workload.
  exoAnswer(
      "Get-RetentionCompliancePolicy",
      {{{"Name", "Mail"},
        {"Guid", "g1"},
        {"Workload", "Exchange"},
        {"Enabled", true},
        {"ExchangeLocation", {"a@x", "b@x", "c@x"}}},
       {{"Name", "Alles"},
        {"Guid", "g2"},
        {"Workload", "Exchange, SharePoint"},
        {"Enabled", true},
        {"ExchangeLocation", {"All"}},
        {"OneDriveLocation", {"all"}}},
       {{"Name", "Aus"}, {"Guid", "g3"}, {"Workload", "SharePoint"}, {"Enabled", false}},
       {{"Name", "Ohne Policy"}, {"Guid", "g4"}, {"Workload", "OneDrive"}, {"Enabled", true}}});
  // The first three rules point to their policy by its Guid. The last has no Policy and is joined
  // because its own name equals the policy's. Durations come as a number, as digits in a text and
  // as the word "Unlimited".
  exoAnswer("Get-RetentionComplianceRule",
            {{{"Policy", "g1"},
              {"Name", "r1"},
              {"RetentionDuration", 3649},
              {"RetentionComplianceAction", "Keep"}},
             {{"Policy", "g2"},
              {"Name", "r2"},
              {"RetentionDuration", "Unlimited"},
              {"RetentionComplianceAction", "Delete"}},
             {{"Policy", "g3"}, {"Name", "r3"}, {"RetentionDuration", "3650"}},
             {{"Name", "Ohne Policy"},
              {"RetentionDuration", "7300"},
              {"RetentionComplianceAction", "KeepAndDelete"}}});
  Json c = getJson("/api/retention?org=" + org)["customers"][0];
  Json p = c["policies"];
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0]["days"], 3649);
  // One day short of ten years: 3649 / 365 is just under 10 and is cut down to 9.
  EXPECT_EQ(p[0]["years"], 9);
  EXPECT_EQ(p[0]["locations"], "Exchange (3)");
  EXPECT_EQ(p[0]["action"], "Nur aufbewahren");
  // "Unlimited" is no number of days and is reported as 0, so this policy adds nothing to the
  // maxima below.
  EXPECT_EQ(p[1]["days"], 0);
  EXPECT_EQ(p[1]["locations"], "Exchange (alle), OneDrive (alle)");
  EXPECT_EQ(p[2]["years"], 10);  // listed, but disabled
  EXPECT_EQ(p[3]["years"], 20);  // found by its name
  // "KeepAndDelete" has no German wording in the view, and the action stays empty instead of
  // showing the raw value.
  EXPECT_EQ(p[3]["action"], "");
  // Exchange takes the larger of 9 and 0. For SharePoint and OneDrive the 20 comes from 7300 / 365
  // of the policy found by name. Together 9 and 20 give "partial".
  EXPECT_EQ(c["exoYears"], 9);
  EXPECT_EQ(c["spoYears"], 20);
  EXPECT_EQ(c["status"], "partial");
}

TEST_F(ViewsTest, RetentionFailureMarksOnlyThatCustomer) {
  const std::string law = addOrg("Kanzlei Hartmann & Partner", kLawTenant);
  // With times at 1 the refusal is used up by the first policy request, which belongs to the
  // bakery; the law firm's request then gets the simulator's normal answer.
  transport->add(MsRule{.bodyHas = "Get-RetentionCompliancePolicy",
                        .skip = 0,
                        .times = 1,
                        .status = 403,
                        .body = "verweigert"});
  Json cs = getJson("/api/retention")["customers"];
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_TRUE(cs[0]["error"].is_string());
  // The status key is missing altogether, so a failed read cannot be mistaken for "none", which
  // means that no policies exist.
  EXPECT_FALSE(cs[0].contains("status"));
  EXPECT_EQ(cs[1]["status"], "ok");
  EXPECT_EQ(cs[1]["id"], law);
}

TEST_F(ViewsTest, ArchiveOverviewAndEnable) {
  const std::string law = addOrg("Kanzlei Hartmann & Partner", kLawTenant);
  const std::string practice = addOrg("Praxis Dr. Lorenz", kViewsPractice);
  Json a = getJson("/api/archive");
  ASSERT_EQ(a["customers"].size(), 3u);
  EXPECT_EQ(a["customers"][1]["id"], law);
  EXPECT_EQ(a["customers"][1]["orgAutoExpand"], true);
  EXPECT_EQ(a["customers"][2]["orgAutoExpand"], false);
  int lawBoxes = 0;
  std::string address;
  for (const Json& m : a["mailboxes"]) {
    if (m["org"] != law) continue;
    ++lawBoxes;
    // The last law firm mailbox without an archive is kept as the one to enable.
    if (m["archive"] == false) address = m["address"];
  }
  EXPECT_EQ(a["customers"][1]["total"], lawBoxes);
  EXPECT_GT(lawBoxes, 0);
  // If every law firm mailbox already has an archive, the first one in the list is used, so that
  // the request below still names a mailbox.
  if (address.empty()) address = a["mailboxes"][0]["address"];

  Answer none = call("POST", "/api/archive/enable", Json{{"org", law}}.dump());
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(error(none), "Kunde nicht verbunden oder Postfach fehlt");
  Answer ok = call("POST", "/api/archive/enable", Json{{"org", law}, {"mailbox", address}}.dump());
  EXPECT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body), (Json{{"ok", true}}));
  const std::string reader = session("u-reader", "problem", true);
  EXPECT_EQ(
      call("POST", "/api/archive/enable", Json{{"org", law}, {"mailbox", address}}.dump(), reader)
          .code,
      403);

  // A customer out of the caller's scope is no customer of the view.
  const std::string own = session("u-own", "problem", false, {practice});
  EXPECT_EQ(getJson("/api/archive?org=" + law, own)["customers"], Json::array());
  EXPECT_EQ(getJson("/api/retention?org=" + law, own)["customers"], Json::array());
  EXPECT_EQ(getJson("/api/archive?org=" + practice, own)["customers"].size(), 1u);
}

// ---- backup ----

TEST_F(ViewsTest, DetectBackup) {
  // The match ignores case and returns the name as installed, without the spaces around it. "afi"
  // counts in "AFI Backup" but not at the end of "Tools afi". Entries that are not texts are
  // skipped, and a value that is no list finds nothing.
  struct Case {
    Json list;
    const char* want;
  } cases[] = {
      {{"Notepad++ 8.6", " Veeam Agent for Microsoft Windows 6.1 "},
       "Veeam Agent for Microsoft Windows 6.1"},
      {{"Tools afi"}, ""},
      {{"AFI Backup"}, "AFI Backup"},
      {{"Hornetsecurity 365 Total Backup"}, "Hornetsecurity 365 Total Backup"},
      {{1, "Datto RMM"}, "Datto RMM"},
      {"veeam", ""},
      {Json::array(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detectBackup(c.list), c.want) << c.list;
}

TEST_F(ViewsTest, BackupAnswerKeysMatchWithoutCaseAndKindsAreChecked) {
  // An unknown key is ignored and a null list becomes an empty one. On the way back an empty error
  // list is written as null again, not as [].
  hornetStatus s = hornetFromJson(Json{{"RESULT", "warning"},
                                       {"Teams", {{"PROTECTED", 2}, {"Total", 3}}},
                                       {"errors", nullptr},
                                       {"extra", {1, 2}}});
  EXPECT_EQ(s.Result, "warning");
  EXPECT_EQ(s.Teams.Protected, 2);
  EXPECT_EQ(s.Teams.Total, 3);
  EXPECT_TRUE(s.Errors.empty());
  EXPECT_TRUE(hornetToJson(s)["errors"].is_null());
  // Each value breaks one kind: a list instead of an object, a number for a text, a fraction for a
  // count, and a number in a list of texts.
  for (const Json& bad : {Json::array(), Json{{"result", 1}}, Json{{"mailboxes", {{"total", 1.5}}}},
                          Json{{"errors", {1}}}}) {
    EXPECT_THROW(hornetFromJson(bad), Error) << bad;
  }
}

TEST_F(ViewsTest, SimulatedLastBackupIsTheFourHourMarkMinusHalfAnHour) {
  Obj o;
  o.P["displayName"] = "Bäckerei";
  // The marks lie at 00:00, 04:00, 08:00 and so on. At 10:17 the last one is 08:00, less half an
  // hour 07:30; at 02:10 it is midnight, which leads to 23:30 of the day before.
  EXPECT_EQ(hornetSim(o, 1, 1, 1, *parseRFC3339("2026-03-04T10:17:00Z")).LastBackup,
            "2026-03-04T07:30:00Z");
  EXPECT_EQ(hornetSim(o, 1, 1, 1, *parseRFC3339("2026-03-04T02:10:00Z")).LastBackup,
            "2026-03-03T23:30:00Z");
}

TEST_F(ViewsTest, BackupConnectAndSimulatedStatus) {
  clockAt("2026-03-04T10:17:00Z");
  const std::string law = addOrg("Kanzlei Hartmann & Partner", kLawTenant);
  // The spaces around the key are there on purpose: the secret stored below must be the trimmed
  // "k".
  const std::string connect = Json{{"apiKey", " k "}, {"customerId", "c"}}.dump();
  Answer a = call("POST", "/api/backup/" + org + "/connect", connect);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(call("POST", "/api/backup/" + law + "/connect", connect).code, 200);

  Obj o = get(org);
  EXPECT_EQ(o.History.back().What, "Hornetsecurity-Connector eingerichtet");
  EXPECT_EQ(o.P["hornetConnected"], true);
  EXPECT_EQ(o.P["hornetCustomerId"], "c");
  // The key is kept among the secrets under "hornet:" plus the customer's id, apart from the
  // object's properties.
  EXPECT_EQ(read([&](const Tx& tx) { return tx.D().Secrets.find("hornet:" + org)->second; }), "k");

  Json cs = getJson("/api/backup")["customers"];
  ASSERT_EQ(cs.size(), 2u);
  Json bakery = cs[0], firm = cs[1];
  EXPECT_EQ(bakery["status"], "ok");
  EXPECT_EQ(bakery["provider"], "Hornetsecurity 365 Total Backup");
  EXPECT_EQ(bakery["hornet"]["source"], "Simulator");
  EXPECT_EQ(bakery["hornet"]["lastBackup"], "2026-03-04T07:30:00Z");
  // Connecting fetches a status at once, and the clock has not moved since, so the fetch time
  // equals the time set at the start.
  EXPECT_EQ(bakery["hornet"]["fetched"], "2026-03-04T10:17:00Z");
  EXPECT_TRUE(bakery["hornet"]["errors"].is_null());
  EXPECT_EQ(firm["status"], "warning");
  EXPECT_EQ(firm["hornet"]["errors"].size(), 2u);
  EXPECT_EQ(firm["hornet"]["mailboxes"]["failed"], 2);
  // This checks a position: the domain part must begin right after a local part of twelve
  // characters, the length of the name given here.
  EXPECT_EQ(firm["hornet"]["errors"][0].get<std::string>().find("@kanzlei-hartmann.example: "),
            std::string("stefan.vogel").size());
  // The key is searched with its quotes, because a bare k occurs in many words of the answer.
  for (const Json& c : cs) EXPECT_EQ(c.dump().find("\"k\""), std::string::npos);

  const std::string incident = session("u-inc", "incident", true);
  EXPECT_EQ(call("POST", "/api/backup/" + org + "/connect", connect, incident).code, 403);
  // An empty list is valid JSON but no object, and it is refused like a broken body.
  EXPECT_EQ(call("POST", "/api/backup/" + org + "/connect", "[]").code, 400);
  const std::string user = add("User", org, {});
  Answer notOrg = call("POST", "/api/backup/" + user + "/connect", connect);
  EXPECT_EQ(notOrg.code, 400);
  EXPECT_EQ(error(notOrg), "Objekt nicht gefunden");
}

TEST_F(ViewsTest, BackupStatusIsFetchedAgainAfterFifteenMinutes) {
  clockAt("2026-03-04T10:00:00Z");
  ASSERT_EQ(call("POST", "/api/backup/" + org + "/connect",
                 Json{{"apiKey", "k"}, {"customerId", "c"}}.dump())
                .code,
            200);
  // Reads the time from the store and not from the answer, so it shows whether the view saved a
  // new status.
  const auto fetched = [&] { return get(org).P["hornetStatus"]["fetched"]; };
  EXPECT_EQ(fetched(), "2026-03-04T10:00:00Z");
  clockAt("2026-03-04T10:14:00Z");
  // Fourteen minutes after the fetch the stored status is still used; refresh=1 then fetches at
  // the very same time. The next step, at 10:30, is sixteen minutes after that fetch and renews it
  // without being asked.
  getJson("/api/backup");
  EXPECT_EQ(fetched(), "2026-03-04T10:00:00Z");
  getJson("/api/backup?refresh=1");
  EXPECT_EQ(fetched(), "2026-03-04T10:14:00Z");
  clockAt("2026-03-04T10:30:00Z");
  getJson("/api/backup");
  EXPECT_EQ(fetched(), "2026-03-04T10:30:00Z");
  // A fetch time that cannot be read counts as outdated. The clock still stands at 10:30, so the
  // new fetch brings that time back.
  setProp(org, "hornetStatus", Json{{"fetched", "gestern"}, {"result", "success"}});
  getJson("/api/backup");
  EXPECT_EQ(fetched(), "2026-03-04T10:30:00Z");
}

TEST_F(ViewsTest, BackupStatusFromWhatIsStored) {
  clockAt("2026-03-04T10:00:00Z");
  call("POST", "/api/backup/" + org + "/connect", Json{{"apiKey", "k"}}.dump());
  // The age of the backup outweighs the reported result: the limit lies between 47 and 49 hours,
  // and beyond it even "success" becomes "failed". An unknown result with a recent backup gives an
  // empty status.
  struct Case {
    const char* result;
    int hoursBack;
    const char* want;
  } cases[] = {
      {"success", 47, "ok"},   {"success", 49, "failed"}, {"warning", 1, "warning"},
      {"failed", 1, "failed"}, {"unbekannt", 1, ""},      {"unbekannt", 49, "failed"},
  };
  for (const Case& c : cases) {
    // The fetch time is one minute old, so the view keeps the planted status; an older one would
    // trigger a simulated fetch that overwrites it. 47 hours back is 2026-03-02T11:00:00Z, 49
    // hours back is 09:00 on the same day.
    setProp(org, "hornetStatus",
            Json{{"fetched", "2026-03-04T09:59:00Z"},
                 {"result", c.result},
                 {"lastBackup", formatRFC3339(Time::fromUnix(clock.load() - c.hoursBack * 3600))}});
    EXPECT_EQ(getJson("/api/backup")["customers"][0]["status"], c.want)
        << c.result << " " << c.hoursBack;
  }

  // Not connected: the product entered by hand, else one found on a computer.
  const std::string other = addOrg("Zweiter Kunde", "");
  EXPECT_EQ(getJson("/api/backup?org=" + other)["customers"][0]["status"], "none");
  add("WindowsComputer", other, {{"inv", Json{{"software", {"Office", "Acronis Cyber Protect"}}}}});
  Json c = getJson("/api/backup?org=" + other)["customers"][0];
  // A product found on a computer shows that some backup exists but not that it works, hence
  // "partial". A provider entered by hand takes precedence over the one found.
  EXPECT_EQ(c["status"], "partial");
  EXPECT_EQ(c["provider"], "Acronis Cyber Protect");
  setProp(other, "backupProvider", "Bandsicherung");
  EXPECT_EQ(getJson("/api/backup?org=" + other)["customers"][0]["provider"], "Bandsicherung");
}

TEST_F(ViewsTest, BackupDisconnectKeepsTheLastError) {
  call("POST", "/api/backup/" + org + "/connect",
       Json{{"apiKey", "k"}, {"customerId", "c"}, {"lastTested", "2026-02-01"}}.dump());
  setProp(org, "hornetError", "alter Fehler");
  // An empty key keeps the stored one and its status.
  call("POST", "/api/backup/" + org + "/connect", Json{{"apiKey", ""}, {"customerId", "d"}}.dump());
  EXPECT_EQ(get(org).P["hornetCustomerId"], "d");
  EXPECT_TRUE(get(org).P["hornetStatus"].is_object());
  EXPECT_FALSE(get(org).S("backupLastTested").empty());

  ASSERT_EQ(call("POST", "/api/backup/" + org + "/connect", Json{{"disconnect", true}}.dump()).code,
            200);
  Obj o = get(org);
  // Disconnecting removes the status and the secret but keeps the two connection properties, set
  // to false and to an empty text.
  EXPECT_FALSE(o.P.contains("hornetStatus"));
  EXPECT_EQ(o.P["hornetConnected"], false);
  EXPECT_EQ(o.P["hornetCustomerId"], "");
  EXPECT_EQ(o.S("hornetError"), "");  // the simulated fetch after "d" cleared it …
  EXPECT_EQ(o.History.back().What, "Hornetsecurity-Connector getrennt");
  EXPECT_FALSE(read([&](const Tx& tx) { return tx.D().Secrets.contains("hornet:" + org); }));
  setProp(org, "hornetError", "letzter Fehler");
  call("POST", "/api/backup/" + org + "/connect", Json{{"disconnect", true}}.dump());
  EXPECT_EQ(get(org).S("hornetError"), "letzter Fehler");  // … and a disconnect keeps it
}

// ---- inventories ----

TEST_F(ViewsTest, UpdateListOrder) {
  // pending is passed as Json so that a fraction and a text can be planted. Without intune the
  // computer has no intuneId and must be missing from the list.
  const auto computer = [&](const char* name, Json pending, bool intune) {
    Props p{{"displayName", name}, {"pendingUpdates", pending}, {"osCurrent", true}};
    if (intune) p["intuneId"] = std::string("i-") + name;
    return add("WindowsComputer", org, std::move(p));
  };
  computer("PC-B", 5, true);
  computer("PC-Z", 0, true);
  computer("PC-A", 5, true);
  computer("PC-F", 2.7, true);
  computer("PC-T", "9", true);
  computer("PC-OHNE", 3, false);
  Json rows = getJson("/api/m365/updates");
  std::vector<std::pair<std::string, int>> got;
  for (const Json& r : rows) got.emplace_back(r["name"], r["pending"]);
  // Most pending updates come first, and equal counts are ordered by name, so PC-A precedes PC-B
  // although it was added later. 2.7 becomes 2, and the text "9" counts as 0.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"PC-A", 5}, {"PC-B", 5}, {"PC-F", 2}, {"PC-T", 0}, {"PC-Z", 0}}));
  EXPECT_EQ(rows[0]["org"], "Bäckerei Test");
  EXPECT_EQ(rows[0]["orgId"], org);
  EXPECT_TRUE(rows[0]["updates"].is_null());

  Json soft = getJson("/api/m365/software");
  // None of these computers has an apps list, and the software view answers with an empty list,
  // not null.
  EXPECT_EQ(soft, Json::array());
}

TEST_F(ViewsTest, SoftwareInventory) {
  // Within this test the name hides the fixture's app; the helper methods still use the member.
  const auto app = [](const char* name, const char* version) {
    return Json{{"name", name}, {"publisher", "Hersteller"}, {"version", version}};
  };
  const auto offer = [](const char* name, const char* available) {
    return Json{{"kind", "app"}, {"app", name}, {"available", available}};
  };
  // An offer belongs to the program of exactly the same name on the same computer. "zip" and "Zip"
  // are therefore two programs, and the offer for "zip" is of kind "os".
  add("WindowsComputer", org,
      {{"displayName", "PC-1"},
       {"apps", {app("Editor", "1.0"), app("zip", "9.0"), app("Zip", "9.0"), app("Null", "0")}},
       {"updates",
        {offer("Editor", "1.3"), offer("Zip", "9.5"), offer("Null", "0"),
         Json{{"kind", "os"}, {"app", "zip"}, {"available", "99"}}}}});
  add("WindowsComputer", org,
      {{"displayName", "PC-2"},
       {"apps", {app("Editor", "1.2"), app("Zip", "9.0")}},
       {"updates", Json::array({offer("Zip", "10.0")})}});

  Json list = getJson("/api/m365/software");
  std::map<std::string, Json> by;
  // Keeps the order of the answer, which the map would lose. The positions of "Zip" and "zip",
  // which differ only in case, are left unchecked.
  std::vector<std::string> names;
  for (const Json& s : list) {
    names.push_back(s["name"]);
    by[s["name"]] = s;
  }
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "Editor");
  EXPECT_EQ(names[1], "Null");
  // The reference stays valid while more entries are looked up, since std::map does not move its
  // elements.
  const Json& ed = by["Editor"];
  EXPECT_EQ(ed["versions"], (Json{{"1.0", 1}, {"1.2", 1}}));
  // Outdated depends on the computer's own offer, not on the latest version known: PC-2 has 1.2
  // and no offer, so it does not count although 1.3 exists elsewhere.
  EXPECT_EQ(ed["outdated"], 1);
  EXPECT_EQ(ed["latest"], "1.3");
  ASSERT_EQ(ed["devices"].size(), 2u);
  std::map<std::string, Json> dev;  // both computers share one creation time
  for (const Json& d : ed["devices"]) dev[d["name"]] = d;
  EXPECT_EQ(dev["PC-1"]["outdated"], true);
  EXPECT_EQ(dev["PC-1"]["available"], "1.3");
  EXPECT_EQ(dev["PC-1"]["version"], "1.0");
  EXPECT_EQ(dev["PC-1"]["org"], "Bäckerei Test");
  EXPECT_EQ(dev["PC-2"]["outdated"], false);
  EXPECT_EQ(dev["PC-2"]["available"], "");
  // Versions are compared by their numbers: 10.0 is above 9.5, while a comparison as text would
  // choose 9.5.
  EXPECT_EQ(by["Zip"]["latest"], "10.0");
  EXPECT_EQ(by["Zip"]["outdated"], 2);
  EXPECT_EQ(by["zip"]["outdated"], 0);  // the offer of another kind counts for nothing
  // An offer of version "0" still marks the program as outdated but is not taken as a latest
  // version.
  EXPECT_EQ(by["Null"]["outdated"], 1);
  EXPECT_EQ(by["Null"]["latest"], "");
}

TEST_F(ViewsTest, InventoriesFollowTheCallersCustomers) {
  const std::string other = addOrg("Andere", kLawTenant);
  add("WindowsComputer", org,
      {{"displayName", "PC-A"}, {"intuneId", "i1"}, {"apps", {{{"name", "A"}}}}});
  add("WindowsComputer", other,
      {{"displayName", "PC-B"}, {"intuneId", "i2"}, {"apps", {{{"name", "B"}}}}});
  // This session is limited to the bakery. Without an org parameter the lists shrink to that
  // customer, and naming the other one gives an empty list instead of its computers.
  const std::string mine = session("u-a", "problem", false, {org});
  Json soft = getJson("/api/m365/software", mine);
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_EQ(soft[0]["name"], "A");
  Json ups = getJson("/api/m365/updates", mine);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["name"], "PC-A");
  EXPECT_EQ(getJson("/api/m365/updates?org=" + other, mine), Json::array());
  EXPECT_EQ(getJson("/api/m365/software?org=" + other)[0]["name"], "B");
  // The session reaches all customers, so the refusal comes from the profile and not from the
  // customer scope.
  const std::string end = session("u-end", "enduser", true);
  EXPECT_NE(call("GET", "/api/m365/software", "", end).code, 200);
}

}  // namespace
}  // namespace pelkar
