// Which synchronised Microsoft 365 objects are locked, and which changes they still accept.
#include <gtest/gtest.h>

#include "base/json.h"
#include "model/m365_rules.h"

namespace pelkar {
namespace {

// Runs the lock rules over a table of object classes and stored property maps, then checks the set
// of allowed actions. Each row sends one class and one property map through m365Locked and
// m365UpdateAllowed, so it fixes both answers together. The lock follows from the class and the
// stored properties, while the update answer also depends on the changed keys. No store or
// transaction takes part, so the rows do not influence each other.
struct Case {
  const char* name;
  const char* cls;
  const char* props;    // the stored property map
  const char* changes;  // the update's "props"; nullptr when absent
  bool locked;
  bool updateAllowed;
};

// In these rows an unlocked object accepts its update, and a locked one accepts it only when each
// changed key is left to local editing. A License with a skuId takes salePrice alone, but
// salePrice together with displayName is refused as a whole.
const Case kCases[] = {
    {"class outside the set", "Incident", R"({"entraId":"e1"})", R"({"title":"x"})", false, true},
    {"removable media", "RemovableMedia", R"({"intuneId":"i"})", R"({"note":"x"})", false, true},
    {"security incident", "SecurityIncident", R"({"entraId":"e"})", "{}", false, true},
    {"console user", "User", "{}", R"({"displayName":"x"})", false, true},
    {"empty entraId", "User", R"({"entraId":""})", R"({"displayName":"x"})", false, true},
    {"numeric entraId", "User", R"({"entraId":42})", R"({"displayName":"x"})", false, true},
    {"removed but still identified", "User", R"({"entraId":"e","m365Removed":true})",
     R"({"displayName":"x"})", true, false},
    {"user local fields", "User", R"({"entraId":"e"})", R"({"consoleTenant":"t","roles":[]})", true,
     true},
    {"user master data", "User", R"({"entraId":"e"})", R"({"displayName":"x"})", true, false},
    {"later identifying key", "EntraGroup", R"({"entraId":"","entraDeviceId":"d"})", nullptr, true,
     true},
    {"printer from the sync", "Printer", R"j({"source":"Intune (Remediation)"})j", "{}", true,
     true},
    {"printer from the agent", "Printer", R"({"source":"Agent"})", R"({"notes":"x"})", false, true},
    {"printer in lower case", "Printer", R"j({"source":"intune (Remediation)"})j", "{}", false,
     true},
    {"printer ids do not count", "Printer", R"({"source":"Agent","entraId":"e"})",
     R"({"notes":"x"})", false, true},
    {"printer locked, any key", "Printer", R"({"source":"Intune"})", R"({"location":"x"})", true,
     false},
    {"personal device always", "PersonalDevice", "{}", R"({"displayName":"x"})", true, false},
    {"mailbox without keys", "Mailbox", R"({"exoId":"x"})", "{}", true, true},
    {"mailbox absent changes", "Mailbox", R"({"exoId":"x"})", nullptr, true, true},
    {"mailbox unchanged value", "Mailbox", R"({"exoId":"x","displayName":"A"})",
     R"({"displayName":"A"})", true, false},
    {"licence local field", "License", R"({"skuId":"s"})", R"({"salePrice":"9"})", true, true},
    {"licence local and other", "License", R"({"skuId":"s"})",
     R"({"salePrice":"9","displayName":"x"})", true, false},
    {"computer warranty", "WindowsComputer", R"({"intuneId":"i"})", R"({"warrantyEnd":null})", true,
     true},
    {"computer warranty and status", "WindowsComputer", R"({"intuneId":"i"})",
     R"({"warrantyEnd":null,"assetStatus":"as.stock"})", true, false},
    {"agent-only computer", "WindowsComputer", R"({"machineId":"m"})",
     R"({"assetStatus":"as.stock"})", false, true},
    {"mobile purchase date", "MobileDevice", R"({"entraDeviceId":"d"})",
     R"({"purchaseDate":"2024-01-01T00:00:00Z"})", true, true},
    {"site", "SharePointSite", R"({"siteId":"s"})", R"({"org":"o"})", true, false},
    {"app", "IntuneApp", R"({"intuneId":"i"})", "{}", true, true},
};

TEST(M365Rules, LockedAndUpdateAllowed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // props refers into this value, so it has to stay a named local for the whole iteration. The
    // row's text must be a JSON object, because get_ref throws for another type.
    Json stored = parseJson(c.props);
    const Json::object_t& props = stored.get_ref<const Json::object_t&>();
    Json changes = c.changes ? parseJson(c.changes) : Json();
    EXPECT_EQ(m365Locked(c.cls, props), c.locked);
    // The pointer keeps an absent map (nullptr) apart from an empty one ("{}"); both are accepted
    // on a locked object.
    EXPECT_EQ(m365UpdateAllowed(c.cls, props, c.changes ? &changes : nullptr), c.updateAllowed);
  }
}

TEST(M365Rules, ActionsAreComparedExactly) {
  for (const char* action : {"offboard", "bitlocker", "laps", "approveMedia", "blockMedia",
                             "incidentToTicket", "secResolve", "secInvestigate"}) {
    EXPECT_TRUE(m365Allowed().contains(action)) << action;
  }
  // The size check closes the set: with the eight names found above, a ninth action fails here
  // until it is added to the list.
  EXPECT_EQ(m365Allowed().size(), 8u);
  EXPECT_FALSE(m365Allowed().contains("Offboard"));
  EXPECT_FALSE(m365Allowed().contains("wipe"));
}

}  // namespace
}  // namespace pelkar
