// The monitoring tasks on computers, groups, alerts and customers. The tasks decide rights,
// targets and arguments; what maintenance, health and alerts mean belongs to the engine
// (server/monitor_engine.h).

#include <chrono>
#include <string>
#include <vector>

#include "model/agent_key.h"
#include "model/create.h"
#include "model/history.h"
#include "model/sanitize.h"
#include "server/app.h"
#include "server/monitor_engine.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The one place the engine is kept on the App.
struct EngineSlot {
  // Shares ownership, so the engine lives at least as long as this slot holds it. The pointer may
  // be null, which monitorEngine() reports like a missing slot.
  std::shared_ptr<MonitorEngine> engine;
};

// The engine, or the refusal every task that needs one gives while there is none. Called
// after the task's own refusals and before its first change.
MonitorEngine& engine(const TaskCtx& c) {
  MonitorEngine* e = monitorEngine(c.app);
  if (!e) throw Error(std::string(kMonitorUnavailable));
  return *e;
}

bool monitorWriter(const TaskCtx& c) {
  return c.perm.CanWrite("Monitor");
}

bool rightMaintenance(const TaskCtx& c) {
  // The right does not look at canWrite: either write access to Monitor or one of the two profiles
  // is enough.
  return monitorWriter(c) || holdsProfile(c.perm, {"admin", "incident"});
}

void taskMaintenance(TaskCtx& c) {
  const Time now = c.tx.now();
  Time until;
  // A non-empty "until" wins and "minutes" is then not read. Otherwise 90 minutes at 10:00 give
  // 11:30, and zero or negative minutes leave `until` zero.
  if (const std::string text = c.text("until"); !text.empty()) {
    try {
      until = parseAnyTime(text);
    } catch (const Error&) {
      throw Error("Endzeit ungültig");
    }
  } else if (const int64_t minutes = c.number("minutes"); minutes > 0) {
    until = now.add(std::chrono::minutes(minutes));
  }
  // A zero time means no end was given and must skip this test, since it would count as past. An
  // end exactly equal to now is accepted.
  if (!until.isZero() && until < now) throw Error("Die Endzeit liegt in der Vergangenheit");

  // Targets are gathered completely before the first setMaintenance, so a refusal for a wrong
  // class or a missing engine comes before any change. A group without a readable computer yields
  // an empty list, and the task then succeeds without changing anything.
  std::vector<std::string> targets;
  if (c.source->Class == "Group") {
    for (const std::string& id : engine(c).groupMembers(c.tx, *c.source)) {
      const Obj* o = c.tx.Get(id);
      // A member the caller may not read is skipped like one that names nothing: a group
      // is no way into another customer's computers.
      if (!o || o->Class != "WindowsComputer" || !c.perm.CanRead(*o)) continue;
      targets.push_back(id);
    }
  } else {
    if (c.source->Class != "WindowsComputer") throw Error("Wartungsmodus nur für Computer");
    targets.push_back(c.id);
  }
  MonitorEngine& e = engine(c);
  const std::string category = c.text("category"), reason = c.text("reason");
  for (const std::string& id : targets) {
    // Each computer is fetched at its turn, not kept from the gathering loop, because the calls
    // before it write to the same transaction.
    e.setMaintenance(c.tx, *c.tx.Get(id), until, category, reason, c.actor);
  }
}

void taskResetHealth(TaskCtx& c) {
  engine(c).resetHealth(c.tx, *c.source, c.actor);
}

void setAgentState(TaskCtx& c, const char* state) {
  // Fetched first although it is used last, so a missing engine refuses the task before the state
  // changes.
  MonitorEngine& e = engine(c);
  Obj* m = c.tx.Mut(c.id);
  // Must be built before the assignment below, which overwrites the old value the history entry
  // needs.
  const Change change{"agentState", m->S("agentState"), state};
  m->P["agentState"] = state;
  addHist(c.tx, *m, c.actor, "Agent-Status geändert", {change});
  // A rejected agent's device token must stop opening the report route at once.
  if (std::string_view(state) == "rejected") c.tx.Secrets().erase("dev:" + c.id);
  // Runs last and on the object as it is now, so the engine sees the new agentState and not the
  // source from before the change.
  e.rollup(c.tx, c.now(), c.tx.now());
}

