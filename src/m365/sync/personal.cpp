// Personal devices: phones, tablets and computers of the customer's staff that touch the
// tenant without Intune. Four sources name them (the Entra device list, sign-ins, the
// Authenticator app, app protection); what several of them say about one device is merged
// into one "PersonalDevice".

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "m365/sync/readers.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Sign-ins are many; a month of five full pages tells which devices are in use.
constexpr int kSignInPages = 5;
// 720 hours. posture() writes "30 Tage" as fixed text, so the two have to change together.
constexpr auto kSignInWindow = std::chrono::hours(24 * 30);

// Maps bundle ids, package ids and the app names found in sign-ins to one short name. Lookups
// compare byte for byte, which is why two spellings of the Outlook id stand here. An app without a
// row does not make a sign-in count, so a new row can bring further devices into the list.
constexpr std::pair<std::string_view, std::string_view> kAppRows[] = {
    {"com.microsoft.office.outlook", "Outlook"},
    {"com.microsoft.Office.Outlook", "Outlook"},
    {"Microsoft Outlook", "Outlook"},
    {"Outlook Mobile", "Outlook"},
    {"Office 365 Exchange Online", "Outlook"},
    {"com.microsoft.teams", "Teams"},
    {"com.microsoft.skype.teams", "Teams"},
    {"Microsoft Teams", "Teams"},
    {"com.azure.authenticator", "Authenticator"},
    {"com.microsoft.azureauthenticator", "Authenticator"},
    {"Microsoft Authenticator App", "Authenticator"},
    {"Microsoft Authenticator", "Authenticator"},
    {"com.microsoft.skydrive", "OneDrive"},
    {"Microsoft OneDrive", "OneDrive"},
    {"OneDrive SyncEngine", "OneDrive"},
    {"com.microsoft.emmx", "Edge"},
    {"Microsoft Edge", "Edge"},
    {"com.microsoft.office.officehubrow", "Microsoft 365 (Office)"},
    {"com.microsoft.officemobile", "Microsoft 365 (Office)"},
    {"Microsoft Office", "Microsoft 365 (Office)"},
    {"Office365 Shell WCSS-Client", "Microsoft 365 (Web)"},
};

// Empty until buildMsAppNames has run. The views point at string literals, so the table owns no
// text. No lock guards it: filling must be over before other threads look names up.
std::map<std::string_view, std::string_view, std::less<>>& msApps() {
  static std::map<std::string_view, std::string_view, std::less<>> table;
  return table;
}

// ---- reading ----

struct PersonalRead {
  const CancelCtx& ctx;
  MSClient& client;
  std::string_view tenant;
  m365Data& d;
  // Bound to the record passed in; `d` must stay declared before it, because members are
  // initialised in order of declaration.
  personalData& pd = d.personal;
  bool authFailed = false;  // an Authenticator list of one user could not be read

  void devices() {
    MsList l = client.List(ctx, tenant,
                           graphUrl("/v1.0/devices?$select=id,deviceId,displayName,operatingSystem,"
                                    "operatingSystemVersion,isManaged,isCompliant,trustType,"
                                    "approximateLastSignInDateTime,registrationDateTime"
                                    "&$expand=registeredOwners($select=id)"));
    pd.devices = listItems(l.items);
    // The error text doubles as the flag: an empty devErr means the list is complete. The same
    // holds for signErr and appErr.
    if (l.error) pd.devErr = errorText(l.error);
  }

  void signIns() {
    const Time since = Time::now().utc().add(-kSignInWindow).truncateToSeconds();
    std::string url =
        graphUrl("/v1.0/auditLogs/signIns?$filter=" +
                 queryEscape("createdDateTime ge " + formatRFC3339(since)) +
                 "&$top=999&$select=userId,appDisplayName,clientAppUsed,createdDateTime,"
                 "deviceDetail,status");
    // Pages are followed by hand because the number of them is limited: at most 5 × 999 = 4995
    // sign-ins. A missing next link ends the loop earlier. Stopping at the limit sets no error, so
    // the read still counts as complete.
    for (int page = 0; page < kSignInPages && !url.empty(); ++page) {
      Json answer;
      try {
        client.Do(ctx, tenant, "GET", url, nullptr, &answer);
      } catch (const std::exception&) {
        // Sign-ins from earlier pages stay in the list, but the error keeps applyPersonal from
        // using them.
        pd.signErr = errorText(std::current_exception());
        return;
      }
      if (const Json* v = memberArray(answer, "value"))
        pd.signIns.insert(pd.signIns.end(), v->begin(), v->end());
      url = js(answer, "@odata.nextLink");
    }
  }

