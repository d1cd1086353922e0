#pragma once
// The ordered activities of service requests, change requests and release records: manual
// activities that a person carries out and review activities on which reviewers vote.
// A work item lists its activities in relation "activities"; each activity points back
// through "parentWorkItem" and holds its position in "sequence". Everything runs inside
// the caller's write transaction and opens none.

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

// The live activities of the work item, stably sorted by "sequence" (as a whole number,
// missing = 0), so equal numbers keep the order in which they were added.
std::vector<const Obj*> activities(const Tx& tx, const Obj& wi);

// Creates one activity from a template entry: "class" ("ReviewActivity", else a manual
// activity), for reviews "reviewers" (records with "user", "mustVote", "veto"; "@manager"
// is the manager of the parent's affected user; unknown users are dropped), and further
// keys as values cleaned for that class. A missing title becomes the class label. The
// activity is created without workflows and appended to the parent; it is not started
// (callers run progress once after adding all). Errors of cleaning and creation are
// thrown unchanged, before the parent changes.
Obj* addActivity(Tx& tx, const Obj& parent, const Props& entry, int64_t sequence,
                 const Actor& actor);

// Advances the sequence of a ServiceRequest, ChangeRequest or ReleaseRecord (any other
// class: nothing): starts the first open activity, fails the work item after a failed or
// rejected activity, completes it when every activity is done. A change request has no
// "Completed" or "Failed" of its own: it is closed in both cases, the log line telling
// which. Writes statuses directly (no status hooks, no workflows, Modified unchanged), all
// by systemActor.
void progress(Tx& tx, const Obj& wi);

// Records a reviewer's decision ("approved" or "rejected") on a review activity in
// progress and settles the review by its condition ("all", "any", "percent"); a settled
// review moves through setStatus by systemActor, which advances the work item. Throws
// "keine Prüfaktivität", "Die Prüfaktivität ist nicht in Bearbeitung", "ungültige
// Entscheidung" or "Sie sind kein Prüfer dieser Aktivität" before changing anything.
void vote(Tx& tx, const Obj& activity, std::string_view voter, std::string_view decision,
          std::string_view comment, const Actor& actor);

}  // namespace pelkar
