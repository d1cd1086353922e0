// The areas of the tenant sync that show a customer's devices, mailboxes, apps, policies,
// Defender findings and printers, against the App's simulator with faults put in by the
// scripted transport.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365sim/core/demo_world.h"
#include "platform/printers.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::kLawTenant;

const std::string kAreasPractice(demo::kPractice.tenantId);

// In the table, want is the sign of a against b: 1 when a is newer, -1 when older, 0 when equal in
// value. Parts compare as numbers, so "1.10" beats "1.9" because 10 > 9, missing parts count as 0,
// and a suffix without digits such as "-beta" adds nothing. The pairs 1.255/1.256 and
// 4294967295.9/4294967296 sit on both sides of the 8-bit and 32-bit limits, where a narrow number
// or key field would wrap.
TEST(AreaHelpers, VersionsSizesAndBuilds) {
  struct Cmp {
    const char *a, *b;
    int want;
  } cmps[] = {{"1.10", "1.9", 1},      {"1.2", "1.2.0", 0},
              {"2.0-beta", "2.0", 0},  {"3.1 build 7", "3.1 build 12", -1},
              {"1.2.9", "1.2.10", -1}, {"23.01", "23.1", 0},
              {"1.0", "", 1},          {"", "", 0},
              {"1.256", "1.255", 1},   {"2.0.1", "2", 1},
              {"10", "9.99", 1},       {"4294967296", "4294967295.9", 1}};
  for (const Cmp& c : cmps) {
    EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " / " << c.b;
    // The index of stored versions orders its keys as cmpVersion orders the versions.
    const std::string ka = appVersionKey("App", c.a), kb = appVersionKey("App", c.b);
    // Pairs equal in value are left out: the check below yields only -1 or 1, so a want of 0 could
    // never match. The test therefore does not settle whether "1.2" and "1.2.0" share a key.
    if (c.want != 0) {
      EXPECT_EQ(ka < kb ? -1 : 1, c.want) << "keys of " << c.a << " / " << c.b;
    }
  }
  EXPECT_EQ(appVersionKey("App", "0.0-0"), "") << "a version equal to 0 is never the newest";
  // "App" is a prefix of "Apps", so whatever ends the name inside the key must sort below a
  // letter. Otherwise the versions of two apps would mix in the index.
  EXPECT_LT(appVersionKey("App", "99"), appVersionKey("Apps", "1")) << "the name comes first";

  // The exact count in the brackets wins over the rounded figure in front of it. Text without a
  // byte count, such as "Unlimited", reads as 0. All digits inside the brackets join into one
  // number: 12 followed by 3,456 gives 123456.
  EXPECT_EQ(parseBytes("1.234 GB (1,324,567,890 bytes)"), 1324567890.0);
  EXPECT_EQ(parseBytes("Unlimited"), 0.0);
  EXPECT_EQ(parseBytes("(12 items; 3,456 bytes)"), 123456.0);

  // The first three parts name the Windows build and the fourth is its revision. A fifth part is
  // ignored, and a fourth that is missing or not a number becomes 0 instead of making the whole
  // reading fail.
  EXPECT_EQ(deviceBuild("10.0.22631.4317.1"),
            std::make_pair(std::string("10.0.22631"), int64_t(4317)));
  EXPECT_EQ(deviceBuild("10.0.19045"), std::make_pair(std::string("10.0.19045"), int64_t(0)));
  EXPECT_EQ(deviceBuild("10.0.19045.x"), std::make_pair(std::string("10.0.19045"), int64_t(0)));
}

