// Defender XDR alerts as security incidents: evidence rows, the law firm's and the bakery's
// alerts through the App's simulator, and the status rules on rewritten answers.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::kLawTenant;

// Checks how Defender alerts become evidence rows, security incidents, monitoring alerts and the
// defenderXdr checklist item. The evidence test calls evidenceRow on small records. Most of the
// others sync the law firm once against the simulator, script a change to the answers with
// rewriteAlerts or a failure, sync again and compare the stored objects. Incidents are found by
// Microsoft's alert id, which stays the same across syncs, so a second sync has to update them and
// not add new ones.
TEST(Evidence, RowsByKind) {
  // Takes the fields by value and adds the type to its own copy; the kind is the part of the type
  // name that evidenceRow chooses by.
  auto ev = [](const char* kind, Json fields) {
    fields["@odata.type"] = std::string("#microsoft.graph.security.") + kind;
    return fields;
  };
  // The rows cover preferences and gaps: a DNS name wins over the host name, doubled backslashes
  // at the end of a path become one, a hash is cut to 16 characters, an empty country is dropped,
  // and an unknown kind keeps its own name as type.
  const struct {
    Json in;
    const char *type, *value;
  } cases[] = {
      {ev("deviceEvidence", {{"hostName", "pc1"}, {"osPlatform", "Windows11"}}), "Gerät",
       "pc1 (Windows11)"},
      {ev("deviceEvidence", {{"deviceDnsName", "pc1.x.de"}, {"hostName", "pc1"}}), "Gerät",
       "pc1.x.de"},
      {ev("userEvidence", {{"userAccount", {{"accountName", "anna"}, {"displayName", "Anna"}}}}),
       "Benutzer", "Anna"},
      {ev("fileEvidence", {{"fileDetails",
                            {{"filePath", "C:\\Temp\\\\"},
                             {"fileName", "a.exe"},
                             {"sha256", "0123456789abcdef01"}}}}),
       "Datei", "C:\\Temp\\a.exe · SHA256 0123456789abcdef…"},
      {ev("fileEvidence", {{"fileDetails", {{"fileName", "a.exe"}, {"sha256", "abc"}}}}), "Datei",
       "a.exe · SHA256 abc…"},
      {ev("ipEvidence", {{"ipAddress", "192.0.2.1"}, {"countryLetterCode", ""}}), "IP-Adresse",
       "192.0.2.1"},
      {ev("processEvidence", {{"imageFile", {{"fileDetails", {{"fileName", "cmd.exe"}}}}}}),
       "Prozess", "cmd.exe"},
      {ev("analyzedMessageEvidence", {{"subject", "Rechnung"},
                                      {"senderIp", "192.0.2.9"},
                                      {"p1Sender", {{"emailAddress", "x@example.com"}}}}),
       "E-Mail", "Rechnung – von 192.0.2.9 x@example.com"},
      {ev("registryKeyEvidence", {{"name", " HKLM\\Run "}}), "Registrierung", "HKLM\\Run"},
      {ev("somethingNewEvidence", {{"url", "https://a.example"}}), "somethingNewEvidence",
       "https://a.example"},
  };
  for (const auto& c : cases) {
    const Json row = evidenceRow(c.in);
    EXPECT_EQ(row["type"], c.type) << c.in.dump();
    EXPECT_EQ(row["value"], c.value) << c.in.dump();
  }
  // Verdict and remediation are passed on untranslated. Roles that are no text are printed, and a
  // null leaves an empty entry, hence the trailing comma and space.
  const Json row = evidenceRow(ev("urlEvidence", {{"url", "u"},
                                                  {"verdict", "malicious"},
                                                  {"remediationStatus", "blocked"},
                                                  {"roles", {"attacker", 3, nullptr}}}));
  EXPECT_EQ(row["verdict"], "malicious");
  EXPECT_EQ(row["remediation"], "blocked");
  EXPECT_EQ(row["roles"], "attacker, 3, ");
}

