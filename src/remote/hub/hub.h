#pragma once
// The remote-support hub: the server's in-memory register of the sessions between a helper
// program on a customer's computer and a technician's console window. Nothing of it is
// saved; a restart forgets every session.
//
// Threads: one mutex (`mu`) guards the map and every field of every session. Waiters (the
// helper's long poll, the direct session's input pump) wait on their session's `cond` with
// that lock and the request's stop token, so they need no timer or watcher threads. The
// picture stream waits on the session's `pictureCond` with its `pictureMu` alone, which
// guards the newest picture as well (written with both held); a plain condition variable,
// which its stream wakes on its request's stop, as it waits for every picture and the one
// that takes a stop token adds a lock of its own to each wait and each wake. A viewer on a
// plain connection has no thread at all: its stream is the server's (PushedStream), kept in
// the session's `viewers` under `pictureMu`, and the poll that brings a picture pushes it
// there, once it has released the hub's mutex. Lock order: the store's lock before `mu`, `mu`
// before a session's `pictureMu`, and that before a stream's and the limiter's and the security
// log's; no store transaction is opened while `mu` is held.
//
// The hub is module state, made in the remote module's attach; rcHubOf finds it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "platform/screen.h"
#include "server/perm.h"

namespace pelkar {

class App;

// One remote-support session: "waiting", "consent", "active" or "ended". Guarded by the
// hub's mutex; never stored or sent whole.
struct rcSession {
  std::string ID;     // 12 URL-safe characters; the {sid} of every route
  std::string Token;  // the helper's secret ("X-RC-Token"), 32 characters
  std::string Code;   // six digits; empty for sessions the agent or a direct start opened
  std::string Computer, User, OS;
  std::string State;
  std::string Tech, TechID, TechOrg;
  Time Created, LastHelper, Started;
  // The newest JPEG picture, null before the first. Shared, never changed once posted: a
  // stream or a recording takes a reference under the mutex and sends or keeps the bytes
  // after releasing it, so no picture is copied or freed while the hub is locked.
  // Changed with `pictureMu` held as well (rcPublish), so that a stream reads both under
  // that lock alone.
  std::shared_ptr<const std::string> frame;
  int64_t frameSeq = 0;
  // A stream waits here for the next picture without the hub's mutex, which every poll of
  // every session takes: with hundreds of sessions the streams' turns on it kept the polls
  // waiting behind them. Taken after `mu`, never before it. `pictureEnded` turns true with
  // the session's end.
  std::mutex pictureMu;
  std::condition_variable pictureCond;
  bool pictureEnded = false;
  // The viewers whose streams the server writes (see the note at the top), each with the
  // number of the picture it was handed last; dropped once closed, ended with the session.
  struct Viewer {
    std::shared_ptr<PushedStream> stream;
    int64_t seq = 0;
  };
  std::vector<Viewer> viewers;
  int64_t W = 0, H = 0;
  std::vector<rcEvent> events;  // queued for the helper, in arrival order
  Time lastView;
  std::string auditID;
  std::string workItem;
  std::string EndReason;
  std::condition_variable_any cond;  // waits with the hub's mutex
  std::string OrgID;
  std::string Reason;
  bool ViewOnly = false;
  bool Emergency = false;
  bool Record = false;
  int64_t RetentionDays = 0;
  std::chrono::minutes MaxDur{0};   // zero: no limit
  std::chrono::minutes IdleDur{0};  // zero: no limit
  Time lastInput;
  Time ConsentAt;
  int64_t inputs = 0;
  bool unattended = false;
  // Opened by a one-click request through the agent: its helper starts only with the agent's
  // next report, so cleanup gives it longer before the first contact (heard turns true then).
  bool viaAgent = false;
  bool heard = false;
};

// What the audit and the recorder make of a session. The hub calls these with its mutex
// held; an implementation copies what it needs and does its work elsewhere. The default
// does nothing.
class rcTrail {
 public:
  virtual ~rcTrail() = default;
  // The session got its technician (code join, agent request, direct start).
  virtual void rcAuditStart(App& app, rcSession& s) {
    (void)app;
    (void)s;
  }
  // The session moved to "ended"; called exactly once per session.
  virtual void rcAudit(App& app, rcSession& s) {
    (void)app;
    (void)s;
  }
  // A picture of a recording session that arrived `at` (the hub's clock). Runs on the hub's
  // task thread, without the mutex, so possibly much later than it arrived.
  // `auditID` is empty while the session's start record is still being written: the first
  // picture after consent can come sooner than that, and the recorder finds the id by `sid`.
  virtual void rcRecord(App& app, const std::string& sid, const std::string& auditID,
                        const std::string& picture, const Time& at) {
    (void)app;
    (void)sid;
    (void)auditID;
    (void)picture;
    (void)at;
  }
};

class rcHub {
 public:
  explicit rcHub(App& app);
  ~rcHub();  // stops the task thread after the queued tasks
  rcHub(const rcHub&) = delete;
  rcHub& operator=(const rcHub&) = delete;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<rcSession>, std::less<>> sessions;
  // The hub's clock (UTC); tests move it.
  std::function<Time()> clock = Time::now;
  // How long a direct dial's handshake may take; a test lengthens it, so that only the
  // technician's end can cut short a dial that waits. Set before the first request.
  std::chrono::milliseconds directDialTimeout = std::chrono::seconds(8);
  // The audit and recorder; replaced before the first request (module attach or a test).
  std::shared_ptr<rcTrail> trail = std::make_shared<rcTrail>();

