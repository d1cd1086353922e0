/*
 * Rates a tenant against the baseline catalogue and stores the result on its organisation object.
 * computeBaseline passes one map of states, keyed by variant ID, through a chain of passes that
 * read stored devices and policies from the transaction and directory, mail and sharing settings
 * from the fetched data. The order matters: many passes assign a whole state, so those that only
 * refine one, such as the device facts and the platform and licence check, must run after them. A
 * setting that could not be read becomes undecided and not failed. The final step writes the map
 * and the device counts into the organisation's properties.
 */
#include "m365/baseline/eval.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/json.h"
#include "m365/sync/apply.h"
#include "m365/sync/fetch.h"
#include "m365/sync/readers.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

// A state that was really measured. Known separates "read and not met" from "could not be read",
// and callers rely on it being set here; partial marks a requirement that is met or prepared only
// in part.
blState known(bool ok, std::string detail, bool partial) {
  blState s;
  s.Known = true;
  s.OK = ok;
  s.Partial = partial;
  s.Detail = std::move(detail);
  return s;
}

// For data that could not be read: only the reason is filled in and Known keeps its default, so
// the result is not mistaken for a measured failure.
blState undecided(std::string detail) {
  blState s;
  s.Detail = std::move(detail);
  return s;
}

// Gives an empty string when no error is recorded under the key, so callers can append the result
// to a message without a check.
std::string errOf(const baselineData& b, std::string_view key) {
  auto it = b.errs.find(key);
  return it == b.errs.end() ? std::string() : it->second;
}

