/*
 * Builds the JSON of device-control policies and reusable groups from the bottom up, recognises
 * such policies in request bodies and seeds a tenant with them. Small helpers make single setting
 * instances, which are nested into entries, rules and finally the settings list that
 * simDCPolicyObj wraps into a policy record. Groups and policies are tied together only by id: a
 * rule names the groups it includes or excludes, so groups have to be built before the settings
 * that refer to them. Results are returned by value, and simSeedDeviceControl is the one function
 * here that changes a tenant.
 */
#include "m365sim/graph/device_control.h"

#include <cstring>

#include "base/crypto.h"
#include "base/msgraph.h"
#include "m365sim/core/cfg.h"

namespace pelkar {

namespace {

constexpr std::string_view kDescription =
    "Von Pelkar (TOLVI IT-Systemhaus) verwaltet – nicht manuell ändern.";
constexpr std::string_view kCfg = "device_vendor_msft_defender_configuration_";
// The braces around ruleid, and around groupid below, are part of the definition id and are sent
// as they stand. Ids are therefore joined with cat or +; fmt::format would take the braces for a
// replacement field.
constexpr std::string_view kRule =
    "device_vendor_msft_defender_configuration_devicecontrol_policyrules_{ruleid}";
constexpr std::string_view kGroup =
    "device_vendor_msft_defender_configuration_devicecontrol_policygroups_{groupid}_groupdata";
constexpr std::string_view kNs = "#microsoft.graph.deviceManagementConfiguration";

std::string cat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// Takes the real clock, since the builders are handed no simulator to ask for its time. Whole
// seconds only.
std::string nowText() {
  return formatRFC3339(Time::now().truncateToSeconds());
}

// Unlike simDCChoice, this takes complete choice values and does not put `def` in front of them,
// so callers pass for example mask + "_1".
Json choiceCollection(std::string_view def, const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& v : values) {
    list.push_back(Json{{"value", v}, {"children", Json::array()}});
  }
  return Json{{"@odata.type", cat(kNs, "ChoiceSettingCollectionInstance")},
              {"settingDefinitionId", def},
              {"choiceSettingCollectionValue", std::move(list)}};
}

// The outer shell of a top-level setting. simDCFlat and simIsDC look for the "settingInstance"
// member made here; instances nested deeper are stored without it.
Json setting(Json instance) {
  return Json{{"@odata.type", cat(kNs, "Setting")}, {"settingInstance", std::move(instance)}};
}

// One child list per group id, each holding one reference to it.
Json idList(std::string_view def, const std::vector<std::string>& ids) {
  std::vector<Json> lists;
  for (const std::string& id : ids) {
    lists.push_back(Json::array({simDCSimple(cat(def, "_groupid"), id, true)}));
  }
  return simDCColl(def, lists);
}

}  // namespace

// The eight random bytes are copied into the integer with memcpy, which needs no alignment of the
// string's buffer. Because this word is new on each call, two generators of the same kind still
// give different ids.
simRand simFreshRand(uint64_t kind) {
  const std::string b = randomBytes(8);
  uint64_t hi = 0;
  std::memcpy(&hi, b.data(), sizeof hi);
  return simRand(hi, kind);
}

// With `def` ending in "_type" and `choice` "deny" the value ends in "_type_deny". Children that
// are no array, such as null, become an empty array, so the member has the same type in each
// choice.
Json simDCChoice(std::string_view def, std::string_view choice, Json children) {
  if (!children.is_array()) children = Json::array();
  return Json{
      {"@odata.type", cat(kNs, "ChoiceSettingInstance")},
      {"settingDefinitionId", def},
      {"choiceSettingValue",
       {{"value", cat(def, "_") + std::string(choice)}, {"children", std::move(children)}}}};
}

Json simDCSimple(std::string_view def, std::string_view text, bool reference) {
  return Json{
      {"@odata.type", cat(kNs, "SimpleSettingInstance")},
      {"settingDefinitionId", def},
      {"simpleSettingValue",
       {{"@odata.type", cat(kNs, reference ? "ReferenceSettingValue" : "StringSettingValue")},
        {"value", text}}}};
}

// Each element of `childLists` is itself a JSON array of instances and becomes one group. An empty
// vector gives an empty collection, not a missing member.
Json simDCColl(std::string_view def, const std::vector<Json>& childLists) {
  Json values = Json::array();
  for (const Json& c : childLists) values.push_back(Json{{"children", c}});
  return Json{{"@odata.type", cat(kNs, "GroupSettingCollectionInstance")},
              {"settingDefinitionId", def},
              {"groupSettingCollectionValue", std::move(values)}};
}

