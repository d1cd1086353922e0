/*
 * Turns the Microsoft 365 settings gathered by a sync into baseline states, each written under its
 * variant ID into the map the caller passes in. The entry point at the end runs the expiry hook,
 * then marks the manual variants, then calls one helper per topic. The helpers share nothing but
 * that map, and a later write to the same ID replaces an earlier one. Apart from the
 * shared-mailbox check, which reads synced objects from the store, a helper whose source data is
 * absent records an undecided state, so that "not readable" is not mistaken for "not met".
 */
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/eval.h"
#include "m365/baseline/json.h"
#include "m365/sync/baseline_fetch.h"
#include "m365/sync/fetch.h"
#include "model/sync.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kManualText =
    "Nicht per Schnittstelle prüfbar – bitte prüfen und bestätigen";
// Entra ID's template of the password rule settings.
constexpr std::string_view kPasswordRuleTemplate = "5cf42378-d67d-4f36-ba46-e8b86229381d";
// Entra ID's most restricted guest role.
constexpr std::string_view kRestrictedGuestRole = "2af84b1e-32c8-42b7-82bc-daa82404023b";
// Compared for equality with a row's "@odata.type", so rows of other enrolment types, even
// similarly named ones, are passed over.
constexpr std::string_view kPlatformRestrictions =
    "#microsoft.graph.deviceEnrollmentPlatformRestrictionsConfiguration";

// Shorthand for a state that is either met or not met, never partial, with one fixed text for each
// outcome.
blState twoText(bool ok, std::string_view yes, std::string_view no) {
  return known(ok, std::string(ok ? yes : no));
}

// Gives every catalogue variant flagged Manual an undecided state with the same text. It has to
// run before the topic helpers: they assign unconditionally, so an ID handled by both keeps the
// evaluated result.
void manual(BlStates& st) {
  for (const BaselineReq& r : baselineCatalog()) {
    for (const BaselineVariant& v : r.Variants) {
      if (v.Manual) st[v.ID] = undecided(std::string(kManualText));
    }
  }
}

void intune(const baselineData& b, BlStates& st) {
  // Null both when the device management answer is absent and when it holds no "settings" object;
  // either way the variant stays undecided.
  const Json* settings = b.dmSettings ? bl::obj(*b.dmSettings, "settings") : nullptr;
  if (!settings) {
    st["intune-securebydefault"] =
        undecided("Intune-Einstellungen nicht lesbar: " + errOf(b, "dmSettings"));
  } else {
    st["intune-securebydefault"] = twoText(bl::flag(settings, "secureByDefault"),
                                           "Geräte ohne Richtlinie gelten als nicht konform",
                                           "Geräte ohne Richtlinie gelten als konform (Standard)");
  }

  // Unread rows and rows without a match are kept apart: the first reports the fetch error, the
  // second says that the default restriction was not found.
  if (!b.enrollCfgs) {
    st["intune-personal-win"] =
        undecided("Registrierungsbeschränkungen nicht lesbar: " + errOf(b, "enroll"));
  } else {
    const Json* last = nullptr;
    for (const Json& c : *b.enrollCfgs) {
      // The scan does not stop at the first hit, so with several matching rows the last one in the
      // answer decides.
      if (bl::text(c, "@odata.type") == kPlatformRestrictions) last = &c;
    }
    if (!last) {
      st["intune-personal-win"] = undecided("Standard-Registrierungsbeschränkung nicht gefunden");
    } else {
      const Json* win = bl::obj(*last, "windowsRestriction");
      // Blocking the whole Windows platform also keeps private devices out, so either flag is
      // enough.
      st["intune-personal-win"] = twoText(
          bl::flag(win, "personalDeviceEnrollmentBlocked") || bl::flag(win, "platformBlocked"),
          "Private Windows-Geräte blockiert", "Private Windows-Geräte dürfen sich registrieren");
    }
  }
}