namespace {

// A null list counts as containing nothing, which lets callers pass the result of a lookup
// straight in. Elements are turned into text first and compared without regard to case, so "All"
// and "all" are the same.
bool hasElementFold(const Json* l, std::string_view want) {
  if (!l) return false;
  for (const Json& e : *l) {
    if (caseFoldEqual(goPrint(e), want)) return true;
  }
  return false;
}

// Treats a missing list and an empty one alike: in a policy both mean that the condition is not
// set.
bool nonEmptyList(const Json* l) {
  return l && !l->empty();
}

std::string propText(const Obj& o, std::string_view key) {
  return o.S(key);
}

// The device counts the platform pass and "platforms" read.
struct DeviceCounts {
  // Keyed by the platform names the catalogue uses, so that a variant's Platform can be looked up
  // directly. The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, int64_t, std::less<>> managed, personal;
  // Borrowed pointers to the stored objects; this struct must not outlive the data they came from.
  std::vector<const Obj*> windows;
  // Uses find and not operator[], which would insert an entry and is not allowed on a const map. A
  // platform without devices gives 0.
  int64_t managedOf(std::string_view p) const {
    auto it = managed.find(p);
    return it == managed.end() ? 0 : it->second;
  }
  int64_t personalOf(std::string_view p) const {
    auto it = personal.find(p);
    return it == personal.end() ? 0 : it->second;
  }
};

// Collects the counts in three passes. Only the first adds to "Windows" by name; a managed macOS
// count can only come from the platform text of the MobileDevice objects. Personal devices are
// kept apart because the platform check treats them differently for phones and for computers.
DeviceCounts countDevices(const Tx& tx, std::string_view oid) {
  DeviceCounts c;
  for (const Obj* o : deliveredObjects(tx, "WindowsComputer", oid)) {
    // A computer known from another source but without an Intune ID is not managed and must not
    // raise the count or the base of the device percentages.
    if (o->S("intuneId").empty()) continue;
    ++c.managed["Windows"];
    c.windows.push_back(o);
  }
  for (const Obj* o : deliveredObjects(tx, "MobileDevice", oid)) {
    if (o->S("intuneId").empty()) continue;
    std::string p = o->S("platform");
    // Both spellings are folded into the catalogue's name. Three "iOS" and two "iPadOS" devices
    // give managed["iOS/iPadOS"] = 5.
    if (p == "iOS" || p == "iPadOS") p = "iOS/iPadOS";
    ++c.managed[p];
  }
  // Personal devices are counted without asking for an Intune ID, since they are the ones that
  // need not be enrolled.
  for (const Obj* o : deliveredObjects(tx, "PersonalDevice", oid)) {
    std::string p = o->S("platform");
    if (caseFoldEqual(p, "ios")) p = "iOS/iPadOS";
    ++c.personal[p];
  }
  return c;
}

// Decides the variants that have a search pattern by looking for at least one matching policy. The
// names of all matches become the detail text. It assigns whole states, so it has to run before
// windowsFacts, which appends to them.
void intunePolicies(const Tx& tx, std::string_view oid, BlStates& st) {
  // Read once before the loop, because building the search texts for each pattern again would
  // repeat the same work.
  const std::vector<polText> pols = orgPolicies(tx, oid);
  for (const auto& [id, pat] : blIntuneRe()) {
    std::vector<std::string> names;
    for (const polText& p : pols) {
      if (policyCovers(p, id, pat)) names.push_back(p.name);
    }
    // No match is a known failure and not an undecided state.
    st[id] = known(!names.empty(), namesOr(names, "keine passende Richtlinie in Intune"));
  }
}

// Adds what the devices themselves report to the states that the policy search set. A policy that
// exists but has not reached all computers is turned into a partial result; devices that meet the
// point without a policy do not make it pass.
void windowsFacts(const DeviceCounts& c, BlStates& st) {
  // Without computers there is nothing to measure, and the text would read "0 von 0".
  if (c.windows.empty()) return;
  const int64_t all = int64_t(c.windows.size());
  auto fact = [&](const std::string& id, auto met) {
    int64_t n = 0;
    for (const Obj* o : c.windows) n += met(*o) ? 1 : 0;
    blState& s = st[id];
    // Appended and not assigned, so the policy names stay in front. If the state had no detail
    // yet, the text now starts with the separator, which store cuts off again.
    s.Detail += fmt::format(" · {} von {} Geräten erfüllt", n, all);
    // With a policy in place and 8 of 10 devices reporting success, OK stays true and Partial is
    // set; with 10 of 10 it stays a full pass. A failed state is not made partial by good devices.
    if (s.OK && n < all) s.Partial = true;
  };
  fact("enc-win", [](const Obj& o) { return o.B("encrypted"); });
  // Defender being switched on is not enough: real-time protection has to run as well for the
  // device to count.
  fact("av-win", [](const Obj& o) { return o.B("defenderOn") && o.B("rtpOn"); });
  fact("fw-win", [](const Obj& o) { return o.B("firewallOn"); });
}

// Sets both app protection variants from the personal device data. They come from their own read,
// so an error there leaves both undecided and does not touch other states.
void appProtection(const personalData& p, BlStates& st) {
  if (!p.appErr.empty()) {
    st["mam-ios"] = undecided("App-Schutz nicht lesbar");
    st["mam-and"] = undecided("App-Schutz nicht lesbar");
    return;
  }
  std::vector<std::string> ios, android;
  for (const Json& pol : p.appPolicies) {
    // The type name already has the platform in lower case, as in "iosManagedAppProtection"; only
    // the display name must be lowered so that "iOS" in it is found too.
    const std::string t =
        bl::text(pol, "@odata.type") + " " + toLower(bl::text(pol, "displayName"));
    if (t.find("ios") != std::string::npos) ios.push_back(bl::text(pol, "displayName"));
    if (t.find("android") != std::string::npos) android.push_back(bl::text(pol, "displayName"));
  }
  st["mam-ios"] = known(!ios.empty(), namesOr(ios, "keine iOS-App-Schutzrichtlinie"));
  st["mam-and"] = known(!android.empty(), namesOr(android, "keine Android-App-Schutzrichtlinie"));
}

// Sorts the policies by the requirements they meet, then gives each ID from caVariantIDs a state.
// An enforced policy wins over one in report-only mode, and one policy can serve several
// requirements.
void conditionalAccess(const m365Data& d, BlStates& st) {
  // On a read error all IDs are set to undecided before returning, because an empty policy list
  // would otherwise look like a tenant without any policies.
  if (!d.posture.caErr.empty()) {
    for (std::string_view id : caVariantIDs())
      st[std::string(id)] =
          undecided("Conditional Access nicht lesbar (Entra ID P1, Policy.Read.All)");
    return;
  }
  std::map<std::string, std::vector<std::string>, std::less<>> enabled, reportOnly;
  for (const Json& pol : d.posture.ca) {
    const std::string state = bl::text(pol, "state");
    const bool on = state == "enabled";
    const bool report = state == "enabledForReportingButNotEnforced";
    // Disabled policies, and ones with an unknown state, count for nothing. caClass does not look
    // at the state, so the filter has to be here.
    if (!on && !report) continue;
    // The state chooses the map, the class chooses the entry in it.
    for (const std::string& id : caClass(pol))
      (on ? enabled : reportOnly)[id].push_back(bl::text(pol, "displayName"));
  }
  for (std::string_view id : caVariantIDs()) {
    blState& s = st[std::string(id)];
    if (auto e = enabled.find(id); e != enabled.end()) {
      s = known(true, namesOr(e->second, ""));
    } else if (auto r = reportOnly.find(id); r != reportOnly.end()) {
      // Report-only does not enforce anything, so the requirement is not met, but Partial shows
      // that the policy is already prepared.
      s = known(false, "Nur Bericht: " + namesOr(r->second, ""));
      s.Partial = true;
    } else {
      s = known(false, "keine aktive Richtlinie");
    }
  }
  // Security defaults require multifactor authentication without any policy. This comes after the
  // loop because it replaces the state written there, including a report-only one, and it is
  // skipped when an enforced policy already meets the point.
  if (!enabled.contains("ca-mfa") && d.baseline.secDefaults &&
      bl::flag(*d.baseline.secDefaults, "isEnabled"))
    st["ca-mfa"] = known(true, "Sicherheitsstandards (Security Defaults) aktiv");
}

// Returns the label of the first equal key. A value that is not in the list gives an empty string,
// so the message then ends after its fixed prefix.
std::string labelOf(std::string_view v,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  for (const auto& [k, l] : labels) {
    if (k == v) return std::string(l);
  }
  return {};
}

// Rates the settings of the directory itself. Each block tests its own source first, so one failed
// read leaves only the variants that depend on it undecided.
void directory(const baselineData& b, BlStates& st) {
  // Three variants hang on this one policy and share the reason.
  if (!b.authz) {
    const std::string why = "Autorisierungsrichtlinie nicht lesbar: " + errOf(b, "authz");
    st["consent-off"] = undecided(why);
    st["appreg-off"] = undecided(why);
    st["guest-invite"] = undecided(why);
  } else {
    const Json* perms = bl::obj(*b.authz, "defaultUserRolePermissions");
    std::vector<std::string> grants;
    // Stays false if no grant policy is assigned, which means that users cannot consent on their
    // own.
    bool open = false;
    if (const Json* l = bl::list(perms, "permissionGrantPoliciesAssigned")) {
      for (const Json& g : *l) {
        std::string t = goPrint(g);
        // These are the two defaults counted as too open. An assignment ending in
        // "microsoft-user-default-low" matches neither test and passes, while one ending in
        // "microsoft-user-default-legacy" fails. The comparison is case-sensitive.
        if (t.find("legacy") != std::string::npos ||
            t.ends_with("microsoft-user-default-recommended"))
          open = true;
        // The text is moved away here, so the tests on it have to come first.
        grants.push_back(std::move(t));
      }
    }
    std::string joined;
    for (size_t i = 0; i < grants.size(); ++i) joined += (i ? ", " : "") + grants[i];
    st["consent-off"] =
        known(!open, open ? "Benutzer dürfen Apps zustimmen (" + joined + ")"
                          : "Benutzerzustimmung deaktiviert bzw. nur für verifizierte "
                            "Herausgeber mit geringem Risiko");
    // The setting is a permission, so the result is inverted: allowed means not met.
    const bool apps = bl::flag(perms, "allowedToCreateApps");
    st["appreg-off"] =
        known(!apps, apps ? "Benutzer dürfen Apps registrieren" : "nur Administratoren");
    const std::string from = bl::text(*b.authz, "allowInvitesFrom");
    // Only the two strictest values pass; "adminsGuestInvitersAndAllMembers" fails because
    // ordinary members may still invite.
    st["guest-invite"] =
        known(from == "adminsAndGuestInviters" || from == "none",
              "Einladungen von: " +
                  labelOf(from, {{"everyone", "jedem (auch Gästen)"},
                                 {"adminsGuestInvitersAndAllMembers", "allen Mitgliedern"},
                                 {"adminsAndGuestInviters", "Admins und Gasteinladern"},
                                 {"none", "niemandem"}}));
  }

  if (!b.authMethods) {
    st["mfa-weak-off"] = undecided("Richtlinie für Authentifizierungsmethoden nicht lesbar");
  } else {
    std::vector<std::string> weak;
    if (const Json* l = bl::list(*b.authMethods, "authenticationMethodConfigurations")) {
      for (const Json& m : *l) {
        // Only enabled methods matter. A tenant with Sms enabled and Voice disabled fails, with
        // "SMS" as the only name in the text.
        if (!m.is_object() || bl::text(m, "state") != "enabled") continue;
        const std::string id = bl::text(m, "id");
        if (id == "Sms") weak.push_back("SMS");
        if (id == "Voice") weak.push_back("Sprachanruf");
      }
    }
    // The suffix is added only when names were found; the text for an empty list is already a full
    // sentence.
    st["mfa-weak-off"] = known(weak.empty(), namesOr(weak, "SMS und Sprachanruf deaktiviert") +
                                                 (weak.empty() ? "" : " aktiv"));
  }

  // An empty list means the read failed, since a tenant has at least one domain.
  if (b.domains.empty()) {
    st["pw-noexpire"] = undecided("Domänen nicht lesbar");
  } else {
    std::vector<std::string> expiring;
    for (const Json& dom : b.domains) {
      // Unverified domains cannot be used for sign-in, and for federated ones the password rules
      // are kept by the external identity provider.
      if (!bl::flag(dom, "isVerified") || bl::text(dom, "authenticationType") == "Federated")
        continue;
      const double days = bl::num(dom, "passwordValidityPeriodInDays");
      // The largest signed 32-bit number is how the directory says "never".
      if (days < 2147483647.0)
        expiring.push_back(bl::text(dom, "id") + fmt::format(" ({} Tage)", bl::whole(days)));
    }
    st["pw-noexpire"] = known(expiring.empty(), namesOr(expiring, "Kennwörter laufen nicht ab"));
  }

  // An empty list alone is not an error; only together with a recorded one does it mean that the
  // roles could not be read. Without an error the count is 0 and the requirement fails.
  if (b.gaMembers.empty() && b.errs.contains("roles")) {
    st["ga-count"] = undecided("Rollen nicht lesbar");
  } else {
    const size_t n = b.gaMembers.size();
    // The accepted range is 2 to 4, both included: a single administrator can be locked out, and
    // each further one widens the exposure. 1 and 5 both fail.
    st["ga-count"] = known(n >= 2 && n <= 4, fmt::format("{} globale Administratoren", n));
  }

  if (!b.adminConsent) {
    st["admin-consent-wf"] = undecided("nicht lesbar");
  } else {
    const bool on = bl::flag(*b.adminConsent, "isEnabled");
    st["admin-consent-wf"] = known(on, on ? "aktiv" : "nicht eingerichtet");
  }
}

// The organisation configuration as the posture read kept it: one object, or the cmdlet's rows.
const Json* orgConfig(const m365Data& d) {
  // The result points into d, so it is valid only as long as d is.
  if (!d.posture.orgCfg) return nullptr;
  const Json& c = *d.posture.orgCfg;
  if (c.is_array()) return c.empty() ? nullptr : &c.front();
  return &c;
}

// Rates mail settings from two sources: the configuration rows in d and, further down, the results
// of an earlier posture evaluation stored on org.
void mail(const Obj& org, const m365Data& d, BlStates& st) {
  const baselineData& b = d.baseline;
  st["exo-fwd"] = allRows(
      b, b.exoOutbound, "exoOutbound",
      [](const Json& r) { return bl::text(r, "AutoForwardingMode") == "Off"; },
      "Automatische externe Weiterleitung blockiert",
      "Externe Weiterleitung erlaubt bzw. automatisch");
  st["exo-attfilter"] = allRows(
      b, b.exoMalware, "exoMalware", [](const Json& r) { return bl::flag(r, "EnableFileFilter"); },
      "Anlagenfilter aktiv", "Anlagenfilter aus");
  st["exo-smtpauth"] = allRows(
      b, b.exoTransport, "exoTransport",
      [](const Json& r) { return bl::flag(r, "SmtpClientAuthenticationDisabled"); },
      "SMTP AUTH deaktiviert", "SMTP AUTH erlaubt");
  st["exo-ual"] = allRows(
      b, b.exoAudit, "exoAudit",
      [](const Json& r) { return bl::flag(r, "UnifiedAuditLogIngestionEnabled"); },
      "Einheitliches Überwachungsprotokoll aktiv", "Überwachungsprotokoll aus");

  // The property says that auditing is disabled, so the flag is inverted. The condition tests
  // whether the configuration was read, and the pointer declared beside it is used only inside
  // this branch.
  if (const Json* cfg = orgConfig(d); d.posture.orgCfg) {
    const bool off = bl::flag(cfg, "AuditDisabled");
    st["exo-mbxaudit"] =
        known(!off, off ? "Postfachüberwachung deaktiviert" : "Postfachüberwachung aktiv");
  } else {
    st["exo-mbxaudit"] = undecided("Organisationskonfiguration nicht lesbar");
  }

  auto pit = org.P.find("posture");
  // Without stored posture results this ends the function and sets none of the states below.
  // Checks that do not depend on them therefore have to stay above this line.
  if (pit == org.P.end() || !pit->second.is_object()) return;
  const Json& posture = pit->second;
  auto item = [&](std::string_view k) { return bl::obj(posture, k); };
  // Converts a stored posture item into a state. Known depends on the "ok" entry being there at
  // all and not on its value, so a stored false is a known failure.
  auto fromItem = [](const Json& i) {
    blState s;
    s.OK = bl::flag(i, "ok");
    s.Known = bl::at(i, "ok") != nullptr;
    const Json* det = bl::at(i, "detail");
    s.Detail = det ? goPrint(*det) : std::string();
    return s;
  };
  if (const Json* i = item("dkim")) st["exo-dkim"] = fromItem(*i);
  if (const Json* i = item("retention")) st["exo-retention"] = fromItem(*i);
  // Archiving and automatic expansion form one requirement. If there is an expansion item, both
  // must be ok; if there is none, the archive item decides alone. The detail text stays that of
  // the archive.
  if (const Json* a = item("archive")) {
    blState s = fromItem(*a);
    const Json* ax = item("autoExpand");
    s.OK = bl::flag(a, "ok") && (!ax || bl::flag(ax, "ok"));
    st["exo-archive"] = s;
  }
  const Json *sl = item("safeLinks"), *sa = item("safeAttach"), *ap = item("antiPhish");
  // The preset is rated only when all three items are present, otherwise the state is left as it
  // was. With Safe Links and Safe Attachments on and impersonation protection off, the result is a
  // failure whose text names each part.
  if (sl && sa && ap) {
    auto on = [](const Json* i) { return bl::flag(i, "ok") ? "aktiv" : "aus"; };
    st["exo-preset"] =
        known(bl::flag(sl, "ok") && bl::flag(sa, "ok") && bl::flag(ap, "ok"),
              fmt::format("Safe Links {} · Safe Attachments {} · Identitätswechselschutz {}",
                          on(sl), on(sa), on(ap)));
  }
}

// Takes one tenant-wide sharing level and passes the two values that let in no new external
// people.
void sharePoint(const baselineData& b, BlStates& st) {
  if (!b.spo) {
    st["spo-sharing"] = undecided("SharePoint-Einstellungen nicht lesbar: " + errOf(b, "spo"));
    return;
  }
  // The same value is used for the decision and for the label, so a level without a label still
  // fails and shows only the prefix.
  const std::string cap = bl::text(*b.spo, "sharingCapability");
  st["spo-sharing"] = known(
      cap == "disabled" || cap == "existingExternalUserSharingOnly",
      "Freigabestufe: " + labelOf(cap, {{"disabled", "nur intern"},
                                        {"existingExternalUserSharingOnly", "nur vorhandene Gäste"},
                                        {"externalUserSharingOnly", "neue und vorhandene Gäste"},
                                        {"externalUserAndGuestSharing", "jeder (anonyme Links)"}}));
}

// Last correction before storing: marks missing requirements as not applicable where no matching
// device exists, and names the licence that is lacking. It must come after the other passes,
// because it reads OK and a later assignment would drop NA and Lic.
void platformAndLicence(const DeviceCounts& c, const std::set<std::string, std::less<>>& features,
                        bool licKnown, BlStates& st) {
  for (const BaselineReq& r : baselineCatalog()) {
    for (const BaselineVariant& v : r.Variants) {
      // operator[] creates a default state for a variant that no pass touched, so store writes an
      // entry for the whole catalogue. The state is copied, changed and moved back at the end of
      // the loop.
      blState s = st[v.ID];
      const std::string& p = v.Platform;
      // Computers need a managed device to count; personal ones are ignored. A requirement that is
      // already met stays met even without devices, so preparing a policy early is not hidden.
      if ((p == "Windows" || p == "macOS") && c.managedOf(p) == 0 && !s.OK) {
        s.NA = true;
        // The old detail is kept behind the new reason, so the earlier finding can still be seen.
        s.Detail = "Keine " + p + "-Geräte in Intune · " + s.Detail;
      } else if ((p == "iOS/iPadOS" || p == "Android") && c.managedOf(p) == 0 &&
                 c.personalOf(p) == 0 && !s.OK) {
        s.NA = true;
        s.Detail = "Keine " + p + "-Geräte · " + s.Detail;
      }
      // Needs known licence data, since an empty feature set would otherwise report each licence
      // as missing. Met and not applicable requirements get no hint.
      if (!v.License.empty() && licKnown && !s.OK && !s.NA && !hasLicense(features, v.License))
        s.Lic = v.License;
      st[v.ID] = std::move(s);
    }
  }
}

// Turns the states into JSON on org. It changes the object in memory and replaces both properties
// as a whole, so entries of an earlier run do not linger.
void store(Obj& org, const DeviceCounts& c, const BlStates& st) {
  Json baseline = Json::object();
  for (const auto& [id, s] : st) {
    std::string_view detail = s.Detail;
    // Cuts off the separator that windowsFacts leaves in front when there was no earlier text. The
    // middle dot takes two bytes in UTF-8, so the length is taken from the literal and not written
    // as 3.
    if (detail.starts_with(" · ")) detail.remove_prefix(std::string_view(" · ").size());
    baseline[id] = Json{{"ok", s.OK},
                        {"known", s.Known},
                        {"na", s.NA},
                        {"partial", s.Partial},
                        {"detail", std::string(detail)},
                        {"lic", s.Lic}};
  }
  org.P["baseline"] = std::move(baseline);
  // Mobile platforms add managed and personal devices, so 12 managed and 3 personal iPhones are
  // stored as 15. Computers count only when managed, the same split the platform check uses.
  org.P["platforms"] = Json{
      {"Windows", c.managedOf("Windows")},
      {"macOS", c.managedOf("macOS")},
      {"iOS/iPadOS", c.managedOf("iOS/iPadOS") + c.personalOf("iOS/iPadOS")},
      {"Android", c.managedOf("Android") + c.personalOf("Android")},
  };
}

}  // namespace