  // Registration details read for the user that list no Authenticator method say there is
  // none to ask for; a user without details is asked.
  bool mayHaveAuthenticator(const std::string& id) const {
    auto it = d.reg.find(id);
    if (it == d.reg.end()) return true;
    const Json* methods = memberArray(it->second, "methodsRegistered");
    if (!methods) return true;
    // The prefix covers the variants of the method, such as "microsoftAuthenticatorPush". An empty
    // list of methods gives false, and the user is not asked.
    return std::any_of(methods->begin(), methods->end(), [](const Json& m) {
      return m.is_string() && m.get_ref<const std::string&>().starts_with("microsoftAuthenticator");
    });
  }

  // One request per user, cut down by the registration details that directory() stored in d.reg,
  // so this has to run after it. The ids are collected first so that slot i belongs to ids[i].
  void authenticators() {
    std::vector<std::string> ids;
    for (const Json& u : d.users) {
      if (std::string id = js(u, "id"); mayHaveAuthenticator(id)) ids.push_back(std::move(id));
    }
    std::vector<MsList> found(ids.size());
    readEach(ids.size(), [&](size_t i) {
      found[i] = client.List(ctx, tenant,
                             graphUrl("/v1.0/users/" + pathEscape(ids[i]) +
                                      "/authentication/microsoftAuthenticatorMethods"));
      return true;
    });
    for (size_t i = 0; i < ids.size(); ++i) {
      const MsList& l = found[i];
      // One failing user does not stop the others, but makes the whole personal read incomplete.
      authFailed |= bool(l.error);
      if (l.error || !l.items.is_array() || l.items.empty()) continue;
      pd.authApps[ids[i]] = listItems(l.items);
    }
  }

  // applyPersonal builds devices from the registrations, so their error is kept; the policies
  // serve posture().
  void appProtection() {
    MsList regs =
        client.List(ctx, tenant, graphUrl("/v1.0/deviceAppManagement/managedAppRegistrations"));
    pd.appRegs = listItems(regs.items);
    if (regs.error) pd.appErr = errorText(regs.error);
    MsList pols = client.List(
        ctx, tenant,
        graphUrl("/v1.0/deviceAppManagement/managedAppPolicies?$select=id,displayName"));
    if (!pols.error) pd.appPolicies = listItems(pols.items);
  }

  // Turns the outcome of the reads into posture entries, so it runs after them. The first value
  // has three states: nullopt for unreadable, true for fulfilled and false for not fulfilled,
  // which only the app protection entry can take.
  void posture() {
    if (!pd.devErr.empty()) {
      d.extraPosture["entraDevices"] = {std::nullopt,
                                        "Entra-Geräte nicht lesbar: " + cutDetail(pd.devErr)};
    } else {
      size_t unmanaged = 0;
      // A device without the isManaged field counts as not managed.
      for (const Json& dev : pd.devices) unmanaged += !memberTrue(dev, "isManaged");
      d.extraPosture["entraDevices"] = {
          true,
          fmt::format("{} Entra-Geräte, davon {} nicht verwaltet", pd.devices.size(), unmanaged)};
    }
    if (!pd.signErr.empty()) {
      d.extraPosture["signInLogs"] = {
          std::nullopt, "Anmeldeprotokolle nicht lesbar (Entra ID P1 / AuditLog.Read.All): " +
                            cutDetail(pd.signErr)};
    } else {
      d.extraPosture["signInLogs"] = {
          true, fmt::format("{} Anmeldungen der letzten 30 Tage gelesen", pd.signIns.size())};
    }
    if (!pd.appErr.empty()) {
      d.extraPosture["appProtection"] = {std::nullopt,
                                         "App-Schutz nicht lesbar: " + cutDetail(pd.appErr)};
    } else {
      std::vector<std::string> names;
      for (const Json& p : pd.appPolicies) names.push_back(js(p, "displayName"));
      d.extraPosture["appProtection"] = {!pd.appPolicies.empty(),
                                         namesOr(names, "keine App-Schutzrichtlinie")};
    }
  }
};

