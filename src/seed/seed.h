#pragma once
// The default seeding: at every start the store's built-in configuration (selection lists,
// navigation tree, settings, default objects) is brought up to date without overwriting
// anything an administrator changed. Only what is missing is added; the one exception is a
// navigation tree of an older version, whose default nodes are replaced once.
//
// Every function here works inside the caller's write transaction, opens none of its own
// and has no failure path: stored values of an unexpected shape are left as they are.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/nav.h"
#include "seed/default_objects.h"
#include "store/obj.h"

namespace pelkar {

class App;
class Tx;

// The version of the default navigation tree this program builds. A stored tree of a version
// before kNavVersionKept (setting "navVersion") has its default nodes replaced once; from
// that version on, the trees differ only by nodes added at the end, which a stored tree
// gains by id while its default nodes stay as an administrator left them.
inline constexpr int64_t kNavVersion = 27;
inline constexpr int64_t kNavVersionKept = 26;

// The defaults of "supportMailbox" and "mailHomeTenant" are the support mailbox and the tenant
// of the service provider in the built-in Microsoft 365 simulator (m365sim/core/demo_world.h), so
// that mail to tickets works against the simulator out of the box.

// Runs the whole seeding in one write transaction of the App's store; the store counts as
// changed afterwards even when nothing was missing. The caller saves. Never throws: should
// a step fail, that is logged and the store stays as it was.
void seedDefaults(App& app);

// The seeding's steps in their order, over the given default tree and default objects (the
// program's own are defaultNav() and defaultObjects()).
void seedDefaultsTx(Tx& tx, const std::vector<NavNode>& nav,
                    const std::vector<DefaultObject>& objects);

// Appends the built-in selection lists that are missing (by id), then tops up a stored
// "KnowledgeCategory" list with the built-in "kc." items it lacks.
void seedLists(Tx& tx);
// Merges `defaults` into the stored tree: a tree of version kNavVersionKept or later gains
// the default nodes whose ids it lacks, at its end; an older one keeps its non-system nodes
// and gets the whole default tree behind them. Either way a "navVersion" below kNavVersion
// becomes kNavVersion, so each version's new nodes arrive once.
void mergeNav(Tx& tx, const std::vector<NavNode>& defaults);
// Writes each default setting whose key is absent; a present key keeps any value.
void seedSettings(Tx& tx);
// ensureDefaultObject for each in order. The objects created get creation times one
// microsecond apart in this order, so that lists of one class show them as given.
void seedObjects(Tx& tx, const std::vector<DefaultObject>& objects);

// The six groups of default objects, concatenated in seeding order.
std::vector<DefaultObject> defaultObjects();

// The object under `id` when there is one (of any class, deleted or not: returned as it is).
// Otherwise creates it with that class, properties (numbers stored as floating point) and
// relations, no number and no creator, created at `created` (the transaction's time when
// not given) and with the history entry "Standardkonfiguration" by "Pelkar".
const Obj* ensureDefaultObject(Tx& tx, const std::string& id, const std::string& cls, Props props,
                               Rels rels = {}, std::optional<Time> created = std::nullopt);

}  // namespace pelkar
