#pragma once
// The backup service process: the master key and the process state mbService with the loaded
// customer records, the running jobs, the encrypted state files of every customer, the run
// records, the audit chain and the scheduler. Its command line is the module's (module.cpp).
//
// Threads and locks: `mu` guards `tenants`, `running`, `nonces` and `changeLocks`, and
// serialises audit appends. audit and startJob take it themselves and must not be called
// while it is held. A published record never changes; every change of a customer's record
// goes through updateTenant, which holds that customer's change lock while it copies, writes
// and swaps. writeEnc and readEnc take no lock: a customer's files are written by its one job
// or under the rules of the caller.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/module.h"
#include "base/signed_request.h"
#include "base/timeutil.h"
#include "m365backup/backend/repo_lock.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/privacy.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"

namespace pelkar {

class FileSystem;
class Request;
class ResponseWriter;
class mbArc;
class mbGraph;
class mbRepo;
class mbStore;
struct mbCreds;

// One customer's archive lock: the mutex every change of the archive holds, and the
// generation that every successful state write raises, so that a holder can tell whether
// another writer changed the archive since it opened it. Taken before `mu`, never after.
struct mbArcLockEntry {
  std::mutex mu;
  std::atomic<int64_t> gen{0};
};

// arcInit failed after it had drawn a recovery code: the code reaches the caller with the
// error, since nothing else will ever show it.
class mbArcInitError : public Error {
 public:
  mbArcInitError(const std::string& message, std::string code)
      : Error(message), recoveryCode(std::move(code)) {}
  std::string recoveryCode;
};

inline constexpr const char* kMbVersion = "1.3.1";
inline constexpr std::string_view kMbMasterFile = "hauptschluessel.key";
// The state key of customer C is HMAC-SHA256(master key, kMbStateLabel + C).
inline constexpr std::string_view kMbStateLabel = "lokal|state|";
// No state file comes near this when unpacked; a damaged or hostile one stops here.
inline constexpr size_t kMbStateMaxBytes = size_t(64) << 20;

class mbService {
 public:
  // Loads nothing: mbNewService does. `fs` takes every state file write and read; it must
  // outlive the service.
  mbService(std::string dataDir, std::string master, std::string secret, FileSystem& fs);
  // Ends the service context and waits for every runner to record its job.
  ~mbService();
  mbService(const mbService&) = delete;
  mbService& operator=(const mbService&) = delete;

  const std::string dataDir;
  const std::string master;  // 32 bytes
  const std::string secret;  // empty in the command-line sub-commands
  FileSystem& fs;
  mbRegistry reg;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<const mbTenant>> tenants;
  std::map<std::string, std::shared_ptr<mbJob>> running;
  // Checked and filled under `mu` (NonceMemory's own lock is a leaf below it).
  NonceMemory nonces;