// The option is a child of the type choice, not its sibling: ("deny", "0") gives the value
// "…_entry_type_deny" with a child of value "…_entry_options_0". The generator is made anew per
// call, so the entries of one rule get different ids.
Json simDCEntry(std::string_view typ, std::string_view opt) {
  const std::string entry = cat(kRule, "_ruledata_entry");
  const std::string mask = entry + "_accesmask";
  simRand ids = simFreshRand(11);
  return Json::array({
      simDCChoice(entry + "_type", typ, Json::array({simDCChoice(entry + "_options", opt)})),
      choiceCollection(mask, {mask + "_1", mask + "_2", mask + "_4"}),
      simDCSimple(entry + "_id", "{" + gid(ids) + "}", false),
  });
}

Json simDCRuleData(std::string_view name, const std::vector<std::string>& incl,
                   const std::vector<std::string>& excl, const std::vector<Json>& entries) {
  const std::string data = cat(kRule, "_ruledata");
  Json children = Json::array();
  children.push_back(simDCSimple(data + "_name", name, false));
  children.push_back(idList(data + "_includedidlist", incl));
  if (!excl.empty()) children.push_back(idList(data + "_excludedidlist", excl));
  children.push_back(simDCColl(data + "_entry", entries));
  // `children` is one child list, so the collection holds a single group. The array around it
  // makes the result itself a child list, the form simDCSettings passes on to simDCColl for each
  // rule.
  return Json::array({simDCColl(data, {children})});
}

// The two rules split the media between them. The first covers the group `allID` but excludes
// `okID`, and the second allows exactly `okID`, so a released medium is not caught by the first.
// If the exclusion were dropped, both rules would apply to released media.
Json simDCSettings(std::string_view mode, std::string_view allID, std::string_view okID) {
  const std::vector<std::string> all{std::string(allID)}, ok{std::string(okID)};
  const Json first =
      mode == "block"
          ? simDCRuleData("Wechseldatenträger gesperrt – Freigabe bei der IT anfragen", all, ok,
                          {simDCEntry("deny", "0"), simDCEntry("auditdenied", "3")})
          : simDCRuleData("Wechseldatenträger – nur Überwachung (noch keine Sperre)", all, ok,
                          {simDCEntry("auditallowed", "2")});
  const Json second = simDCRuleData("Freigegebene Wechseldatenträger", ok, {},
                                    {simDCEntry("allow", "0"), simDCEntry("auditallowed", "2")});
  const std::string secured = cat(kCfg, "secureddevicesconfiguration");
  return Json::array({
      setting(simDCChoice(cat(kCfg, "devicecontrolenabled"), "1")),
      setting(simDCChoice(cat(kCfg, "defaultenforcement"), "1")),
      setting(choiceCollection(secured, {secured + "_removablemediadevices"})),
      setting(simDCColl(kRule, {first, second})),
  });
}

// The kind of an item becomes the end of a definition id: kind "primaryid" puts the value under
// "…_descriptoridlist_primaryid", next to the label under "…_descriptoridlist_name". The match
// type is "matchany", so a medium belongs to the group when one descriptor fits. The new "id" is
// what rules must refer to.
Json simDCGroupSetting(std::string_view name, const std::vector<simDCItem>& items) {
  const std::string list = cat(kGroup, "_descriptoridlist");
  std::vector<Json> descriptors;
  for (const auto& [label, kind, value] : items) {
    descriptors.push_back(Json::array(
        {simDCSimple(list + "_name", label, false), simDCSimple(list + "_" + kind, value, false)}));
  }
  const std::string match = cat(kGroup, "_matchtype");
  simRand ids = simFreshRand(12);
  const std::string now = nowText();
  return Json{
      {"id", gid(ids)},
      {"displayName", name},
      {"description", kDescription},
      {"settingDefinitionId", kGroup},
      {"createdDateTime", now},
      {"lastModifiedDateTime", now},
      {"settingInstance",
       simDCColl(kGroup, {Json::array({
                             Json{{"@odata.type", cat(kNs, "ChoiceSettingInstance")},
                                  {"settingDefinitionId", match},
                                  {"choiceSettingValue",
                                   {{"value", match + "_matchany"}, {"children", Json::array()}}}},
                             simDCColl(list, descriptors),
                         })})},
  };
}

