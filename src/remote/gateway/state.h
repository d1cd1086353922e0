#pragma once
// The remote-control gateway's state: one `rgw` per gateway process, made once from the data
// folder by newRgw and shared by every handler, hub and background loop. The bytes of
// "state.json" are state_format.h's; this is the state's life: its records in memory, the
// start from the data folder, the saves, the background tasks.
//
// Threads: `mu` guards the maps and the records reached through them (non-reentrant; methods
// named "...Locked" are called with it held and never take it). `logMu` guards only the log's
// chain head and file, `updMu` the manifest cache. Order: `mu` before `logMu`; nothing takes
// `mu` while holding `logMu` or `updMu`.
// The nonce and failure memories inside `api` carry their own leaf locks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
#include "base/signed_request.h"
#include "base/timeutil.h"
#include "platform/keyprotect.h"
#include "remote/common/logon.h"
#include "remote/gateway/queue.h"
#include "remote/gateway/tls.h"

namespace pelkar {

class rgwRecFile;  // an open recording file
class wsConn;
struct rgwAgent;  // an open agent link

// An enrolled device (or a quick-help device).
struct rgwDevice {
  std::string ID;        // 24 lower-case hex digits
  std::string Customer;  // empty for quick-help devices
  std::string Hostname;
  std::string EntraID;
  std::string OS;
  std::string User;
  std::string Version;
  std::string PubKey;  // standard base64 of the Ed25519 key, as sent
  Time Enrolled;
  Time LastSeen;
  bool Revoked = false;  // by an emergency stop
  bool Quick = false;
  std::string Code;     // quick-help code
  std::string QuickIP;  // client address of the quick-help registration
  std::string Mode;
  std::string Hint;
  std::vector<rcLogon> Logons;
  bool LogonKnown = false;
  Time LogonAt;
};

// A chat line or a permission-log line of a session.
struct rgwChat {
  std::string From;
  std::string Text;
  Time At;
};

// A file transferred during a session.
struct rgwFile {
  std::string Name;
  int64_t Size = 0;
  std::string SHA;
  std::string Dir;  // "zum-gerät" or "zum-techniker"
  Time At;
};

// A session: its stored fields, then the run-time fields of a running session.
struct rgwSession {
  std::string ID;
  std::string Device;
  std::string DeviceName;
  std::string Customer;
  std::string Tech;
  std::string TechName;
  std::string Company;
  std::string Ticket;
  std::string Reason;
  bool ViewOnly = false;
  bool Record = false;
  bool Emergency = false;
  bool Unattended = false;
  int64_t MaxMin = 0;
  int64_t IdleMin = 0;
  int64_t KeepDays = 0;
  std::string State;  // "pending", "active" or "ended"
  std::string Result;
  std::string ConsentBy;
  Time Created;
  Time Started;
  Time Ended;
  int64_t Inputs = 0;
  int64_t Dropped = 0;
  int64_t Frames = 0;
  int64_t RecBytes = 0;
  Time Expires;
  bool Acked = false;
  bool AllowClip = false;
  bool AllowFiles = false;
  int64_t MaxFileMB = 0;
  std::vector<rgwFile> Files;
  std::vector<rgwChat> Chat;
  bool Paused = false;
  Time PausedAt;
  bool UserCtl = false;
  bool UserClip = false;
  bool UserFiles = false;
  std::vector<rgwChat> PermLog;
  std::string Quality;
  int64_t Restarts = 0;
  std::string LogonAtStart;
  std::string ConsentLogon;
  std::string ForUser;
  bool OtherUser = false;
  int64_t TargetSession = 0;

  // Run-time fields, never stored. The queues are made with a new session and kept for its
  // whole life, so one viewer after another uses the same ones; a session read back from
  // "state.json" (always ended) has none.
  std::string agentTok;  // the worker's one-session password
  std::shared_ptr<wsConn> worker, viewer;
  // A worker or viewer admitted and not yet attached holds its slot.
  bool workerJoining = false, viewerJoining = false;
  std::shared_ptr<rgwFrameQueue> viewerOut;  // 3 screen frames, shared with the recording
  std::shared_ptr<rgwQueue> viewerCtl;       // 64 text messages, each prefixed with the byte 1
  std::shared_ptr<rgwSignal> done = std::make_shared<rgwSignal>();  // closed at the end
  Time lastInput;
  Time lastSeenV;
  std::shared_ptr<rgwRecFile> rec;
  std::string monMsg;  // the worker's last "monitors" message, raw
  std::string xferID;
  int64_t xferBytes = 0;
  bool wantKey = false;
  Time restartAt;
  bool recKeyed = false;

  // The record's text in "state.json", kept by a save once the session has ended, so that a
  // large state re-encodes only the sessions that changed since. Every change of a stored
  // field calls changed(), under `mu` as the change itself.
  std::string savedText;
  void changed() { std::string().swap(savedText); }
};

// A standing emergency stop; Scope "*" is the global one.
struct rgwLock {
  std::string Scope;
  Time Since;
  std::string By;
  std::string Reason;
  int64_t Revoked = 0;
};

// The result given to sessions that were still open when the gateway stopped.
inline constexpr std::string_view kResultRestarted = "gateway-neu-gestartet";

// What newRgw needs from the machine; tests give their own key files and file system.
struct rgwEnv {
  MasterKeys keys = MasterKeys::fromEnvironment();
  FileSystem* fs = &realFS();
};

class rgw {
 public:
  static constexpr size_t kBodyLimit = 1u << 20;

  rgw(std::string dir, std::string secret, FileSystem& fs)
      : dir(std::move(dir)), api(std::move(secret), kBodyLimit), fs_(&fs) {
    nets.compile("privat");
  }
  rgw(const rgw&) = delete;
  rgw& operator=(const rgw&) = delete;
  // Ends the background tasks (watchdogs, purge) and waits for them.
  ~rgw();