TEST(AreaHelpers, AssignmentsAndPolicyNames) {
  const GroupNames groups{{"g1", "Kasse"}};
  // Builds one assignment as Graph returns it. An empty group or intent leaves the key out
  // altogether, so assignText meets an absent field rather than an empty string.
  auto target = [](const char* type, const char* group, const char* intent) {
    Json a{{"target", {{"@odata.type", type}}}};
    if (*group) a["target"]["groupId"] = group;
    if (*intent) a["intent"] = intent;
    return a;
  };
  const Json app =
      Json::array({target("#microsoft.graph.groupAssignmentTarget", "g1", "required"),
                   target("#microsoft.graph.allLicensedUsersAssignmentTarget", "", "available")});
  // The last argument decides whether the intent is shown in brackets. With true, an intent that
  // has no translation still leaves its brackets, which is why "later" below gives "Alle Geräte
  // ()".
  EXPECT_EQ(assignText(app, groups, true), "Kasse (erforderlich), Alle Benutzer (verfügbar)");
  EXPECT_EQ(assignText(Json::array(), groups, true), "Nicht zugewiesen");
  EXPECT_EQ(assignText(nullptr, groups, false), "Nicht zugewiesen");
  EXPECT_EQ(
      assignText(Json::array({target("#microsoft.graph.allDevicesAssignmentTarget", "", "later")}),
                 groups, true),
      "Alle Geräte ()");
  // The group gx is not in the name map. As an included group it falls back to its ID, as an
  // excluded one to the bare word "Gruppe", and the array element 7, which is no object, is
  // skipped.
  EXPECT_EQ(
      assignText(Json::array({target("#microsoft.graph.exclusionGroupAssignmentTarget", "gx", ""),
                              target("#microsoft.graph.groupAssignmentTarget", "gx", ""), 7}),
                 groups, false),
      "ohne Gruppe, Gruppe gx");

  // For "catalog" and "compliance" the first argument alone settles the type name; for "config"
  // the name is searched for known words. The platform is read from the type name where that tells
  // it, as with iosCompliancePolicy, and otherwise from the second argument.
  EXPECT_EQ(policyTypeName("catalog", "deviceManagementConfigurationPolicy"),
            "Einstellungskatalog");
  EXPECT_EQ(policyPlatform("deviceManagementConfigurationPolicy", "windows10"), "Windows");
  EXPECT_EQ(policyTypeName("compliance", "iosCompliancePolicy"), "Konformitätsrichtlinie");
  EXPECT_EQ(policyPlatform("iosCompliancePolicy", ""), "iOS/iPadOS");
  // This name contains both "Custom" and "Wifi". The custom test has to come before the Wi-Fi
  // test, or an OMA-URI profile would be listed as WLAN like the next one.
  EXPECT_EQ(policyTypeName("config", "windows10CustomWifiConfiguration"),
            "Benutzerdefiniert (OMA-URI)");
  EXPECT_EQ(policyTypeName("config", "windowsWifiConfiguration"), "WLAN");
  EXPECT_EQ(policyTypeName("config", "windowsUpdateForBusinessConfiguration"), "Update-Ring");
  EXPECT_EQ(policyTypeName("config", "somethingElse"), "Konfigurationsprofil");
  EXPECT_EQ(policyPlatform("androidWorkProfileGeneralDeviceConfiguration", ""), "Android");
  EXPECT_EQ(appTypeName("win32LobApp"), "Windows-App (Win32)");
  // An unknown app type is shown under its raw name, whereas an unknown configuration type above
  // gets the general word "Konfigurationsprofil".
  EXPECT_EQ(appTypeName("newKindOfApp"), "newKindOfApp");
}

TEST(AreaHelpers, PrinterScriptOutputReadsBack) {
  // The fields are filled by position, so reordering the members of intunePrinter changes what
  // this test writes and then reads back.
  const intunePrinter p{"HP", "HP PCL", "IP_10.0.0.5", "", true, "hp", true, "Connection"};
  const auto one = parseIntunePrinters(intunePrintersJson({&p, 1}));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].P, "IP_10.0.0.5");
  EXPECT_TRUE((*one)[0].S && (*one)[0].DF);
  EXPECT_EQ((*one)[0].T, "Connection");

  // The reader accepts a single object in place of an array, which is what PowerShell's
  // ConvertTo-Json emits for a list of one piped into it. Keys match in either letter case, null
  // reads as an empty string, and unknown keys are passed over.
  const auto loose = parseIntunePrinters(R"(  {"N":"A","IP":null,"Df":true,"extra":1} )");
  ASSERT_TRUE(loose);
  ASSERT_EQ(loose->size(), 1u);
  EXPECT_EQ((*loose)[0].N, "A");
  EXPECT_EQ((*loose)[0].IP, "");
  EXPECT_TRUE((*loose)[0].DF);

  // An empty list is a valid answer with no printers and differs from no result at all. The three
  // inputs below give no result: text cut off in the middle, a flag of the wrong type, and an
  // element that is no object. One bad entry rejects the whole list, even when the entry before it
  // was readable.
  EXPECT_EQ(parseIntunePrinters("[]")->size(), 0u);
  EXPECT_FALSE(parseIntunePrinters(R"([{"n":"A","d":"x"},{"n":"B","d)"));
  EXPECT_FALSE(parseIntunePrinters(R"([{"n":"A","s":"yes"}])"));
  EXPECT_FALSE(parseIntunePrinters(R"([{"n":"A"},3])"));
}

// Adds to the sync fixture the two monitors that alerts are raised under, and lookups by computer.
// Tests script the transport, call sync() and then read the store; the objects they hold are
// copies, so they must be fetched again after another sync.
class AreasTest : public testing::SyncFixture {
 protected:
  // The base set-up must run first because it provides the app whose store is written here. An
  // alert takes its priority from the monitor, so "medium" is what the compliance alert is later
  // expected to carry.
  void SetUp() override {
    SyncFixture::SetUp();
    app->store().Write([](Tx& tx) {
      for (auto [id, name, prio] :
           {std::tuple{"mon.m365.compliance", "Intune: Gerät nicht konform", "medium"},
            std::tuple{"mon.m365.defender", "Microsoft Defender: Warnung", "high"}}) {
        Obj m;
        m.ID = id;
        m.Class = "Monitor";
        m.P["displayName"] = name;
        m.P["alertPriority"] = prio;
        m.P["enabled"] = true;
        tx.Add(std::move(m));
      }
    });
  }

