// The tenant builder: licences, users, sign-in methods, mailboxes and groups, then the device
// and site steps. Every draw is listed in the order it is taken; changing that order changes
// every id after it.

#include "m365sim/core/builder.h"

#include <fmt/format.h>

#include <map>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/demo_world.h"

namespace pelkar {

namespace {

constexpr int64_t kDay = 86400;

// The key is the part before the "@"; without one, find gives npos and the whole text is the key.
std::string keyOf(std::string_view mail) {
  return std::string(mail.substr(0, mail.find('@')));
}

Json textOrNull(const std::string& s) {
  return s.empty() ? Json(nullptr) : Json(s);
}

// A Microsoft 365 group's nickname: blanks to "-", lower-case umlauts spelt out, then lower
// case (capital umlauts are only lower-cased).
std::string nickname(std::string_view name) {
  // An umlaut takes two bytes in UTF-8, so its branch steps over the second byte with an extra
  // ++i. "Büro Süd" becomes "buero-sued".
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const std::string_view rest = name.substr(i);
    if (rest.starts_with(' ')) {
      out += '-';
    } else if (rest.starts_with("ä")) {
      out += "ae", ++i;
    } else if (rest.starts_with("ö")) {
      out += "oe", ++i;
    } else if (rest.starts_with("ü")) {
      out += "ue", ++i;
    } else {
      out += name[i];
    }
  }
  return toLower(out);
}

// The id is the same for each user and takes no draw from the generator.
Json passwordMethod() {
  return Json{{"@odata.type", "#microsoft.graph.passwordAuthenticationMethod"},
              {"id", "28c10230-6103-485e-b985-444c60001490"}};
}

// Adds the user, the sign-in methods and, where there is one, the mailbox of each row, and fills
// keyToId, which linkUsers and buildGroups need afterwards. The draws of a row run in the order
// id, phone, account age, methods, mailbox.
void buildUsers(const simSeed& s, simTenant& t, const std::vector<uDef>& users,
                const std::map<std::string, std::string>& skuIds,
                std::map<std::string, std::string>& keyToId) {
  simRand& rng = s.rng;
  const bool practice = t.ID == demo::kPractice.tenantId;
  for (const uDef& d : users) {
    const std::string id = gid(rng);
    keyToId[keyOf(d.mail)] = id;
    Json licences = Json::array();
    for (const std::string& part : d.lic) {
      const auto it = skuIds.find(part);
      // A part number the tenant has no licence row for gets an empty skuId, which linkUsers
      // passes over when it counts.
      licences.push_back(Json{{"skuId", it == skuIds.end() ? std::string() : it->second},
                              {"disabledPlans", Json::array()}});
    }
    Json u = Json::object();
    u["id"] = id;
    u["displayName"] = std::string(trimSpace(d.first + " " + d.last));
    u["givenName"] = d.first;
    u["surname"] = d.last;
    u["userPrincipalName"] = d.mail;
    u["mail"] = d.mail;
    u["jobTitle"] = textOrNull(d.job);
    u["department"] = textOrNull(d.dept);
    u["officeLocation"] = d.shared ? Json(nullptr) : Json("Hauptsitz");
    // Drawn for shared mailboxes too, although they show no number, so the shared flag does not
    // shift the draws that follow.
    const uint64_t phone = rng.below(9999999);
    u["mobilePhone"] = d.shared ? Json(nullptr) : Json(fmt::format("+49 151 {:07d}", phone));
    u["businessPhones"] = Json::array();
    u["accountEnabled"] = d.enabled;
    u["assignedLicenses"] = std::move(licences);
    u["usageLocation"] = "DE";
    // A draw of 0 makes the account 200 days old, a draw of 899 makes it 1099 days old.
    u["createdDateTime"] = s.ts(simDuration((200 + static_cast<int64_t>(rng.below(900))) * kDay));
    u["userType"] = "Member";
    // Only the manager's key is kept here, because the manager's row may come later; linkUsers
    // turns it into an id.
    u["_mgr"] = d.mgr;
    u["_shared"] = d.shared;
    if (d.lastSign.count() > 0) u["signInActivity"] = {{"lastSignInDateTime", s.ts(d.lastSign)}};
    // Copied rather than moved, since the mailbox below still reads the name and creation time
    // from u.
    t.Users.push_back(u);

    simList& methods = t.Auth[id];
    for (const std::string& kind : d.mfa) methods.push_back(simMethod(rng, kind, s.sim.now()));
    // Added last and for each user, so a row without second factors still has one method.
    methods.push_back(passwordMethod());

    // A row with neither a licence nor the shared flag has no mailbox and takes none of the draws
    // below; giving it a licence therefore changes the ids of later rows.
    if (d.lic.empty() && !d.shared) continue;
    // The conditions also decide which draws happen. The practice takes none of these three.
    // Elsewhere about 80 of 100 mailboxes have an archive, a fifth of those are on hold, and
    // retention is certain with an archive but drawn without one, at 40 of 100; that makes about
    // 88 of 100 with retention.
    const bool archive = practice ? false : rng.below(100) < 80;
    const bool hold = archive ? rng.below(100) < 20 : false;
    const bool retention = practice ? false : archive ? true : rng.below(100) >= 60;
    std::string archiveGuid = "00000000-0000-0000-0000-000000000000";
    if (archive) {
      // Separate variables fix the order of the draws. As arguments of one format call they could
      // be evaluated in another order and give another id.
      const uint64_t a = rng.below(65535), b = rng.below(65535), c = rng.below(4095),
                     e = rng.below(4095), f = rng.below(2147483648);
      // The widths add up to the 8-4-4-4-12 form of a GUID, with 4 as the version digit and 8 as
      // the variant digit.
      archiveGuid = fmt::format("a2c4{:04x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a, b, c, e, f);
    }
    const double sizeMB = 200.0 + static_cast<double>(rng.below(30000));
    const double items = 500.0 + static_cast<double>(rng.below(60000));
    // Drawn even without an archive, where the value is dropped and the size set to 0.
    const double archiveMB = static_cast<double>(rng.below(40000));
    Json m = Json::object();
    m["ForwardingSmtpAddress"] = nullptr;
    m["DisplayName"] = u["displayName"];
    m["PrimarySmtpAddress"] = d.mail;
    m["UserPrincipalName"] = d.mail;
    m["RecipientTypeDetails"] = d.shared ? "SharedMailbox" : "UserMailbox";
    m["ExternalDirectoryObjectId"] = id;
    m["GrantSendOnBehalfTo"] = Json::array();
    m["ProhibitSendQuota"] = "49.5 GB (53,150,220,288 bytes)";
    m["_sizeMB"] = sizeMB;
    m["_items"] = items;
    m["WhenCreated"] = u["createdDateTime"];
    m["ArchiveStatus"] = archive ? "Active" : "None";
    m["ArchiveGuid"] = archiveGuid;
    m["ArchiveName"] = archive ? "In-Place-Archiv" : "";
    m["LitigationHoldEnabled"] = hold;
    m["LitigationHoldDuration"] = hold ? Json("Unlimited") : Json(nullptr);
    m["RetentionPolicy"] = retention ? "GoBD-Aufbewahrung 10 Jahre" : "";
    m["AutoExpandingArchiveEnabled"] = archive;
    m["_archiveMB"] = archive ? 500.0 + archiveMB : 0.0;
    t.Mailboxes.push_back(std::move(m));
  }
}

// Second pass over the users, run once all of them have ids. It must run only once per tenant, as
// the licence counts are added to what is already there.
void linkUsers(simTenant& t, const std::map<std::string, std::string>& keyToId) {
  for (Json& u : t.Users) {
    const std::string mgr = js(u, "_mgr");
    if (!mgr.empty()) {
      const auto it = keyToId.find(mgr);
      // A key that matches no user leaves an empty _mgrId, while a user without a manager gets no
      // _mgrId at all.
      u["_mgrId"] = it == keyToId.end() ? std::string() : it->second;
    }
    for (const Json& a : u["assignedLicenses"]) {
      const std::string sku = js(a, "skuId");
      if (sku.empty()) continue;
      for (Json& k : t.Skus) {
        // Counts assignments of disabled accounts as well, and the prepaid units set no upper
        // limit.
        if (js(k, "skuId") == sku) k["consumedUnits"] = jf(k, "consumedUnits") + 1;
      }
    }
  }
}

// Splits each key at the first "|" into kind and name. A kind other than "dyn", "dist" and "m365"
// stays a plain security group without a mail address.
void buildGroups(const simSeed& s, simTenant& t, const simGroupDefs& groups,
                 const std::map<std::string, std::string>& keyToId) {
  for (const auto& [key, members] : groups) {
    // Without a bar the whole key is the kind and the name is empty.
    const size_t bar = key.find('|');
    const std::string kind = key.substr(0, bar);
    const std::string name = bar == std::string::npos ? std::string() : key.substr(bar + 1);
    Json g = Json::object();
    g["id"] = gid(s.rng);
    g["description"] = nullptr;
    g["mail"] = nullptr;
    g["membershipRule"] = nullptr;
    g["displayName"] = name;
    g["groupTypes"] = Json::array();
    g["securityEnabled"] = true;
    g["mailEnabled"] = false;
    if (kind == "dyn") {
      g["membershipRule"] = "(device.deviceOSType -eq \"Windows\")";
      g["groupTypes"] = Json::array({"DynamicMembership"});
    } else if (kind == "dist") {
      // Blanks become dots here and umlauts are not spelt out, unlike in nickname: "Team Nord"
      // gives "team.nord" before the "@".
      g["mail"] = toLower(replaceAll(name, " ", ".")) + "@" + t.Domain;
      g["securityEnabled"] = false;
      g["mailEnabled"] = true;
    } else if (kind == "m365") {
      g["mail"] = nickname(name) + "@" + t.Domain;
      g["groupTypes"] = Json::array({"Unified"});
      g["securityEnabled"] = false;
      g["mailEnabled"] = true;
    }
    g["createdDateTime"] = s.ts(simDuration(400 * kDay));
    Json ids = Json::array();
    for (const std::string& m : members) {
      const auto it = keyToId.find(m);
      // Member keys without a user are left out. This applies to dynamic groups too, whose rule is
      // not evaluated here.
      if (it != keyToId.end()) ids.push_back(it->second);
    }
    g["_members"] = std::move(ids);
    t.Groups.push_back(std::move(g));
  }
}

}  // namespace

// Counts back from the fixed build moment, not from the running clock, so equal ages give equal
// times throughout one seeding.
std::string simSeed::ts(simDuration d) const {
  return formatRFC3339(Time::fromUnix(moment.sec - d.count()));
}

// Each known kind takes exactly one draw: an id for "fido2" and "authenticator", the number for
// "phone", whose id is fixed.
Json simMethod(simRand& rng, std::string_view kind, const Time& now) {
  if (kind == "fido2") {
    return Json{{"@odata.type", "#microsoft.graph.fido2AuthenticationMethod"},
                {"id", gid(rng)},
                {"displayName", "YubiKey 5 NFC"},
                {"model", "YubiKey 5 NFC"}};
  }
  if (kind == "phone") {
    return Json{{"@odata.type", "#microsoft.graph.phoneAuthenticationMethod"},
                {"id", "3179e48a-750b-4051-897c-87b9720928f7"},
                {"phoneNumber", fmt::format("+49 151 {:07d}", rng.below(9999999))},
                {"phoneType", "mobile"}};
  }
  if (kind == "authenticator") {
    return Json{{"@odata.type", "#microsoft.graph.microsoftAuthenticatorAuthenticationMethod"},
                {"id", gid(rng)},
                {"displayName", "iPhone"},
                {"deviceTag", "SoftwareTokenActivated"},
                {"createdDateTime", formatRFC3339(Time::fromUnix(now.sec - 300 * kDay))}};
  }
  // An unknown kind gives an empty object and takes no draw.
  return Json::object();
}

// Builds the tenant in a local object, in steps that depend on each other: licence ids before
// users, and users before the links and groups that look them up.
void buildTenant(const simSeed& s, const std::string& id, const std::string& domain,
                 const std::string& name, const std::vector<uDef>& users,
                 const std::vector<dDef>& devs, const simGroupDefs& groups,
                 const std::vector<simSkuDef>& skus) {
  simTenant t;
  t.ID = id;
  t.Domain = domain;
  t.Name = name;

  std::map<std::string, std::string> skuIds, keyToId;
  for (const simSkuDef& k : skus) {
    const std::string skuId = gid(s.rng);
    skuIds[k.part] = skuId;
    // The consumed units start at zero and are counted up by linkUsers.
    t.Skus.push_back(Json{
        {"skuId", skuId},
        {"skuPartNumber", k.part},
        {"capabilityStatus", "Enabled"},
        {"consumedUnits", 0.0},
        {"prepaidUnits",
         {{"enabled", double(k.enabled)}, {"suspended", 0.0}, {"warning", double(k.warning)}}},
        {"appliesTo", "User"},
    });
  }
  buildUsers(s, t, users, skuIds, keyToId);
  linkUsers(t, keyToId);
  buildGroups(s, t, groups, keyToId);
  buildDevices(s, t, devs);
  buildSites(s, t);
  // Registered last, so the simulator's map receives the tenant only when it is complete.
  s.sim.tenants.insert_or_assign(id, std::move(t));
}

}  // namespace pelkar
