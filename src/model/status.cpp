/*
 * Carries a status change through from its check to its effects on other objects. setStatus
 * validates the new status for the class, writes dates and log lines, then the status and its
 * history, and after that spreads the change: closed problems and parent incidents close their
 * incidents through setStatus again, started work items and the parents of changed activities go
 * to progress, and hooks, workflows and the announcement come last. Cancelling a request is the
 * exception, as cancelActivities writes the activities directly. The two finished tests decide
 * which objects the cascades pass over.
 */
#include "model/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/text.h"
#include "model/activities.h"
#include "model/classes.h"
#include "model/events.h"
#include "model/history.h"
#include "model/lists.h"
#include "model/workflows.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::array<std::string_view, 7> kTicket = {
    "Open", "InProgress", "WaitCustomer", "WaitAppt", "WaitThird", "Escalated", "Closed"};
constexpr std::array<std::string_view, 7> kRequest = {"New",    "InProgress", "OnHold", "Completed",
                                                      "Failed", "Cancelled",  "Closed"};
constexpr std::array<std::string_view, 8> kActivity = {
    "Pending", "InProgress", "OnHold", "Completed", "Failed", "Cancelled", "Skipped", "Rejected"};

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isTicket(std::string_view c) {
  return c == "Incident" || c == "Problem" || c == "ChangeRequest";
}
bool isRequest(std::string_view c) {
  return c == "ServiceRequest" || c == "ReleaseRecord";
}

std::string arg(const Props& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->second.is_string()) return "";
  return std::string(trimSpace(it->second.get_ref<const std::string&>()));
}

std::string label(const Tx& tx, std::string_view list, std::string_view id) {
  return listLabel(tx.D().Lists, list, id);
}

bool isSet(const Obj& o, std::string_view key) {
  return !o.S(key).empty();
}

void logStatus(const Tx& tx, Obj& o, const Actor& actor, std::string_view text) {
  addLog(tx, o, actor, "status", text, false, 0);
}

// Closes every live incident of `rel` = owner that is not finished yet. A refusal of one
// of them does not stop the others.
void closeReferrers(Tx& tx, const Obj& owner, std::string_view rel, const Actor& actor,
                    const Props& args) {
  for (const Obj* inc : tx.Referrers("Incident", rel, owner.ID)) {
    if (isFinishedStatus(inc->S("status"))) continue;
    try {
      // Goes through the full flow, so an incident that is itself a parent closes its own children
      // in turn. Only Error is swallowed; another kind of exception ends the cascade.
      setStatus(tx, *inc, "Closed", actor, args);
    } catch (const Error&) {
    }
  }
}

// A work item moving to "Cancelled" takes its unfinished activities with it, directly:
// no validation, dates, hooks or sequencing.
void cancelActivities(Tx& tx, const Obj& wi, const Actor& actor) {
  for (const Obj* act : activities(tx, wi)) {
    if (isActivityFinished(act->S("status"))) continue;
    Obj* a = tx.Mut(act);
    a->P["status"] = "Cancelled";
    addHist(tx, *a, actor, "Abgebrochen (übergeordnete Arbeitsaufgabe)", {});
  }
}

}  // namespace

// Wider than isActivityFinished by "Closed" and "Resolved", neither of which is a valid activity
// status.
bool isFinishedStatus(std::string_view s) {
  return s == "Closed" || s == "Failed" || s == "Skipped" || s == "Rejected" || s == "Resolved" ||
         s == "Cancelled" || s == "Completed";
}

bool isActivityFinished(std::string_view s) {
  return s == "Failed" || s == "Skipped" || s == "Rejected" || s == "Cancelled" || s == "Completed";
}

