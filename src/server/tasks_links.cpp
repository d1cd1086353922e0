// Activities, votes and the links between work items: parent incidents, problems and
// related work items created from a source.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "model/activities.h"
#include "model/classes.h"
#include "model/create.h"
#include "model/history.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Relates a source work item to others: activities below it, votes on it, and its parent, problem
// and related-item links. A relation is a list of ids under a name, and a task changes it either
// directly through tx.Mut or by way of createObject and addActivity. Arguments are checked before
// a task's own first write, and ids needed later are copied out first, because a write may leave
// an older object pointer behind. Parent and problem ids from the request pass through readable(),
// while an activity to be removed must name the source as its parent. addLinkTasks ties each task
// to the right that is tested before it runs.
constexpr std::string_view kChooseParent = "Übergeordneten Vorfall wählen";

size_t relCount(const Obj& o, std::string_view rel) {
  auto it = o.Rel.find(rel);
  return it == o.Rel.end() ? 0 : it->second.size();
}

// Returns a copy, empty when the relation is absent, so a caller can edit the list or keep it
// across later writes to the object.
std::vector<std::string> relOf(const Obj& o, std::string_view rel) {
  auto it = o.Rel.find(rel);
  return it == o.Rel.end() ? std::vector<std::string>{} : it->second;
}

// A target the caller may not read counts as missing: naming its id must not link to,
// or reveal, another customer's work.
const Obj* readable(const TaskCtx& c, std::string_view id) {
  const Obj* o = c.tx.Get(id);
  return o && c.perm.CanRead(*o) ? o : nullptr;
}

void taskAddActivity(TaskCtx& c) {
  auto it = c.args.find("activity");
  // The get_ref below needs a JSON object, so a missing or differently typed argument is refused
  // here with a readable message.
  if (it == c.args.end() || !it->is_object()) throw Error("Aktivität fehlt");
  const Props entry(it->get_ref<const Json::object_t&>());
  // The new activity is numbered after those already listed: with two ids in the relation it gets
  // 3, with no relation at all 1.
  const int64_t seq = int64_t(relCount(*c.source, "activities")) + 1;
  const std::string actID = addActivity(c.tx, *c.source, entry, seq, c.actor)->ID;
  // Reads the source again because addActivity may have changed it. An item in any other status
  // gains the activity without a call to progress.
  if (c.now().S("status") == "InProgress") progress(c.tx, c.now());
  c.answer["id"] = actID;
}

void taskRemoveActivity(TaskCtx& c) {
  const Obj* act = c.tx.Get(c.text("activity"));
  // The write right was decided for the source alone, so an activity of another work item is
  // answered as not found, just like an unknown id.
  if (!act || act->R1("parentWorkItem") != c.id) throw TaskNotFound();
  if (act->S("status") != "Pending") {
    throw Error("Nur ausstehende Aktivitäten können entfernt werden");
  }
  // Copied before the first Mut, so that nothing below depends on `act` still being current.
  const std::string actID = act->ID;
  std::vector<std::string> ids = relOf(*c.source, "activities");
  ids.erase(std::remove(ids.begin(), ids.end(), actID), ids.end());
  // Both sides change together: the source stops listing the activity, and the activity object
  // stays in the store marked as deleted.
  c.tx.Mut(c.id)->Rel["activities"] = std::move(ids);
  c.tx.Mut(actID)->Deleted = true;
}

void taskVote(TaskCtx& c) {
  // The voter is the caller's own UserID, not an argument, so a request cannot name someone else
  // as voter.
  vote(c.tx, *c.source, c.perm.UserID, c.text("decision"), c.text("comment"), c.actor);
}

bool rightWriteAndIncident(const TaskCtx& c) {
  // Two objects are written, the source with its new link and the incident being created, so both
  // rights are needed.
  return c.canWrite && c.perm.CanWrite("Incident");
}

void taskNewParent(TaskCtx& c) {
  const Obj& src = *c.source;
  Props props;
  for (const char* key :
       {"title", "description", "classification", "impact", "urgency", "supportGroup"}) {
    props[key] = src.S(key);
  }
  props["isParent"] = true;
  Rels rels;
  rels["affectedUser"] = relOf(src, "affectedUser");
  const std::string parentID = createObject(c.tx, "Incident", props, rels, c.actor)->ID;
  // Set again on the stored object, so the flag holds whatever createObject made of the props.
  c.tx.Mut(parentID)->P["isParent"] = true;
  // Assigning a one-element list replaces an earlier parent instead of adding a second.
  c.tx.Mut(c.id)->Rel["parent"] = {parentID};
  c.answer["id"] = parentID;
}

