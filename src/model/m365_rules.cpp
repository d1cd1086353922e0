/*
 * Decides whether a change to an object that came from the tenant may go through, by set lookups
 * alone. buildM365Tables fills the tables; m365Locked judges an object by its class and
 * properties, and m365UpdateAllowed builds on that answer, comparing the keys of a change with the
 * fields that stay local. While the tables are still empty no object counts as locked, so they
 * have to be built before the first question is asked.
 */
#include "model/m365_rules.h"

#include <map>

namespace pelkar {

namespace {

using KeySet = std::set<std::string, std::less<>>;

// Written only by buildM365Tables, before any other thread exists.
KeySet gROClasses;
KeySet gAllowed;
std::map<std::string, KeySet, std::less<>> gLocalFields;
KeySet gUserLocal;

// The properties by which the sync recognises its objects, in the order they are tested.
constexpr std::string_view kIdentifying[] = {"entraId", "intuneId", "exoId",
                                             "skuId",   "siteId",   "entraDeviceId"};

const Json* prop(const Json::object_t& props, std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? nullptr : &it->second;
}

bool nonEmptyText(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Without an object of changes there is no key to refuse, so the answer is yes; an empty object
// passes the same way.
bool allKeysIn(const Json* changes, const KeySet& allowed) {
  if (!changes || !changes->is_object()) return true;
  for (const auto& [key, value] : changes->items()) {
    if (!allowed.contains(key)) return false;
  }
  return true;
}

}  // namespace

void buildM365Tables() {
  gROClasses = {"User",         "EntraGroup", "Mailbox",        "WindowsComputer",
                "MobileDevice", "License",    "SharePointSite", "IntuneApp",
                "IntunePolicy", "Printer",    "PersonalDevice"};
  gUserLocal = {"loginEnabled",   "roles",         "mailSignature",
                "supportMailbox", "consoleTenant", "portalAudit"};
  gAllowed = {"offboard",   "bitlocker",        "laps",       "approveMedia",
              "blockMedia", "incidentToTicket", "secResolve", "secInvestigate"};
  gLocalFields = {
      {"License", {"billedQty", "salePrice"}},
      {"WindowsComputer", {"purchaseDate", "warrantyEnd"}},
      {"MobileDevice", {"purchaseDate", "warrantyEnd"}},
  };
}

const std::set<std::string, std::less<>>& m365Allowed() {
  return gAllowed;
}

bool m365Locked(std::string_view cls, const Json::object_t& props) {
  if (!gROClasses.contains(cls)) return false;
  // Printers are settled here, so the identifying properties tested further down have no bearing
  // on them.
  if (cls == "Printer") {
    // The agent reports printers too ("Agent"); only the sync's own are the tenant's.
    const Json* source = prop(props, "source");
    return source && source->is_string() &&
           source->get_ref<const std::string&>().starts_with("Intune");
  }
  if (cls == "PersonalDevice") return true;
  for (std::string_view key : kIdentifying) {
    if (nonEmptyText(prop(props, key))) return true;
  }
  return false;
}

bool m365UpdateAllowed(std::string_view cls, const Json::object_t& props, const Json* changes) {
  if (!m365Locked(cls, props)) return true;
  // A class with an entry is judged by it alone. For a locked License, a change of billedQty
  // passes, but billedQty together with one unlisted key is refused as a whole.
  if (auto it = gLocalFields.find(cls); it != gLocalFields.end()) {
    return allKeysIn(changes, it->second);
  }
  if (cls == "User") return allKeysIn(changes, gUserLocal);
  // The other locked classes have no local fields, so only a change without keys gets through.
  return allKeysIn(changes, KeySet{});
}

}  // namespace pelkar