Json simDCPolicyObj(const Json& settings) {
  simRand ids = simFreshRand(14);
  // Read once, so that creation and modification time are equal in a new policy.
  const std::string now = nowText();
  // The same array feeds "_raw" and, through simDCFlat, "_settings". Code that replaces one must
  // rebuild the other, or the readable lines no longer describe the stored settings.
  const Json raw = settings.is_array() ? settings : Json::array();
  return Json{
      {"id", gid(ids)},
      {"@odata.type", "#microsoft.graph.deviceManagementConfigurationPolicy"},
      {"displayName", kDCPolicyName},
      {"name", kDCPolicyName},
      {"description", kDescription},
      {"platforms", "windows10"},
      {"technologies", "mdm,microsoftSense"},
      {"templateReference",
       {{"templateId", kDCTemplateId},
        {"templateFamily", "endpointSecurityAttackSurfaceReduction"},
        {"templateDisplayName", "Device Control"}}},
      {"createdDateTime", now},
      {"lastModifiedDateTime", now},
      {"isAssigned", false},
      {"_kind", "catalog"},
      {"_platform", "Windows"},
      {"_assignments", Json::array()},
      {"_raw", raw},
      {"_settings", simDCFlat(raw)},
  };
}

Json simDCFlat(const Json& settings) {
  Json out = Json::array();
  if (!settings.is_array()) return out;
  for (const Json& e : settings) {
    // A client's stray text or number among the settings has no line to give.
    if (!e.is_object()) continue;
    const auto inst = e.find("settingInstance");
    const Json* i = inst != e.end() && inst->is_object() ? &*inst : nullptr;
    // The line is written even when there is no single choice value: a group collection gives its
    // definition id, a colon and nothing after it. A choice gives for example
    // "…_devicecontrolenabled: …_devicecontrolenabled_1".
    std::string line = js(i, "settingDefinitionId") + ": ";
    if (i) {
      const auto choice = i->find("choiceSettingValue");
      if (choice != i->end() && choice->is_object()) line += js(*choice, "value");
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Either sign is enough: the template id, even without settings, or one top-level definition id
// containing "devicecontrol". Nested children are not searched. The default enforcement and
// secured devices settings lack that word, so a body with only those two needs the template to be
// recognised.
bool simIsDC(const Json& body) {
  if (!body.is_object()) return false;
  if (const auto ref = body.find("templateReference"); ref != body.end() && ref->is_object()) {
    if (js(*ref, "templateId") == kDCTemplateId) return true;
  }
  const auto settings = body.find("settings");
  if (settings == body.end() || !settings->is_array()) return false;
  for (const Json& e : *settings) {
    if (!e.is_object()) continue;
    const auto inst = e.find("settingInstance");
    if (inst == e.end() || !inst->is_object()) continue;
    if (js(*inst, "settingDefinitionId").find("devicecontrol") != std::string::npos) return true;
  }
  return false;
}

void simSeedDeviceControl(simTenant& t, std::string_view mode, const Json& target, int pend) {
  simCfg& c = t.cfg();
  Json all = simDCGroupSetting("Pelkar – alle Wechseldatenträger",
                               {{"Alle Wechseldatenträger", "primaryid", "RemovableMediaDevices"}});
  Json ok = simDCGroupSetting(
      "Pelkar – freigegebene Wechseldatenträger",
      {{"Platzhalter (keine Freigabe)", "instancepathid", "PELKAR\\KEINE-FREIGABE"}});
  // The ids are read before the groups are moved into the tenant, because the moved-from objects
  // no longer hold them.
  const std::string allID = js(all, "id"), okID = js(ok, "id");
  c.reusable.push_back(std::move(all));
  c.reusable.push_back(std::move(ok));
  Json p = simDCPolicyObj(simDCSettings(mode, allID, okID));
  simRand ids = simFreshRand(13);
  // simDCPolicyObj returns an unassigned policy, so the assignment list and the isAssigned flag
  // are set together here to keep them in agreement.
  p["_assignments"] = Json::array({Json{{"id", gid(ids)}, {"target", target}}});
  p["isAssigned"] = true;
  p["_overview"] = Json{{"successCount", pend}, {"errorCount", 0},         {"failedCount", 0},
                        {"pendingCount", 0},    {"notApplicableCount", 0}, {"conflictCount", 0}};
  t.Policies.push_back(std::move(p));
}

}  // namespace pelkar
