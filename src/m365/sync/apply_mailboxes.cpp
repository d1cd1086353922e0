/*
 * Stores the run's Exchange mailboxes with their size, forwarding and the users who hold rights on
 * them. For each mailbox, applyMailboxes looks up the two permission lists by address, resolves
 * each trustee through userFor and gathers the hits as relations and the rest as text. Users are
 * matched against run.userByEntra, so that map has to be filled before.
 */
#include <algorithm>
#include <cmath>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/readers.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {

namespace {

// A rights entry's trustee as one of the run's users, by sign-in name or address.
const Obj* userFor(const ApplyRun& run, std::string_view name) {
  // Lowering the case first means the prefix check also catches "SMTP:", the form Exchange uses
  // for a primary address.
  std::string text = toLower(name);
  if (text.starts_with("smtp:")) text.erase(0, 5);
  for (const auto& [entra, u] : run.userByEntra) {
    if (equalFold(u->S("upn"), text) || equalFold(u->S("email"), text)) return u;
  }
  return nullptr;
}

// One user can appear twice in a list, once by sign-in name and once by address, but should be
// related only once.
void addOnce(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

void applyMailboxes(ApplyRun& run) {
  for (const Json& m : run.d.mailboxes) {
    const std::string addr = js(m, "PrimarySmtpAddress");
    const std::string exoId = js(m, "ExternalDirectoryObjectId");
    auto [o, created] = run.upsert("Mailbox", "exoId", exoId);

    std::vector<std::string> fullAccess, sendAs, extra;
    const auto perms = run.d.mbxPerms.find(addr);
    const bool permsRead = perms != run.d.mbxPerms.end();
    if (permsRead) {
      for (const Json& p : perms->second) {
        const std::string user = js(p, "User");
        // System accounts, inherited entries and denials are not rights somebody was granted on
        // this mailbox.
        if (user.starts_with("NT AUTHORITY") || memberTrue(p, "IsInherited") ||
            memberTrue(p, "Deny"))
          continue;
        const Json* rights = memberValue(p, "AccessRights");
        // Searching the dumped JSON works whether the rights arrive as one string or as an array
        // of several.
        if (!rights || rights->dump().find("FullAccess") == std::string::npos) continue;
        if (const Obj* u = userFor(run, user)) {
          addOnce(fullAccess, u->ID);
        } else {
          // Trustees that are no user of the run, such as groups, would be lost as relations, so
          // they are kept by name with the kind of right.
          extra.push_back(user + " (Vollzugriff)");
        }
      }
    }
    const auto rcp = run.d.rcpPerms.find(addr);
    const bool rcpRead = rcp != run.d.rcpPerms.end();
    if (rcpRead) {
      for (const Json& p : rcp->second) {
        const std::string trustee = js(p, "Trustee");
        if (trustee.starts_with("NT AUTHORITY") || memberTrue(p, "IsInherited")) continue;
        if (const Obj* u = userFor(run, trustee)) {
          addOnce(sendAs, u->ID);
        } else {
          extra.push_back(trustee + " (Senden als)");
        }
      }
    }
    std::string permExtra;
    for (size_t i = 0; i < extra.size(); ++i) permExtra += (i ? ", " : "") + extra[i];

    std::string forwarding = js(m, "ForwardingSmtpAddress");
    if (forwarding.starts_with("smtp:")) forwarding.erase(0, 5);
    Props p{{"displayName", js(m, "DisplayName")},
            {"address", addr},
            {"mbxType", js(m, "RecipientTypeDetails")},
            {"forwarding", forwarding},
            {"exoId", exoId},
            {"permExtra", permExtra},
            {"m365Removed", false}};
    if (auto it = run.d.mbxStats.find(addr); it != run.d.mbxStats.end()) {
      const double bytes = parseBytes(js(it->second, "TotalItemSize"));
      // Cuts to one decimal instead of rounding: 1,700,000 bytes are 1.62 MB and stored as 1.6.
      p["sizeMB"] = std::trunc(bytes / 1048576.0 * 10) / 10;
      p["items"] = jf(it->second, "ItemCount");
    }
    Rels rels{{"org", {run.oid}}, {"fullAccess", fullAccess}, {"sendAs", sendAs}};
    // Without one of the two permission lists its holders are unknown: they stay, and so do
    // the unresolved rights, which hold names of both lists.
    if (!permsRead) rels.erase("fullAccess");
    if (!rcpRead) rels.erase("sendAs");
    if (!permsRead || !rcpRead) p.erase("permExtra");
    // The mailbox's directory id is its user's Entra id, which gives the owner. The link is
    // written on both sides, and the user gets only this relation, with no properties. A mailbox
    // whose user is not in the run gets no owner here.
    if (auto owner = run.userByEntra.find(exoId); owner != run.userByEntra.end()) {
      rels["owner"] = {owner->second->ID};
      setSynced(run.tx, *owner->second, {}, Rels{{"mailbox", {o->ID}}}, false);
    }
    setSynced(run.tx, *o, p, rels, created);
    run.seen.insert(o->ID);
  }
}

}  // namespace pelkar