class SecurityTest : public testing::SyncFixture {
 protected:
  void SetUp() override {
    // Has to run first, because it creates the app and the store that the lines below write to.
    SyncFixture::SetUp();
    app->store().Write([](Tx& tx) {
      Obj m;
      // Monitoring alerts carry this id as the second part of their key, which defenderAlerts()
      // searches for.
      m.ID = "mon.m365.defender";
      m.Class = "Monitor";
      m.P["displayName"] = "Microsoft Defender: Warnung";
      m.P["alertPriority"] = "high";
      m.P["enabled"] = true;
      tx.Add(std::move(m));
    });
    law = addOrg("Kanzlei", kLawTenant);
  }

  std::vector<Obj> incidentsOf(const std::string& oid) {
    std::vector<Obj> out;
    for (Obj& o : live("SecurityIncident")) {
      if (o.R1("org") == oid) out.push_back(o);
    }
    return out;
  }
  std::vector<Obj> defenderAlerts() {
    std::vector<Obj> out;
    for (Obj& a : live("Alert")) {
      // The bars on both sides make the search match a whole part of the key and not the beginning
      // of a longer monitor id.
      if (a.S("key").find("|mon.m365.defender|") != std::string::npos) out.push_back(a);
    }
    return out;
  }
  bool open(const Obj& a) { return a.S("resolutionState") != "255"; }
  // Changes the listed alerts before the client sees them.
  void rewriteAlerts(std::function<void(Json& alert)> fn) {
    // The rule outlives this call, so it holds its own copy of the function. What that function
    // captures by reference must live until the last sync of the test.
    transport->add(MsRule{.urlHas = "/security/alerts_v2", .rewrite = [fn](Json& page) {
                            for (Json& a : page["value"]) fn(a);
                          }});
  }
  Json posture(const std::string& oid) { return get(oid).P.at("posture"); }

  std::string law;
};

