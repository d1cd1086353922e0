// Personal devices: the four sources read from a scripted tenant, and the devices of the
// demo bakery recognised, merged and written through the whole sync.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/client/ms.h"
#include "m365/client/test_transport.h"
#include "m365/fixtures.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "m365sim/core/demo_world.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

// Reads the personal devices into d through a scripted transport, without an App or a store. A
// test first fills d.users and d.reg and adds its rules to t, then calls fetch.
class PersonalRead : public ::testing::Test {
 protected:
  // The mode has no influence on the transport here: the factory below ignores the configuration.
  void SetUp() override { client.configure(msConfig{"sim", "app", "geheim"}, {}); }
  void fetch() { fetchPersonal(CancelCtx(), client, "t1", d); }
  // at() throws for a missing item, so a posture item that was not written fails the test.
  const postureItem& item(const char* key) { return d.extraPosture.at(key); }

  // Declared before client, so it is there whenever the factory reads it and is destroyed after
  // the client.
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  MSClient client{[this](const msConfig&) -> std::shared_ptr<MsTransport> { return t; },
                  std::make_shared<testing::FakeMsClock>()};
  m365Data d;
};

TEST_F(PersonalRead, EmptyTenant) {
  // The blank in the id checks the escaping in the Authenticator URL. The user has no registration
  // details and is therefore asked about.
  d.users = {Json{{"id", "u 1"}}};
  fetch();
  EXPECT_EQ(item("entraDevices").OK, true);
  EXPECT_EQ(item("entraDevices").Detail, "0 Entra-Geräte, davon 0 nicht verwaltet");
  EXPECT_EQ(item("signInLogs").OK, true);
  EXPECT_EQ(item("signInLogs").Detail, "0 Anmeldungen der letzten 30 Tage gelesen");
  // False means that the policies were read and none exists; an unreadable source leaves OK
  // without a value instead.
  EXPECT_EQ(item("appProtection").OK, false);
  EXPECT_EQ(item("appProtection").Detail, "keine App-Schutzrichtlinie");
  EXPECT_TRUE(d.read.personal);

  const std::vector<std::string> calls = t->calls();
  // Stops the test here if the count differs, since the fixed indexes below rely on it.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[0].starts_with("/v1.0/devices?$select=id,deviceId,"));
  // Only the fixed parts are compared, because the start of the 30 days depends on the current
  // time.
  EXPECT_TRUE(calls[1].starts_with("/v1.0/auditLogs/signIns?$filter=createdDateTime+ge+20"))
      << calls[1];
  EXPECT_NE(calls[1].find("Z&$top=999&$select=userId,"), std::string::npos) << calls[1];
  EXPECT_EQ(calls[2], "/v1.0/users/u%201/authentication/microsoftAuthenticatorMethods");
  EXPECT_EQ(calls[3], "/v1.0/deviceAppManagement/managedAppRegistrations");
  EXPECT_EQ(calls[4], "/v1.0/deviceAppManagement/managedAppPolicies?$select=id,displayName");
}

