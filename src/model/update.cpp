/*
 * Edits a stored object in a fixed order: checks first, then the write, then everything derived
 * from it. diff yields the list of changes that steers the rest; an empty list ends the call
 * before anything is validated or written. After the write, priority, customer and target time are
 * brought into line, and history, workflows and the announcement all receive the same list.
 */
#include "model/update.h"

#include "base/error.h"
#include "model/business_hours.h"
#include "model/classes.h"
#include "model/create.h"
#include "model/events.h"
#include "model/history.h"
#include "model/priority.h"
#include "model/sanitize.h"
#include "model/slo.h"
#include "model/workflows.h"
#include "store/store.h"

namespace pelkar {

std::vector<Change> updateObject(Tx& tx, const Obj& obj, const Props& props, const Rels& rels,
                                 const Actor& actor) {
  const Class* cls = classByName(obj.Class);
  checkRels(tx, obj.Class, rels);
  const bool workItem = cls && cls->kind == "workitem";
  if (workItem && obj.S("status") == "Closed") {
    throw Error("Geschlossene Arbeitsaufgaben können nicht mehr bearbeitet werden");
  }
  std::vector<Change> changes = diff(obj, props, rels);
  if (changes.empty()) return changes;
  if (cls) {
    // The checks see the merged result, so a required field already stored need not be in `props`.
    // Working on a scratch copy means a throw leaves the stored object untouched.
    Obj after;
    after.Class = obj.Class;
    after.P = obj.P;
    after.Rel = obj.Rel;
    apply(after, props, rels);
    validateRequired(*cls, after);
    if (obj.Class == "Calendar" &&
        (props.count("start") || props.count("end") || props.count("allDay"))) {
      checkCalendarHours(after);
    }
  }

  Obj* o = tx.Mut(&obj);
  apply(*o, props, rels);
  if (o->Class == "Incident" || o->Class == "Problem") {
    const int64_t prio =
        calcPriority(tx, *o, o->Class == "Incident" ? kIncidentMatrix : kProblemMatrix);
    // The new priority joins the list so that history, a workflow watching "priority" and the
    // announcement see it, although the caller never passed it.
    if (prio != o->I("priority")) {
      auto cur = o->P.find("priority");
      changes.push_back(Change{"priority", cur == o->P.end() ? Json() : cur->second, prio});
      o->P["priority"] = prio;
    }
  }
  if (cls && (cls->kind == "workitem" || cls->kind == "activity")) {
    // Derived after the write, so a derived customer overrides an "org" given in `rels`.
    if (std::string org = derivedOrg(tx, *o); !org.empty() && org != o->R1("org")) {
      o->Rel["org"] = {org};
    }
    for (const Change& c : changes) {
      if (c.Field != "assignedTo") continue;
      std::string name = nameOf(tx, o->R1("assignedTo"));
      addLog(tx, *o, actor, "assign", "Zugewiesen an: " + (name.empty() ? "–" : name), false, 0);
      break;
    }
  }
  // Any field may decide which service level selects the ticket, not only its priority.
  if (o->Class == "Incident") o->SetT("targetResolutionTime", resolutionTarget(tx, *o));
  o->Modified = tx.now();
  addHist(tx, *o, actor, "Geändert", changes);
  runWorkflows(tx, *o, "updated", changes, actor);
  announce(tx, *o, "updated", changes);
  return changes;
}

}  // namespace pelkar
