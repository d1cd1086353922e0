#pragma once
// The rules the self-service portal's routes share. The portal decides by who the caller is
// (affected user, creator, reviewer, assignee), never by console rights or customer scope,
// so a technician who uses the portal sees exactly what an end user would.
//
// Everything here only reads; call it inside a transaction of the caller.

#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkar {

struct Obj;
class Store;
class Tx;

// Whether the activity waits for the user: live, "InProgress" and, for a review activity, a
// reviewer record of the user without a decision (missing, null or ""); for a manual
// activity, the user as its first assignee. Other classes never wait.
bool waitsFor(const Obj& activity, std::string_view userID);

// A request is open unless its status is one of the finished statuses of a work item.
bool requestOpen(std::string_view status);

// Whether the user may follow the work item in the portal: a live Incident or ServiceRequest
// whose first affected user or whose creator is the user. Null and an empty user id see
// nothing.
bool visibleTo(const Obj* o, std::string_view userID);

// Start-up only (the module's attach, outside every transaction): keeps the requests findable
// by their creator, for ownRequests.
void indexOwnRequests(Store& store);
// The requests visibleTo the user, by id: those of their creator and of their affected user,
// from the store's indexes, without a walk of the other users' requests.
std::vector<const Obj*> ownRequests(const Tx& tx, std::string_view userID);

// When the user withdrew the request in the portal (a time, RFC 3339): its view then reads
// "Zurückgezogen" whatever the status flow calls the end.
inline constexpr std::string_view kPortalWithdrawn = "portalWithdrawn";
bool withdrawnInPortal(const Obj& o);

// The request view of a visible work item; `withLog` adds the public log entries (null when
// there are none). Lists that are empty read null, as the page expects.
Json portalView(const Tx& tx, const Obj& o, bool withLog);

}  // namespace pelkar