TEST_F(SecurityTest, LawFirmAlertsBecomeIncidentsAndMonitoringAlerts) {
  sync(law);
  ASSERT_EQ(incidentsOf(law).size(), 4u);

  const Obj ps = by("SecurityIncident", "externalId", "da638901000000001_-1");
  EXPECT_EQ(ps.S("source"), "Microsoft Defender XDR · Defender for Endpoint");
  EXPECT_EQ(ps.S("serviceSource"), "Defender for Endpoint");
  EXPECT_EQ(ps.S("detectionSource"), "Defender for Endpoint (EDR)");
  EXPECT_EQ(ps.S("secSeverity"), "medium");
  EXPECT_EQ(ps.S("secStatus"), "new");
  EXPECT_EQ(ps.S("mitre"), "T1059.001, T1027, T1204.002");
  EXPECT_EQ(ps.S("incidentName"),
            "Mehrstufiger Vorfall mit Ausführung und Schadsoftware auf mehreren Endpunkten");
  EXPECT_EQ(ps.S("incidentExternalId"), "41");
  EXPECT_EQ(ps.S("defenderAction"), "Neu – noch nicht untersucht");
  EXPECT_TRUE(ps.S("affectedUser").starts_with("stefan.vogel@")) << ps.S("affectedUser");
  EXPECT_TRUE(ps.S("detectedAt").ends_with("Z")) << ps.S("detectedAt");
  // Follows the stored relation to the computer, so the check covers the matching itself and not
  // just the device name from the evidence.
  const Obj nb03 = get(ps.R1("device"));
  EXPECT_TRUE(nb03.S("displayName").ends_with("-NB-03")) << nb03.S("displayName");
  ASSERT_EQ(ps.P.at("evidence").size(), 4u);
  EXPECT_EQ(ps.P.at("evidence")[0]["type"], "Gerät");

  const Obj mal = by("SecurityIncident", "externalId", "da638901000000002_-1");
  EXPECT_EQ(mal.S("determination"), "Echter Treffer – Schadsoftware");
  EXPECT_EQ(mal.S("threatName"), "Trojan:Win32/Wacatac.B!ml");
  EXPECT_EQ(mal.S("secStatus"), "investigating");
  std::string file;
  // The order of evidence rows is not assumed; the file row is found by its type.
  for (const Json& r : mal.P.at("evidence")) {
    if (r["type"] == "Datei") file = r["value"];
  }
  EXPECT_TRUE(RE2::FullMatch(file, R"(.*\\Rechnung_2026-1047\.pdf\.exe · SHA256 [0-9a-f]{16}…)"))
      << file;

  const Obj zap = by("SecurityIncident", "externalId", "fa638901000000004");
  EXPECT_EQ(zap.S("secStatus"), "resolved");
  EXPECT_EQ(zap.S("determination"), "Echter Treffer – Phishing");
  EXPECT_FALSE(zap.S("resolvedAt").empty());
  // This incident concerns a mail, so there is no computer to relate it to, and for the same
  // reason it does not reach monitoring.
  EXPECT_TRUE(zap.R1("device").empty());

  // Only the medium and the high alert on a synced notebook are passed to monitoring.
  const auto alerts = defenderAlerts();
  ASSERT_EQ(alerts.size(), 2u);
  for (const Obj& a : alerts) {
    const Obj pc = get(a.R1("computer"));
    // The order of the two alerts is not assumed either, so the severity tells them apart: medium
    // arrives as "warning", high as "critical".
    if (a.S("severity") == "warning") {
      EXPECT_EQ(a.S("displayName"),
                "Microsoft Defender: Verdächtiges PowerShell-Befehlszeilenargument");
      EXPECT_TRUE(pc.S("displayName").ends_with("-NB-03"));
      // The key joins computer, monitor, source and Microsoft's alert id, so the same alert gets
      // the same key at each sync.
      EXPECT_EQ(a.S("key"), pc.ID + "|mon.m365.defender|xdr|da638901000000001_-1");
    } else {
      EXPECT_EQ(a.S("severity"), "critical");
      EXPECT_EQ(a.S("displayName"),
                "Microsoft Defender: Schadsoftware blockiert: 'Trojan:Win32/Wacatac.B!ml'");
      EXPECT_TRUE(pc.S("displayName").ends_with("-NB-02"));
      EXPECT_EQ(a.S("key"), pc.ID + "|mon.m365.defender|xdr|da638901000000002_-1");
    }
  }

  const Json xdr = posture(law).at("defenderXdr");
  EXPECT_EQ(xdr["ok"], true);
  // Four alerts minus the resolved phishing mail leave three open. The last number counts
  // Microsoft's incidents, which group alerts, and not the stored objects.
  EXPECT_EQ(xdr["detail"], "4 Warnungen gelesen, 3 offen, 3 Vorfälle");

  // The bakery's brute-force alert names a server that is no synced computer.
  sync();
  const Obj brute = by("SecurityIncident", "externalId", "da638902000000005_-1");
  EXPECT_EQ(brute.R1("org"), org);
  EXPECT_TRUE(brute.R1("device").empty());
  EXPECT_TRUE(brute.S("deviceName").starts_with("brandt-srv01.")) << brute.S("deviceName");
  // Still the law firm's two: an alert without a matching computer becomes an incident but no
  // monitoring alert.
  EXPECT_EQ(defenderAlerts().size(), 2u);
}