// Whether following "parent" from `from` reaches `target`. The walk keeps the ids it has
// seen, so a cycle already stored ends it too.
bool parentChainReaches(const Tx& tx, std::string_view from, std::string_view target) {
  std::set<std::string, std::less<>> seen;
  std::string cur(from);
  // The start itself is compared too. If C has parent B and B has parent A, a walk from C visits
  // C, B, A and finds target A, so A cannot be linked under C. An empty or unknown parent id ends
  // the walk with false.
  while (!cur.empty() && seen.insert(cur).second) {
    if (cur == target) return true;
    const Obj* o = tx.Get(cur);
    if (!o) break;
    cur = o->R1("parent");
  }
  return false;
}

void taskLinkParent(TaskCtx& c) {
  const Obj* parent = readable(c, c.text("parent"));
  // A parent under the source would close the source's children into a loop.
  if (!parent || parent->Class != "Incident" || parent->ID == c.id ||
      parentChainReaches(c.tx, parent->ID, c.id)) {
    // One message serves every refusal, so the answer does not tell an unreadable incident from a
    // missing one.
    throw Error(std::string(kChooseParent));
  }
  const std::string parentID = parent->ID;
  Obj* p = c.tx.Mut(parentID);
  p->P["isParent"] = true;
  Obj* s = c.tx.Mut(c.id);
  s->Rel["parent"] = {parentID};
  addHist(c.tx, *s, c.actor, "Mit übergeordnetem Vorfall " + displayID(*p) + " verknüpft", {});
  addHist(c.tx, *p, c.actor, "Untergeordneter Vorfall " + displayID(*s) + " verknüpft", {});
}

void taskUnlinkParent(TaskCtx& c) {
  Obj* s = c.tx.Mut(c.id);
  // Only the source is touched: the former parent keeps its isParent flag and gets no history
  // entry.
  s->Rel.erase("parent");
  addHist(c.tx, *s, c.actor, "Verknüpfung zum übergeordneten Vorfall entfernt", {});
}

void taskLinkProblem(TaskCtx& c) {
  const Obj* problem = readable(c, c.text("problem"));
  if (!problem || problem->Class != "Problem") throw Error("Problem wählen");
  const std::string what = "Mit Problem " + displayID(*problem) + " verknüpft";
  Obj* s = c.tx.Mut(c.id);
  s->Rel["problem"] = {problem->ID};
  addHist(c.tx, *s, c.actor, what, {});
}

bool rightCreateRelated(const TaskCtx& c) {
  const std::string cls = c.text("class");
  const Class* k = classByName(cls);
  // The requested class decides the right. An unknown name, or a class that is neither work item
  // nor activity, fails here as a missing right before the task runs.
  return k && (k->kind == "workitem" || k->kind == "activity") && c.perm.CanWrite(cls);
}

void taskCreateRelated(TaskCtx& c) {
  const std::string cls = c.text("class");
  const Obj& src = *c.source;
  Props props;
  props["title"] = src.S("title");
  props["description"] =
      fmt::format("Erstellt aus {}.\n\n{}", displayName(&src), src.S("description"));
  Rels rels;
  rels["relatedItems"] = {c.id};
  const std::vector<std::string> affectedUser = relOf(src, "affectedUser");
  // The affected user is passed on to these two classes only, and the relation is left out
  // entirely when the source has none.
  if ((cls == "Incident" || cls == "ServiceRequest") && !affectedUser.empty()) {
    rels["affectedUser"] = affectedUser;
  }
  if (cls == "Problem") {
    props["classification"] = "pcl.other";
    props["impact"] = src.S("impact");
    props["urgency"] = src.S("urgency");
  }
  if (std::vector<std::string> items = relOf(src, "affectedItems"); !items.empty()) {
    rels["affectedItems"] = std::move(items);
  }
  // Taken before createObject and Mut, after which `src` may no longer be the current object.
  const bool fromIncident = src.Class == "Incident";
  const std::string newID = createObject(c.tx, cls, props, rels, c.actor)->ID;
  Obj* s = c.tx.Mut(c.id);
  // The new item already names the source in its relatedItems, so this completes the link in the
  // other direction. A problem created from an incident also becomes that incident's "problem",
  // replacing an earlier one; from a service request only relatedItems grows.
  s->Rel["relatedItems"].push_back(newID);
  if (cls == "Problem" && fromIncident) s->Rel["problem"] = {newID};
  c.answer["id"] = newID;
}

}  // namespace

void addLinkTasks(std::vector<TaskDef>& t) {
  t.push_back({"addActivity", rightWrite, taskAddActivity});
  t.push_back({"removeActivity", rightWrite, taskRemoveActivity});
  t.push_back({"vote", rightNone, taskVote});
  t.push_back({"newParent", rightWriteAndIncident, taskNewParent});
  t.push_back({"linkParent", rightWrite, taskLinkParent});
  t.push_back({"unlinkParent", rightWrite, taskUnlinkParent});
  t.push_back({"linkProblem", rightWrite, taskLinkProblem});
  t.push_back({"createRelated", rightCreateRelated, taskCreateRelated});
}

}  // namespace pelkar