  // The clock of the scheduler and of the job times; a test sets its own.
  std::function<Time()> clock = [] { return Time::now(); };
  std::chrono::milliseconds schedEvery{30'000};
  // The stale and refresh times of the repository lock every job takes.
  mbLockTimes lockTimes;

  // The service context, parent of every job context: ends when `parent` ends (the stop
  // signals of "dienst") or the service is destroyed. Set before any job starts.
  void setContext(std::stop_token parent);
  CancelCtx ctx() const { return CancelCtx(stop_.get_token()); }

  // ---- customer state (state.cpp) ----
  // The customer folder below "kunden"; refuses an invalid id (mbCheckCustomerID).
  std::string tdir(std::string_view customer) const;
  // Stores the JSON text as the encrypted state file `rel` ("/"-separated) of the customer:
  // gzip, then AES-256-GCM under the customer's state key with `rel` as AAD, written through
  // a ".tmp" file (0600) in folders made with 0700. Throws on every failure; the previous
  // file then stays.
  void writeEnc(std::string_view customer, std::string_view rel, std::string_view json);
  // The JSON text of the file; Error with notFound() for a missing file, "Chiffrat zu kurz",
  // "Authentifizierung fehlgeschlagen" (wrong key, name or damage) and the gzip errors.
  // `maxBytes` bounds the unpacked text; only the journal spool's messages pass the default.
  std::string readEnc(std::string_view customer, std::string_view rel,
                      size_t maxBytes = kMbStateMaxBytes);
  Json readEncJson(std::string_view customer, std::string_view rel);
  mbTenant loadTenant(std::string_view customer);
  // The customer key from "schluessel.enc". With `create` and no file: a new random key is
  // stored and returned. Otherwise "Kundenschlüssel fehlt (Kryptolöschung oder Datenordner
  // ohne Schlüssel)"; an existing file is never replaced.
  std::string tenantKEK(std::string_view customer, bool create);
  // The state of one drive, "laufwerke/<safe drive id>.enc"; nothing when missing or
  // unreadable. A state without an "items" object gets an empty one.
  std::optional<Json> loadDriveState(std::string_view customer, std::string_view driveID);
  // Writes it under the id of its "drive" record.
  void saveDriveState(std::string_view customer, const Json& state);
  // Opens the customer's repository on its primary store (area "sicherung") with the
  // customer key; the errors of the store, the key and the repository come unchanged. With
  // `stored` (a job) its index files and snapshots are read from the storage, not from what
  // this process read before: a job's verify and heal decide on what the storage holds.
  std::unique_ptr<mbRepo> openRepo(const CancelCtx& ctx, const mbTenant& t, bool stored = false);
  // A Graph client with one of the customer's app registrations. It sends the registration's
  // secret or assertion to mbSimEndpoint(t) when that is not empty.
  std::shared_ptr<mbGraph> newGraph(const mbTenant& t, const mbCreds& creds);

  // The published record; null when the customer is not set up.
  std::shared_ptr<const mbTenant> tenant(const std::string& customer);
  // Changes a customer's record: under its change lock, `change` gets a copy of the published
  // record while `mu` is held (it must not call audit or startJob) and answers whether
  // anything is to be written; the copy is written to "kunde.enc" and only then published.
  // False when the customer is not set up or `change` declined; a failed write throws and
  // leaves the published record as it was.
  bool updateTenant(const std::string& customer, const std::function<bool(mbTenant&)>& change);

  // ---- jobs (jobs.cpp) ----
  // Starts the job and returns at once. Refuses with "ungültige Kundennummer …", "Kunde im
  // Sicherungsdienst nicht eingerichtet" and "es läuft bereits ein Auftrag (%s seit %s)".
  // Options: "maxBytes" (number > 0), "actor", "reason", "trigger" (texts).
  std::shared_ptr<mbJob> startJob(const std::string& customer, const std::string& kind, Json opts,
                                  mbWorkload workload);
  // Appends the job's run record to "laeufe.enc" (at most 400, 50 warnings each).
  void recordJob(mbJob& job);
  // The run records of jobs that a killed process left behind: every marker of the customer
  // ("laufend/<job id>.enc", written at a job's start and removed once it is recorded) whose
  // process has ended becomes a record "cancelled" with the error "abgebrochen". Markers of a
  // process that still runs stay. Called by mbNewService for every customer.
  void recordKilledJobs(const std::string& customer);
  // Appends an entry to the customer's hash-chained audit log "protokoll.enc". A write
  // failure, and an existing chain that cannot be read (left untouched), are logged
  // ("Protokoll %s: %v") and thrown to the caller.
  void audit(const std::string& customer, const std::string& event, const std::string& actor,
             const std::string& detail);
  // Blocks until no runner is left (test and shutdown use).
  void waitJobs();

  // ---- scheduler (scheduler.cpp) ----
  // Every schedEvery (first after one interval) one tick with the clock's reading, until the
  // context ends.
  void scheduler(const CancelCtx& ctx);
  // One tick of the scheduler at `now`.
  void schedTick(const Time& now);
  // Starts a background computation of the storage statistics when none are stored.
  void statsIfMissing(const mbTenant& t);

  // ---- the signed API (api.cpp) ----
  // The listener's handler: "/healthz" without signature, "/api/" signed, everything else
  // a plain-text 404. The service must outlive it.
  std::function<void(ResponseWriter&, Request&)> handler();
  // The whole signature check of a request whose body was read (cut at kMbBodyLimit): an
  // accepted request uses up its nonce.
  bool signedOK(const Request& r, std::string_view body);
  // Dispatches a signed request under "/api/".
  void api(ResponseWriter& w, Request& r, const std::string& body);
  // The repository operations, the fall-through of api (api_repo.cpp, config/api.cpp).
  void apiRepo(ResponseWriter& w, Request& r, const mbTenant& t, const std::string& op,
               const Json& body);
  // The request's privacy view for the customer; none when absent or invalid.
  mbView viewOf(const Request& r, const std::string& customer);

  // ---- the mail operations (mail/api.cpp) ----
  // Every operation under "mail/" of a customer that exists; `body` is the decoded request
  // object, `query` the request's parameters.
  void apiMail(ResponseWriter& w, Request& r, const mbTenant& t, const std::string& op,
               const Json& body, const Values& query);
  // Books, changes or cancels the mail add-on: under the customer's change lock, and the
  // record is published only once "kunde.enc" holds it.
  void putMailPolicy(ResponseWriter& w, const mbTenant& t, const Json& body);

  // ---- customer set-up, update and status (tenants.cpp) ----
  // PUT /api/tenants/{customer}: merges the body into the record, sets up the repository the
  // first time and answers with the public form (and the recovery code, once). Changes of one
  // customer run one after the other.
  void putTenant(ResponseWriter& w, const std::string& customer, const std::string& body);
  // The form of a record shown to the outside system: no secret, no PEM text.
  Json tenantPublic(const mbTenant& t);
  // The customer's status with its traffic light; {"configured":false} for an unknown one.
  // Never fails: what cannot be read is left out.
  Json status(const CancelCtx& ctx, const std::string& customer);
  // Bytes and count of the files of a local repository; Error "nur lokal" for other stores.
  std::pair<int64_t, int64_t> repoSize(const CancelCtx& ctx, const mbTenant& t);

  // ---- the mail archive (archive/core.cpp, archive/core.h) ----
  // Whether the customer's archive key file exists.
  bool arcExists(const std::string& customer);
  // The storage target of the customer's mail archive, from the mail policy's storage
  // record: local by default in "archiv-speicher" of the data directory, S3 with a lock
  // mode locked for 35 days unless days are given (or the test days, mbArcTestDaysFor),
  // area "archiv".
  mbStorageCfg arcStoreCfg(const mbStorageCfg& mailStorage) const;
  // Creates the archive and returns its recovery code, or takes over the archive the store
  // holds and returns "" (or, once, the code of a creation that failed before). A failure
  // after the code was drawn throws mbArcInitError, which carries it.
  std::string arcInit(const CancelCtx& ctx, const std::string& customer, const Json& mailPolicy);
  // The local shards and the state, rebuilt from the newest index copies in the storage.
  void arcRebuildIndex(const CancelCtx& ctx, const std::string& customer, mbStore& st,
                       const std::string& prefix, const std::string& ak);
  // The customer's archive opened for one task; hold mbArcLock around its changes.
  std::unique_ptr<mbArc> arcOpen(const CancelCtx& ctx, const mbTenant& t);
  void arcSeal(const CancelCtx& ctx, const mbTenant& t);

  // ---- the journal spool (archive/journal_spool.cpp) ----
  // Writes one received message as "journal-spool/<receive time in ns>-<8 hex>.enc" of the
  // customer, the bytes as a base64 JSON string through writeEnc; throws writeEnc's errors.
  // Takes no lock: a file is complete under its final name.
  void journalSpool(const std::string& customer, std::string_view message);
  // One journalProcess every journalEvery (the first after one interval) until the context
  // ends; passes never overlap.
  void journalWorker(const CancelCtx& ctx);
  // One pass over the spools of every customer with archiving on: each file goes through
  // ingest, oldest first, and is deleted only once the archive holding its message is saved.
  void journalProcess(const CancelCtx& ctx);
  std::chrono::milliseconds journalEvery{20'000};
  // Runs on each archive a pass opened, before anything is ingested; a test puts its faults
  // into the archive's store here.
  std::function<void(mbArc&)> journalArcHook;
  // Takes the store of every repository openRepo opens and gives the one the repository
  // uses; a test puts its faults in between here.
  std::function<std::shared_ptr<mbStore>(std::shared_ptr<mbStore>)> repoStoreHook;

  // The archive locks (mbArcLock): entries are made on first use and never removed, so a
  // reference stays valid for the service's life. `arcLocksMu` is a leaf lock.
  std::mutex arcLocksMu;
  std::map<std::string, std::unique_ptr<mbArcLockEntry>> arcLocks;

 private:
  void runJob(std::shared_ptr<mbJob> job, mbWorkload workload);
  bool slotCheck(const std::string& customer, const std::string& day, const std::string& slot);
  std::shared_ptr<std::mutex> changeLock(const std::string& customer);
  std::string stateKey(std::string_view customer) const;

  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
  std::map<std::string, std::shared_ptr<std::mutex>> changeLocks;
  std::mutex runnersMu_;
  std::condition_variable runnersCv_;
  int runners_ = 0;
  // The runners' threads, joined once they have ended: a thread still tearing down its
  // per-thread library state while the program exits leaves that state neither freed nor
  // reachable. `endedRunners_` names those past their last step, not yet joined.
  std::map<std::thread::id, std::thread> runnerThreads_;
  std::vector<std::thread::id> endedRunners_;
  // Takes the ended runners' threads (all of them once no runner is left) out of the map,
  // for joining outside runnersMu_, which the caller holds.
  std::vector<std::thread> takeEndedRunners();
  // Appends a run record to the customer's "laeufe.enc"; false when the file could not be
  // read (it then stays as it is) or written.
  bool appendRunRecord(const std::string& customer, Json snap, const std::string& jobID);
};

// Reads "hauptschluessel.key" in `dir`, or makes it when missing (32 random bytes, base64 and
// a line feed, 0600, the folder 0700) and logs that. Throws "Hauptschlüssel beschädigt" for a
// file that is no base64 of 32 bytes, "Hauptschlüssel %s: Dateirechte %04o zu offen (erwartet
// 0600)" for one that group or others may read, and every read or write error.
std::string mbLoadMaster(const std::string& dir);

// The service with every customer of "kunden" loaded: a folder whose name is no valid id, or
// whose "kunde.enc" does not open or names another customer, is skipped. The registry is
// filled by `regs` in their order.
std::unique_ptr<mbService> mbNewService(const std::string& dataDir, const std::string& secret,
                                        const mbRegistrations& regs = mbDefaultRegistrations(),
                                        FileSystem* fs = nullptr);

// The simulator a customer's Graph client talks to instead of Microsoft: the record's `sim`
// while "M365B_ALLOW_SIM" is "1" and it points at this machine (a record written before that
// rule, or by hand, may name any address); otherwise "".
std::string mbSimEndpoint(const mbTenant& t);

// The name the journaling receiver answers with when "M365B_SMTP_HOST" is not set: the
// product's name in lower case in the ".local" domain.
inline constexpr std::string_view kMbJournalDefaultHost = "pelkar-archiv.local";
// The journaling receiver's host name: "M365B_SMTP_HOST" (trimmed), else the default; ""
// while "M365B_SMTP_LISTEN" is empty and so no receiver runs.
std::string mbJournalHost();

}  // namespace pelkar