// A user is skipped only if the registration details hold a list of methods and none of them is a
// Microsoft Authenticator one. An empty list therefore skips the user, while a missing list or
// missing details mean "unknown" and lead to a request.
TEST_F(PersonalRead, AuthenticatorsAreAskedOnlyWhereRegistrationAllowsOne) {
  const struct {
    const char* id;
    Json reg;  // null: no registration details for the user
    bool asked;
  } users[] = {
      {"push", Json{{"methodsRegistered", {"mobilePhone", "microsoftAuthenticatorPush"}}}, true},
      {"kennwortlos", Json{{"methodsRegistered", {"microsoftAuthenticatorPasswordless"}}}, true},
      {"telefon", Json{{"methodsRegistered", {"mobilePhone", "fido2SecurityKey"}}}, false},
      {"keine", Json{{"methodsRegistered", Json::array()}}, false},
      {"ohne-liste", Json{{"isMfaRegistered", false}}, true},
      {"unbekannt", Json(), true},
  };
  std::vector<std::string> expected;
  for (const auto& u : users) {
    d.users.push_back(Json{{"id", u.id}});
    // For "unbekannt" the entry is left out altogether, rather than stored as null.
    if (!u.reg.is_null()) d.reg[u.id] = u.reg;
    if (u.asked)
      expected.push_back(std::string("/v1.0/users/") + u.id +
                         "/authentication/microsoftAuthenticatorMethods");
  }
  fetch();
  std::vector<std::string> asked;
  for (const std::string& c : t->calls()) {
    if (c.find("/authentication/") != std::string::npos) asked.push_back(c);
  }
  // Both sides are sorted because the test does not prescribe the order of the users.
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

// Three of the sources fail in different ways. fetch must not throw; each failure shows in its
// posture item, and what was read before it is kept.
TEST_F(PersonalRead, FailuresReachOnlyThePostureItems) {
  // After "Microsoft 403 TestFault: " (25 bytes) the "ü" takes the bytes 120 and 121.
  const std::string message = std::string(90, 'x') + "äöü";
  t->add(MsRule{.urlHas = "/v1.0/devices?", .status = 403, .body = message});
  // Two pages of sign-ins, then a refused third.
  t->add(MsRule{.urlHas = "/signIns", .skip = 2, .status = 403, .body = "kein P1"});
  // The rule above lets two requests pass, and this answer serves them. Its next link matches
  // "/signIns" again, so the reader goes on until it meets the 403.
  t->answer("/signIns",
            Json{{"value", Json::array({Json{{"userId", "u1"}}})},
                 {"@odata.nextLink", "https://graph.microsoft.com/v1.0/auditLogs/signIns?n=2"}});
  t->fail("managedAppRegistrations", 401);
  t->answer("managedAppPolicies", Json{{"value", Json::array({{{"displayName", "A"}},
                                                              {{"displayName", "B"}},
                                                              {{"displayName", "C"}},
                                                              {{"displayName", "D"}}})}});
  fetch();
  // No value, not false: nothing is known about the devices.
  EXPECT_FALSE(item("entraDevices").OK.has_value());
  // Kept are 25 + 90 + 4 = 119 bytes. A cut at 120 would split the "ü", so the whole character
  // goes.
  EXPECT_EQ(item("entraDevices").Detail,
            "Entra-Geräte nicht lesbar: Microsoft 403 TestFault: " + std::string(90, 'x') + "äö…");
  // The record keeps the whole text; only what is shown is cut.
  EXPECT_NE(d.personal.devErr.find("äöü"), std::string::npos);

  // One sign-in from each of the two pages read before the refusal.
  EXPECT_EQ(d.personal.signIns.size(), 2u);
  EXPECT_FALSE(item("signInLogs").OK.has_value());
  EXPECT_TRUE(
      item("signInLogs")
          .Detail.starts_with(
              "Anmeldeprotokolle nicht lesbar (Entra ID P1 / AuditLog.Read.All): Microsoft 403"));
  // The policies were read, but the registrations were not; one unreadable half is enough to leave
  // the item open.
  EXPECT_FALSE(item("appProtection").OK.has_value());
  EXPECT_TRUE(item("appProtection").Detail.starts_with("App-Schutz nicht lesbar: Microsoft 401"));
  EXPECT_EQ(d.personal.appPolicies.size(), 4u);
  // Stays false after such failures, unlike for the empty tenant, where all sources answered with
  // nothing.
  EXPECT_FALSE(d.read.personal);
}

TEST_F(PersonalRead, SignInsStopAfterFivePagesAndPoliciesAreNamed) {
  // Every page links to a further one, so only the reader's own limit ends the loop: five pages
  // with one sign-in each.
  t->answer("/signIns",
            Json{{"value", Json::array({Json{{"userId", "u1"}}})},
                 {"@odata.nextLink", "https://graph.microsoft.com/v1.0/auditLogs/signIns?n=x"}});
  t->answer("managedAppPolicies", Json{{"value", Json::array({{{"displayName", "A"}},
                                                              {{"displayName", "B"}},
                                                              {{"displayName", "C"}},
                                                              {{"displayName", "D"}},
                                                              {{"displayName", "E"}}})}});
  fetch();
  EXPECT_EQ(d.personal.signIns.size(), 5u);
  // Stopping at the limit is no failure; the item counts what was read.
  EXPECT_EQ(item("signInLogs").Detail, "5 Anmeldungen der letzten 30 Tage gelesen");
  EXPECT_EQ(item("appProtection").OK, true);
  // Three names are shown, the rest only counted: 5 - 3 = 2.
  EXPECT_EQ(item("appProtection").Detail, "A, B, C (+2)");
}

TEST(PersonalTables, AppNamesAndDeviceNames) {
  EXPECT_EQ(msAppName("com.microsoft.Office.Outlook"), "Outlook");
  EXPECT_EQ(msAppName("Office365 Shell WCSS-Client"), "Microsoft 365 (Web)");
  // A name without an entry gives an empty text, not the name itself.
  EXPECT_EQ(msAppName("microsoft teams"), "");
  // Outer blanks and upper case go, so spellings of one device name from different sources can be
  // matched.
  EXPECT_EQ(normDev("  iPhone 13\t"), "iphone 13");
}

// ---- the bakery through the whole sync ----

class PersonalSync : public testing::SyncFixture {
 protected:
  // Looks a user up by the part of the UPN before the "@". The "@" belongs to the comparison, so a
  // longer name with the same beginning does not match. Without a match the test is marked failed
  // and goes on with an empty object.
  Obj user(const std::string& key) {
    for (Obj& u : live("User")) {
      if (u.S("upn").starts_with(key + "@")) return u;
    }
    ADD_FAILURE() << key;
    return {};
  }
  // Returns every match, so a test can tell a missing device from a duplicate.
  std::vector<Obj> devices(const std::string& name) {
    std::vector<Obj> out;
    for (Obj& o : live("PersonalDevice")) {
      if (o.S("displayName") == name) out.push_back(o);
    }
    return out;
  }
  // Adds `entries` to the "value" of every answer to a URL holding `urlHas`.
  void extend(const std::string& urlHas, Json entries) {
    // The entries are copied into the rule, which is still used after this call has returned. They
    // come on top of what the simulator answers.
    transport->add(MsRule{.urlHas = urlHas, .rewrite = [entries](Json& answer) {
                            for (const Json& e : entries) answer["value"].push_back(e);
                          }});
  }
};

TEST_F(PersonalSync, BakeryPhonesOutsideIntune) {
  // The tenant is read directly first, to check the posture items before anything is written to
  // the store.
  const m365Data d = fetchTenant(CancelCtx(), ms(*app), testing::kBakeryTenant);
  EXPECT_EQ(d.extraPosture.at("entraDevices").Detail, "6 Entra-Geräte, davon 1 nicht verwaltet");
  EXPECT_EQ(d.extraPosture.at("appProtection").OK, true);
  EXPECT_TRUE(d.read.personal);

  const std::string summary = sync();
  EXPECT_NE(summary.find(", 2 private Geräte"), std::string::npos) << summary;
  EXPECT_NE(get(org).S("m365Status").find(", 2 private Geräte"), std::string::npos);
  EXPECT_EQ(live("PersonalDevice").size(), 2u);

  const Obj galaxy = by("PersonalDevice", "displayName", "Galaxy S23");
  // A device with an Entra device ID is keyed by it, below its organisation.
  EXPECT_EQ(galaxy.S("pdKey"), org + "|aad:5d1e0a77-2b3c-4d5e-8f90-1a2b3c4d5e61");
  // Three sources report this phone, yet it becomes one object; sources and apps are each joined
  // into one list.
  EXPECT_EQ(galaxy.S("sources"), "Anmeldeprotokoll, App-Schutz (MAM), Entra-registriert");
  EXPECT_EQ(galaxy.S("apps"), "Outlook, Teams");
  EXPECT_EQ(galaxy.S("trustType"), "Entra-registriert");
  EXPECT_EQ(galaxy.S("entraDeviceId"), "5d1e0a77-2b3c-4d5e-8f90-1a2b3c4d5e61");
  EXPECT_EQ(galaxy.S("platform"), "Android");
  EXPECT_FALSE(galaxy.B("managed"));
  EXPECT_FALSE(galaxy.S("lastSignIn").empty());
  const Obj lena = user("lena");
  EXPECT_EQ(galaxy.R1("user"), lena.ID);
  EXPECT_EQ(galaxy.S("userName"), lena.S("displayName"));
  ASSERT_EQ(galaxy.History.size(), 1u);
  EXPECT_EQ(galaxy.History[0].What, "Aus Microsoft 365 übernommen");

  const Obj pixel = by("PersonalDevice", "displayName", "Pixel 8");
  EXPECT_EQ(pixel.S("sources"), "Authenticator");
  // The Authenticator is the only source here, so the version shown is that of the app, marked as
  // such.
  EXPECT_EQ(pixel.S("osVersion"), "Authenticator 6.2510.6802");
  EXPECT_EQ(pixel.R1("user"), user("thomas").ID);
  // The director's Authenticator phone is her managed iPhone.
  EXPECT_TRUE(devices("iPhone 16").empty());

  // A second sync changes nothing.
  sync();
  // An unchanged device must not get another history entry, or every sync would lengthen it.
  EXPECT_EQ(get(galaxy.ID).History.size(), 1u);
  EXPECT_EQ(live("PersonalDevice").size(), 2u);
}

// Adds a phone known to two sources and a browser known from several sign-ins, checks how each is
// merged into one object, then takes them away again to see when they count as gone.
TEST_F(PersonalSync, MergeRules) {
  // The users must exist first: their Entra IDs are part of the URLs and keys below.
  sync();
  const std::string lena = user("lena").S("entraId"), thomas = user("thomas").S("entraId");
  extend("/users/" + lena + "/authentication/microsoftAuthenticatorMethods",
         Json::array({{{"displayName", "iPhone 13"},
                       {"phoneAppVersion", "6.8.31"},
                       {"createdDateTime", "2025-11-02T08:00:00Z"}}}));
  // Her registration details name the app, else nobody asks for it.
  transport->add(MsRule{.urlHas = "/userRegistrationDetails", .rewrite = [lena](Json& page) {
                          for (Json& r : page["value"]) {
                            if (r["id"] == lena)
                              r["methodsRegistered"].push_back("microsoftAuthenticatorPush");
                          }
                        }});
  // The same phone as above, with blanks around its name and no shared device ID. Only the user
  // and the normalised name connect the two reports.
  extend("managedAppRegistrations",
         Json::array({{{"@odata.type", "#microsoft.graph.iosManagedAppRegistration"},
                       {"userId", lena},
                       {"deviceName", " iPhone 13 "},
                       {"platformVersion", "18.1"},
                       {"lastSyncDateTime", "2025-12-30T10:00:00Z"},
                       {"appIdentifier", {{"bundleId", "com.microsoft.skype.teams"}}}}}));
  // Builds a sign-in of thomas from an unmanaged Windows browser. The device name stays empty, so
  // the object has to be named after system and browser.
  auto signIn = [&](const char* app, const char* deviceId, const char* at) {
    return Json{{"userId", thomas},
                {"appDisplayName", app},
                {"createdDateTime", at},
                {"deviceDetail",
                 {{"deviceId", deviceId},
                  {"displayName", ""},
                  {"operatingSystem", "Windows10"},
                  {"browser", "Edge 131.0"},
                  {"isManaged", false}}}};
  };
  // The first three carry no device ID and share user, system and browser, so they become one
  // object. The fourth names a device ID that no other source reports and must not create one.
  extend("/signIns", Json::array({signIn("Office365 Shell WCSS-Client", "", "2025-12-20T09:00:00Z"),
                                  signIn("Office365 Shell WCSS-Client", "", "2025-12-29T09:00:00Z"),
                                  signIn("Microsoft Edge", "", "2025-12-24T09:00:00Z"),
                                  signIn("Kassenbuch Online", "fremd-1", "2025-12-29T09:00:00Z")}));
  const std::string summary = sync();
  // The bakery's own two, the iPhone 13 and the browser.
  EXPECT_NE(summary.find(", 4 private Geräte"), std::string::npos) << summary;

  const auto phones = devices("iPhone 13");
  ASSERT_EQ(phones.size(), 1u);
  // The key comes from the Authenticator report, with the name in its normalised form.
  EXPECT_EQ(phones[0].S("pdKey"), org + "|auth:" + lena + "|iphone 13");
  EXPECT_EQ(phones[0].S("sources"), "App-Schutz (MAM), Authenticator");
  EXPECT_EQ(phones[0].S("apps"), "Authenticator, Teams");
  EXPECT_EQ(phones[0].S("platform"), "iOS");
  // The Authenticator's version stays, although the app registration reports 18.1.
  EXPECT_EQ(phones[0].S("osVersion"), "Authenticator 6.8.31");
  // Taken from the last sync of the app registration, which is later than the day the
  // Authenticator was set up.
  EXPECT_EQ(phones[0].S("lastSignIn"), "2025-12-30T10:00:00Z");

  const auto browser = devices("Windows10 (Edge 131.0)");
  ASSERT_EQ(browser.size(), 1u);
  EXPECT_EQ(browser[0].S("pdKey"), org + "|si:" + thomas + "|windows10|edge 131.0");
  // The latest of the merged sign-ins counts, not the first one met.
  EXPECT_EQ(browser[0].S("lastSignIn"), "2025-12-29T09:00:00Z");
  EXPECT_EQ(browser[0].S("apps"), "Edge, Microsoft 365 (Web)");
  for (const Obj& o : live("PersonalDevice"))
    EXPECT_EQ(o.S("pdKey").find("fremd-1"), std::string::npos);

  // A device no source reports any more is marked gone, unless a source was unreadable.
  transport->clear();
  // With the rules cleared the browser is no longer reported, but the sign-ins cannot be read
  // either, so its absence proves nothing.
  transport->fail("/signIns");
  sync();
  EXPECT_FALSE(get(browser[0].ID).B("m365Removed"));
  transport->clear();
  // Now every source answers and both devices are missing. They stay in the store and are only
  // marked.
  sync();
  EXPECT_TRUE(get(browser[0].ID).B("m365Removed"));
  EXPECT_TRUE(get(phones[0].ID).B("m365Removed"));
}

// The director's iPhone is hidden from the personal devices as long as Intune manages it. Once
// Intune drops it, two syncs are needed before it appears as a private one.
TEST_F(PersonalSync, RemovedIntuneDeviceNoLongerCountsAsManaged) {
  sync();
  // Takes the iPhone out of each page of the managed devices and leaves the others, so only this
  // phone looks removed.
  transport->add(MsRule{.urlHas = "/managedDevices?$select", .rewrite = [](Json& page) {
                          Json kept = Json::array();
                          for (const Json& d : page["value"]) {
                            if (js(d, "model") != "iPhone 16") kept.push_back(d);
                          }
                          page["value"] = kept;
                        }});
  sync();
  // This sync marks the iPhone gone from Intune; until then it still protected the name.
  EXPECT_TRUE(devices("iPhone 16").empty());
  EXPECT_TRUE(by("MobileDevice", "model", "iPhone 16").B("m365Removed"));
  // The phone is already marked as removed when this sync starts, so its name no longer hides the
  // Authenticator's report.
  sync();
  const auto phones = devices("iPhone 16");
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].S("sources"), "Authenticator");
  EXPECT_EQ(phones[0].S("platform"), "iOS");
}

}  // namespace
}  // namespace pelkar
