/*
 * Reads one tenant through MSClient and gathers the answers in a single m365Data, which
 * fetchTenant returns. The methods of Fetch share that record by reference. Where an area needs
 * requests per item, each item gets a slot of its own, readEach fills the slots from several
 * threads, and the calling thread then merges them in index order. So the record needs no lock,
 * and warnings keep their order however the requests overlap. directory() has to run first,
 * because later readers use its users and registration details. Flags under d.read mark what was
 * read, so that an empty answer differs from a failed one.
 */
#include "m365/sync/fetch.h"

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/sync/areas.h"
#include "m365/sync/baseline_fetch.h"
#include "m365/sync/readers.h"
#include "m365/sync/tables.h"

namespace pelkar {

namespace {

// Defender requests are built on this root, while Graph requests get theirs from graphUrl.
const std::string kDefender = "https://" + std::string(kDefenderHost);

constexpr std::string_view kDefenderWarning =
    "Defender for Endpoint nicht verfügbar – Updatestand wird mit der neuesten gesehenen Version "
    "verglichen";
// Counts the lines written, not the keys looked at: a policy with 200 keys of which 40 yield a
// line is shown whole.
constexpr size_t kMaxPolicyLines = 61;

// A value that is no array, such as the null left by a failed read, adds nothing. Calls of the
// form append(d.members[id], ...) still create the map entry, which is how an item that was read
// and is empty differs from one that was not read.
void append(JsonList& to, const Json& list) {
  if (list.is_array()) to.insert(to.end(), list.begin(), list.end());
}

// Identity and housekeeping fields that say nothing about what a policy sets. "_kind" is the mark
// policies() puts on the record itself.
const std::set<std::string, std::less<>>& skippedPolicyKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "id",
      "displayName",
      "description",
      "createdDateTime",
      "lastModifiedDateTime",
      "version",
      "@odata.type",
      "_kind",
      "roleScopeTagIds",
      "supportsScopeTags",
      "deviceManagementApplicabilityRuleOsEdition",
      "deviceManagementApplicabilityRuleOsVersion",
      "deviceManagementApplicabilityRuleDeviceMode"};
  return keys;
}