TEST_F(SecurityTest, StatusFollowsMicrosoftOnlyWhenItResolves) {
  sync(law);
  const Obj ps = by("SecurityIncident", "externalId", "da638901000000001_-1");
  // Stands for a technician's change in the program, which the next sync must respect.
  app->store().Write([&](Tx& tx) { tx.Mut(ps.ID)->P["secStatus"] = "investigating"; });

  // Microsoft's own progress does not overwrite the technician's status; an alert without a
  // severity is informational, and one that is gone from the list stays as it was.
  rewriteAlerts([](Json& a) {
    if (js(a, "id") == "da638901000000001_-1") a["status"] = "inProgress";
    if (js(a, "id") == "ad638901000000003") a.erase("severity");
  });
  transport->add(MsRule{.urlHas = "/security/alerts_v2", .rewrite = [](Json& page) {
                          Json& v = page["value"];
                          for (size_t i = 0; i < v.size(); ++i) {
                            // The post-decrement keeps the index on the element that moves up. At
                            // index 0 the unsigned value wraps to its maximum and the loop's
                            // increment brings it back to 0.
                            if (js(v[i], "id") == "fa638901000000004") v.erase(i--);
                          }
                        }});
  sync(law);
  EXPECT_EQ(get(ps.ID).S("secStatus"), "investigating");
  // Microsoft's progress is still visible, but in a field of its own beside the technician's
  // status.
  EXPECT_EQ(get(ps.ID).S("defenderAction"), "In Untersuchung (Microsoft Defender)");
  EXPECT_EQ(by("SecurityIncident", "externalId", "ad638901000000003").S("secSeverity"),
            "informational");
  const Obj zap = by("SecurityIncident", "externalId", "fa638901000000004");
  // Absence from the list is not a removal: the incident keeps its status and does not get the
  // mark that other synced objects receive.
  EXPECT_FALSE(zap.B("m365Removed"));
  EXPECT_EQ(zap.S("secStatus"), "resolved");
  EXPECT_EQ(incidentsOf(law).size(), 4u);

  // "redirected" resolves the incident and closes its open monitoring alert; "resolved" the same.
  transport->clear();
  // After this, one alert is redirected, two are resolved and one is untouched. All but the last
  // are resolved as incidents, while the checklist counts the redirected one as open and reports
  // 2.
  rewriteAlerts([](Json& a) {
    if (js(a, "id") == "da638901000000001_-1") a["status"] = "redirected";
    if (js(a, "id") == "da638901000000002_-1") a["status"] = "resolved";
  });
  sync(law);
  EXPECT_EQ(get(ps.ID).S("secStatus"), "resolved");
  EXPECT_EQ(by("SecurityIncident", "externalId", "da638901000000002_-1").S("secStatus"),
            "resolved");
  const auto alerts = defenderAlerts();
  ASSERT_EQ(alerts.size(), 2u);
  for (const Obj& a : alerts) EXPECT_FALSE(open(a)) << a.S("key");
  // The checklist counts by Microsoft's own status: a redirected alert is not resolved there.
  EXPECT_EQ(posture(law).at("defenderXdr")["detail"], "4 Warnungen gelesen, 2 offen, 3 Vorfälle");
}

TEST_F(SecurityTest, MatchingByEntraIdAndLabelsWithoutIncidents) {
  sync(law);
  // The second alert's computer lends its Entra id to the first alert below. The first alert
  // belonged to a different notebook, so a changed relation can only come from that id.
  const Obj nb02 = get(by("SecurityIncident", "externalId", "da638901000000002_-1").R1("device"));
  ASSERT_FALSE(nb02.S("entraDeviceId").empty());
  // Saved before the incident list is made to fail, because the later check is that this name
  // survives a sync that could not read it.
  const std::string incident =
      by("SecurityIncident", "externalId", "da638901000000001_-1").S("incidentName");
  ASSERT_FALSE(incident.empty());
  // The device id alone finds the computer, whatever name the evidence carries; an unknown
  // classification leaves the determination alone, and an unread incident list the name.
  transport->fail("/security/incidents");
  rewriteAlerts([&](Json& a) {
    if (js(a, "id") != "da638901000000001_-1") return;
    a["evidence"][0]["deviceDnsName"] = "renamed.example";
    a["evidence"][0]["azureAdDeviceId"] = nb02.S("entraDeviceId");
    a["classification"] = "unknown";
    a["determination"] = "phishing";
  });
  sync(law);
  const Obj ps = by("SecurityIncident", "externalId", "da638901000000001_-1");
  EXPECT_EQ(ps.R1("device"), nb02.ID);
  EXPECT_EQ(ps.S("deviceName"), "renamed.example");
  // With a known classification the text would begin with that, as in "Echter Treffer – Phishing";
  // here only the determination is left.
  EXPECT_EQ(ps.S("determination"), "Phishing");
  EXPECT_EQ(ps.S("incidentName"), incident);
  // The incident count comes from the list that failed and is therefore 0, while the alerts are
  // still counted in full.
  EXPECT_EQ(posture(law).at("defenderXdr")["detail"], "4 Warnungen gelesen, 3 offen, 0 Vorfälle");
}