// ---- applying ----

// One recognised device while the sources are gathered; nothing of it is stored as such.
struct pdAgg {
  std::string key, name, platform, os, userID, trust, entraID;
  // Sets, so an app or source named repeatedly appears once, and the joined text has the same
  // order on every sync.
  std::set<std::string> apps, sources;
  Time last;

  // Keeps the latest time, whatever order the sources arrive in.
  void seen(const Time& t) {
    if (t > last) last = t;
  }
};

// What the store already knows as managed by Intune.
struct Managed {
  struct User {
    std::string id, name;
  };
  std::unordered_map<std::string, User> users;  // by Entra id
  std::unordered_set<std::string> deviceIds;    // Entra device ids
  std::unordered_set<std::string> names;        // normDev(name or model) + "|" + user id

  // Both device classes are loaded into the same two sets. The name entries end in the store id of
  // the primary user, not the Entra id, so known() has to translate first.
  Managed(const Tx& tx, const std::string& oid) {
    for (const Obj* u : orgObjects(tx, "User", oid)) {
      const std::string entra = u->S("entraId");
      if (!entra.empty()) users.emplace(entra, User{u->ID, u->S("displayName")});
    }
    for (const char* cls : {"WindowsComputer", "MobileDevice"}) {
      for (const Obj* o : orgObjects(tx, cls, oid)) {
        // A device Intune no longer holds protects nothing, so its sign-ins count again.
        if (o->S("intuneId").empty() || o->B("m365Removed")) continue;
        // Empty ids stay out, or every source record without a device id would match.
        if (std::string id = o->S("entraDeviceId"); !id.empty()) deviceIds.insert(id);
        const std::string user = o->R1("primaryUser");
        names.insert(normDev(o->S("displayName")) + "|" + user);
        // The model is entered as well, since a source may name a phone by its model instead of
        // its display name.
        names.insert(normDev(o->S("model")) + "|" + user);
      }
    }
  }

  // The device id decides if it matches. Otherwise the name counts, but only together with its
  // user: "LAPTOP-7" of one user does not hide a "LAPTOP-7" of another. A user the store does not
  // know gives no name match.
  bool known(const std::string& deviceId, std::string_view name, const std::string& userEntra) {
    if (!deviceId.empty() && deviceIds.contains(deviceId)) return true;
    auto u = users.find(userEntra);
    return u != users.end() && names.contains(normDev(name) + "|" + u->second.id);
  }
};

struct Collect {
  std::map<std::string, pdAgg> byKey;  // ordered: the merge walks the keys in byte order

  // Returns the record for the key and creates it on first use. References stay valid while
  // further keys are added, since a std::map does not move its elements.
  pdAgg& at(const std::string& key) {
    pdAgg& a = byKey[key];
    a.key = key;
    return a;
  }
};

// If several owners are listed, the last one wins; without owners the result is "".
std::string lastOwner(const Json& dev) {
  std::string id;
  if (const Json* owners = memberArray(dev, "registeredOwners")) {
    for (const Json& o : *owners) {
      if (o.is_object()) id = js(o, "id");
    }
  }
  return id;
}

// Lets a later source fill a gap without overwriting what an earlier one gave.
void setIfEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

}  // namespace

// Must run before the first applyPersonal, which would otherwise skip every sign-in as an unknown
// app. A second run changes nothing, because emplace leaves existing keys alone.
void buildMsAppNames() {
  for (const auto& [id, name] : kAppRows) msApps().emplace(id, name);
}

// An unknown app gives an empty view, which callers test for. A found name points at a literal and
// stays valid.
std::string_view msAppName(std::string_view app) {
  const auto& t = msApps();
  auto it = t.find(app);
  return it == t.end() ? std::string_view() : it->second;
}

// The common form for comparing device names: " LAPTOP-7 " and "laptop-7" become equal.
std::string normDev(std::string_view name) {
  return toLower(trimSpace(name));
}

