/*
 * Brings records from Microsoft 365 into the store. upsert finds or adds the object and tells
 * whether it is new; setSynced takes that flag, writes the values and records the changes worth a
 * history entry. upsert does not store the key, so the properties given to setSynced must carry it
 * for the next lookup to match.
 */
#include "model/sync.h"

#include <algorithm>
#include <array>

#include "model/history.h"
#include "model/sanitize.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Changes to these fields are stored but cause no history entry and leave Modified alone.
constexpr std::array<std::string_view, 19> kQuiet = {
    "lastSync",    "lastSignIn",    "sizeMB",  "items",    "apps",      "updates",  "storageFreeGB",
    "installed",   "failed",        "pending", "success",  "errors",    "settings", "assignments",
    "m365Removed", "intuneActions", "health",  "exposure", "licenseIds"};

bool keyIs(const Obj& o, std::string_view prop, std::string_view key) {
  auto it = o.P.find(prop);
  return it != o.P.end() && it->second.is_string() &&
         it->second.get_ref<const std::string&>() == key;
}

bool hasKey(const Obj& o, std::string_view prop) {
  auto it = o.P.find(prop);
  return it != o.P.end() && it->second.is_string() &&
         !it->second.get_ref<const std::string&>().empty();
}

}  // namespace

std::vector<const Obj*> orgObjects(const Tx& tx, std::string_view cls, std::string_view org) {
  // Objects without an organisation are no relation's referrers.
  if (org.empty()) return tx.LiveWhere(cls, [](const Obj& o) { return o.R1("org").empty(); });
  return tx.OfCustomer(cls, org);
}

bool syncQuiet(std::string_view key) {
  return std::find(kQuiet.begin(), kQuiet.end(), key) != kQuiet.end();
}

std::pair<Obj*, bool> upsert(Tx& tx, std::string_view cls, std::string_view keyProp,
                             std::string_view key, std::string_view org,
                             const std::function<bool(const Obj&)>& fallback) {
  const std::vector<const Obj*> live = tx.Live(cls);
  if (!key.empty()) {
    for (const Obj* o : live) {
      // The key decides alone: a match counts even when the object belongs to another
      // organisation.
      if (keyIs(*o, keyProp, key)) return {tx.Mut(o), false};
    }
  }
  if (fallback) {
    for (const Obj* o : live) {
      // An object with a key already stands for some record, and the fallback must not take it
      // over.
      if (hasKey(*o, keyProp)) continue;
      if (!org.empty() && o->R1("org") != org) continue;
      if (fallback(*o)) return {tx.Mut(o), false};
    }
  }
  Obj o;
  o.Class = std::string(cls);
  o.Rel["org"] = {std::string(org)};
  return {tx.Add(std::move(o)), true};
}

void setSynced(Tx& tx, Obj& o, const Props& props, const Rels& rels, bool created) {
  // Compared before the writes below, which would otherwise leave no difference to find.
  std::vector<Change> changes = diff(o, props, rels);
  for (const auto& [k, v] : props) o.P[k] = v;
  for (const auto& [k, ids] : rels) {
    if (ids.empty()) {
      o.Rel.erase(k);
    } else {
      o.Rel[k] = ids;
    }
  }
  if (created) {
    addHist(tx, o, m365Actor, "Aus Microsoft 365 übernommen", {});
    return;
  }
  // If lastSync and title changed, the history names title; if only lastSync did, the function
  // ends here with the new value stored.
  std::erase_if(changes, [&](const Change& c) { return syncQuiet(c.Field); });
  if (changes.empty()) return;
  addHist(tx, o, m365Actor, "Änderung aus Microsoft 365", std::move(changes));
  o.Modified = tx.now();
}

}  // namespace pelkar
