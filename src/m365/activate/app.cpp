// App protection for Outlook, Teams, OneDrive and Edge on private phones, and the two
// tenant-wide Intune settings of the baseline.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "m365/activate/activate.h"
#include "m365/client/client.h"

namespace pelkar {

namespace {

// The part both platforms share. Periods are ISO 8601 durations: PT12H is twelve hours, PT30M
// thirty minutes, P90D ninety days and PT0S zero.
constexpr std::string_view kMamBody = R"({
  "periodOfflineBeforeAccessCheck": "PT12H",
  "periodOnlineBeforeAccessCheck": "PT30M",
  "allowedInboundDataTransferSources": "managedApps",
  "allowedOutboundDataTransferDestinations": "managedApps",
  "allowedOutboundClipboardSharingLevel": "managedAppsWithPasteIn",
  "dataBackupBlocked": true,
  "saveAsBlocked": true,
  "periodOfflineBeforeWipeIsEnforced": "P90D",
  "pinRequired": true,
  "maximumPinRetries": 5,
  "simplePinBlocked": true,
  "minimumPinLength": 6,
  "pinCharacterSet": "numeric",
  "periodBeforePinReset": "PT0S",
  "organizationalCredentialsRequired": false,
  "managedBrowserToOpenLinksRequired": false})";

// What differs between the platforms. mam sends all four entries of apps, so a platform with fewer
// apps would send empty identifiers unless the array size changes too.
struct MamPlatform {
  std::string_view collection;
  std::string_view identifierType;
  std::string_view identifierKey;
  std::string_view apps[4];
  std::string_view extra;  // the platform's own encryption setting
};

constexpr MamPlatform kIOS{"iosManagedAppProtections",
                           "#microsoft.graph.iosMobileAppIdentifier",
                           "bundleId",
                           {"com.microsoft.Office.Outlook", "com.microsoft.skype.teams",
                            "com.microsoft.skydrive", "com.microsoft.msedge"},
                           R"({"appDataEncryptionType": "whenDeviceLocked"})"};
constexpr MamPlatform kAndroid{"androidManagedAppProtections",
                               "#microsoft.graph.androidMobileAppIdentifier",
                               "packageId",
                               {"com.microsoft.office.outlook", "com.microsoft.teams",
                                "com.microsoft.skydrive", "com.microsoft.emmx"},
                               R"({"encryptAppData": true})"};

// Three calls in a fixed order, because the apps and the assignment hang on the id of the created
// policy. A failed creation leaves as an exception; once the policy exists, a later failure only
// changes the text and the result still counts as ok.
ActResult mam(const ActCall& a, const MamPlatform& pl) {
  Json body = Json::parse(kMamBody);
  // Adds the platform's own key to the shared body: appDataEncryptionType for iOS, encryptAppData
  // for Android.
  body.update(Json::parse(pl.extra));
  body["displayName"] = a.name;
  body["description"] = a.desc;
  const std::string coll = "/v1.0/deviceAppManagement/" + std::string(pl.collection);
  const Json made = a.graph("POST", coll, &body);
  const std::string base = coll + "/" + pathEscape(js(made, "id"));

  Json apps = Json::array();
  for (std::string_view app : pl.apps) {
    // The identifier's key varies with the type: Outlook goes out under "bundleId" on iOS and
    // under "packageId" on Android.
    apps.push_back(Json{{"mobileAppIdentifier",
                         Json{{"@odata.type", pl.identifierType}, {pl.identifierKey, app}}}});
  }
  const Json targets{{"apps", std::move(apps)}};
  try {
    a.graph("POST", base + "/targetApps", &targets);
  } catch (const std::exception& e) {
    // Ends here, so a policy whose apps could not be set is not assigned to anyone either.
    return ActResult{"Angelegt, Apps nicht zugeordnet: " + std::string(e.what()), {}, {}};
  }
  const Json assign{{"assignments", Json::array({Json{{"target", assignTarget(a.group)}}})}};
  try {
    a.graph("POST", base + "/assign", &assign);
  } catch (const std::exception& e) {
    return ActResult{"Angelegt, nicht zugewiesen: " + std::string(e.what()), {}, {}};
  }
  return ActResult{
      "App-Schutzrichtlinie angelegt (Outlook, Teams, OneDrive, Edge) und der Gruppe zugewiesen",
      {},
      {}};
}

// Reads the settings, changes one flag and writes the whole object back, so the tenant's other
// settings go out with the values just read. A missing or malformed settings member starts as an
// empty object.
ActResult secureByDefault(const ActCall& a) {
  const Json read = a.graph("GET", "/beta/deviceManagement?$select=settings");
  Json settings = read.is_object() && read.contains("settings") && read["settings"].is_object()
                      ? read["settings"]
                      : Json::object();
  settings["secureByDefault"] = true;
  return actSetting(a, "PATCH", "/beta/deviceManagement", Json{{"settings", settings}},
                    "Geräte ohne Konformitätsrichtlinie gelten jetzt als nicht konform");
}

ActResult personalWindows(const ActCall& a) {
  constexpr std::string_view kType =
      "#microsoft.graph.deviceEnrollmentPlatformRestrictionsConfiguration";
  const MsList list = a.list("/v1.0/deviceManagement/deviceEnrollmentConfigurations");
  // An incomplete list must not pass for a complete one, or the restriction could be reported as
  // missing although it only stood on an unread page.
  list.rethrow();
  // Points into list.items, so list has to live until the PATCH below is built.
  const Json* found = nullptr;
  if (list.items.is_array()) {
    for (const Json& c : list.items) {
      if (js(c, "@odata.type") == kType) {
        found = &c;
        break;
      }
    }
  }
  if (!found) {
    // Nothing is created in this case. The Error leaves the action, and activateVariant turns it
    // into the result's error.
    throw Error(
        "Standard-Registrierungsbeschränkung nicht gefunden – im Intune Admin Center "
        "einstellen");
  }
  // Keeps the restriction's present values and changes only the flag for personal devices. When
  // there is no restriction yet, platformBlocked starts as false, so Windows enrolment as such
  // stays open.
  Json win = found->contains("windowsRestriction") && (*found)["windowsRestriction"].is_object()
                 ? (*found)["windowsRestriction"]
                 : Json{{"platformBlocked", false}};
  win["personalDeviceEnrollmentBlocked"] = true;
  // The collection holds several kinds of configuration, so the body names its type along with the
  // changed part.
  return actSetting(
      a, "PATCH",
      "/v1.0/deviceManagement/deviceEnrollmentConfigurations/" + pathEscape(js(*found, "id")),
      Json{{"@odata.type", kType}, {"windowsRestriction", win}},
      "Registrierung privater Windows-Geräte blockiert (Standardbeschränkung)");
}

}  // namespace

// The keys must equal the variant ids of the catalog, since activation looks its action up by id.
// emplace leaves an entry that already exists untouched, so a repeated id would keep its first
// action.
void addAppActions(ActTable& t) {
  t.emplace("mam-ios", [](const ActCall& a) { return mam(a, kIOS); });
  t.emplace("mam-and", [](const ActCall& a) { return mam(a, kAndroid); });
  t.emplace("intune-securebydefault", secureByDefault);
  t.emplace("intune-personal-win", personalWindows);
}

}  // namespace pelkar
