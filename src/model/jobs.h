#pragma once
// The two work-item rules of the server's periodic job pass. Each runs inside the job
// runner's write transaction with the pass's time (UTC), opens none and reports nothing.

#include "base/timeutil.h"

namespace pelkar {

class Tx;

// Automatic closing: with the setting "incidentCloseDays" (whole days, default 7; 0 or
// less switches it off), every live incident in "Resolved" whose "resolvedDate" lies
// strictly more than that many days before `now` is closed by systemActor. A refused close
// leaves the incident as it is.
void autoCloseJob(Tx& tx, const Time& now);

// Service-level flags: every live work item (not activities) that is not finished gets,
// per objective whose state turned "warning" or "breached" since it was last announced,
// the flag "sloflag:<objective id>" set to that state, a private "system" log entry by
// systemActor and one "updated" event announced with the change "slo". No history entry.
void sloFlagJob(Tx& tx, const Time& now);

}  // namespace pelkar