TEST_F(SecurityTest, RefusedAlertsChangeNothingAndTheOlderAlertsApply) {
  sync(law);
  const Obj before = by("SecurityIncident", "externalId", "da638901000000001_-1");

  transport->fail("/security/alerts_v2");
  sync(law);
  const Obj after = get(before.ID);
  EXPECT_EQ(after.P, before.P);
  // Equal properties are not enough: the object must not have been written at all, or each refused
  // sync would make it look changed.
  EXPECT_EQ(after.Modified, before.Modified);
  // The Defender for Endpoint alerts of the fallback join the four.
  int older = 0;
  // Adds 1 for each match. The source has no "XDR" part, which tells the fallback's incidents from
  // the four read before.
  for (const Obj& o : incidentsOf(law)) older += o.S("source") == "Microsoft Defender";
  EXPECT_GT(older, 0);
  const Json xdr = posture(law).at("defenderXdr");
  // A refused list says nothing about the tenant's protection, so the item explains the error and
  // gives no verdict.
  EXPECT_FALSE(xdr.contains("ok"));
  EXPECT_TRUE(xdr["detail"].get<std::string>().starts_with(
      "Graph Security (alerts_v2) nicht lesbar: Microsoft 403"))
      << xdr["detail"];
}

TEST_F(SecurityTest, RefusedAlertsDetailIsCutOnACharacterBoundary) {
  // One of the two messages puts an "ü" across byte 120 of the error text.
  for (const std::string lead : {"", "x"}) {
    // Drops the rule of the previous round, so that its message cannot answer in place of the new
    // one.
    transport->clear();
    std::string msg = lead;
    // Each "ü" takes two bytes, so the 200 bytes exceed the limit of 120 in both rounds. The extra
    // "x" moves the characters by one byte, which puts the cut inside a character in exactly one
    // round.
    for (int i = 0; i < 100; ++i) msg += "ü";
    transport->add(MsRule{.urlHas = "/security/alerts_v2", .status = 403, .body = msg});
    sync(law);
    const std::string detail = posture(law).at("defenderXdr")["detail"];
    constexpr std::string_view prefix = "Graph Security (alerts_v2) nicht lesbar: ";
    EXPECT_TRUE(validUtf8(detail)) << lead;
    EXPECT_TRUE(detail.starts_with(prefix) && detail.ends_with("…")) << detail;
    EXPECT_LE(detail.size(), prefix.size() + 120 + std::string_view("…").size()) << detail;
    // A cut inside a character steps back one byte, to 119, and otherwise stays at 120. Together
    // the bounds rule out both a split character and a cut that drops more than needed.
    EXPECT_GE(detail.size(), prefix.size() + 119 + std::string_view("…").size()) << detail;
  }
}

TEST_F(SecurityTest, RefusedAlertsApplyNothing) {
  m365Data d;
  d.security.err = "Microsoft 403";
  // An alert beside the error makes the test meaningful: with an empty list nothing would be
  // stored anyway.
  d.security.alerts.push_back(Json{{"id", "x"}});
  const bool applied = app->store().Write([&](Tx& tx) {
    ApplyRun run(*app, tx, *tx.Mut(law), d);
    return applySecurity(run);
  });
  // The return value tells the caller that nothing was applied. There was no earlier sync in this
  // test, so any incident found below would come from this run.
  EXPECT_FALSE(applied);
  EXPECT_TRUE(incidentsOf(law).empty());
}

}  // namespace
}  // namespace pelkar