  // Finds a computer by the end of its display name and returns a copy. When none matches, the
  // test is marked as failed but goes on with an empty object, so later failures may only be a
  // consequence of this one.
  Obj computer(const std::string& suffix) {
    for (Obj& o : live("WindowsComputer")) {
      if (o.S("displayName").ends_with(suffix)) return o;
    }
    ADD_FAILURE() << suffix;
    return {};
  }
  // Closed alerts are included, since closing only sets resolutionState to "255". Tests that want
  // the open ones must filter by that state.
  std::vector<Obj> alertsOf(const std::string& id) {
    std::vector<Obj> out;
    for (Obj& a : live("Alert")) {
      if (a.R1("computer") == id) out.push_back(a);
    }
    return out;
  }
  // Rewrites the named device's "complianceState" in every device list.
  void compliance(const std::string& device, const std::string& state) {
    // The rule runs during a later sync, after this function has returned, so it captures device
    // and state by value. Rules for different devices can be added together, and they stay in
    // force until transport->clear().
    transport->add(MsRule{.urlHas = "/managedDevices?$select", .rewrite = [=](Json& page) {
                            for (Json& d : page["value"]) {
                              if (js(d, "deviceName").ends_with(device))
                                d["complianceState"] = state;
                            }
                          }});
  }
};

TEST_F(AreasTest, BakeryShowsDevicesMailboxesFindingsAndPrinters) {
  const std::string summary = sync();
  EXPECT_TRUE(summary.starts_with("5 Benutzer, 5 Geräte (1 nicht konform), ")) << summary;
  EXPECT_NE(summary.find(", 6 Postfächer"), std::string::npos) << summary;
  EXPECT_NE(summary.find(", 4 Druckerzuordnungen"), std::string::npos) << summary;
  // The summary returned by sync() is also what the customer's status shows, behind the prefix "OK
  // – ".
  EXPECT_EQ(get(org).S("m365Status"), "OK – " + summary);

  ASSERT_EQ(live("WindowsComputer").size(), 3u);
  EXPECT_EQ(live("MobileDevice").size(), 2u);
  for (const char* s : {"-KASSE1", "-BUERO", "-FILIALE"}) {
    const Obj pc = computer(s);
    EXPECT_EQ(pc.S("managedBy"), "Intune") << s;
    EXPECT_EQ(pc.S("assetStatus"), "as.deployed") << s;
  }
  // The installed revision 6584 is below the 6899 offered further down, hence osCurrent is false,
  // and the operating system update comes first in the list.
  const Obj kasse = computer("-KASSE1");
  EXPECT_EQ(kasse.S("os"), "Windows 11 (10.0.26100.6584)");
  EXPECT_FALSE(kasse.B("osCurrent"));
  const Json& updates = kasse.P.at("updates");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(kasse.I("pendingUpdates"), int64_t(updates.size()));
  EXPECT_EQ(updates[0]["name"], "Windows 11 aktualisieren (kumulatives Update 2026-10)");
  EXPECT_EQ(updates[0]["kind"], "os");
  EXPECT_EQ(updates[0]["available"], "10.0.26100.6899");
  EXPECT_EQ(updates[0]["severity"], 8.1);
  EXPECT_EQ(updates[0]["exploit"], false);
  EXPECT_EQ(updates[0]["source"], "Defender");
  EXPECT_TRUE(computer("-BUERO").B("osCurrent"));
  const Json& apps = kasse.P.at("apps");
  // The strict comparison demands a sorted list in which no app name occurs twice. Starting at 1
  // keeps i - 1 in range and simply skips a list of fewer than two entries.
  for (size_t i = 1; i < apps.size(); ++i)
    EXPECT_LT(apps[i - 1]["name"].get<std::string>(), apps[i]["name"].get<std::string>());

  const Obj filiale = computer("-FILIALE");
  EXPECT_EQ(filiale.S("health"), "critical");
  const auto alerts = alertsOf(filiale.ID);
  ASSERT_EQ(alerts.size(), 1u);
  const Obj& a = alerts[0];
  EXPECT_EQ(a.S("displayName"), "Intune: Gerät nicht konform");
  // The key joins computer, monitor and finding. It identifies the condition, so a later sync can
  // tell whether an alert for it is already open.
  EXPECT_EQ(a.S("key"), filiale.ID + "|mon.m365.compliance|compliance");
  EXPECT_EQ(a.S("severity"), "warning");
  EXPECT_EQ(a.S("priority"), "medium");
  EXPECT_EQ(a.S("resolutionState"), "0");
  EXPECT_EQ(a.R1("org"), org);
  ASSERT_EQ(a.History.size(), 1u);
  EXPECT_EQ(a.History[0].What, "Warnung erstellt");
  EXPECT_EQ(a.History[0].By, "Microsoft 365-Abgleich");

  const auto boxes = live("Mailbox");
  EXPECT_EQ(boxes.size(), 6u);
  const Obj info = by("Mailbox", "mbxType", "SharedMailbox");
  EXPECT_EQ(info.R1("owner"), "");
  // Only personal mailboxes have an owner, and the link must hold from both ends: mailbox to owner
  // and owner back to mailbox.
  for (const Obj& m : boxes) {
    if (m.S("mbxType") != "UserMailbox") continue;
    const Obj owner = get(m.R1("owner"));
    EXPECT_EQ(owner.R1("mailbox"), m.ID) << m.S("address");
  }

  const Obj hp = by("Printer", "displayName", "HP LaserJet Pro M428fdw");
  EXPECT_EQ(hp.S("ipAddress"), "192.168.12.50");
  EXPECT_EQ(hp.S("connectionType"), "Netzwerk (TCP/IP)");
  // A printer model reported by several computers becomes one Printer object that counts its
  // devices. The 3 of the HP and the 1 of the Epson make up the 4 assignments in the summary.
  EXPECT_EQ(hp.I("deviceCount"), 3);
  EXPECT_EQ(hp.S("source"), "Intune (Remediation)");
  const Obj epson = by("Printer", "displayName", "EPSON TM-m30III Receipt");
  EXPECT_EQ(epson.S("connectionType"), "Lokal/USB");
  EXPECT_EQ(epson.I("deviceCount"), 1);
  EXPECT_EQ(kasse.P.at("printers").size(), 2u);

  // The bakery's Defender alert names a server that is no synced computer.
  const Obj inc =
      by("SecurityIncident", "source", "Microsoft Defender XDR · Defender for Endpoint");
  // The incident is kept although no device could be linked, but without a computer there is
  // nothing to hang a monitoring alert on.
  EXPECT_EQ(inc.R1("device"), "");
  for (const Obj& al : live("Alert"))
    EXPECT_EQ(al.S("key").find("mon.m365.defender"), std::string::npos);
}

