#pragma once
// Objects kept in step with an outside source (a tenant, an agent's event log): found by the
// source's key or created, and written with one history entry for what changed.
// Runs inside the caller's write transaction and opens none.

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

// The live objects of `cls` whose "org" relation names `org` first, in Live order. Answered
// from the store's index of relations: it costs the organisation's objects, not those of
// every customer in the class.
std::vector<const Obj*> orgObjects(const Tx& tx, std::string_view cls, std::string_view org);

// Properties whose changes are stored but never reported in history.
bool syncQuiet(std::string_view key);

// The first live object of `cls` whose `keyProp` is the text `key` exactly; else, with a
// `fallback`, the first live object without a key (of `org` when that is non-empty) the
// fallback accepts; else a new object with "org" = [org]. The object is always stored in `tx`;
// the flag is true only for one made here.
std::pair<Obj*, bool> upsert(Tx& tx, std::string_view cls, std::string_view keyProp,
                             std::string_view key, std::string_view org,
                             const std::function<bool(const Obj&)>& fallback = {});

// Writes `props` and `rels` into `o` (writable in `tx`; an empty relation list removes the
// relation). A new object gets "Aus Microsoft 365 übernommen"; otherwise the changes outside
// the quiet fields, if any, become "Änderung aus Microsoft 365" and touch the modification
// time.
void setSynced(Tx& tx, Obj& o, const Props& props, const Rels& rels, bool created);

}  // namespace pelkar
