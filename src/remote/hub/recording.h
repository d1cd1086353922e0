#pragma once
// Recordings of remote-support sessions: the screen pictures of a session whose policy says
// "record", sealed one by one into an append-only file per session ("aufzeichnungen/<audit
// id>.rec", format in docs/formats.md), replayed in the console after a fresh confirmation and
// wiped when their retention has passed. Also the watchdog that ends sessions at their limits.
//
// Threads: every recorder has its own mutex, so the pictures of one session are written one
// after another; the map of recorders has a mutex of its own, taken only briefly. A recording
// closed by the session's end takes no later picture, so no file stays open for it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "remote/hub/rec_file.h"
#include "server/perm.h"

namespace pelkar {

class App;
class Store;
class Tx;
class rcHub;

struct recorder;

// The recordings of one App (module state).
class rcRecordings {
 public:
  explicit rcRecordings(App& app);
  ~rcRecordings();

  // The file of an audit id (its last path element); empty for an id that names none.
  std::string path(std::string_view auditID) const;
  const std::string& key() const { return key_; }

  void record(const std::string& auditID, const std::string& jpeg, const Time& now);
  // Pictures and bytes written; `error` (when given) gets why a picture could not be written,
  // empty when none failed.
  std::pair<int64_t, int64_t> close(const std::string& auditID, std::string* error = nullptr);
  // recIndexFile, kept per file and built again only when the file changed (size, time of
  // change or the file itself), so a player that reads every picture reads the headers once.
  // Shared and never changed once built: a player's request copies none of it.
  std::shared_ptr<const std::vector<recEntry>> index(const std::string& auditID);
  // The hourly gate of the purge: true at most once an hour.
  bool purgeDue(const Time& now);

 private:
  App& app_;
  std::string key_, dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<recorder>, std::less<>> recorders_;
  std::map<std::string, Time, std::less<>> closed_;  // closed recently: late pictures dropped
  struct Cached {
    int64_t size = -1;
    int64_t mtime = 0;
    uint64_t inode = 0;
    std::shared_ptr<const std::vector<recEntry>> entries;
  };
  std::mutex indexMu_;
  std::map<std::string, Cached, std::less<>> index_;
  Time lastPurge_;
};

rcRecordings& rcRecordingsOf(App& app);

// Offers one picture of the session `auditID`: stored at most one per 2 s, an unchanged one
// at most every 30 s, nothing past kRecMaxBytes or after rcRecordClose.
void rcRecord(App& app, const std::string& auditID, const std::string& jpeg);
// Ends the recording: pictures and bytes written (0, 0 when there was none).
std::pair<int64_t, int64_t> rcRecordClose(App& app, const std::string& auditID);
std::vector<recEntry> recIndex(App& app, const std::string& auditID);
std::string recFrame(App& app, const std::string& auditID, const recEntry& e);

// Wipes the recordings whose retention passed before `now`, of live and deleted sessions: found
// in short reads, the objects changed in short writes (each judged again there), the files of
// each write's objects gone once it has committed. The number wiped. `afterLooks` (for tests)
// runs between the reads and the writes.
int recPurgeJob(App& app, Store& store, const Time& now,
                const std::function<void()>& afterLooks = {});
// Wipes the files of purged objects once `tx` has committed.
void recWipeAfter(App& app, Tx& tx, const std::vector<std::string>& ids);

// One pass of the watchdog over the hub: ends active sessions past their maximum duration or
// idle time. Takes the hub's lock.
void rcWatchdogPass(rcHub& hub);
// The watchdog: a pass every 5 s until `stop`.
void rcWatchdog(App& app, std::stop_token stop);

// GET "/api/rc-recordings/{id}" and "/api/rc-recordings/{id}/{n}".
void hRecIndex(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRecFrame(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