TEST_F(AreasTest, ComparisonFindingsWithoutDefender) {
  // With the machine list unavailable the sync still completes. It notes the gap in the status and
  // takes its update findings from comparing versions, marked with the source "Vergleich".
  transport->fail("/api/machines");
  sync();
  EXPECT_NE(get(org).S("m365Status").find("Defender for Endpoint nicht verfügbar"),
            std::string::npos);
  const Obj kasse = computer("-KASSE1");
  const Json& updates = kasse.P.at("updates");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates[0]["name"], "Windows-Qualitätsupdate");
  EXPECT_EQ(updates[0]["available"], "10.0.26100.6899");
  EXPECT_EQ(updates[0]["source"], "Vergleich");
}

// Without Defender each app is measured against the newest version of that app on any stored
// computer, of every customer and of none, and in the run's own readings; of versions equal in
// value the text met first in store order is shown. A computer deleted, removed or updated
// lifts nothing afterwards.
TEST_F(AreasTest, ComparisonFindingsWeighEveryStoredComputer) {
  const std::string law = addOrg("Kanzlei", kLawTenant);
  const auto entry = [](const char* name, const char* version) {
    return Json{{"name", name}, {"version", version}};
  };
  // Stores a computer outside any sync and returns its ID. An empty owner leaves the "org"
  // relation out, which makes a computer that belongs to no customer.
  const auto stored = [&](const std::string& owner, Json apps) {
    clock += 1;  // one after another in store order
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "WindowsComputer";
      o.P["apps"] = std::move(apps);
      if (!owner.empty()) o.Rel["org"] = {owner};
      return tx.Add(std::move(o))->ID;
    });
  };
  const std::string lawPc =
      stored(law, Json::array({entry("Editor", "2.0"), entry("Viewer", "1.5.0")}));
  const std::string agentPc =
      stored("", Json::array({entry("Viewer", "1.5"), entry("Editor", "0")}));
  const std::string oldPc = stored(org, Json::array({entry("Zip", "9.1")}));

  // The tenant data is built by hand and given straight to applyTenant, so the test controls each
  // version. The device's id is also the key of its detected apps; the two must match for the apps
  // to reach the computer.
  m365Data d;
  for (auto [id, apps] :
       {std::pair<const char*, std::vector<std::pair<const char*, const char*>>>{
            "PC-1", {{"Editor", "1.0"}, {"Viewer", "1.4"}, {"Tool", "3.0"}, {"Zip", "9.0"}}},
        {"PC-2", {{"Tool", "2.0"}, {"Editor", "2"}}}}) {
    d.devices.push_back(Json{{"id", id},
                             {"deviceName", id},
                             {"operatingSystem", "Windows"},
                             {"osVersion", "10.0.26100.100"}});
    for (auto [name, version] : apps)
      d.detected[id].push_back(Json{{"displayName", name}, {"version", version}});
  }
  using Found = std::map<std::string, std::map<std::string, std::string>>;
  // Applies the same data on each call, so a difference between the two results comes only from
  // what the store holds. A computer without findings gets no entry in the map.
  const auto findings = [&] {
    app->store().Write([&](Tx& tx) { applyTenant(*app, tx, *tx.Mut(org), d); });
    Found out;  // computer → app → the version offered
    for (const Obj& c : live("WindowsComputer")) {
      if (auto u = c.P.find("updates"); u != c.P.end()) {
        for (const Json& f : u->second) out[c.S("displayName")][js(f, "app")] = js(f, "available");
      }
    }
    return out;
  };
  // Editor 1.0 is measured against the law firm's 2.0, while PC-2's "2" equals 2.0 and needs
  // nothing. Viewer is offered as "1.5.0" because that text was stored before the equal "1.5".
  // Tool 3.0 comes from PC-1 in the same run, and Zip 9.1 from the customer's own older computer.
  EXPECT_EQ(findings(), (Found{{"PC-1", {{"Editor", "2.0"}, {"Viewer", "1.5.0"}, {"Zip", "9.1"}}},
                               {"PC-2", {{"Tool", "3.0"}}}}));

  app->store().Write([&](Tx& tx) {
    // These are the three ways a reading can vanish: the object is marked deleted, removed
    // outright, or updated to a lower version. Afterwards Viewer falls to 1.4.9, and Zip has no
    // finding because PC-1's own 9.0 is now the newest.
    tx.Mut(lawPc)->Deleted = true;
    tx.Remove(oldPc);
    tx.Mut(agentPc)->P["apps"] = Json::array({entry("Viewer", "1.4.9")});
  });
  // Now the run's computers as the first run stored them are the newest for Editor and Zip.
  EXPECT_EQ(findings(),
            (Found{{"PC-1", {{"Editor", "2"}, {"Viewer", "1.4.9"}}}, {"PC-2", {{"Tool", "3.0"}}}}));
}