  // Ends silent sessions and drops long-ended ones; with `mu` held. Called by hello,
  // connect, request and the session list.
  void cleanup();
  // Moves `s` to "ended" with `reason` unless it already ended: broadcast and rcAudit once.
  // With `mu` held.
  void end(rcSession& s, std::string reason);
  // Puts a new session into the map: `cond`-ready, Created and LastHelper now. With `mu`.
  rcSession& add(std::shared_ptr<rcSession> s);
  // Runs `fn` on the hub's task thread (recording pictures), off the request.
  void post(std::function<void()> fn);

  App& app() { return app_; }

 private:
  void taskLoop(std::stop_token stop);

  App& app_;
  std::mutex taskMu_;
  std::condition_variable_any taskCv_;
  std::deque<std::function<void()>> tasks_;
  std::jthread worker_;
};

// The App's hub; Error when the remote module did not attach it.
rcHub& rcHubOf(App& app);

// Makes `picture` the session's newest and returns the one it replaces, with the hub's
// mutex held. The caller passes it on (rcSendPicture) once it has released that mutex.
std::shared_ptr<const std::string> rcPublish(rcSession& s,
                                             std::shared_ptr<const std::string> picture);
// Hands the session's newest picture to its viewers: pushed to the streams the server writes,
// as far as each viewer's socket takes it at once, and the streams on threads of their own
// woken. Without the hub's mutex.
void rcSendPicture(rcSession& s);
// Whether a viewer's stream is open, with the hub's mutex held.
bool rcWatched(rcSession& s);
// The head of one part of the picture stream, for a picture of `size` bytes.
std::string rcPartHead(size_t size);

// A new connection code: six digits, 100000 to 999999, from the secure random source.
std::string rcCode();

// A session found for a request, with the hub's lock held as long as the value lives;
// `s` is null (and the lock released) when none was found.
struct rcFound {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<rcSession> s;  // kept alive through a wait, whatever cleanup does
  explicit operator bool() const { return s != nullptr; }
};
// The helper's session of {sid} when "X-RC-Token" equals its token.
rcFound rcHelperSession(App& app, const Request& r);
// The session of {sid} when the caller is its technician.
rcFound rcTechSession(App& app, const Request& r, const Perm& p);

// The answer for a session the caller cannot reach: unknown, or not theirs.
inline constexpr std::string_view kRcUnknownSession = "Sitzung unbekannt";

// How long the hub waits: a helper's long poll and one round of a picture stream.
inline constexpr auto kRcLongPoll = std::chrono::milliseconds(400);
inline constexpr auto kRcStreamRound = std::chrono::seconds(2);
// Body limits of the helper routes.
inline constexpr size_t kRcHelloBody = 4096;
inline constexpr size_t kRcPollBody = size_t(6) << 20;
inline constexpr size_t kRcConsentBody = 1024;
// The input queue stops growing at this many events; a batch larger than it is refused too.
inline constexpr size_t kRcMaxQueued = 500;

// The helper routes (open, no login session).
void hRcHello(App& app, ResponseWriter& w, Request& r);
void hRcPoll(App& app, ResponseWriter& w, Request& r);
void hRcConsent(App& app, ResponseWriter& w, Request& r);
void hRcHelperEnd(App& app, ResponseWriter& w, Request& r);

}  // namespace pelkar
