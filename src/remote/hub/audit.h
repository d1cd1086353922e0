#pragma once
// The trail every remote-support session leaves: a "RemoteSession" object with its start and
// end, entries in the ticket's log and events in the security log; and the recorder the hub
// hands the pictures of recording sessions to.
//
// Threads: the hub calls in with its lock held; the auditor copies what it needs and writes
// on its own thread, which it finishes and joins when it goes (at shutdown). The start and end
// of one session are written in that order: the end record waits for the start record's
// completion signal, which carries the object's id.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "remote/hub/hub.h"

namespace pelkar {

class rcRecordings;

class rcAuditor final : public rcTrail {
 public:
  rcAuditor(rcHub& hub, rcRecordings& recordings);
  ~rcAuditor() override;
  rcAuditor(const rcAuditor&) = delete;
  rcAuditor& operator=(const rcAuditor&) = delete;

  void rcAuditStart(App& app, rcSession& s) override;
  void rcAudit(App& app, rcSession& s) override;
  void rcRecord(App& app, const std::string& sid, const std::string& auditID,
                const std::string& picture, const Time& at) override;

  // Returns once every record queued so far is written (tests and shutdown).
  void drain();

 private:
  void post(std::function<void()> fn);
  void loop(std::stop_token stop);
  // The audit object of a session whose start record may still be under way.
  std::string auditIDOf(const std::string& sid);

  rcHub& hub_;
  rcRecordings& recordings_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  // The start records by session id: what the end record and the session's pictures wait
  // for; the end record drops its entry once the pictures handed over before it are written.
  std::map<std::string, std::shared_future<std::string>, std::less<>> started_;
  std::jthread worker_;
};

// Module state attached after the hub: going first at shutdown, it lets the auditor finish its
// records while the hub and the recordings still stand.
struct rcAuditHolder {
  std::shared_ptr<rcAuditor> auditor;
  ~rcAuditHolder() {
    if (auditor) auditor->drain();
  }
};

// GET "/download/helper": the helper program for Windows (the server's Windows build with a
// configuration block for this server) or, for "mac" and Macintosh browsers, the Mac app.
void hDownloadHelper(App& app, ResponseWriter& w, Request& r);

}  // namespace pelkar
