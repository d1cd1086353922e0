// The security data of the simulated tenants in process: the device-control builders and
// recognition, the text hash, and the Defender XDR seed.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/msgraph.h"
#include "m365sim/graph/device_control.h"
#include "m365sim/graph/patch.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::kLawFirmId;
using testing::kPracticeId;
using testing::kProviderId;

TEST(DeviceControl, BuildersAndFlatLines) {
  // The empty mode is not "block", so this is the auditing form. The ASSERT guards index 3, which
  // is used next.
  const Json s = simDCSettings("", "all", "ok");
  ASSERT_EQ(s.size(), 4u);
  // The path takes one rule of the fourth setting, then its first child and that child's first
  // group. The children found there are the rule's fields, with the name at index 0.
  const Json rule = s[3]["settingInstance"]["groupSettingCollectionValue"][0]["children"][0]
                     ["groupSettingCollectionValue"][0]["children"];
  // Any mode but "block" audits; the first rule names both groups, the second only one.
  EXPECT_EQ(rule[0]["simpleSettingValue"]["value"],
            "Wechseldatenträger – nur Überwachung (noch keine Sperre)");
  EXPECT_EQ(rule.size(), 4u);
  const Json second = s[3]["settingInstance"]["groupSettingCollectionValue"][1]["children"][0]
                       ["groupSettingCollectionValue"][0]["children"];
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(js(second[1], "settingDefinitionId").find("includedidlist") != std::string::npos, true);
  // With no ids given, the field after the name must still carry an array and not null.
  const Json empty =
      simDCRuleData("x", {}, {}, {})[0]["groupSettingCollectionValue"][0]["children"];
  EXPECT_EQ(empty[1]["groupSettingCollectionValue"], Json::array());
  // Each setting becomes one line: definition id, colon, value. The rule collection has no single
  // value, so its line stops after the colon.
  const Json flat = simDCFlat(s);
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_TRUE(flat[0].get<std::string>().ends_with("devicecontrolenabled_1"));
  EXPECT_TRUE(flat[3].get<std::string>().ends_with(": "));
  // The number and the text are skipped. The empty object still gives a line, with both halves
  // empty.
  EXPECT_EQ(simDCFlat(Json::array({1, "x", Json::object()})), Json::array({": "}));
  const Json p = simDCPolicyObj(s);
  EXPECT_EQ(p["createdDateTime"], p["lastModifiedDateTime"]);
  // The same settings built twice must give two ids, so one tenant can hold several such policies.
  EXPECT_NE(simDCPolicyObj(s)["id"], p["id"]);
  EXPECT_TRUE(RE2::FullMatch(js(simDCEntry("deny", "0")[2]["simpleSettingValue"], "value"),
                             R"(\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\})"));
}