TEST_F(AreasTest, ComplianceAlertFollowsTheDevice) {
  // Ten syncs an hour apart with an unchanged state must leave one alert with a repeat count of 0;
  // a standing condition is not counted again at each run.
  for (int i = 0; i < 10; ++i) {
    clock += 3600;
    sync();
  }
  const std::string id = computer("-FILIALE").ID;
  auto alerts = alertsOf(id);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].I("repeatCount"), 0);

  transport->clear();
  compliance("-FILIALE", "compliant");
  sync();
  alerts = alertsOf(id);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].S("resolutionState"), "255");
  EXPECT_EQ(alerts[0].History.back().What, "Automatisch aufgelöst (Monitor wieder fehlerfrei)");

  // Non-compliant again, then in grace period: raised, then closed with a warning health.
  transport->clear();
  sync();
  // A closed alert is not reopened. The condition coming back makes a second object, so the
  // history of the first stays complete.
  ASSERT_EQ(alertsOf(id).size(), 2u);
  compliance("-FILIALE", "inGracePeriod");
  sync();
  for (const Obj& a : alertsOf(id)) EXPECT_EQ(a.S("resolutionState"), "255");
  EXPECT_EQ(computer("-FILIALE").S("health"), "warning");

  // A technician's close while still non-compliant: raised anew at the next sync.
  transport->clear();
  sync();
  app->store().Write([&](Tx& tx) {
    for (const Obj* a : tx.Live("Alert")) {
      if (a->S("resolutionState") != "255") tx.Mut(a)->P["resolutionState"] = "255";
    }
  });
  sync();
  // Adding the comparison counts the open alerts, as true adds 1. Closed ones from the earlier
  // steps are still in the list.
  int open = 0;
  for (const Obj& a : alertsOf(id)) open += a.S("resolutionState") != "255";
  EXPECT_EQ(open, 1);

  // A disabled monitor neither raises nor closes.
  app->store().Write([](Tx& tx) { tx.Mut("mon.m365.compliance")->P["enabled"] = false; });
  // Both directions are tried at once: the alert still open on one device would have to close, and
  // the other device would have to raise one. With the monitor disabled the open count stays at 1.
  compliance("-FILIALE", "compliant");
  compliance("-KASSE1", "noncompliant");
  sync();
  open = 0;
  for (const Obj& a : live("Alert")) open += a.S("resolutionState") != "255";
  EXPECT_EQ(open, 1);
  EXPECT_TRUE(alertsOf(computer("-KASSE1").ID).empty());
}

// A new compliance alert goes through the alert connector's rules like the agent's alerts.
TEST_F(AreasTest, NewComplianceAlertBecomesAnIncident) {
  // The connector and its template are stored before the first sync, so they are in place when the
  // alert is new. The rule matches the severity "warning" that compliance alerts carry and names
  // the template by its ID.
  app->store().Write([](Tx& tx) {
    Obj con;
    con.ID = "con.om";
    con.Class = "Connector";
    con.P["displayName"] = "Warnungs-Connector";
    con.P["type"] = "om";
    con.P["enabled"] = true;
    con.P["rules"] = Json::array({{{"name", "Warnungen → Vorfall"},
                                   {"severity", Json::array({"warning"})},
                                   {"template", "tpl.inc.monitoring"},
                                   {"enabled", true}}});
    tx.Add(std::move(con));
    Obj tpl;
    tpl.ID = "tpl.inc.monitoring";
    tpl.Class = "Template";
    tpl.P["displayName"] = "Vorfall aus der Überwachung";
    tpl.P["targetClass"] = "Incident";
    tpl.P["values"] = {{"classification", "cls.perf"}, {"impact", "2"}, {"urgency", "2"}};
    tx.Add(std::move(tpl));
  });
  sync();
  const Obj pc = computer("-FILIALE");
  auto alerts = alertsOf(pc.ID);
  ASSERT_EQ(alerts.size(), 1u);
  const std::string incident = alerts[0].R1("incident");
  ASSERT_FALSE(incident.empty());
  // An alert handed over to an incident moves from "0" to "248", which is still short of the
  // closed state "255". The links are checked in both directions below.
  EXPECT_EQ(alerts[0].S("resolutionState"), "248");
  const auto incidents = live("Incident");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0].ID, incident);
  EXPECT_EQ(incidents[0].R1("alert"), alerts[0].ID);
  EXPECT_EQ(incidents[0].S("source"), "src.om");
  EXPECT_EQ(incidents[0].R1("org"), pc.R1("org"));

  // The next sync finds the alert open and raises no second incident.
  sync();
  EXPECT_EQ(alertsOf(pc.ID).size(), 1u);
  EXPECT_EQ(live("Incident").size(), 1u);
}