// The fixed list of conditional access requirements. conditionalAccess reports only these IDs, so
// a new class in caClass must be added here too, and the array size has to grow with it in the
// declaration, here and in the return type.
const std::array<std::string_view, 12>& caVariantIDs() {
  // Static storage keeps the returned reference valid for the whole run.
  static constexpr std::array<std::string_view, 12> kIDs = {
      "ca-mfa",         "ca-admin-mfa",  "ca-admin-session", "ca-legacy",
      "ca-device",      "ca-signinrisk", "ca-userrisk",      "ca-devicecode",
      "ca-admin-phish", "ca-secinfo",    "ca-enroll",        "ca-mam"};
  return kIDs;
}

// Lists the requirements that a single policy meets by its conditions and controls; the result may
// be empty or hold several IDs. The state of the policy is not looked at, which is left to the
// caller. Specific classes are tested first, and a policy with a narrow scope leaves before the
// broad ones.
std::vector<std::string> caClass(const Json& policy) {
  const Json* cond = bl::obj(policy, "conditions");
  const Json* users = bl::obj(cond, "users");
  const Json* apps = bl::obj(cond, "applications");
  const Json* grant = bl::obj(policy, "grantControls");
  const Json* sess = bl::obj(policy, "sessionControls");

  std::set<std::string, std::less<>> controls;
  if (const Json* l = bl::list(grant, "builtInControls")) {
    for (const Json& c : *l) controls.insert(goPrint(c));
  }
  const bool allUsers = hasElementFold(bl::list(users, "includeUsers"), "All");
  const bool allApps = hasElementFold(bl::list(apps, "includeApplications"), "All");
  const bool roles = nonEmptyList(bl::list(users, "includeRoles"));
  // An authentication strength is an alternative to the plain "mfa" control, so its ID is read
  // separately.
  const std::string strength = bl::text(bl::obj(grant, "authenticationStrength"), "id");
  const Json* platforms = bl::list(bl::obj(cond, "platforms"), "includePlatforms");
  // True for any platform list that is not empty and lacks "all", whichever platforms it names.
  // Without a platform condition the policy applies everywhere, and this is false.
  const bool mobileOnly = nonEmptyList(platforms) && !hasElementFold(platforms, "all");
  // Lowered because the property can name several methods in mixed case; the search below looks
  // for one of them inside the text.
  const std::string flows =
      toLower(bl::text(bl::obj(cond, "authenticationFlows"), "transferMethods"));
  const bool mfaLike = controls.contains("mfa") || !strength.empty();
  // Here the policy targets the registration of security information as a user action and not an
  // application.
  const bool secInfo =
      hasElementFold(bl::list(apps, "includeUserActions"), "urn:user:registersecurityinfo");
  const bool signInRisk = nonEmptyList(bl::list(cond, "signInRiskLevels"));
  const bool userRisk = nonEmptyList(bl::list(cond, "userRiskLevels"));
  const bool deviceGrant =
      controls.contains("compliantDevice") || controls.contains("domainJoinedDevice");
  const bool appGrant =
      controls.contains("compliantApplication") || controls.contains("approvedApplication");
  const bool block = controls.contains("block");
  const Json* freq = bl::obj(sess, "signInFrequency");

  std::vector<std::string> out;
  // Only a policy for all users and all apps counts as general protection. One that asks for a
  // second factor only at a raised risk, or only on some platforms, leaves ordinary sign-ins
  // uncovered and is kept out.
  if (allUsers && allApps && mfaLike && !signInRisk && !userRisk && !mobileOnly)
    out.push_back("ca-mfa");
  if (roles && mfaLike) out.push_back("ca-admin-mfa");
  // The built-in phishing-resistant authentication strength.
  if (roles && strength == "00000000-0000-0000-0000-000000000004") out.push_back("ca-admin-phish");
  if (block && flows.find("devicecodeflow") != std::string::npos) out.push_back("ca-devicecode");
  if (secInfo && (deviceGrant || mfaLike)) out.push_back("ca-secinfo");
  // Microsoft Intune's enrolment application.
  if (hasElementFold(bl::list(apps, "includeApplications"),
                     "d4ebce55-015a-49b5-a083-c84d1797ae8c") &&
      caseFoldEqual(bl::text(freq, "frequencyInterval"), "everyTime"))
    out.push_back("ca-enroll");
  if (mobileOnly && appGrant) out.push_back("ca-mam");
  // The classes below describe wide rules. A policy that requires a compliant device only on
  // Android, or only for registering security information, must not pass as "ca-device", so it
  // ends here with what it has collected.
  if (mobileOnly || secInfo) return out;
  if (roles && bl::flag(freq, "isEnabled")) out.push_back("ca-admin-session");
  if (block) {
    const Json* types = bl::list(cond, "clientAppTypes");
    // Either of the two legacy client types is enough. The test is inside the block branch,
    // because naming these clients without blocking them does not shut out old protocols.
    if (hasElementFold(types, "exchangeActiveSync") || hasElementFold(types, "other"))
      out.push_back("ca-legacy");
  }
  if (deviceGrant) out.push_back("ca-device");
  if (signInRisk) out.push_back("ca-signinrisk");
  if (userRisk) out.push_back("ca-userrisk");
  return out;
}

