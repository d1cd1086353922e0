#pragma once
// The server's application object and its start and stop.
//
// One App per server process, made by startServer and alive until the process ends; nearly
// every handler and job works through it. The fields set during start-up are only read
// afterwards, so any thread may read them without a lock; everything that changes lives in
// the store (under its lock) or behind a guard of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/module.h"
#include "base/timeutil.h"
#include "base/user_data.h"
#include "platform/keyprotect.h"
#include "server/perm.h"
#include "server/work.h"

namespace pelkar {

class HttpServer;
class Store;
struct ModelEvents;

// What `pelkar server` is given: its flags after their environment defaults.
struct ServerConfig {
  std::string listen = ":8080";
  std::string dataDir;
  bool demo = false;            // requested; ".ohne-demo" in the data directory vetoes it
  std::string tlsCert, tlsKey;  // certificate and key files; tlsCert "auto": own certificate
  bool secureCookies = false;   // requested; any certificate turns it on as well
  MasterKeys keys;              // read from the environment once, when the role starts

  // The job loop's clocks. Only tests change them.
  std::chrono::milliseconds jobEvery = std::chrono::seconds(30);
  std::chrono::milliseconds saveEvery = std::chrono::seconds(10);
  // The demo's pass (simulated agent reports, the provider's side); the first one after one
  // period.
  std::chrono::milliseconds demoEvery = std::chrono::seconds(60);
  // How long a route that hands its work to a job waits before it answers with the job's id
  // (server/long_requests.h); below the write time-out, so a quick job is answered directly.
  std::chrono::milliseconds longRequestWait = std::chrono::seconds(90);
};

class App {
 public:
  // An App over an open store that serves nothing yet: what startServer builds on, and what
  // tests and offline commands use to run handlers and jobs directly. Attaches the events of
  // the work-item rules to the store and indexes the fields queries filter by
  // (indexQueryFields) and the texts the search reads (indexSearchTexts), then lets every module
  // make its state (Module::attach) and add its listeners (Module::listen), in list order.
  // `modules` must outlive the App.
  App(std::unique_ptr<Store> store, Modules modules);
  // Asks every task to stop and waits for them; a running server is shut down first.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- set during start-up, read-only afterwards ----
  std::string localToken;      // the local console token written at this start
  bool secureCookies = false;  // session cookies carry "Secure"
  bool demo = false;           // demo data and simulation on; no daily backup
  std::string listenAddr;      // the bound address as the system reports it ("[::]:8080")
  std::string tlsFingerprint;  // SHA-256 of the own certificate ("--tls auto"), else empty
  ServerConfig config;         // what the server was started with (defaults outside a server)

  Store& store() const { return *store_; }
  Modules modules() const { return modules_; }
  // Each module's own state, made by its `attach` (filled before any thread but the first
  // runs; afterwards only read, see base/user_data.h).
  UserData& attached() { return attached_; }
  // The events of the work-item rules on this App's store.
  ModelEvents& events() const { return *events_; }
  // Work that outlives the request that started it; stopped and joined before the App's
  // store and module state go.
  BackgroundWork& work() { return work_; }

  // ---- the route table (server/routes.cpp) ----
  // A new table of every route, wrapped in the security headers. Throws Error when two
  // patterns conflict.
  Handler routes();
  // Resolves the session cookie into the caller's Perm and calls `h`; else answers 401
  // "Nicht angemeldet", or 403 with "mfaSetup" for a session that must first enrol a
  // second factor (outside the few paths it may use).
  Handler auth(PermHandler h);
  // Passes callers with console access; else 403.
  PermHandler console(PermHandler h);
  // Passes administrators; else 403 "Nur für Administratoren".
  PermHandler adminOnly(PermHandler h);
  // Passes e-mail-code sessions of the organisation portal whose own customer is a live
  // Organisation (one short read); else 403 "Kein Organisationszugang – bitte mit
  // E-Mail-Code anmelden".
  PermHandler orgPortal(PermHandler h);
  // The caller's rights, or nothing without a valid session (no cookie, unknown, expired
  // or idle session, user deleted or not allowed to sign in). Refreshes the session's
  // last-seen time at most once a minute and ends idle sessions (short write transactions
  // outside the read).
  std::optional<Perm> currentPerm(const Request& r);

  // ---- background work (server/jobs.cpp) ----
  // The job loop: the job runner every `jobEvery`, a save when dirty every `saveEvery`;
  // returns when `stop` is requested. Never throws.
  void backgroundJobs(std::stop_token stop, std::chrono::milliseconds jobEvery,
                      std::chrono::milliseconds saveEvery);
  // One pass of the job runner at `now` (UTC): every module's jobs (Module::jobs) in one
  // write transaction that always succeeds, so the store is dirty afterwards. Each job runs in
  // a savepoint of its own: one that throws is logged and leaves nothing behind, and the
  // others still run.
  void runJobs(const Time& now);

  // ---- stopping ----
  // Asks the running server to stop, as SIGINT or SIGTERM do. Safe from any thread.
  void requestStop();
  // The same, after `delay`, so that the answer of the request that asked still goes out.
  // Only the first call counts.
  void requestStopAfter(std::chrono::milliseconds delay);
  bool stopRequested() const { return stop_.stop_requested(); }
  // For a server made by startServer: blocks until the shutdown sequence has finished its
  // final save. True when that save succeeded (it is logged when it did not).
  bool waitStopped();

 private:
  friend std::unique_ptr<App> startServer(std::stop_token stop, const ServerConfig& config,
                                          Modules modules);
  void startTask(std::function<void(std::stop_token)> fn);
  void shutdownWatcher(std::stop_token stop);

  std::unique_ptr<Store> store_;
  const Modules modules_;
  ModelEvents* events_;  // attached to the store
  UserData attached_;
  BackgroundWork work_;
  std::stop_source stop_;  // every task's stop signal
  std::unique_ptr<std::stop_callback<std::function<void()>>> outerStop_;
  std::unique_ptr<HttpServer> http_;
  // Requests wait while start-up runs, so no handler sees a half-built App; a start that
  // failed after the listener opened turns them away.
  enum Phase : int { kStarting, kServing, kFailed };
  std::atomic<int> phase_{kStarting};

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool stopped_ = false;
  bool finalSaveOK_ = false;
  bool shutdownRequested_ = false;  // by the local shutdown route; one is enough
  bool closing_ = false;            // the destructor runs: no new tasks

  std::vector<std::jthread> tasks_;  // last member: joined first on destruction
};

// Starts the server: takes the data directory, opens and seeds the store, saves it,
// listens and starts every background task, then returns at once. Everything runs until
// `stop` is requested or App::requestStop is called; then the HTTP server gets 5 s for running
// requests and the store is saved a last time (see App::waitStopped). Throws Error with the German
// reason when the start fails ("kann im Datenverzeichnis … nicht schreiben: …", an address in use,
// a certificate that cannot be loaded, a data directory held by another process); nothing is served
// then and no task runs.
std::unique_ptr<App> startServer(std::stop_token stop, const ServerConfig& config, Modules modules);

// The command "server" (and any command line whose first word is a flag): parses the
// flags, starts the server with the program's modules, logs where it runs and waits for
// SIGINT or SIGTERM or the local shutdown. Returns the exit code: 0 after a clean stop, 1
// when the start or the final save failed, 2 for a flag error.
int runServer(const RoleCall& call);

// A listen address as users should type it: an empty host, "::" and "0.0.0.0" become
// "localhost", an IPv6 host stands in brackets; text without a port comes back unchanged.
std::string hostPort(std::string_view addr);

}  // namespace pelkar
