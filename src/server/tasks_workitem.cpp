// The tasks of working a ticket: assignment, escalation, status, comments and time, the
// first response, a question to the affected user, and templates.

#include "model/classes.h"
#include "model/comments.h"
#include "model/history.h"
#include "model/status.h"
#include "model/update.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Turns the everyday steps on a ticket into calls of the model functions, such as updateObject,
// setStatus, addComment and applyTemplate. The tasks mostly read their arguments and pass them on
// with the caller as actor. Both assignment tasks meet in assignTo, where an empty user id clears
// the assignment. Where a task writes more than once, it works on the object from tx.Mut or
// c.now(), because the source it was handed may be outdated after the first change.
void assignTo(TaskCtx& c, const std::string& user) {
  Rels rels;
  rels["assignedTo"] = user.empty() ? std::vector<std::string>{} : std::vector{user};
  updateObject(c.tx, *c.source, {}, rels, c.actor);
}

void taskEscalate(TaskCtx& c) {
  Props props;
  props["escalated"] = true;
  // An empty group or user is left out of the update, so escalating without them keeps the present
  // values. This differs from assignTo, where an empty user removes the assignee.
  if (std::string g = c.text("supportGroup"); !g.empty()) props["supportGroup"] = g;
  Rels rels;
  if (std::string u = c.text("user"); !u.empty()) rels["assignedTo"] = {u};
  updateObject(c.tx, *c.source, props, rels, c.actor);
  if (std::string comment = c.text("comment"); !comment.empty()) {
    addLog(c.tx, *c.tx.Mut(c.id), c.actor, "analyst", comment, true, 0);
  }
}

// The first assignee of an activity carries it out and reports its status without any
// right on the class.
bool rightSetStatus(const TaskCtx& c) {
  if (c.canWrite) return true;
  const Obj& o = *c.source;
  // The test for an empty UserID matters: an activity without an assignee reads "" here and would
  // otherwise match a caller who has no user id.
  return isActivity(o.Class) && !c.perm.UserID.empty() && o.R1("assignedTo") == c.perm.UserID;
}

void taskSetStatus(TaskCtx& c) {
  setStatus(c.tx, *c.source, c.text("status"), c.actor,
            Props(c.args.get_ref<const Json::object_t&>()));
}

void taskComment(TaskCtx& c) {
  // Minutes are cut toward zero, so 2.9 counts as 2, and a missing value or one sent as text
  // counts as 0.
  addComment(c.tx, *c.source, c.actor, c.text("text"), c.flag("private"), c.number("minutes"),
             false);
}

void taskFirstResponse(TaskCtx& c) {
  Obj* m = c.tx.Mut(c.id);
  auto it = m->P.find("firstResponseDate");
  // A date already set is kept, so a repeated call does not move the first response. A value that
  // is empty or not a string counts as unset.
  if (it == m->P.end() || !it->second.is_string() ||
      it->second.get_ref<const std::string&>().empty()) {
    m->SetT("firstResponseDate", c.tx.now());
  }
  if (std::string text = c.text("text"); !text.empty()) {
    addLog(c.tx, *m, c.actor, "analyst", text, false, 0);
  }
  addHist(c.tx, *m, c.actor, "Erste Reaktion gesetzt", {});
}

void taskRequestUserInput(TaskCtx& c) {
  const std::string text = c.text("text");
  if (text.empty()) throw Error("Frage an den Benutzer fehlt");
  Obj* m = c.tx.Mut(c.id);
  addLog(c.tx, *m, c.actor, "analyst", "Rückfrage an den Benutzer: " + text, false, 0);
  // Only an incident that is not closed goes on to wait for the customer; for anything else the
  // question is just logged. c.now() passes the object with that log entry.
  if (m->Class == "Incident" && m->S("status") != "Closed") {
    setStatus(c.tx, c.now(), "WaitCustomer", c.actor);
  }
}

void taskApplyTemplate(TaskCtx& c) {
  SecNotes notes;
  applyTemplate(c.tx, *c.source, c.text("template"), c.actor, &c.perm, &notes);
  // The notes become events, which are recorded only once the transaction has succeeded, so a
  // template that fails leaves none behind.
  for (auto& n : notes) c.events.push_back(std::move(n));
}

}  // namespace

void addWorkItemTasks(std::vector<TaskDef>& t) {
  t.push_back({"assign", rightWrite, [](TaskCtx& c) { assignTo(c, c.text("user")); }});
  t.push_back({"assignToMe", rightWrite, [](TaskCtx& c) { assignTo(c, c.perm.UserID); }});
  t.push_back({"escalate", rightWrite, taskEscalate});
  // The one entry not bound to rightWrite, so that an activity's assignee can report on it.
  t.push_back({"setStatus", rightSetStatus, taskSetStatus});
  t.push_back({"comment", rightWrite, taskComment});
  t.push_back({"firstResponse", rightWrite, taskFirstResponse});
  t.push_back({"requestUserInput", rightWrite, taskRequestUserInput});
  t.push_back({"applyTemplate", rightWrite, taskApplyTemplate});
}

}  // namespace pelkar