// Evaluates the device registration policy for three variants. They come from the same answer, so
// one failed read leaves all three undecided with the same reason.
void deviceRegistration(const baselineData& b, BlStates& st) {
  if (!b.devReg) {
    const std::string why =
        "Geräteregistrierungsrichtlinie nicht lesbar (Policy.Read.DeviceConfiguration): " +
        errOf(b, "devReg");
    for (const char* id : {"devreg-quota", "devreg-admins", "laps-entra"}) st[id] = undecided(why);
    return;
  }
  const Json& r = *b.devReg;
  // The limit is inclusive: a quota of 20 is met, 21 is not. The text shows the configured number
  // in both cases.
  const int64_t q = bl::whole(bl::num(r, "userDeviceQuota"));
  st["devreg-quota"] = known(q <= 20, fmt::format("Höchstens {} Geräte je Benutzer", q));

  const Json* local = bl::obj(bl::obj(r, "azureADJoin"), "localAdmins");
  // A missing "localAdmins" object counts as global administrators being added, so silence in the
  // answer never yields a met state here.
  const bool admins = !local || bl::flag(local, "enableGlobalAdmins");
  // Matches a fragment of the type name, so the "#microsoft.graph." prefix does not matter. Only
  // this "no membership" type means that registering users are not made administrators; every
  // other type counts as if they were.
  const bool registering = bl::text(bl::obj(local, "registeringUsers"), "@odata.type")
                               .find("noDeviceRegistrationMembership") == std::string::npos;
  // The four combinations map to three results: neither group is met, both is not met, and exactly
  // one is not met but partial. Admins off with registering users on, for example, falls through
  // to the last branch.
  if (!admins && !registering) {
    st["devreg-admins"] = known(true, "Keine automatischen lokalen Administratoren");
  } else if (admins && registering) {
    st["devreg-admins"] =
        known(false, "Globale Admins und registrierende Benutzer werden lokale Administratoren");
  } else if (admins) {
    st["devreg-admins"] = known(false, "Globale Admins werden lokale Administratoren", true);
  } else {
    st["devreg-admins"] =
        known(false, "Registrierende Benutzer werden lokale Administratoren", true);
  }

  st["laps-entra"] = twoText(bl::flag(bl::obj(r, "localAdminPassword"), "isEnabled"),
                             "Entra LAPS aktiviert", "Entra LAPS im Mandanten aus");
}

// Evaluates the tenant-wide authorization policy. For the three permission variants the sense is
// inverted: the requirement is met when the default user role lacks the permission.
void userSettings(const baselineData& b, BlStates& st) {
  if (!b.authz) {
    for (const char* id :
         {"devreg-bitlocker", "tenant-create-off", "secgroup-off", "guest-restricted"})
      st[id] = undecided("Autorisierungsrichtlinie nicht lesbar");
    return;
  }
  const Json* perms = bl::obj(*b.authz, "defaultUserRolePermissions");
  // Only an explicit false withholds a permission.
  auto allowed = [&](std::string_view k) {
    // A missing key or a non-boolean value counts as allowed. A JSON string "false", for example,
    // still gives true here and so a requirement that is not met.
    const Json* v = bl::at(perms, k);
    return !v || !v->is_boolean() || v->get<bool>();
  };
  const bool keys = allowed("allowedToReadBitlockerKeysForOwnedDevice");
  st["devreg-bitlocker"] = known(!keys, keys ? "Benutzer können eigene BitLocker-Schlüssel abrufen"
                                             : "Nur die IT ruft BitLocker-Schlüssel ab");
  const bool tenants = allowed("allowedToCreateTenants");
  st["tenant-create-off"] =
      known(!tenants, tenants ? "Benutzer dürfen Mandanten erstellen" : "Nur Administratoren");
  const bool groups = allowed("allowedToCreateSecurityGroups");
  st["secgroup-off"] = known(
      !groups, groups ? "Benutzer dürfen Sicherheitsgruppen erstellen" : "Nur Administratoren");
  // Role IDs are GUIDs, whose letter case carries no meaning, hence the case-insensitive
  // comparison.
  st["guest-restricted"] =
      twoText(caseFoldEqual(bl::text(*b.authz, "guestUserRoleId"), kRestrictedGuestRole),
              "Gäste: eingeschränkter Zugriff", "Gäste sehen Verzeichnisdaten anderer Benutzer");
}