void taskRotateKey(TaskCtx& c) {
  setAgentKey(c.tx, c.id, randToken(18));
  Obj* m = c.tx.Mut(c.id);
  // The history records that the key changed but not the key itself, and the answer does not carry
  // it either.
  addHist(c.tx, *m, c.actor, "Agent-Schlüssel erneuert", {});
}

void taskAlertIncident(TaskCtx& c) {
  const Obj& alert = *c.source;
  // An alert already linked to an incident answers with that id and changes nothing, so repeating
  // the task creates no second incident.
  if (std::string inc = alert.R1("incident"); !inc.empty()) {
    c.answer["id"] = inc;
    return;
  }
  Rels rels;
  if (const Obj* computer = c.tx.Get(alert.R1("computer"))) {
    rels["affectedItems"] = {computer->ID};
    if (std::string user = computer->R1("primaryUser"); !user.empty()) {
      rels["affectedUser"] = {user};
    }
  }
  // Reached with no affected user when the computer is unknown or has no primary user; the service
  // account then stands in. If that account is not found either, the incident is created without
  // one.
  if (!rels.contains("affectedUser")) {
    if (const Obj* service = c.tx.Find("User", "userName", "ueberwachung")) {
      rels["affectedUser"] = {service->ID};
    }
  }
  Props props;
  props["title"] = alert.S("displayName") + " – " + alert.S("path");
  props["description"] = "Aus Warnung erstellt.\n\n" + alert.S("description");
  props["source"] = "src.om";
  props["classification"] = "cls.other";
  Obj* inc = createObject(c.tx, "Incident", props, rels, c.actor);
  // Id and ticket number are copied before the next Mut calls, so they do not depend on `inc`
  // staying current.
  const std::string incID = inc->ID;
  const std::string ticket = displayID(*inc);
  // The link is stored on both sides: the incident names the alert, and the alert names the
  // incident. The second one is what the check at the top of this task finds on a repeat.
  c.tx.Mut(incID)->Rel["alert"] = {c.id};
  Obj* a = c.tx.Mut(c.id);
  a->Rel["incident"] = {incID};
  a->P["ticketId"] = ticket;
  a->P["resolutionState"] = "248";
  c.answer["id"] = incID;
}

void taskSetResolutionState(TaskCtx& c) {
  const std::string state = c.text("state");
  // This state goes through the engine's closeAlert instead of a plain property write, so it alone
  // is refused while no engine is registered. The other states are stored here with their own time
  // stamp and history entry.
  if (state == "255") {
    engine(c).closeAlert(c.tx, *c.source, c.actor, false, c.tx.now());
    return;
  }
  Obj* m = c.tx.Mut(c.id);
  const Change change{"resolutionState", m->S("resolutionState"), state};
  m->P["resolutionState"] = state;
  m->SetT("lastModified", c.tx.now());
  addHist(c.tx, *m, c.actor, "Lösungsstatus geändert", {change});
}

}  // namespace

void registerMonitorEngine(App& app, std::shared_ptr<MonitorEngine> engine) {
  app.attached().emplace<EngineSlot>(EngineSlot{std::move(engine)});
}

MonitorEngine* monitorEngine(App& app) {
  EngineSlot* s = app.attached().find<EngineSlot>();
  // Null both when nothing was registered and when a null engine was. Callers that cannot go on
  // without one use engine() above, which turns null into a refusal.
  return s ? s->engine.get() : nullptr;
}

void addMonitoringTasks(std::vector<TaskDef>& t) {
  t.push_back({"maintenance", rightMaintenance, taskMaintenance});
  t.push_back({"resetHealth", rightMaintenance, taskResetHealth});
  // Approving and rejecting share setAgentState and differ only in the state passed, so the token
  // removal for "rejected" stays in one place.
  t.push_back({"approveAgent", monitorWriter, [](TaskCtx& c) { setAgentState(c, "managed"); }});
  t.push_back({"rejectAgent", monitorWriter, [](TaskCtx& c) { setAgentState(c, "rejected"); }});
  t.push_back({"rotateKey", [](const TaskCtx& c) { return c.perm.Admin(); }, taskRotateKey});
  t.push_back({"alertIncident",
               [](const TaskCtx& c) { return c.canWrite && c.perm.CanWrite("Incident"); },
               taskAlertIncident});
  t.push_back({"setResolutionState", rightWrite, taskSetResolutionState});
}

}  // namespace pelkar