void fetchPersonal(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d) {
  PersonalRead r{ctx, client, tenant, d};
  r.devices();
  r.signIns();
  r.authenticators();
  r.appProtection();
  r.posture();
  const personalData& pd = d.personal;
  // A single gap in the devices, sign-ins, registrations or Authenticator lists makes the flag
  // false, and applyPersonal then leaves the stored devices alone.
  d.read.personal = pd.devErr.empty() && pd.signErr.empty() && pd.appErr.empty() && !r.authFailed;
}

int applyPersonal(ApplyRun& run) {
  const personalData& pd = run.d.personal;
  // Each device is put together from all sources; without one of them every device would
  // lose what that source gave. They stay as the last complete read left them.
  if (!run.d.read.personal) {
    // The result is the number of stored devices not marked as removed, so the count stays
    // meaningful without a new read.
    int kept = 0;
    for (const Obj* o : orgObjects(run.tx, "PersonalDevice", run.oid)) kept += !o->B("m365Removed");
    return kept;
  }
  Managed managed(run.tx, run.oid);
  Collect c;

  for (const Json& dev : pd.devices) {
    const std::string id = js(dev, "deviceId");
    // Intune may know the device in the store even when Entra does not flag it as managed; either
    // one is enough to leave it out.
    if (memberTrue(dev, "isManaged") || managed.deviceIds.contains(id)) continue;
    pdAgg& a = c.at("aad:" + id);
    a.name = js(dev, "displayName");
    a.platform = js(dev, "operatingSystem");
    a.os = js(dev, "operatingSystemVersion");
    a.trust = js(dev, "trustType");
    a.entraID = id;
    setIfEmpty(a.userID, lastOwner(dev));
    a.sources.insert("Entra-registriert");
    a.seen(jtimeRaw(dev, "approximateLastSignInDateTime"));
  }

  for (const Json& s : pd.signIns) {
    const Json* dd = memberObject(s, "deviceDetail");
    if (!dd || memberTrue(*dd, "isManaged")) continue;
    const std::string_view app = msAppName(js(s, "appDisplayName"));
    // Only sign-ins to apps from the table make a device count.
    if (app.empty()) continue;
    const std::string deviceId = js(dd, "deviceId"), name = js(dd, "displayName"),
                      user = js(s, "userId"), os = js(dd, "operatingSystem"),
                      browser = js(dd, "browser");
    if (managed.known(deviceId, name, user)) continue;
    // With a device id the sign-in joins the Entra record of that device. Without one, user,
    // system and browser stand in for it: user u1 on "iOS 17" with no browser gives "si:u1|ios
    // 17|", so Outlook and Teams sign-ins of that kind end up in one record with both apps.
    pdAgg& a = c.at(deviceId.empty() ? "si:" + user + "|" + toLower(os) + "|" + toLower(browser)
                                     : "aad:" + deviceId);
    // A nameless device is called after its system and browser, as in "iOS 17 (App)". The parts of
    // an Entra record that are already filled stay as they are.
    setIfEmpty(a.name, name.empty() ? os + " (" + (browser.empty() ? "App" : browser) + ")" : name);
    setIfEmpty(a.platform, os);
    setIfEmpty(a.userID, user);
    a.apps.emplace(app);
    a.sources.insert("Anmeldeprotokoll");
    a.seen(jtimeRaw(s, "createdDateTime"));
  }

  for (const auto& [user, regs] : pd.authApps) {
    for (const Json& reg : regs) {
      const std::string name = js(reg, "displayName");
      if (managed.known({}, name, user)) continue;
      // Several registrations of one user under the same name share a record.
      pdAgg& a = c.at("auth:" + user + "|" + normDev(name));
      a.name = name.empty() ? "Authenticator-Gerät" : name;
      a.userID = user;
      const std::string lower = toLower(name);
      const bool apple =
          lower.find("iphone") != std::string::npos || lower.find("ipad") != std::string::npos;
      // The platform is inferred from the name alone: "iPhone 14" gives iOS, and a name with
      // neither word, even an empty one, gives Android.
      setIfEmpty(a.platform, apple ? "iOS" : "Android");
      // The version read here is that of the app, not of the system, hence the prefix in the text.
      if (const std::string v = js(reg, "phoneAppVersion"); !v.empty())
        setIfEmpty(a.os, "Authenticator " + v);
      a.apps.insert("Authenticator");
      a.sources.insert("Authenticator");
      a.seen(jtimeRaw(reg, "createdDateTime"));
    }
  }

  for (const Json& reg : pd.appRegs) {
    const std::string name = js(reg, "deviceName"), user = js(reg, "userId");
    if (managed.known({}, name, user)) continue;
    // Registrations with the same user and device name share this record, which is how it gathers
    // several apps.
    pdAgg& a = c.at("mam:" + user + "|" + normDev(name));
    a.name = name;
    a.userID = user;
    setIfEmpty(a.platform,
               js(reg, "@odata.type").find("ios") != std::string::npos ? "iOS" : "Android");
    setIfEmpty(a.os, js(reg, "platformVersion"));
    const Json* ident = memberObject(reg, "appIdentifier");
    std::string bundle = js(ident, "bundleId");
    // The identifier carries a bundleId or a packageId, depending on the platform; whichever is
    // filled is looked up.
    if (bundle.empty()) bundle = js(ident, "packageId");
    // Unlike with sign-ins, an unknown app is merely not listed; the device is kept.
    if (const std::string_view app = msAppName(bundle); !app.empty()) a.apps.emplace(app);
    a.sources.insert("App-Schutz (MAM)");
    a.seen(jtimeRaw(reg, "lastSyncDateTime"));
  }

  // One device seen by several sources: the record whose key sorts first keeps it, so the
  // Entra record absorbs the others of the same user and name.
  std::vector<pdAgg*> kept;
  // Keys sort by prefix as "aad:", "auth:", "mam:", "si:". If "aad:1" and "auth:u1|phone-a" both
  // belong to user u1 and are named "Phone-A", the first is kept and the second only adds to it.
  // The stored pointers stay good because byKey is not changed any more.
  std::unordered_map<std::string, pdAgg*> byIdentity;
  for (auto& [key, a] : c.byKey) {
    auto [it, first] = byIdentity.emplace(a.userID + "|" + normDev(a.name), &a);
    if (first) {
      kept.push_back(&a);
      continue;
    }
    // Apps, sources and the latest time are combined, and the system version fills a gap. Name,
    // platform, trust type and key remain those of the record that came first.
    pdAgg& k = *it->second;
    k.apps.insert(a.apps.begin(), a.apps.end());
    k.sources.insert(a.sources.begin(), a.sources.end());
    k.seen(a.last);
    setIfEmpty(k.os, a.os);
  }

  int count = 0;
  for (const pdAgg* a : kept) {
    // The organisation id in front keeps equal keys of different customers apart, and the same key
    // finds the same object on the next sync.
    auto [o, created] = run.upsert("PersonalDevice", "pdKey", run.oid + "|" + a->key);
    // Other trust types, and devices that did not come from the Entra list, get an empty text.
    const std::string trust = a->trust == "Workplace" ? "Entra-registriert"
                              : a->trust == "AzureAd" ? "Entra-beigetreten"
                                                      : "";
    Props p{{"displayName", a->name.empty() ? "Unbekanntes Gerät" : a->name},
            {"pdKey", run.oid + "|" + a->key},
            {"platform", a->platform},
            {"osVersion", a->os},
            {"apps", join(std::vector<std::string>(a->apps.begin(), a->apps.end()), ", ")},
            {"sources", join(std::vector<std::string>(a->sources.begin(), a->sources.end()), ", ")},
            {"trustType", trust},
            {"entraDeviceId", a->entraID},
            {"managed", false},
            {"m365Removed", false},
            {"source", "Intune/Entra"}};
    // Left out when no source gave a time, so no zero date is written.
    if (!a->last.isZero()) p["lastSignIn"] = formatRFC3339(a->last.utc());
    Rels rels{{"org", {run.oid}}};
    // The sources know the user by Entra id, while the relation needs the store id. For a user the
    // store does not hold, both the name and the relation are left out.
    if (auto u = managed.users.find(a->userID); u != managed.users.end()) {
      p["userName"] = u->second.name;
      rels["user"] = {u->second.id};
    }
    setSynced(run.tx, *o, p, rels, created);
    // Records the object as met in this run, whether it was created or only updated.
    run.seen.insert(o->ID);
    ++count;
  }
  return count;
}

}  // namespace pelkar