// Indexes the method configurations by ID first, then reads single methods from that index. Method
// IDs are lower-cased, while state values are compared exactly as delivered.
void authMethods(const baselineData& b, BlStates& st) {
  if (!b.authMethods) {
    for (const char* id : {"passkey-on", "mfa-email-off", "mfa-sysprefer", "mfa-report"})
      st[id] = undecided("Richtlinie für Authentifizierungsmethoden nicht lesbar");
    return;
  }
  const Json& p = *b.authMethods;
  std::map<std::string, std::string, std::less<>> state;
  if (const Json* l = bl::list(p, "authenticationMethodConfigurations")) {
    for (const Json& m : *l) {
      // Lower-casing the ID lets the lookups below use "fido2" and "email" however the answer
      // spells them. Entries that are not objects are skipped.
      if (m.is_object()) state[toLower(bl::text(m, "id"))] = bl::text(m, "state");
    }
  }
  // Yields an empty string for a method that is not listed. That equals neither "enabled" nor
  // "disabled", so an unlisted method fails both the passkey and the e-mail check.
  auto of = [&](std::string_view id) {
    auto it = state.find(id);
    return it == state.end() ? std::string() : it->second;
  };
  st["passkey-on"] = twoText(of("fido2") == "enabled", "Passkeys (FIDO2) aktiviert",
                             "Passkeys (FIDO2) deaktiviert");
  st["mfa-email-off"] = twoText(of("email") == "disabled", "E-Mail-Einmalkennung deaktiviert",
                                "E-Mail-Einmalkennung aktiv");
  if (const Json* pref = bl::obj(p, "systemCredentialPreferences")) {
    // Anything but an explicit "disabled" counts as on, so "default" passes. The reporting check
    // below is stricter and accepts only "enabled".
    st["mfa-sysprefer"] =
        twoText(bl::text(pref, "state") != "disabled", "Stärkste Methode wird zuerst abgefragt",
                "Vom System bevorzugte MFA deaktiviert");
  } else {
    st["mfa-sysprefer"] = undecided("Einstellung nicht lesbar");
  }
  st["mfa-report"] = twoText(
      bl::text(bl::obj(p, "reportSuspiciousActivitySettings"), "state") == "enabled",
      "Benutzer können verdächtige MFA-Anfragen melden", "Melden verdächtiger Aktivität aus");
}