// "vendor_policy_allowcamera" gives "allowcamera", a text without an underscore comes back whole,
// and one that ends in an underscore gives "".
std::string afterLastUnderscore(const std::string& s) {
  const size_t at = s.rfind('_');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// One sync's reads of one tenant.
struct Fetch {
  // References and views only: the context, the client, the tenant text and the record must
  // outlive this object, as they do in fetchTenant.
  const CancelCtx& ctx;
  MSClient& client;
  std::string_view tenant;
  m365Data& d;

  MsList list(const std::string& url) { return client.List(ctx, tenant, url); }

  // A list into `to`; the items read before a failing page are kept. True when it succeeded.
  bool listInto(const std::string& url, JsonList& to, std::string_view area = {}) {
    MsList l = list(url);
    append(to, l.items);
    if (!l.error) return true;
    // Without an area name the failure leaves no warning, and the result alone tells the caller.
    if (!area.empty()) addWarning(d, area, l.error);
    return false;
  }

  void directory() {
    MsList orgs = list(graphUrl("/v1.0/organization?$select=id,displayName,verifiedDomains"));
    orgs.rethrow();
    if (orgs.items.is_array() && !orgs.items.empty()) d.org = orgs.items[0];

    MsList users =
        list(graphUrl("/v1.0/users?$select=id,displayName,givenName,surname,userPrincipalName,"
                      "mail,jobTitle,department,officeLocation,mobilePhone,businessPhones,"
                      "accountEnabled,assignedLicenses,usageLocation,createdDateTime,userType"
                      "&$expand=manager($select=id)&$top=999"));
    users.rethrow();
    d.users = listItems(users.items);

    // Tenants without the licence for sign-in activity refuse this list; that is no fault.
    MsList act = list(graphUrl("/v1.0/users?$select=id,signInActivity&$top=999"));
    // Joined by user id, because the activity comes from a separate list. After an error even the
    // pages already read are dropped, so either the whole list is used or none of it. A listed
    // user without the field gets an explicit null, an unlisted one gets no key.
    if (!act.error) {
      JsonMap byId;
      for (const Json& a : listItems(act.items)) {
        const Json* v = memberValue(a, "signInActivity");
        byId[js(a, "id")] = v ? *v : Json();
      }
      for (Json& u : d.users) {
        if (!u.is_object()) continue;
        if (auto it = byId.find(js(u, "id")); it != byId.end()) u["signInActivity"] = it->second;
      }
    }

    MsList reg = list(graphUrl("/v1.0/reports/authenticationMethods/userRegistrationDetails"));
    // Details read before a failing page stay. A user missing here counts later as unknown, not as
    // someone without a method (see mayHaveAuthenticator).
    for (const Json& r : listItems(reg.items)) d.reg[js(r, "id")] = r;
    if (reg.error) addWarning(d, "MFA-Status", reg.error);

    d.read.groups =
        listInto(graphUrl("/v1.0/groups?$select=id,displayName,description,mail,groupTypes,"
                          "securityEnabled,mailEnabled,membershipRule,visibility&$top=999"),
                 d.groups, "Gruppen");
    // Sized before the threads start and never resized while they run; each call writes its own
    // element only, so no lock is needed.
    std::vector<MsList> members(d.groups.size());
    readEach(members.size(), [&](size_t i) {
      members[i] = list(graphUrl("/v1.0/groups/" + js(d.groups[i], "id") +
                                 "/members?$select=id,displayName,userPrincipalName&$top=999"));
      return !members[i].error;
    });
    // If group 3 of 10 fails, groups 0 to 2 are complete and marked as read, group 3 keeps the
    // pages it got but no mark, and the later ones get no entry, even if a thread had already
    // filled their slot. Stopping here also yields one warning instead of one per group.
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string id = js(d.groups[i], "id");
      append(d.members[id], members[i].items);
      if (members[i].error) {
        addWarning(d, "Gruppenmitglieder", members[i].error);
        break;
      }
      d.read.members.insert(id);
    }

    d.read.skus = listInto(graphUrl("/v1.0/subscribedSkus"), d.skus, "Lizenzen");
  }

  Json exo(std::string_view cmdlet, const Json& params) {
    return client.EXO(ctx, tenant, cmdlet, &params);
  }

  void mailboxes() {
    try {
      d.mailboxes = listItems(exo("Get-Mailbox", Json{{"ResultSize", "Unlimited"}}));
    } catch (...) {
      addWarning(d, "Postfächer", std::current_exception());
      return;
    }
    d.read.mailboxes = true;
    struct Box {
      Json stats, perms, rcpPerms;
      std::exception_ptr permsError, rcpError;
    };
    std::vector<Box> boxes(d.mailboxes.size());
    // The three requests fail independently and the answer is always true, so one unreadable
    // mailbox costs neither its other two lists nor the mailboxes after it. Errors are stored
    // rather than thrown, as nothing may escape from a readEach call.
    readEach(boxes.size(), [&](size_t i) {
      Box& b = boxes[i];
      const Json id{{"Identity", js(d.mailboxes[i], "PrimarySmtpAddress")}};
      try {
        b.stats = exo("Get-MailboxStatistics", id);
      } catch (const std::exception&) {
      }
      try {
        b.perms = exo("Get-MailboxPermission", id);
      } catch (...) {
        b.permsError = std::current_exception();
      }
      try {
        b.rcpPerms = exo("Get-RecipientPermission", id);
      } catch (...) {
        b.rcpError = std::current_exception();
      }
      return true;
    });
    for (size_t i = 0; i < boxes.size(); ++i) {
      const std::string addr = js(d.mailboxes[i], "PrimarySmtpAddress");
      const Box& b = boxes[i];
      // Failed statistics leave a null here, so the mailbox simply has no entry and no warning.
      if (b.stats.is_array() && !b.stats.empty()) d.mbxStats[addr] = b.stats[0];
      if (b.permsError) {
        addWarning(d, "Postfachberechtigungen", b.permsError);
      } else {
        append(d.mbxPerms[addr], b.perms);
      }
      // Like the full-access list: an unread send-as list is no empty one.
      if (b.rcpError) {
        addWarning(d, "Postfachberechtigungen", b.rcpError);
      } else {
        append(d.rcpPerms[addr], b.rcpPerms);
      }
    }
  }

  void intune() {
    d.read.devices = listInto(
        graphUrl("/v1.0/deviceManagement/managedDevices?$select=id,deviceName,operatingSystem,"
                 "osVersion,complianceState,lastSyncDateTime,enrolledDateTime,manufacturer,model,"
                 "serialNumber,userPrincipalName,userDisplayName,userId,azureADDeviceId,"
                 "managedDeviceOwnerType,isEncrypted,totalStorageSpaceInBytes,"
                 "freeStorageSpaceInBytes,physicalMemoryInBytes,managementState"),
        d.devices, "Intune-Geräte");
    std::vector<std::string> windows;
    for (const Json& dev : d.devices) {
      // Detected software and protection state are asked for Windows devices only; `windows` and
      // `found` share their index from here on.
      if (js(dev, "operatingSystem") == "Windows") windows.push_back(js(dev, "id"));
    }
    struct Computer {
      MsList apps;
      Json state;
    };
    std::vector<Computer> found(windows.size());
    readEach(found.size(), [&](size_t i) {
      const std::string base = graphUrl("/beta/deviceManagement/managedDevices/" + windows[i]);
      found[i].apps = list(base + "/detectedApps");
      // A failing software list ends the series, and this computer's protection state is no longer
      // asked for.
      if (found[i].apps.error) return false;
      try {
        client.Do(ctx, tenant, "GET", base + "/windowsProtectionState", nullptr, &found[i].state);
      } catch (const std::exception&) {
        // The call writes straight into the slot, so it is cleared after a failure and the merge
        // sees a plain null.
        found[i].state = Json();
      }
      return true;
    });
    for (size_t i = 0; i < found.size(); ++i) {
      const std::string& id = windows[i];
      // Taken in before the error is looked at, so the software from pages read ahead of the
      // failure is kept.
      append(d.detected[id], found[i].apps.items);
      if (found[i].apps.error) {
        addWarning(d, "Erkannte Software", found[i].apps.error);
        break;
      }
      Json& state = found[i].state;
      if (!state.is_null() && !state.empty()) d.protect[id] = std::move(state);
    }
  }

  void defender() {
    MsList machines = list(kDefender + "/api/machines");
    if (machines.error) {
      // A refusal is a tenant without Defender for Endpoint, whose computers are compared with
      // the newest versions; any other failure leaves their findings as they were.
      bool refused = false;
      // A stored exception can only be examined by throwing it again; this gets at the status of
      // an MSError. Errors of other types fall through with `refused` still false.
      try {
        std::rethrow_exception(machines.error);
      } catch (const MSError& e) {
        refused = e.Status == 401 || e.Status == 403;
      } catch (...) {
      }
      if (refused) {
        d.warnings.emplace_back(kDefenderWarning);
      } else {
        d.read.defender = false;
        addWarning(d, "Defender-Geräte", machines.error);
      }
      return;
    }
    // After the first refused list no more are asked for; the machines are kept all the same,
    // so that their computers are not compared with the newest versions instead.
    JsonList known;
    for (const Json& m : listItems(machines.items)) {
      // The Entra device id is the key of d.machines and d.recs, so a machine without one has no
      // place in them.
      if (!js(m, "aadDeviceId").empty()) known.push_back(m);
    }
    std::vector<MsList> recs(known.size());
    readEach(recs.size(), [&](size_t i) {
      recs[i] =
          list(kDefender + "/api/machines/" + pathEscape(js(known[i], "id")) + "/recommendations");
      return !recs[i].error;
    });
    bool recsFailed = false;
    // The loop runs to the end even after a failed list, since the machines must all be entered;
    // only the recommendations stop. With machine 2 of 5 failing, 0 and 1 have recommendations,
    // and 2 to 4 are there without an entry in d.recs.
    for (size_t i = 0; i < known.size(); ++i) {
      const std::string aad = js(known[i], "aadDeviceId");
      d.machines[aad] = known[i];
      if (recsFailed) continue;
      if (recs[i].error) {
        addWarning(d, "Defender-Empfehlungen", recs[i].error);
        recsFailed = true;
        continue;
      }
      append(d.recs[aad], recs[i].items);
    }
    MsList alerts = list(kDefender + "/api/alerts");
    // A failure leaves the alerts untouched and adds no warning.
    if (!alerts.error) d.mdeAlerts = listItems(alerts.items);
  }

  void apps() {
    d.read.apps =
        listInto(graphUrl("/v1.0/deviceAppManagement/mobileApps?$filter=isAssigned%20eq%20"
                          "true%20or%20isAssigned%20eq%20false"),
                 d.apps, "Apps");
    struct AppRead {
      MsList assign;
      Json sum;
      bool summed = false;
    };
    std::vector<AppRead> found(d.apps.size());
    readEach(found.size(), [&](size_t i) {
      const std::string id = js(d.apps[i], "id");
      found[i].assign =
          list(graphUrl("/v1.0/deviceAppManagement/mobileApps/" + id + "/assignments"));
      try {
        client.Do(ctx, tenant, "GET",
                  graphUrl("/beta/deviceAppManagement/mobileApps/" + id + "/installSummary"),
                  nullptr, &found[i].sum);
        // Reached only when the call did not throw, so the flag marks an answer as received
        // whatever it contains.
        found[i].summed = true;
      } catch (const std::exception&) {
      }
      return true;
    });
    for (size_t i = 0; i < found.size(); ++i) {
      const std::string id = js(d.apps[i], "id");
      // An unread assignment list is no empty one: the app keeps the assignments it had.
      if (!found[i].assign.error) append(d.appAssign[id], found[i].assign.items);
      if (found[i].summed) d.appSum[id] = std::move(found[i].sum);
    }
  }

  void policies() {
    struct Kind {
      PolicyKind kind;
      const char* base;
      const char* collection;
    };
    const Kind kinds[] = {{PolicyKind::compliance, "/v1.0", "deviceCompliancePolicies"},
                          {PolicyKind::config, "/v1.0", "deviceConfigurations"},
                          {PolicyKind::catalog, "/beta", "configurationPolicies"}};
    for (const Kind& k : kinds) {
      const std::string root = graphUrl(std::string(k.base) + "/deviceManagement/" + k.collection);
      MsList l = list(root);
      if (l.error) {
        addWarning(d, "Richtlinien", l.error);
        // The next kind is still read. Unlike listInto, this drops the policies of pages read
        // before the error, and the kind's flag stays unset.
        continue;
      }
      d.read.policies[size_t(k.kind)] = true;
      JsonList pols = listItems(l.items);
      struct Policy {
        MsList assign, settings;
        Json over;
        bool overRead = false;
      };
      std::vector<Policy> found(pols.size());
      readEach(found.size(), [&](size_t i) {
        if (!pols[i].is_object()) return true;
        const std::string id = js(pols[i], "id");
        Policy& f = found[i];
        f.assign = list(root + "/" + id + "/assignments");
        // Catalog policies keep their settings in a list of their own, while the other two kinds
        // carry them as fields of the policy and have a status overview instead.
        if (k.kind == PolicyKind::catalog) {
          f.settings =
              list(graphUrl("/beta/deviceManagement/configurationPolicies/" + id + "/settings"));
          return true;
        }
        try {
          client.Do(ctx, tenant, "GET", root + "/" + id + "/deviceStatusOverview", nullptr,
                    &f.over);
          f.overRead = true;
        } catch (const std::exception&) {
        }
        return true;
      });
      for (size_t i = 0; i < pols.size(); ++i) {
        Json& p = pols[i];
        if (!p.is_object()) continue;
        Policy& f = found[i];
        p["_kind"] = kPolicyKindNames[size_t(k.kind)];
        const std::string id = js(p, "id");
        if (!f.assign.error) append(d.polAssign[id], f.assign.items);
        if (k.kind == PolicyKind::catalog) {
          // A failed settings list creates no entry; one that was read and is empty leaves an
          // empty list.
          if (!f.settings.error) {
            JsonList& lines = d.polSet[id];
            for (const Json& s : listItems(f.settings.items))
              lines.push_back(catalogSettingText(s));
          }
        } else {
          if (f.overRead) d.polOver[id] = std::move(f.over);
          d.polSet[id] = listItems(policySettingsText(p));
        }
        // Moved last, because the id and the setting lines above are taken from `p`.
        d.policies.push_back(std::move(p));
      }
    }
  }

  void health() {
    d.read.issues =
        listInto(graphUrl("/v1.0/admin/serviceAnnouncement/issues?$filter=isResolved%20eq%20false"),
                 d.issues, "Dienststatus");
    MsList score = list(graphUrl("/v1.0/security/secureScores?$top=1"));
    if (!score.error && score.items.is_array() && !score.items.empty()) d.score = score.items[0];
  }
};

}  // namespace