TEST_F(AreasTest, MailboxRightsAndSizes) {
  transport->add(
      MsRule{.bodyHas = "Get-MailboxStatistics", .rewrite = [](Json& answer) {
               // The mailbox is recognised from the simulator's own answer, so this search must
               // run before the answer is replaced on the next line.
               const bool big = toLower(answer.dump()).find("sabine") != std::string::npos;
               answer = Json::object();
               answer["value"] = Json::array(
                   {{{"TotalItemSize", big ? "1 MB (1,048,576 bytes)" : "1 MB (1,048,575 bytes)"},
                     {"ItemCount", 4}}});
             }});
  transport->add(
      MsRule{.bodyHas = "Get-MailboxPermission", .rewrite = [](Json& answer) {
               auto perm = [](const char* user, const char* right, bool inherited, bool deny) {
                 Json e = Json::object();
                 e["User"] = user;
                 e["AccessRights"] = Json::array({right});
                 e["IsInherited"] = inherited;
                 e["Deny"] = deny;
                 return e;
               };
               Json list = Json::array();
               // Neither entry for thomas grants access, one being inherited and the other a
               // denial. The two spellings of Sabine's address resolve to the same user and give a
               // single link. "Buchhaltung" matches no user and is kept as text in permExtra.
               list.push_back(perm("NT AUTHORITY\\SELF", "FullAccess", false, false));
               list.push_back(perm("thomas@brandt.example", "FullAccess", true, false));
               list.push_back(perm("thomas@brandt.example", "FullAccess", false, true));
               list.push_back(perm("SMTP:Sabine@Brandt.example", "FullAccess", false, false));
               list.push_back(perm("sabine@brandt.example", "FullAccess", false, false));
               list.push_back(perm("Buchhaltung", "FullAccess", false, false));
               list.push_back(perm("Lesen", "ReadPermission", false, false));
               answer = Json{{"value", list}};
             }});
  sync();
  const Obj sabine = by("User", "upn", "sabine@brandt.example");
  const Obj box = get(sabine.R1("mailbox"));
  EXPECT_EQ(box.P.at("sizeMB"), 1.0);
  EXPECT_EQ(box.Rel.at("fullAccess"), std::vector<std::string>{sabine.ID});
  EXPECT_TRUE(box.S("permExtra").starts_with("Buchhaltung (Vollzugriff)")) << box.S("permExtra");
  const Obj shared = by("Mailbox", "mbxType", "SharedMailbox");
  // The size is cut to one decimal, not rounded: 1,048,575 bytes are 0.999999 MB and show as 0.9,
  // while one byte more gives exactly 1.0.
  EXPECT_EQ(shared.P.at("sizeMB"), 0.9);
}