void bannedPasswords(const baselineData& b, BlStates& st) {
  if (!b.groupSettings) {
    st["banned-pw"] =
        undecided("Verzeichniseinstellungen nicht lesbar: " + errOf(b, "groupSettings"));
    return;
  }
  // The result when no settings object was created from the password rule template; a matching
  // object in the loop replaces it.
  blState s = known(false, "Keine benutzerdefinierte Liste gesperrter Kennwörter");
  for (const Json& g : *b.groupSettings) {
    if (bl::text(g, "templateId") != kPasswordRuleTemplate) continue;
    std::map<std::string, std::string, std::less<>> values;
    if (const Json* l = bl::list(g, "values")) {
      for (const Json& v : *l) {
        if (v.is_object()) values[bl::text(v, "name")] = bl::text(v, "value");
      }
    }
    // Counts the non-empty terms between tabs, line feeds and commas. For "a,,b" the first cut is
    // at 1 and n becomes 1, the next is at 0 and adds nothing, then no separator is left, so "b"
    // makes n 2 and the loop ends.
    int64_t n = 0;
    std::string_view rest = values["BannedPasswordList"];
    while (!rest.empty()) {
      const size_t cut = rest.find_first_of("\t\n,");
      if (cut != 0) ++n;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // A filled list alone is not enough: the check must also be switched on. The text reports
    // both, so a list of 12 terms with the check off reads "12 gesperrte Begriffe, Prüfung aus".
    const bool check = caseFoldEqual(values["EnableBannedPasswordCheck"], "true");
    s = known(check && n > 0,
              fmt::format("{} gesperrte Begriffe, Prüfung {}", n, check ? "aktiv" : "aus"));
  }
  st["banned-pw"] = s;
}

// Looks for emergency accounts by name among the global administrators. Two or more matches meet
// the requirement, exactly one is partial, none fails. The recorded fetch error is tested first,
// because an empty member list alone would look like "none found".
void breakGlass(const baselineData& b, BlStates& st) {
  if (!errOf(b, "roles").empty()) {
    st["breakglass"] = undecided("Rollen nicht lesbar");
    return;
  }
  std::vector<std::string> names;
  for (const Json& m : b.gaMembers) {
    const std::string upn = bl::text(m, "userPrincipalName");
    const std::string name = bl::text(m, "displayName");
    // Sign-in name and display name are searched as one text, so a hit in either is enough. The
    // sign-in name is preferred for the report, with the display name as fallback.
    if (RE2::PartialMatch(upn + " " + name, breakGlassRe()))
      names.push_back(upn.empty() ? name : upn);
  }
  if (names.empty()) {
    st["breakglass"] = known(false, "Kein Notfallkonto unter den globalen Administratoren erkannt");
  } else if (names.size() == 1) {
    st["breakglass"] = known(false, "Nur ein Notfallkonto: " + names.front(), true);
  } else {
    st["breakglass"] = known(true, namesOr(names, ""));
  }
}

// Zero or less is shown as "Standard", meaning no custom limit is set.
std::string limitText(double v) {
  return v <= 0 ? std::string("Standard") : std::to_string(bl::whole(v));
}

// Takes the whole sync record and not just its baseline part, because the Direct Send setting
// comes from the posture data. The row checks demand that every row passes, and an empty list is
// not met.
void exchange(const m365Data& d, BlStates& st) {
  const baselineData& b = d.baseline;
  st["exo-extsender"] = allRows(
      b, b.extInOutlook, "extInOutlook", [](const Json& r) { return bl::flag(r, "Enabled"); },
      "Externe Absender werden gekennzeichnet", "Keine Kennzeichnung externer Absender");
  st["exo-connfilter"] = allRows(
      b, b.connFilter, "connFilter",
      [](const Json& r) {
        const Json* ips = bl::list(r, "IPAllowList");
        // Both conditions must hold: the safe list is off and no IP address is allowed. An absent
        // allow list counts as empty.
        return !bl::flag(r, "EnableSafeList") && (!ips || ips->empty());
      },
      "Keine Ausnahmen im Verbindungsfilter",
      "Sichere Liste aktiv oder IP-Zulassungsliste befüllt");
  st["exo-owa"] = allRows(
      b, b.owa, "owa",
      [](const Json& r) { return !bl::flag(r, "AdditionalStorageProvidersAvailable"); },
      "Keine fremden Speicheranbieter in Outlook im Web",
      "Dropbox/Google Drive in Outlook im Web erlaubt");
  st["exo-report"] = allRows(
      b, b.reportSub, "reportSub",
      [](const Json& r) {
        return bl::flag(r, "EnableReportToMicrosoft") ||
               bl::flag(r, "ReportJunkToCustomizedAddress");
      },
      "Meldungen gehen an Microsoft bzw. das Meldepostfach", "Meldeschaltfläche ohne Ziel");

  if (!b.exoOutbound) {
    st["exo-outbound"] = undecided("nicht lesbar: " + errOf(b, "exoOutbound"));
  } else {
    // Starting from "not empty" makes an answer without policies fail instead of passing with
    // nothing checked.
    bool all = !b.exoOutbound->empty();
    std::string detail;
    for (const Json& p : *b.exoOutbound) {
      const double ext = bl::num(p, "RecipientLimitExternalPerHour");
      const double in = bl::num(p, "RecipientLimitInternalPerHour");
      const double day = bl::num(p, "RecipientLimitPerDay");
      const std::string action = bl::text(p, "ActionWhenThresholdReached");
      // Every limit must be set explicitly and lie within its upper bound, and the sender must be
      // blocked outright. External 400, internal 0 and daily 1000 fails because 0 means no custom
      // limit; blocking only for today fails too.
      all = all && ext > 0 && ext <= 500 && in > 0 && in <= 1000 && day > 0 && day <= 1000 &&
            action == "BlockUser";
      const std::string limits = ext <= 0 && in <= 0 && day <= 0
                                     ? std::string("Standardgrenzen von Microsoft")
                                     : fmt::format("Grenzen {} extern/h, {} intern/h, {} je Tag",
                                                   limitText(ext), limitText(in), limitText(day));
      std::string_view act;
      if (action == "BlockUser") act = "Absender sperren";
      if (action == "BlockUserForToday") act = "für heute sperren";
      if (action == "Alert") act = "nur Warnung";
      detail = fmt::format("{} · bei Überschreitung: {} · Benachrichtigung {}", limits, act,
                           bl::flag(p, "NotifyOutboundSpam") ? "aktiv" : "aus");
    }
    st["exo-outbound"] = known(all, detail);
  }

  if (!d.posture.orgCfg) {
    st["exo-directsend"] = undecided("Organisationskonfiguration nicht lesbar");
  } else {
    const Json& c = *d.posture.orgCfg;
    // The configuration may arrive as an array or as a single object. The first element is used
    // for an array, and an empty one leaves the pointer null.
    const Json* cfg = c.is_array() ? (c.empty() ? nullptr : &c.front()) : &c;
    st["exo-directsend"] = twoText(bl::flag(cfg, "RejectDirectSend"), "Direct Send wird abgewiesen",
                                   "Direct Send erlaubt (Standard)");
  }
}

// Works on the mailbox objects in the transaction, so it depends on the sync having stored
// mailboxes and their owners before. No shared mailbox at all counts as met.
void sharedMailboxes(const Tx& tx, const Obj& org, BlStates& st) {
  int64_t n = 0;
  std::vector<std::string> signIn;
  for (const Obj* m : orgObjects(tx, "Mailbox", org.ID)) {
    if (m->B("m365Removed") || m->S("mbxType") != "SharedMailbox") continue;
    ++n;
    // Sign-in is judged by the linked owner account. A mailbox whose owner cannot be found is
    // counted but not reported as open.
    const Obj* owner = tx.Get(m->R1("owner"));
    if (owner && owner->B("accountEnabled")) signIn.push_back(m->S("address"));
  }
  if (n == 0) {
    st["shared-signin"] = known(true, "Keine freigegebenen Postfächer");
  } else if (signIn.empty()) {
    st["shared-signin"] = known(true, fmt::format("Alle {} freigegebenen Postfächer gesperrt", n));
  } else {
    st["shared-signin"] = known(false, "Anmeldung möglich: " + join(signIn, ", "));
  }
}

void mailDns(const baselineData& b, BlStates& st) {
  if (b.dns.empty()) {
    st["dns-spf"] = undecided("Keine verifizierten Domänen gelesen");
    st["dns-dmarc"] = undecided("Keine verifizierten Domänen gelesen");
    return;
  }
  std::vector<std::string> all, missing, weak;
  for (const auto& [name, m] : b.dns) {  // a std::map: byte order already
    all.push_back(name);
    if (!m.SPF) missing.push_back(name);
    // Only the two enforcing policies pass. A domain with "none" is listed with that value in
    // brackets, one without a policy as "kein DMARC".
    if (m.DMARC != "quarantine" && m.DMARC != "reject")
      weak.push_back(name + " (" + (m.DMARC.empty() ? std::string("kein DMARC") : m.DMARC) + ")");
  }
  st["dns-spf"] = known(missing.empty(), missing.empty() ? "SPF für " + join(all, ", ")
                                                         : "Kein SPF: " + join(missing, ", "));
  st["dns-dmarc"] = known(weak.empty(), weak.empty() ? "DMARC quarantine/reject für alle Domänen"
                                                     : "Schwach/fehlend: " + join(weak, ", "));
}

void sharePointGuests(const baselineData& b, BlStates& st) {
  if (!b.spo) {
    for (const char* id : {"spo-legacy", "spo-guests", "spo-idle"})
      st[id] = undecided("SharePoint-Einstellungen nicht lesbar");
    return;
  }
  const Json& s = *b.spo;
  const Json* legacy = bl::at(s, "isLegacyAuthProtocolsEnabled");
  // A missing or non-boolean value stays undecided here, because treating it as false would report
  // legacy authentication as switched off.
  if (!legacy || !legacy->is_boolean()) {
    st["spo-legacy"] = undecided("Einstellung nicht gelesen");
  } else {
    st["spo-legacy"] = twoText(!legacy->get<bool>(), "Nur moderne Authentifizierung",
                               "Veraltete Authentifizierung erlaubt");
  }
  const bool reshare = bl::flag(s, "isResharingByExternalUsersEnabled");
  const bool match = bl::flag(s, "isRequireAcceptingUserToMatchInvitedUserEnabled");
  // Met when resharing is off and the account must match the invitation. The last argument is true
  // when exactly one of the two holds: resharing on with matching required gives false != true, so
  // partial; with both wrong it is false != false, so plainly not met.
  st["spo-guests"] =
      known(!reshare && match,
            fmt::format("Weiterteilen durch Gäste {} · Konto muss Einladung entsprechen: {}",
                        reshare ? "erlaubt" : "aus", match ? "ja" : "nein"),
            !reshare != match);
  const Json* idle = bl::obj(s, "idleSessionSignOut");
  const bool on = bl::flag(idle, "isEnabled");
  const double secs = bl::num(idle, "signOutAfterInSeconds");
  // Needs a positive delay of at most 10800 seconds, which is three hours. A value of 3600 passes
  // and reads "Abmeldung nach 60 Minuten"; 14400 fails but still shows its 240 minutes.
  st["spo-idle"] = known(on && secs > 0 && secs <= 10800,
                         on ? fmt::format("Abmeldung nach {} Minuten", bl::whole(secs / 60))
                            : std::string("Keine Abmeldung bei Inaktivität"));
}

}  // namespace

// The expiry hook is optional, so both the slot and its function are tested before the call. It
// works on the transaction and the organisation and is not handed the state map.
void computeBaselineExt(App&, Tx& tx, Obj& org, const m365Data& d, BlStates& st) {
  if (const ExpirySlots* s = expirySlots(); s && s->compute) s->compute(tx, org, d.baseline);
  manual(st);
  intune(d.baseline, st);
  deviceRegistration(d.baseline, st);
  userSettings(d.baseline, st);
  authMethods(d.baseline, st);
  bannedPasswords(d.baseline, st);
  breakGlass(d.baseline, st);
  exchange(d, st);
  sharedMailboxes(tx, org, st);
  mailDns(d.baseline, st);
  sharePointGuests(d.baseline, st);
}

}  // namespace pelkar