// Indices are handed out in ascending order from one counter. When read(i) fails, every index
// below i has therefore already been started, and lowering `end` to i is enough to stop the later
// ones. With n = 10 and a failure at 3, reads 4 to 6 may already be under way and will finish;
// callers that care ignore their slots.
void readEach(size_t n, const std::function<bool(size_t)>& read) {
  std::atomic<size_t> next{0}, end{n};
  auto work = [&] {
    for (size_t i = next++; i < end.load(); i = next++) {
      if (read(i)) continue;
      // Lowers `end` to i but never raises it: if another thread has already set a smaller value,
      // the failed exchange reloads `e` and the loop ends. Failures at 5 and 3 leave 3 in either
      // order.
      for (size_t e = end.load(); i < e && !end.compare_exchange_weak(e, i);) {
      }
    }
  };
  // The calling thread works too, so n = 10 starts three helpers, n = 2 starts one, and n = 1 or 0
  // none. The test keeps 0 - 1 from wrapping around.
  const size_t helpers = std::min(n, kTenantReads) > 0 ? std::min(n, kTenantReads) - 1 : 0;
  // Declared after the counters and `work`, so it is destroyed first. Each jthread joins in its
  // destructor, which is what makes the function wait for the helpers while `next` and `end` still
  // exist.
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
}