TEST(DeviceControl, Recognition) {
  // Puts a plain text before the real setting, so recognition must step over an element that is no
  // object.
  const auto withDef = [](const std::string& def) {
    return Json{{"settings",
                 Json::array({"text", Json{{"settingInstance", {{"settingDefinitionId", def}}}}})}};
  };
  const struct {
    Json body;
    bool dc;
  } cases[] = {
      {Json{{"templateReference", {{"templateId", kDCTemplateId}}}}, true},
      {withDef("device_vendor_msft_defender_configuration_devicecontrolenabled"), true},
      {withDef("x_DeviceControl_y"), false},
      {withDef("device_vendor_msft_defender_configuration_defaultenforcement"), false},
      {Json{{"settings", "devicecontrol"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(simIsDC(c.body), c.dc) << c.body.dump();
}

TEST(Vulnerabilities, Hash) {
  EXPECT_EQ(simHash(""), 18652613u);
  EXPECT_EQ(simHash("abc"), 440920331u);
  // Worked through for 440920331: the remainder by 3 is 2, giving 3. Divided by 7 it is 62988618,
  // whose remainder by 30000 is 18618, giving 38618. The different divisors draw several unlike
  // numbers from one hash.
  const uint32_t h = simHash("abc");
  EXPECT_EQ(h % 3 + 1, 3u);
  EXPECT_EQ(h / 7 % 30000 + 20000, 38618u);
  EXPECT_EQ(h / 8 % 30000 + 20000, 25041u);
  EXPECT_EQ(h / 9 % 30000 + 20000, 21147u);
}

TEST(Xdr, SeedPerTenant) {
  auto sim = testing::quickSim();
  const struct {
    const char* id;
    size_t alerts, incidents;
  } rows[] = {
      {kLawFirmId, 4, 3}, {testing::kBakeryId, 3, 3}, {kPracticeId, 2, 2}, {kProviderId, 0, 0}};
  // The three networks reserved for documentation, so that no seeded address belongs to a real
  // host.
  const RE2 testNet(R"((192\.0\.2|198\.51\.100|203\.0\.113)\.\d{1,3})");
  std::vector<std::string> resolved;
  for (const auto& row : rows) {
    const simTenant& t = sim->tenants.at(row.id);
    EXPECT_EQ(t.XdrAlerts.size(), row.alerts);
    EXPECT_EQ(t.XdrIncidents.size(), row.incidents);
    for (const Json& a : t.XdrAlerts) {
      // An open alert has no resolvedDateTime key at all, which accounts for the difference of one
      // key.
      EXPECT_EQ(a.size(), a.contains("resolvedDateTime") ? 24u : 23u);
      if (a.contains("resolvedDateTime")) resolved.push_back(js(a, "id"));
      for (const Json& e : a["evidence"]) {
        if (e.contains("ipAddress")) {
          EXPECT_TRUE(RE2::FullMatch(js(e, "ipAddress"), testNet));
        }
      }
    }
  }
  // The order is that of the rows above and, within a tenant, of its alert list.
  EXPECT_EQ(resolved, (std::vector<std::string>{"fa638901000000004", "fa638902000000007",
                                                "da638903000000008_-1"}));
  const simTenant& law = sim->tenants.at(kLawFirmId);
  const Json& inc = law.XdrIncidents[0];
  EXPECT_EQ(inc["id"], "41");
  EXPECT_EQ(inc["severity"], "medium");
  EXPECT_EQ(inc["status"], "active");
  EXPECT_EQ(inc["alerts"].size(), 2u);
  EXPECT_EQ(law.XdrAlerts[0]["providerAlertId"], "638901000000001_-1");
  EXPECT_EQ(law.XdrAlerts[2]["providerAlertId"], "ad638901000000003");
  // Looked up from the seeded devices, since the evidence must point at the same device. The check
  // for empty keeps two missing ids from passing as a match.
  std::string aad;
  for (const Json& d : law.Devices) {
    if (js(d, "deviceName") == "HARTMANN-NB-03") aad = js(d, "azureADDeviceId");
  }
  EXPECT_FALSE(aad.empty());
  EXPECT_EQ(law.XdrAlerts[0]["evidence"][0]["azureAdDeviceId"], aad);
  const simTenant& bakery = sim->tenants.at(testing::kBakeryId);
  // Here the field is present with an empty text.
  EXPECT_EQ(bakery.XdrAlerts[0]["evidence"][0]["azureAdDeviceId"], "");
}

TEST(Hunting, TableDevicesAreSeededDevices) {
  auto sim = testing::quickSim();
  // Spans let two tables of different length go through one loop.
  for (const auto& table :
       {std::span<const simUsb>(simUsbSeed), std::span<const simUsb>(simUsbBlocked)}) {
    for (const simUsb& u : table) {
      bool found = false;
      for (const Json& d : sim->tenants.at(std::string(u.tenant)).Devices) {
        // The device must belong to the tenant named in the same row; a match in another tenant
        // does not count.
        found = found || js(d, "deviceName") == u.device;
      }
      EXPECT_TRUE(found) << u.device;
    }
  }
}

}  // namespace
}  // namespace pelkar
