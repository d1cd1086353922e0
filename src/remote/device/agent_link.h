#pragma once
// The device service's one outgoing link to the gateway ("/ws/agent"): it proves the device's
// key on every connection, reports the logons, keeps the link alive, reconnects with a
// back-off and acts on the gateway's orders (a session request, Ctrl+Alt+Del, a restart).
// Beside it runs the update timer.
//
// Threads: agentLoop runs on the caller's thread; per connection a keep-alive thread writes
// pings and logon reports, per accepted request a launch thread runs the session until it
// ends (one at a time), and the update timer has a thread of its own. Every wait ends at once
// when the stop token fires.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "remote/common/logon.h"
#include "remote/device/agent_msg.h"
#include "remote/device/config.h"
#include "remote/device/file_log.h"
#include "remote/device/request.h"

namespace pelkar {

class wsConn;

// True while a session started through the agent link runs; read by the restart order and
// the update timer.
extern std::atomic<bool> activeSession;

// The reason of a connection the gateway refused for an emergency stop.
inline constexpr std::string_view errGatewayLocked =
    "Not-Aus am Gateway aktiv – keine Verbindung zugelassen";

// Sleeps `d` unless `stop` fires first; false when it did. The waits of the link and of the
// update timer go through it; tests hand in their own clock.
using agentSleep = std::function<bool(std::chrono::milliseconds d, std::stop_token stop)>;
bool stopSleep(std::chrono::milliseconds d, std::stop_token stop);

// One update check (supplied by the update code); true when an update has been started.
using agentUpdateCheckFn = std::function<bool(const agentOpts&, agentCfg&, const deviceLog&)>;

// Runs until `stop` fires; never fails. A key that cannot be read is logged "FEHLER: …" and
// ends the loop before any connection.
void agentLoop(const agentOpts& opts, const agentCfg& cfg, std::stop_token stop,
               const deviceLog& log, agentUpdateCheckFn update = {});

// The sessions of one loop, shared with the launch threads that outlive a connection: the
// lock that admits one session at a time, and the connection in use, through which a launch
// thread tells the gateway that its request waits or cannot be served. Thread-safe.
class agentSessions {
 public:
  // The gateway admits one session per device, so a request that finds the lock held meets a
  // worker that is still closing its windows after its end; it waits this long for it (the
  // worker's own exit watchdog ends it 20 s after its end).
  static constexpr std::chrono::milliseconds kEndWait{25'000};

  // The one-session lock, a lockable for std::unique_lock. Not a std::timed_mutex: its timed
  // wait goes through pthread_mutex_clocklock, which the thread checker's runtime does not
  // see, so that every timed take of the session reads to it as a lock it never saw taken.
  class sessionLock {
   public:
    void lock() {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !held_; });
      held_ = true;
    }
    bool try_lock() {
      std::lock_guard l(mu_);
      return !std::exchange(held_, true);
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, d, [&] { return !held_; })) return false;
      held_ = true;
      return true;
    }
    void unlock() {
      {
        std::lock_guard l(mu_);
        held_ = false;
      }
      cv_.notify_one();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
  };
  sessionLock active;

  // The writer of the connection the loop reads now; none between connections. Cleared
  // before the connection goes: a write in progress finishes first.
  void setLink(std::function<void(std::string_view text)> write);
  // Writes one text message on the current connection; false without one or on an error.
  bool send(std::string_view text);

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> write_;
};
using agentLock = std::shared_ptr<agentSessions>;

// Runs one session request on the calling thread and returns when it is over: takes the
// session lock, or, held by the last session's worker, tells the gateway ("wait") and waits
// up to `endWait` for it; then `launch` runs the worker. When the lock stays held the request
// is answered "busy" (a resumed one only logged: its old worker may carry it on) and `launch`
// is not called. activeSession is set while `launch` runs.
void agentRunRequest(agentSessions& sessions, const rcRequest& req, const deviceLog& log,
                     const std::function<void()>& launch,
                     std::chrono::milliseconds endWait = agentSessions::kEndWait);

// One life of one open connection; returns why it ended (errGatewayLocked for an emergency
// stop).
std::string agentSession(const agentOpts& opts, const agentCfg& cfg, const std::string& priv,
                         wsConn& conn, std::stop_token stop, const deviceLog& log,
                         const agentLock& active);

// The update timer: nothing with InProc or TOLVI_RC_NOUPDATE=1; else a first check after
// 5 minutes, then every 6 hours, waiting in 10-minute steps while a session runs; ends when
// a check has started an update or `stop` fires.
void agentUpdateLoop(const agentOpts& opts, agentCfg& cfg, std::stop_token stop,
                     const deviceLog& log, const agentUpdateCheckFn& check,
                     const agentSleep& sleep = stopSleep);

// The "user" of hello, ping and logon: the first logon's UPN, else its user name, else the
// process's user.
std::string agentUserOf(const std::vector<rcLogon>& logons);

// Completes a request from the gateway with what the device knows: its server and pin, the
// demo options, the chosen desktop session and, in test mode, the automatic answer.
void agentCompleteRequest(rcRequest& req, const agentOpts& opts, const agentCfg& cfg,
                          const std::vector<rcLogon>& logons);

// Starts the session worker of `req` and returns when it has ended: in this process with
// InProc; else as "<program> fernwartung-agent session" run as the user of the request's
// session (seat0's active one when it names none), in that user's environment. logind is
// asked through `run`. Throws Error "kein Benutzer an der Konsole angemeldet" or "Benutzer
// der Sitzung N nicht ermittelbar (kein Benutzer angemeldet?): …", or the start's error.
// `program` is the executable to start; "" means this one.
void launchSessionWorker(const agentOpts& opts, const deviceLog& log, const rcRequest& req,
                         const ProcessRunner& run = defaultRunner(),
                         const std::string& program = "");

}  // namespace pelkar