std::string errorText(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "Unbekannter Fehler";
  }
}

// The limit applies to the text alone; "…" adds three bytes, so a result can have up to 123. A
// two-byte "ü" lying across the limit is left out whole, giving 119 + 3 bytes.
std::string cutDetail(std::string_view text) {
  if (text.size() <= 120) return std::string(text);
  return std::string(cutUtf8(text, 120)) + "…";
}

std::string shortError(std::exception_ptr e) {
  return cutDetail(errorText(e));
}

std::string namesOr(const std::vector<std::string>& names, std::string_view none) {
  if (names.empty()) return std::string(none);
  std::string out;
  // Five names A to E give "A, B, C (+2)"; exactly three give no suffix.
  for (size_t i = 0; i < names.size() && i < 3; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 3) out += fmt::format(" (+{})", names.size() - 3);
  return out;
}

void addWarning(m365Data& d, std::string_view area, std::exception_ptr error) {
  if (!error) return;
  d.warnings.push_back(std::string(area) + ": " + errorText(error));
}

Json policySettingsText(const Json& policy) {
  if (const Json* s = memberValue(policy, "_settings"); s && s->is_array()) return *s;
  Json lines = Json::array();
  if (!policy.is_object()) return lines;
  // nlohmann keeps object keys in ascending byte order.
  for (const auto& [key, v] : policy.items()) {
    // With the keys in a fixed order, the cap cuts the same policy at the same place on every
    // sync, so the text changes only when the policy does.
    if (lines.size() >= kMaxPolicyLines) break;
    if (key.starts_with('_') || skippedPolicyKeys().contains(key)) continue;
    std::string value;
    if (v.is_string()) {
      value = v.get<std::string>();
      if (value.empty()) continue;
    } else if (v.is_boolean()) {
      // A switch that is off yields no line, whereas the number 0 does.
      if (!v.get<bool>()) continue;
      value = "true";
    } else if (v.is_number()) {
      value = goFormatFloat(v.get<double>());
    } else {
      continue;  // null, objects and lists
    }
    lines.push_back(spaceCamel(key) + ": " + value);
  }
  return lines;
}

