/*
 * Runs a work item through its ordered activities and settles reviews by the votes on them.
 * addActivity builds an activity and links it to its parent in both directions; progress then
 * reads the list in sequence order and either starts the next open one or finishes the work item.
 * vote stores a decision inside the activity's list of reviewers, recounts that list, and hands a
 * settled result to setStatus. Statuses are the shared state: progress works out its step from
 * them afresh at each call, so no position is stored.
 */
#include "model/activities.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "model/classes.h"
#include "model/create.h"
#include "model/events.h"
#include "model/history.h"
#include "model/sanitize.h"
#include "model/status.h"
#include "store/store.h"

namespace pelkar {

namespace {

// The share of approvals a "percent" review needs. Unset or not positive is half; above
// 100 no review could ever be approved, so it is held at 100.
constexpr int64_t kDefaultPercent = 50;
constexpr int64_t kMaxPercent = 100;

bool isSequenced(std::string_view cls) {
  return cls == "ServiceRequest" || cls == "ChangeRequest" || cls == "ReleaseRecord";
}

void queueEvent(Tx& tx, const Obj& o, const Change& ch) {
  announce(tx, o, "updated", {ch});
}

// A missing key or a non-boolean value, such as the text "true" or the number 1, counts as false.
bool boolTrue(const Json& rec, std::string_view key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const Json& rec, std::string_view key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A change request ends in "Closed", the one finishing status of its list, with the
// closing date, so that it can be reopened and reads as closed everywhere. Only a completed
// one counts as resolved: a resolution date on a failed change would make service levels
// and reports count the failure as met.
std::string finishWorkItem(Obj& w, std::string_view status, const Time& now) {
  // The status returned is the one written, so the caller's history entry matches: "Failed" stays
  // "Failed" on a ServiceRequest but gives "Closed" on a ChangeRequest.
  if (w.Class != "ChangeRequest") {
    w.P["status"] = std::string(status);
    return std::string(status);
  }
  w.P["status"] = "Closed";
  if (status == "Completed" && w.S("resolvedDate").empty()) w.SetT("resolvedDate", now);
  w.SetT("closedDate", now);
  return "Closed";
}

// "@manager" is resolved once, here: the list keeps the user's id, so a later change of the
// affected user or the manager does not alter it. Each decision starts empty, which vote counts as
// pending.
Json reviewerList(const Tx& tx, const Obj& parent, const Props& entry) {
  Json list = Json::array();
  auto it = entry.find("reviewers");
  if (it == entry.end() || !it->second.is_array()) return list;
  for (const Json& e : it->second) {
    if (!e.is_object()) continue;
    std::string user = text(e, "user");
    if (user == "@manager") {
      const Obj* affected = tx.Get(parent.R1("affectedUser"));
      user = affected ? affected->R1("manager") : "";
    }
    const Obj* u = tx.Get(user);
    if (!u || u->Class != "User") continue;
    list.push_back(Json{{"user", user},
                        {"mustVote", boolTrue(e, "mustVote")},
                        {"veto", boolTrue(e, "veto")},
                        {"decision", ""},
                        {"comment", ""},
                        {"at", nullptr}});
  }
  return list;
}

}  // namespace

std::vector<const Obj*> activities(const Tx& tx, const Obj& wi) {
  std::vector<const Obj*> out;
  if (auto r = wi.Rel.find("activities"); r != wi.Rel.end()) {
    for (const std::string& id : r->second) {
      const Obj* a = tx.Get(id);
      if (a && !a->Deleted) out.push_back(a);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Obj* a, const Obj* b) { return a->I("sequence") < b->I("sequence"); });
  return out;
}

Obj* addActivity(Tx& tx, const Obj& parent, const Props& entry, int64_t sequence,
                 const Actor& actor) {
  std::string cls = "ManualActivity";
  if (auto c = entry.find("class"); c != entry.end() && c->second == "ReviewActivity") {
    cls = "ReviewActivity";
  }
  Props values = entry;
  values.erase("class");
  values.erase("reviewers");
  Cleaned c = sanitizeProps(cls, values, false);
  auto title = c.P.find("title");
  if (title == c.P.end() || trimSpace(textForm(title->second)).empty()) {
    c.P["title"] = classByName(cls)->label;
  }
  c.P["sequence"] = sequence;
  c.Rel["parentWorkItem"] = {parent.ID};
  if (cls == "ReviewActivity") c.P["reviewers"] = reviewerList(tx, parent, entry);

  CreateOpts opts;
  opts.NoWorkflows = true;
  Obj* a = createObject(tx, cls, c.P, c.Rel, actor, opts);
  // Set again on the created object, so that order and parent hold whatever creation did with the
  // values passed in.
  a->P["sequence"] = sequence;
  a->Rel["parentWorkItem"] = {parent.ID};
  tx.Mut(&parent)->Rel["activities"].push_back(a->ID);
  return a;
}

// Starts at most one activity per call. If the first open activity is already running and the work
// item is no longer "New", nothing changes, so calling it again adds no history.
void progress(Tx& tx, const Obj& wi) {
  if (!isSequenced(wi.Class)) return;
  const std::string st = wi.S("status");
  if (st == "OnHold" || st == "Cancelled" || st == "Closed" || st == "Completed" ||
      st == "Failed") {
    return;
  }
  const std::vector<const Obj*> acts = activities(tx, wi);
  // Without this, an empty list would run through to the branch below that completes the work
  // item.
  if (acts.empty()) return;
  const Time now = tx.now();

  const Obj* current = nullptr;
  for (const Obj* a : acts) {
    // The first activity that is not done decides. With Completed, Skipped, Pending, Failed the
    // scan stops at Pending, and the failed one counts only when the sequence gets that far.
    const std::string s = a->S("status");
    if (s == "Failed" || s == "Rejected") {
      Obj* w = tx.Mut(&wi);
      const Change ch{"status", st, finishWorkItem(*w, "Failed", now)};
      addHist(tx, *w, systemActor, "Status geändert", {ch});
      addLog(tx, *w, systemActor, "status",
             fmt::format("Aktivität {} {} – Arbeitsaufgabe fehlgeschlagen", displayID(*a),
                         s == "Failed" ? "fehlgeschlagen" : "abgelehnt"),
             false, 0);
      queueEvent(tx, *w, ch);
      return;
    }
    if (s == "Skipped" || s == "Cancelled" || s == "Completed") continue;
    current = a;
    break;
  }

  if (!current) {
    Obj* w = tx.Mut(&wi);
    w->SetT("completedDate", now);
    if (w->Class == "ChangeRequest") w->SetT("actualEnd", now);
    const Change ch{"status", st, finishWorkItem(*w, "Completed", now)};
    addHist(tx, *w, systemActor, "Status geändert", {ch});
    addLog(tx, *w, systemActor, "status", "Alle Aktivitäten abgeschlossen", false, 0);
    queueEvent(tx, *w, ch);
    return;
  }

  if (current->S("status") == "Pending") {
    Obj* a = tx.Mut(current);
    a->P["status"] = "InProgress";
    a->SetT("actualStart", now);
    const Change ch{"status", "Pending", "InProgress"};
    addHist(tx, *a, systemActor, "Gestartet", {ch});
    queueEvent(tx, *a, ch);
  }
  if (st == "New") {
    Obj* w = tx.Mut(&wi);
    w->P["status"] = "InProgress";
    if (w->Class == "ChangeRequest" && w->S("actualStart").empty()) w->SetT("actualStart", now);
    addHist(tx, *w, systemActor, "Status geändert", {Change{"status", "New", "InProgress"}});
  }
}

void vote(Tx& tx, const Obj& activity, std::string_view voter, std::string_view decision,
          std::string_view comment, const Actor& actor) {
  if (activity.Class != "ReviewActivity") throw Error("keine Prüfaktivität");
  if (activity.S("status") != "InProgress") {
    throw Error("Die Prüfaktivität ist nicht in Bearbeitung");
  }
  if (decision != "approved" && decision != "rejected") throw Error("ungültige Entscheidung");
  auto isVoter = [&](const Json& r) { return r.is_object() && text(r, "user") == voter; };
  auto rv = activity.P.find("reviewers");
  if (rv == activity.P.end() || !rv->second.is_array() ||
      std::none_of(rv->second.begin(), rv->second.end(), isVoter)) {
    throw Error("Sie sind kein Prüfer dieser Aktivität");
  }

  Obj* a = tx.Mut(&activity);
  Json& reviewers = a->P["reviewers"];
  const std::string at = formatRFC3339(tx.now().truncateToSeconds());
  // Every entry of this voter gets the decision, so someone listed twice counts twice. While the
  // review is in progress, a further vote overwrites the earlier one.
  for (Json& r : reviewers) {
    if (!isVoter(r)) continue;
    r["decision"] = std::string(decision);
    r["comment"] = std::string(comment);
    r["at"] = at;
  }
  const std::string word = decision == "approved" ? "genehmigt" : "abgelehnt";
  addHist(tx, *a, actor, fmt::format("Prüfer hat {}: {}", word, comment), {});
  if (const Obj* parent = tx.Get(a->R1("parentWorkItem"))) {
    std::string line = fmt::format("{} hat {} {}", actor.Name, displayID(*a), word);
    if (!comment.empty()) line += fmt::format(": {}", comment);
    addLog(tx, *tx.Mut(parent), actor, "status", line, false, 0);
  }

  int64_t approved = 0, rejected = 0, pending = 0;
  bool veto = false, missingMandatory = false;
  // Entries that are not objects stay in the total and count as pending, though not as mandatory.
  const int64_t total = int64_t(reviewers.size());
  for (const Json& r : reviewers) {
    const std::string d = r.is_object() ? text(r, "decision") : std::string();
    if (d == "approved") {
      ++approved;
    } else if (d == "rejected") {
      ++rejected;
      veto = veto || boolTrue(r, "veto");
    } else {
      ++pending;
      missingMandatory = missingMandatory || (r.is_object() && boolTrue(r, "mustVote"));
    }
  }

  std::string outcome;
  const std::string cond = a->S("approvalCondition");
  // A rejection with a veto settles the review before its condition is looked at, even if others
  // have approved.
  if (veto) {
    outcome = "Rejected";
  } else if (cond == "any") {
    // One approval is enough, but a reviewer with "mustVote" holds the result open until they have
    // voted, either way. Without an approval the review fails once no vote is pending.
    if (approved > 0 && !missingMandatory)
      outcome = "Completed";
    else if (approved == 0 && pending == 0)
      outcome = "Rejected";
  } else if (cond == "percent") {
    int64_t p = a->I("approvalPercentage");
    if (p <= 0) p = kDefaultPercent;
    p = std::min(p, kMaxPercent);
    // Whole-number form of approved / total >= p / 100. With three reviewers and p = 50 the bar is
    // 150: two approvals give 200 and complete the review, one gives 100 and waits. After two
    // rejections the one vote left can reach 100 at most, so the review is rejected without
    // waiting for it.
    if (approved * 100 >= total * p && !missingMandatory)
      outcome = "Completed";
    else if ((approved + pending) * 100 < total * p)
      outcome = "Rejected";
  } else {
    // Applies to "all" and to any unknown condition: one rejection settles the review while others
    // are still to vote.
    if (rejected == 0 && pending == 0)
      outcome = "Completed";
    else if (rejected > 0)
      outcome = "Rejected";
  }
  if (outcome.empty()) return;
  setStatus(tx, *a, outcome, systemActor);
}

}  // namespace pelkar
