#pragma once
// Remote-control sessions at the gateway: the public view of a session, the six signed routes
// through which the ticket system creates, reads, lists, ends and acknowledges sessions and
// deletes recordings, the one way every session ends (endSession), the watchdog of each
// session and the hourly purge. The two outlets toViewer and askKey reach a session's viewer
// and worker.

#include <memory>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"

namespace pelkar {

class rgw;
struct rgwSession;

// The session's view: 49 keys (the stored ones without "company", the times as fmtT, the
// derived "durationSec", "remainingSec", "recording", "recordRequested", "monitors",
// "rebooting", "viewerConnected", "workerConnected"). sessionViewLocked needs `mu`;
// sessionView takes it.
Json sessionViewLocked(const rgw& g, const rgwSession& s);
Json sessionView(rgw& g, const rgwSession& s);
// The view as the viewer's "state" message.
std::string stateMsgLocked(const rgw& g, const rgwSession& s);

// Queues a text message for the session's viewer without waiting; dropped when 64 wait or
// the session has no queue.
void toViewer(rgw& g, const rgwSession& s, std::string_view msg);
// Asks the attached worker for a key frame ({"t":"key"}); nothing without a worker.
void askKey(rgw& g, const rgwSession& s);

// Ends the session once: only the first call's result counts. Fixes the result and times,
// tells worker and viewer, closes the recording and logs "session.ended".
void endSession(rgw& g, const std::shared_ptr<rgwSession>& s, std::string_view result,
                std::string_view detail);

// One look of the watchdog at the session (the limits are "more than"); true when it
// ended the session or found it ended.
bool watchTick(rgw& g, const std::shared_ptr<rgwSession>& s);
// Starts the session's watchdog: watchTick every second until the session's end.
void watch(rgw& g, std::shared_ptr<rgwSession> s);

// One pass of the purge: expired recordings, sessions ended more than 60 days ago, the
// quick-help devices gone for good. Takes `mu` for the whole pass.
void purgeOnce(rgw& g);
// Starts the hourly purge in the background after running its first pass right here.
void purgeLoop(rgw& g);

void hSessionCreate(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
void hSessionGet(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
void hSessionEnd(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
void hSessionAck(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
void hSessions(rgw& g, ResponseWriter& w, Request& r, const std::string& body);
void hRecDelete(rgw& g, ResponseWriter& w, Request& r, const std::string& body);

}  // namespace pelkar