// Reduces stored Intune policies to the few texts that the pattern search needs. The name and the
// settings are merged into one searchable string.
std::vector<polText> orgPolicies(const Tx& tx, std::string_view orgID) {
  std::vector<polText> out;
  for (const Obj* o : deliveredObjects(tx, "IntunePolicy", orgID)) {
    polText p{
        propText(*o, "displayName"), propText(*o, "policyType"), propText(*o, "platform"), {}};
    // The blanks between the parts keep the last word of one from running into the first word of
    // the next, which could create false matches or hide word boundaries.
    std::string t = p.name + " ";
    if (auto s = o->P.find("settings"); s != o->P.end() && s->second.is_array()) {
      for (const Json& e : s->second) t += goPrint(e) + " ";
    }
    // Patterns see only lower-case text and should be written that way. The display name itself
    // keeps its spelling for the detail texts.
    p.text = toLower(t);
    out.push_back(std::move(p));
  }
  return out;
}

// Platform, pattern and, for compliance variants, the policy type must all fit. The null test
// stands before the match because the pattern is dereferenced there.
bool policyCovers(const polText& p, std::string_view variantID, const BlIntunePattern& pat) {
  if (p.plat != pat.plat || !pat.re || !RE2::PartialMatch(p.text, *pat.re)) return false;
  // A configuration profile can mention the same settings as a compliance policy. "comp-win"
  // therefore accepts only the compliance type, while "enc-win" takes a match of any type.
  return !variantID.starts_with("comp-") || p.typ == "Konformitätsrichtlinie";
}