// A ready "_display" text wins. Otherwise the last part of the definition id becomes the name, and
// the value comes from the simple setting or else the choice. Other kinds of setting have neither,
// and their line ends after "name: ".
Json catalogSettingText(const Json& setting) {
  if (const std::string* display = memberString(setting, "_display"); display && !display->empty())
    return *display;
  const Json* inst = memberValue(setting, "settingInstance");
  const std::string name = spaceCamel(afterLastUnderscore(js(inst, "settingDefinitionId")));
  std::string value;
  const Json* simple = inst ? memberValue(*inst, "simpleSettingValue") : nullptr;
  if (simple && memberValue(*simple, "value")) {
    value = js(simple, "value");
  } else if (const Json* choice = inst ? memberValue(*inst, "choiceSettingValue") : nullptr;
             choice && memberValue(*choice, "value")) {
    // A choice value is itself an underscore-separated id, so only its last part is shown:
    // "vendor_policy_allowcamera_1" becomes "1".
    value = afterLastUnderscore(js(choice, "value"));
  }
  return name + ": " + value;
}

m365Data fetchTenant(const CancelCtx& ctx, MSClient& client, std::string_view tenant) {
  m365Data d;
  Fetch f{ctx, client, tenant, d};
  f.directory();
  f.mailboxes();
  f.intune();
  f.defender();
  f.apps();
  f.policies();
  f.health();
  // The SharePoint read, then the printer, personal-device, security, posture and baseline
  // reads fill their parts of the record here, in that order; none of them fails the read.
  fetchSharePoint(ctx, client, tenant, d);
  fetchPrinters(ctx, client, tenant, d);
  fetchPersonal(ctx, client, tenant, d);
  fetchSecurity(ctx, client, tenant, d);
  fetchPosture(ctx, client, tenant, d);
  fetchBaseline(ctx, client, tenant, d);
  return d;
}

}  // namespace pelkar