TEST_F(AreasTest, DevicesAdoptKeepAgentDataAndTellOnlineState) {
  // The name differs from the one in Intune, so the serial number, here in lower case, is what
  // ties this computer to the synced device. It keeps its name after adoption, so from here on it
  // must be looked up by ID and not through computer("-KASSE1").
  const std::string handMade = app->store().Write([&](Tx& tx) {
    Obj pc;
    pc.Class = "WindowsComputer";
    pc.P["displayName"] = "Kasse alt";
    pc.P["serialNumber"] = "mj0f4k2a";
    pc.Rel["org"] = {org};
    return tx.Add(std::move(pc))->ID;
  });
  sync();
  const Obj adopted = get(handMade);
  EXPECT_EQ(adopted.S("displayName"), "Kasse alt");
  EXPECT_FALSE(adopted.S("intuneId").empty());

  const std::string buero = computer("-BUERO").ID;
  // Once an agent manages the computer, its last contact, system, memory and health outrank
  // Intune's values. Compliance still comes from Intune, so the computer ends up "healthy" and
  // "noncompliant" at the same time.
  app->store().Write([&](Tx& tx) {
    Obj* pc = tx.Mut(buero);
    pc->P["agentState"] = "managed";
    pc->P["lastSeen"] = "2025-12-31T23:59:00Z";
    pc->P["os"] = "Windows 11 Pro 24H2";
    pc->P["ramMB"] = 4096;
    pc->P["health"] = "healthy";
  });
  // The times are taken from the test clock to hit the limit exactly: a device last synced 9
  // minutes ago counts as online, one at 10 minutes no longer does.
  const Time now = Time::fromUnix(clock);
  transport->add(MsRule{.urlHas = "/managedDevices?$select", .rewrite = [&](Json& page) {
                          for (Json& d : page["value"]) {
                            const std::string name = js(d, "deviceName");
                            if (name.ends_with("-BUERO")) d["complianceState"] = "noncompliant";
                            if (name.ends_with("-KASSE1"))
                              d["lastSyncDateTime"] =
                                  formatRFC3339(now.add(-std::chrono::minutes(9)));
                            if (name.ends_with("-FILIALE"))
                              d["lastSyncDateTime"] =
                                  formatRFC3339(now.add(-std::chrono::minutes(10)));
                            // The phones now report Windows as their system. They were stored as
                            // mobile devices by the first sync and must stay so, which the
                            // unchanged counts of 2 and 3 at the end confirm.
                            if (name.starts_with("iPhone")) d["operatingSystem"] = "windows";
                          }
                        }});
  sync();
  const Obj agent = get(buero);
  EXPECT_EQ(agent.S("managedBy"), "Intune + Agent");
  EXPECT_EQ(agent.S("lastSeen"), "2025-12-31T23:59:00Z");
  EXPECT_EQ(agent.S("os"), "Windows 11 Pro 24H2");
  EXPECT_EQ(agent.I("ramMB"), 4096);
  EXPECT_EQ(agent.S("health"), "healthy");
  EXPECT_EQ(agent.S("compliance"), "noncompliant");
  EXPECT_EQ(get(handMade).S("onlineState"), "online");
  EXPECT_EQ(computer("-FILIALE").S("onlineState"), "unknown");
  EXPECT_EQ(live("MobileDevice").size(), 2u);
  EXPECT_EQ(live("WindowsComputer").size(), 3u);
}

TEST_F(AreasTest, AppsAndPoliciesCountWithoutHistoryNoise) {
  sync();
  const auto apps = live("IntuneApp");
  ASSERT_FALSE(apps.empty());
  for (const Obj& a : apps) EXPECT_FALSE(a.S("assignText").empty()) << a.S("displayName");
  const auto pols = live("IntunePolicy");
  ASSERT_FALSE(pols.empty());

  transport->add(MsRule{.urlHas = "/installSummary",
                        .rewrite = [](Json& s) { s["installedDeviceCount"] = 99; }});
  transport->add(MsRule{.urlHas = "/deviceStatusOverview", .rewrite = [](Json& s) {
                          // The three counts are distinct powers of two, so the expected sum 1 + 2
                          // + 4 = 7 can only come about when each of them is added exactly once.
                          s["errorCount"] = 1;
                          s["failedCount"] = 2;
                          s["conflictCount"] = 4;
                        }});
  sync();
  for (const Obj& a : live("IntuneApp")) {
    EXPECT_EQ(a.P.at("installed"), 99.0);
    // The install count has changed, yet the history still holds just one entry. Counters move at
    // nearly any sync and would otherwise bury the real changes.
    EXPECT_EQ(a.History.size(), 1u) << a.S("displayName");
  }
  // Not every policy has an error count. Without this flag the loop would also pass if none had
  // one.
  bool counted = false;
  for (const Obj& p : live("IntunePolicy")) {
    if (p.P.contains("errors")) {
      EXPECT_EQ(p.P.at("errors"), 7.0);
      counted = true;
    }
  }
  EXPECT_TRUE(counted);
}

