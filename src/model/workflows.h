#pragma once
// Workflows: "Workflow" objects that apply a template automatically when an object of
// their exact class is created or updated and matches their criteria. Runs inside the
// caller's write transaction; reports nothing and stops at nothing (a missing template
// skips the workflow, a failing activity is left out).

#include <string_view>
#include <vector>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

// Evaluates every enabled workflow for the event ("created" or "updated" with its
// changes) in Live order; each later workflow sees the object as the earlier ones left
// it. The history entry of an applied template names the workflow; its activities are
// added (by `actor`) only to an object that has none yet. An incident gets its priority
// and, when that changes, its target resolution time recomputed. The changes made here run
// no further workflows, leave Modified alone and are not announced as events.
void runWorkflows(Tx& tx, const Obj& o, std::string_view event, const std::vector<Change>& changes,
                  const Actor& actor);

}  // namespace pelkar
