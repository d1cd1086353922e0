/*
 * Reads, stores and removes one secret per organisation in the store's secrets map, under a
 * prefixed id, and moves keys found as organisation properties there. An empty organisation id is
 * ignored throughout, so no entry arises under the bare prefix.
 */
#include "model/agent_key.h"

#include <vector>

#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kPrefix = "agentkey:";

std::string secretKey(std::string_view orgID) {
  std::string k(kPrefix);
  k += orgID;
  return k;
}

}  // namespace

std::string agentKey(const Tx& tx, std::string_view orgID) {
  if (orgID.empty()) return {};
  const auto& secrets = tx.D().Secrets;
  auto it = secrets.find(secretKey(orgID));
  return it == secrets.end() ? std::string() : it->second;
}

void setAgentKey(Tx& tx, std::string_view orgID, std::string_view key) {
  if (orgID.empty()) return;
  if (key.empty()) {
    removeAgentKey(tx, orgID);
    return;
  }
  tx.Secrets()[secretKey(orgID)] = std::string(key);
}

void removeAgentKey(Tx& tx, std::string_view orgID) {
  if (orgID.empty()) return;
  tx.Secrets().erase(secretKey(orgID));
}

int moveAgentKeys(Tx& tx) {
  // Collected first and changed after the walk, so that Mut does not alter objects while they are
  // being iterated.
  std::vector<const Obj*> holding;
  tx.EachOfClassAfter("Organisation", "", [&](const Obj& o) {
    if (o.P.contains("agentKey")) holding.push_back(&o);
    return true;
  });
  int moved = 0;
  for (const Obj* o : holding) {
    Obj* m = tx.Mut(o);
    const std::string key = m->S("agentKey");
    if (!key.empty() && agentKey(tx, m->ID).empty()) setAgentKey(tx, m->ID, key);
    m->P.erase("agentKey");
    ++moved;
  }
  return moved;
}

}  // namespace pelkar
