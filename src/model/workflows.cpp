/*
 * Runs through the enabled workflows for one event and lets each match write its template's values
 * into the object. Conditions are tested from cheap to costly: class and event, changed field,
 * criteria, then the template itself. An applied template leaves a history entry and may add
 * activities, after which progress is called.
 */
#include "model/workflows.h"

#include <algorithm>

#include "base/error.h"
#include "model/activities.h"
#include "model/create.h"
#include "model/criteria.h"
#include "model/history.h"
#include "model/priority.h"
#include "model/sanitize.h"
#include "model/slo.h"
#include "store/store.h"

namespace pelkar {

namespace {

// A missing property reads as null, so callers need only test its type. The null is static because
// a reference to it is returned.
const Json& prop(const Obj& o, std::string_view key) {
  static const Json kNull;
  auto it = o.P.find(key);
  return it == o.P.end() ? kNull : it->second;
}

}  // namespace

void runWorkflows(Tx& tx, const Obj& o, std::string_view event, const std::vector<Change>& changes,
                  const Actor& actor) {
  for (const Obj* wf : tx.Live("Workflow")) {
    if (!wf->B("enabled") || wf->S("targetClass") != o.Class || wf->S("when") != event) continue;
    if (std::string field = wf->S("changedField"); !field.empty() && event == "updated") {
      if (std::none_of(changes.begin(), changes.end(),
                       [&](const Change& c) { return c.Field == field; })) {
        continue;
      }
    }
    const evalCtx ctx = evalCtxFor(tx);
    if (!matchAll(o, criteriaFromAny(prop(*wf, "criteria")), ctx)) continue;
    const Obj* tpl = tx.Get(wf->R1("applyTemplate"));
    if (!tpl || tpl->S("targetClass") != o.Class) continue;

    const Cleaned values = templateValues(*tpl);
    // Taken before the write; afterwards the old values for the history entry would be gone.
    std::vector<Change> made = diff(o, values.P, values.Rel);
    Obj* w = tx.Mut(&o);
    apply(*w, values.P, values.Rel);
    if (w->Class == "Incident") {
      w->P["priority"] = calcPriority(tx, *w, kIncidentMatrix);
      // The target follows the ticket's service level, as it does on an update.
      w->SetT("targetResolutionTime", resolutionTarget(tx, *w));
    }
    addHist(tx, *w, Actor{"", "Workflow: " + wf->S("displayName")},
            "Vorlage angewendet: " + tpl->S("displayName"), std::move(made));

    const Json& acts = prop(*tpl, "activities");
    // Tested again for each workflow: once one template has added activities, those of later
    // templates are skipped.
    if (acts.is_array() && activities(tx, *w).empty()) {
      int64_t n = 0;
      for (const Json& e : acts) {
        // Counts skipped entries too: in [object, 5, object] the activities get 1 and 3.
        ++n;
        if (!e.is_object()) continue;
        try {
          addActivity(tx, *w, e.get_ref<const Json::object_t&>(), n, actor);
        } catch (const Error&) {
        }
      }
      progress(tx, *w);
    }
  }
}

}  // namespace pelkar