// Returns the features of all licences together and whether any licence is stored at all. The
// second value keeps "no data" apart from "licences without these features".
std::pair<std::set<std::string, std::less<>>, bool> orgLicFeatures(const Tx& tx,
                                                                   std::string_view orgID) {
  std::set<std::string, std::less<>> features;
  bool known = false;
  for (const Obj* o : deliveredObjects(tx, "License", orgID)) {
    // Set before the lookup: a product that is not in the feature table still proves that licence
    // data was delivered.
    known = true;
    if (auto f = skuFeatures().find(o->S("skuPart")); f != skuFeatures().end())
      features.insert(f->second.begin(), f->second.end());
  }
  return {std::move(features), known};
}

// Translates the licence text of a variant into a feature code by substring. The first matching
// line decides, so the order of the tests is part of the rule.
bool hasLicense(const std::set<std::string, std::less<>>& features, std::string_view licence) {
  auto has = [&](std::string_view s) { return licence.find(s) != std::string_view::npos; };
  if (has("P2")) return features.contains("P2");
  // "P1" alone is not enough, because the same suffix is used for plans of other products.
  if (has("P1") && has("Entra")) return features.contains("P1");
  if (has("Office 365")) return features.contains("MDO");
  if (has("Defender for Business")) return features.contains("MDE");
  if (has("Windows Enterprise")) return features.contains("WINE");
  // A licence text that no test knows is treated as present, so no false hint about a missing
  // licence appears.
  return true;
}

// Runs the passes in their required order on a fresh map; results of an earlier run are not
// carried over.
void computeBaseline(App& app, Tx& tx, Obj& org, const m365Data& d) {
  BlStates st;
  // Counted once and used three times, so the device facts, the platform check and the stored
  // totals rest on the same numbers.
  const DeviceCounts counts = countDevices(tx, org.ID);
  intunePolicies(tx, org.ID, st);
  // Must follow intunePolicies, which would overwrite the appended device figures and the partial
  // mark.
  windowsFacts(counts, st);
  appProtection(d.personal, st);
  conditionalAccess(d, st);
  directory(d.baseline, st);
  mail(org, d, st);
  sharePoint(d.baseline, st);
  computeBaselineExt(app, tx, org, d, st);
  const auto [features, licKnown] = orgLicFeatures(tx, org.ID);
  // Runs after computeBaselineExt so that states written there also get the platform and licence
  // correction.
  platformAndLicence(counts, features, licKnown, st);
  store(org, counts, st);
}

// Hooks computeBaseline into the tenant evaluation of this app. Calling it again only assigns the
// same function once more.
void attachBaselineEvaluation(App& app) {
  tenantEvaluation(app).baseline = computeBaseline;
}

}  // namespace pelkar