void setStatus(Tx& tx, const Obj& obj, std::string_view status, const Actor& actor,
               const Props& args) {
  const Time now = tx.now();
  // A copy, because the history entry and the reopening test need the old status after the object
  // has been opened for writing.
  const std::string old = obj.S("status");
  const std::string ns(status);
  // Comes before the checks, so closing a request that is already closed is a silent no-op and not
  // an error.
  if (ns == old) return;
  const std::string& cls = obj.Class;

  // Checks first: nothing is written before the change is known to be valid.
  if (isTicket(cls)) {
    if (!among(kTicket, ns)) throw Error("ungültiger Status");
  } else if (isRequest(cls)) {
    if (!among(kRequest, ns)) throw Error("ungültiger Status");
    // Only "Closed" is final for a request: "Completed" may still go back to "InProgress", and
    // "Closed" to "New" is refused.
    if (old == "Closed") throw Error("Geschlossene Arbeitsaufgaben können nicht geändert werden");
  } else if (isActivity(cls)) {
    if (!among(kActivity, ns)) throw Error("ungültiger Status");
  } else if (cls != "KnowledgeArticle") {
    throw Error("Status nicht änderbar");
  }

  Obj* o = tx.Mut(&obj);
  if (isTicket(cls)) {
    if (ns != "Closed") {
      if (old == "Closed") {
        // slo.cpp takes resolvedDate as the end of a resolution objective, so a date left behind
        // would show the reopened ticket as fulfilled. Its Start stays the creation, so the old
        // deadline applies again.
        o->SetT("closedDate", Time{});
        o->SetT("resolvedDate", Time{});
        o->Rel.erase("resolvedBy");
        logStatus(tx, *o, actor, "Erneut geöffnet: " + label(tx, "TicketStatus", ns));
      } else {
        logStatus(tx, *o, actor, "Status: " + label(tx, "TicketStatus", ns));
      }
      // The first start is kept: going from "InProgress" to "WaitThird" and back does not move it.
      if (cls == "ChangeRequest" && ns == "InProgress" && !isSet(*o, "actualStart")) {
        o->SetT("actualStart", now);
      }
    } else {
      // Both texts are optional, and an empty one leaves what the ticket already holds. They must
      // be stored before the cascades below, which read them from the object.
      if (std::string rc = arg(args, "resolutionCategory"); !rc.empty()) {
        o->P["resolutionCategory"] = rc;
      }
      if (std::string rd = arg(args, "resolutionDescription"); !rd.empty()) {
        o->P["resolutionDescription"] = rd;
      }
      // A ticket resolved earlier keeps that date and its resolver; closing then adds just the
      // closing date. An actor without an id is not entered as resolver.
      if (!isSet(*o, "resolvedDate")) {
        o->SetT("resolvedDate", now);
        if (!actor.ID.empty()) o->Rel["resolvedBy"] = {actor.ID};
      }
      o->SetT("closedDate", now);
      logStatus(tx, *o, actor, "Geschlossen");
    }
  } else if (isRequest(cls)) {
    if (ns == "Completed") {
      o->SetT("completedDate", now);
      o->SetT("actualEnd", now);
    } else if (ns == "Closed") {
      o->SetT("closedDate", now);
    } else if (ns == "Cancelled") {
      // Requests alone get here, since the ticket statuses contain no "Cancelled".
      cancelActivities(tx, *o, actor);
    }
    logStatus(tx, *o, actor, "Status: " + label(tx, "WorkItemStatus", ns));
  } else if (isActivity(cls)) {
    if (ns == "InProgress" && !isSet(*o, "actualStart")) o->SetT("actualStart", now);
    // Also set for an activity that was never started, such as one skipped from "Pending", which
    // then has an end without a start.
    if (isActivityFinished(ns)) o->SetT("actualEnd", now);
    if (std::string c = arg(args, "comment"); !c.empty()) {
      // The comment goes on a new line below the existing notes; trimming removes the leading line
      // break when there were none, so "" and "ok" give "ok".
      o->P["notes"] = std::string(trimSpace(o->S("notes") + "\n" + c));
    }
  }

  o->P["status"] = ns;
  o->Modified = now;
  const Change change{"status", old, ns};
  addHist(tx, *o, actor, "Status geändert", {change});

  // Cascades come after the object's own status is written, so that a cycle of related
  // objects meets an object that is already finished and stops there.
  if (cls == "Problem" && ns == "Closed" && o->B("autoResolveIncidents")) {
    closeReferrers(
        tx, *o, "problem", actor,
        {{"resolutionCategory", "res.problem"},
         {"resolutionDescription", fmt::format("Geschlossen über Problem {}: {}", displayID(*o),
                                               o->S("resolutionDescription"))}});
  }
  if (cls == "Incident" && ns == "Closed") {
    // Each level names its direct parent: if A closes B and B closes C, the text in C refers to B.
    // An empty category here lets the child keep its own.
    if (o->B("isParent")) {
      closeReferrers(
          tx, *o, "parent", actor,
          {{"resolutionCategory", o->S("resolutionCategory")},
           {"resolutionDescription", "Geschlossen über übergeordneten Vorfall " + displayID(*o)}});
    }
    if (const ModelEvents* ev = modelEvents(tx)) ev->incidentClosed(tx, *o);
  }
  if ((cls == "ServiceRequest" || cls == "ChangeRequest" || cls == "ReleaseRecord") &&
      ns == "InProgress") {
    progress(tx, *o);
  }
  if (isActivity(cls)) {
    // Every status change of an activity reaches its parent, not just a finishing one, and
    // progress decides what follows.
    if (const Obj* parent = tx.Get(o->R1("parentWorkItem"))) progress(tx, *parent);
  }

  // Related objects have been through their own hooks, workflows and announcements by now, so the
  // incidents closed with a problem are announced before the problem itself.
  if (const ModelEvents* ev = modelEvents(tx)) ev->statusChanged(tx, *o, ns);
  runWorkflows(tx, *o, "updated", {change}, actor);
  announce(tx, *o, "updated", {change});
}

}  // namespace pelkar