  std::mutex mu;
  const std::string dir;
  SignedApi api;  // the shared secret with its nonce and failure memories

  std::unordered_map<std::string, std::shared_ptr<rgwDevice>> devices;
  std::unordered_map<std::string, std::shared_ptr<rgwSession>> sessions;
  std::unordered_set<std::string> revoked;
  std::string recKey;  // 32 bytes
  std::map<std::string, std::string> custNets;
  // Absent until the first emergency stop.
  std::optional<std::map<std::string, rgwLock>> locks;

  std::unordered_map<std::string, std::shared_ptr<rgwAgent>> agents;  // by device id
  // Per key ("agent|" + device id), when a refusal by an emergency stop was last logged; not
  // stored.
  std::unordered_map<std::string, Time> lockSeen;
  // Per client address, when its last refusal by the network guard was logged.
  std::unordered_map<std::string, Time> netDenied;

  // Set at start-up before the listeners open, then only read, without `mu`.
  std::string agentExe, agentPkg, agentMsi, agentMac, macTeam, publicURL, caFP, updPubB64;
  std::vector<std::string> origins;
  allowList nets;
  std::optional<allowList> viewerNets;
  // The peers whose "X-Forwarded-For" is believed; empty: loopback peers only.
  std::vector<IPNet> trustedProxies;

  std::mutex logMu;
  std::string logPrev;  // hash of the last log line, under logMu

  // The signed manifests per program path and the manifest problems already logged (path,
  // "|", error text). A leaf lock: nothing is taken while holding it.
  struct manifestCache {
    int64_t mtime = 0, size = 0, mmtime = 0, rmtime = 0;  // nanoseconds since 1970, bytes
    std::string out;
  };
  std::mutex updMu;
  std::unordered_map<std::string, manifestCache> updCache;  // under updMu
  std::unordered_set<std::string> updWarned;                // under updMu

  // Writes "state.json" atomically (0600). A failure goes to the process log with its
  // reason; the state in memory stays, so the next save tries again. Caller holds `mu`.
  void saveLocked();
  // A save in two halves for the paths many devices take at once (a reconnecting fleet):
  // noteChangeLocked, with `mu` held, numbers the change; saveChange, without `mu`, returns
  // once a save that contains the change is on the disk. Shared saves are encoded under
  // `mu` and written outside it one after the other, each with every change noted so far,
  // so a fleet of changes costs a few saves instead of one each; a shared save never
  // replaces a newer one that saveLocked wrote meanwhile.
  uint64_t noteChangeLocked() { return ++changeSeq_; }
  void saveChange(uint64_t change);
  // The bytes saveLocked writes.
  std::string stateJsonLocked() const;
  void stateJsonIntoLocked(std::string& out) const;

  std::string path(std::string_view name) const { return joinPath(dir, name); }
  FileSystem& fs() { return *fs_; }

  // The one clock of the gateway: every limit and stamp reads it, so tests move it instead
  // of waiting. Set before any task starts, then only read.
  std::function<Time()> clock;
  Time now() const { return clock ? clock() : Time::now(); }
  // How the paced tasks (a session's watchdog round, a replay's pause between two frames)
  // wait `d` or until `until` closes (true then): on the real clock unless a test counts
  // and shortens the waits instead of spending them. Set like `clock`.
  std::function<bool(const rgwSignal& until, std::chrono::milliseconds d)> pause;
  bool pauseFor(const rgwSignal& until, std::chrono::milliseconds d) const {
    return pause ? pause(until, d) : until.waitFor(d);
  }

  // Runs `fn` on a thread of its own as a background task of this state; the destructor
  // waits for every task, which looks at stopping() in its waits.
  void spawn(std::function<void()> fn);
  bool stopping() const { return stopping_.load(); }
  // Waits up to `d` or until the state is being destroyed (true then).
  bool sleepOrStop(std::chrono::steady_clock::duration d);

 private:
  std::atomic<bool> stopping_{false};
  std::mutex taskMu_;
  std::condition_variable taskCv_;
  size_t tasks_ = 0;  // under taskMu_

  FileSystem* fs_;
  // The text of the last save, kept under `mu` so that the next one writes into pages the
  // process already has.
  std::string saveBuf_;
  uint64_t changeSeq_ = 0;   // under mu: the last change noted
  uint64_t encodedSeq_ = 0;  // under mu: the last change a save has encoded
  uint64_t savedSeq_ = 0;    // under mu: the last change in the file in place
  // Taken before `mu` by the shared saves only, so that one runs at a time.
  std::mutex writeMu_;
  std::string deferredBuf_;  // under writeMu_
};

// Takes the records of a "state.json" text into `g` as newRgw does (open sessions come back
// ended at `now`). Throws Error naming the record and field that do not fit; `g` is then
// unchanged. Caller holds `mu` or owns `g` alone.
void rgwReadState(rgw& g, std::string_view bytes, const Time& now);

// Makes the state from the data folder `dir`. A "state.json" that does not parse or a
// ".rec-key" that yields no 32-byte key stops it with the file's name and the reason,
// before anything in the folder is changed. Otherwise it creates "rec" (0700, with its
// parents), restricts the folder, makes and stores a recording key when there is none,
// takes over the stored records (open sessions come back ended with kResultRestarted at
// `now`) and continues the log chain from the last line of "gateway.log". Throws Error.
std::unique_ptr<rgw> newRgw(const std::string& dir, std::string secret, const rgwEnv& env = {},
                            const Time& now = Time::now());

}  // namespace pelkar
