#pragma once
// The status flow: the only way a work item, an activity or a knowledge article changes
// status with its dates, log and history, cascades to related objects and the events
// of other subsystems (model/events.h). Runs inside the caller's write transaction and opens
// none; it calls itself for cascades. All checks come before the first write, so a refused
// change leaves the object untouched.

#include <string_view>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

// The finished statuses of a work item ("Closed", "Failed", "Skipped", "Rejected",
// "Resolved", "Cancelled", "Completed"), used by cascades and service levels.
bool isFinishedStatus(std::string_view status);
// The finished statuses of an activity ("Failed", "Skipped", "Rejected", "Cancelled",
// "Completed"), used by the cancel cascade and the activity sequence.
bool isActivityFinished(std::string_view status);

// Moves `o` to `status`. Valid ids are fixed per class: the ticket classes (Incident,
// Problem, ChangeRequest) "Open" … "Closed", which may be reopened; ServiceRequest and
// ReleaseRecord "New" … "Closed", final once closed; the two activity classes "Pending" …
// "Rejected"; knowledge articles any text. `args` may carry "resolutionCategory" and
// "resolutionDescription" (ticket classes closing) and "comment" (activities); values that
// are no text count as empty, all are trimmed.
// Throws "ungültiger Status", "Geschlossene Arbeitsaufgaben können nicht geändert werden"
// or "Status nicht änderbar". Setting the status an object already has does nothing.
void setStatus(Tx& tx, const Obj& o, std::string_view status, const Actor& actor,
               const Props& args = {});

}  // namespace pelkar
