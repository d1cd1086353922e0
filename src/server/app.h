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

#include "base/http.h"
#include "base/timeutil.h"
#include "server/hooks.h"
#include "server/perm.h"

namespace pelkar {

class HttpServer;
class Store;

// What `pelkar server` is given: its flags after their environment defaults.
struct ServerConfig {
  std::string listen = ":8080";
  std::string dataDir;
  bool demo = false;            // requested; ".ohne-demo" in the data directory vetoes it
  std::string tlsCert, tlsKey;  // certificate and key files; tlsCert "auto": own certificate
  bool secureCookies = false;   // requested; any certificate turns it on as well

  // The job loop's clocks. Only tests change them.
  std::chrono::milliseconds jobEvery = std::chrono::seconds(30);
  std::chrono::milliseconds saveEvery = std::chrono::seconds(10);
};

class App {
 public:
  // An App over an open store that serves nothing yet: what startServer builds on, and what
  // tests and offline commands use to run handlers and jobs directly.
  App(std::unique_ptr<Store> store, ServerHooks hooks);
  // Asks every task to stop and waits for them; a running server is shut down first.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- set during start-up, read-only afterwards ----
  std::string localToken;      // the local console token written at this start
  bool secureCookies = false;  // session cookies carry "Secure"
  bool demo = false;           // demo data and simulation on; no daily backup
  std::string listenAddr;      // the bound address as the system reports it ("[::]:8080")

  Store& store() const { return *store_; }
  const ServerHooks& hooks() const { return hooks_; }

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
  // The caller's rights, or nothing without a valid session (no cookie, unknown, expired
  // or idle session, user deleted or not allowed to sign in). Refreshes the session's
  // last-seen time at most once a minute and ends idle sessions (short write transactions
  // outside the read).
  std::optional<Perm> currentPerm(const Request& r);

  // ---- handlers of this subsystem ----
  void hLocalShutdown(ResponseWriter& w, Request& r);  // server/local_instance.cpp
  void hDownloadAgent(ResponseWriter& w, Request& r);  // server/download.cpp

  // ---- background work (server/jobs.cpp) ----
  // The job loop: the job runner every `jobEvery`, a save when dirty every `saveEvery`;
  // returns when `stop` is requested. Never throws.
  void backgroundJobs(std::stop_token stop, std::chrono::milliseconds jobEvery,
                      std::chrono::milliseconds saveEvery);
  // One pass of the job runner at `now` (UTC): one write transaction that always succeeds,
  // so the store is dirty afterwards. A job that throws is logged; the others still run.
  void runJobs(const Time& now);
  // The Microsoft 365 loop: the sync pass 3 s after start, then every 60 s.
  void m365Loop(std::stop_token stop);

  // ---- stopping ----
  // Asks the running server to stop, as SIGINT or SIGTERM do. Safe from any thread.
  void requestStop();
  bool stopRequested() const { return stop_.stop_requested(); }
  // For a server made by startServer: blocks until the shutdown sequence has finished its
  // final save. True when that save succeeded (it is logged when it did not).
  bool waitStopped();

 private:
  friend std::unique_ptr<App> startServer(std::stop_token stop, const ServerConfig& config);
  void startTask(std::function<void(std::stop_token)> fn);
  void shutdownWatcher(std::stop_token stop);

  std::unique_ptr<Store> store_;
  const ServerHooks hooks_;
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

// The process-wide App of the running server (null before start-up has made it), for code
// that is not handed one.
App* theApp();

// Starts the server: takes the data directory, opens and seeds the store, saves it,
// listens and starts every background task, then returns at once. Everything runs until
// `stop` is requested or App::requestStop is called; then the HTTP server gets 5 s for running
// requests and the store is saved a last time (see App::waitStopped). Throws Error with the German
// reason when the start fails ("kann im Datenverzeichnis … nicht schreiben: …", an address in use,
// a certificate that cannot be loaded, a data directory held by another process); nothing is served
// then and no task runs.
std::unique_ptr<App> startServer(std::stop_token stop, const ServerConfig& config);

// The command "server" (and any command line whose first word is a flag): parses the
// flags, starts the server, logs where it runs and waits for SIGINT or SIGTERM or the
// local shutdown. Returns the exit code: 0 after a clean stop, 1 when the start or the
// final save failed, 2 for a flag error.
int runServer(const std::vector<std::string>& args);

// A listen address as users should type it: an empty host, "::" and "0.0.0.0" become
// "localhost", an IPv6 host stands in brackets; text without a port comes back unchanged.
std::string hostPort(std::string_view addr);

}  // namespace pelkar
