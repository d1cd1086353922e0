#pragma once
// The two work-item rules of the server's periodic job pass, with the pass's time (UTC); they
// report nothing.

#include <functional>
#include <string_view>

#include "base/timeutil.h"

namespace pelkar {

class Store;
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
// An open incident whose stored "targetResolutionTime" is no longer the earliest target of
// its resolution objectives (a calendar or objective changed) gets that target, silently.
void sloFlagJob(Tx& tx, const Time& now);

// The index of the work items that are not finished, by class, under this name
// (Tx::WithKey); sloFlagPass needs it on the store.
inline constexpr std::string_view kOpenWorkItems = "offen";
void indexOpenWorkItems(Store& store);

// sloFlagJob as the job pass runs it, outside every transaction: the items are looked at in
// short reads and their deadlines walked outside the lock; only the items whose flags change
// are decided again and changed, in short writes. `afterLooks` (for tests) runs between the
// looks and the writes.
void sloFlagPass(Store& store, const Time& now, const std::function<void()>& afterLooks = {});

}  // namespace pelkar