TEST_F(AreasTest, DefenderAlertsOfTheLawFirmAndThePractice) {
  // The older alerts apply only while the Defender XDR alerts cannot be read.
  transport->fail("/security/alerts_v2");
  const std::string law = addOrg("Kanzlei", kLawTenant);
  sync(law);
  int incidents = 0;
  for (const Obj& inc : live("SecurityIncident")) {
    if (inc.R1("org") != law) continue;
    ++incidents;
    EXPECT_EQ(inc.S("source"), "Microsoft Defender");
    const Obj pc = get(inc.R1("device"));
    EXPECT_TRUE(pc.S("displayName").ends_with("-NB-02") || pc.S("displayName").ends_with("-NB-03"))
        << pc.S("displayName");
    const auto alerts = alertsOf(pc.ID);
    bool found = false;
    for (const Obj& a : alerts) {
      // The key ends in the Defender alert's own ID, so two alerts on the same computer remain two
      // separate monitoring alerts.
      if (a.S("key") != pc.ID + "|mon.m365.defender|mde|" + inc.S("externalId")) continue;
      found = true;
      EXPECT_EQ(a.S("severity"), "critical");
      EXPECT_EQ(a.S("displayName"), "Microsoft Defender: " + inc.S("displayName"));
    }
    EXPECT_TRUE(found) << inc.S("displayName");
  }
  EXPECT_EQ(incidents, 2);

  // A technician's status stays; Defender resolving the alert closes its monitoring alert.
  const Obj nb02 = by("SecurityIncident", "secSeverity", "high");
  // This status is set by hand and must survive the next sync, although Defender reports the alert
  // as resolved at the same time. Only the monitoring alert follows Defender.
  app->store().Write([&](Tx& tx) { tx.Mut(nb02.ID)->P["secStatus"] = "investigating"; });
  transport->add(MsRule{.urlHas = "/api/alerts", .rewrite = [&](Json& page) {
                          for (Json& a : page["value"]) {
                            if (js(a, "id") == nb02.S("externalId")) a["status"] = "Resolved";
                          }
                        }});
  sync(law);
  EXPECT_EQ(get(nb02.ID).S("secStatus"), "investigating");
  EXPECT_EQ(get(nb02.ID).S("defenderAction"), nb02.S("defenderAction"));
  for (const Obj& a : alertsOf(nb02.R1("device"))) {
    if (a.S("key").ends_with("|mde|" + nb02.S("externalId"))) {
      EXPECT_EQ(a.S("resolutionState"), "255");
    }
  }

  // The practice's alert is resolved already and raises nothing; it has no printer package.
  const std::string practice = addOrg("Praxis", kAreasPractice);
  transport->clear();
  // clear() has also dropped the failure set at the start, so it is set again to keep the sync on
  // the older alerts.
  transport->fail("/security/alerts_v2");
  postureItem script;
  // The posture hook is a way to look at the collected data in the middle of a sync. It writes to
  // the local variable by reference, so no sync may run after that variable is gone.
  tenantEvaluation(*app).posture = [&](App&, Tx&, Obj&, const m365Data& d) {
    script = d.extraPosture.at("printerScript");
  };
  sync(practice);
  // OK has three states. False means the script list was read and the package is not in it; a list
  // that could not be read leaves OK without a value.
  EXPECT_EQ(script.OK, std::optional<bool>(false));
  EXPECT_EQ(script.Detail, "Skriptpaket „Pelkar – Drucker-Inventar“ fehlt in Intune");
  const Obj empf = by("SecurityIncident", "secSeverity", "low");
  EXPECT_FALSE(empf.R1("device").empty());
  EXPECT_TRUE(alertsOf(empf.R1("device")).size() <= 1u);
  for (const Obj& a : alertsOf(empf.R1("device")))
    EXPECT_EQ(a.S("key").find("mon.m365.defender"), std::string::npos);
}

TEST_F(AreasTest, PrinterOutputsThatReadAndThatDoNot) {
  sync();
  const std::string kasse = computer("-KASSE1").ID;
  ASSERT_EQ(get(kasse).P.at("printers").size(), 2u);
  // Puts the given text in place of what the script reported for the one computer, syncs, and
  // returns the printers then stored. Clearing first ensures that only the newest text applies.
  auto output = [&](std::string text) {
    transport->clear();
    transport->add(MsRule{.urlHas = "/deviceRunStates", .rewrite = [=](Json& page) {
                            for (Json& r : page["value"]) {
                              if (js(r["managedDevice"], "deviceName").ends_with("-KASSE1"))
                                r["preRemediationDetectionScriptOutput"] = text;
                            }
                          }});
    sync();
    return get(kasse).P.at("printers");
  };
  // The calls build on each other. Unreadable output keeps the 2 printers from the first sync, a
  // readable single object replaces them with 1, and a valid empty list removes that one too.
  EXPECT_EQ(output(R"([{"n":"HP LaserJet Pro M428fdw","d":"HP)").size(), 2u);  // cut off
  EXPECT_EQ(output(R"({"n":"Zebra","d":"ZDesigner","p":"USB002","t":"Local"})").size(), 1u);
  EXPECT_EQ(output("[]").size(), 0u);
}

TEST_F(AreasTest, RefusedScriptListCutsItsErrorOnACharacterBoundary) {
  postureItem script;
  tenantEvaluation(*app).posture = [&](App&, Tx&, Obj&, const m365Data& d) {
    script = d.extraPosture.at("printerScript");
  };
  // One of the two lengths puts byte 120 inside a two-byte character, whatever the prefix.
  for (const std::string lead : {"", "x"}) {
    // Each "ä" takes two bytes, so the 200 bytes of text are well over the limit and must be cut.
    // The extra "x" shifts every character by one byte; a cut at a fixed byte would split one in
    // exactly one of the two rounds and leave invalid UTF-8.
    transport->clear();
    std::string message = lead;
    for (int i = 0; i < 100; ++i) message += "ä";
    transport->add(MsRule{.urlHas = "/deviceHealthScripts?", .status = 403, .body = message});
    sync();
    EXPECT_FALSE(script.OK.has_value());
    EXPECT_TRUE(script.Detail.starts_with("Wartungen (deviceHealthScripts) nicht lesbar: "));
    EXPECT_TRUE(script.Detail.ends_with("…"));
    EXPECT_TRUE(validUtf8(script.Detail)) << lead;
  }
}

}  // namespace
}  // namespace pelkar
