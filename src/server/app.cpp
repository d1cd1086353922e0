#include "server/app.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "auth/autotls.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "base/version.h"
#include "model/criteria.h"
#include "model/events.h"
#include "model/jobs.h"
#include "model/search.h"
#include "platform/stop_signals.h"
#include "server/cli.h"
#include "server/local_instance.h"
#include "server/periodic.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Running requests get this long to finish when the server stops.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

bool envSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

App::App(std::unique_ptr<Store> store, Modules modules)
    : store_(std::move(store)),
      modules_(modules),
      events_(&store_->context().emplace<ModelEvents>()) {
  indexQueryFields(*store_);
  indexSearchTexts(*store_);
  indexOpenWorkItems(*store_);
  for (const Module* m : modules_) {
    if (m->attach) m->attach(*this);
  }
  for (const Module* m : modules_) {
    if (m->listen) m->listen(*this, *events_);
  }
}

App::~App() {
  stop_.request_stop();
  int starting = kStarting;
  if (phase_.compare_exchange_strong(starting, kFailed)) phase_.notify_all();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins; the shutdown watcher among them ends the HTTP server and saves
  if (http_) http_->shutdown(std::chrono::milliseconds(0));
  work_.stop();
  // Module state may refer to the App; it goes while the App is still whole.
  attached_.clear();
}

void App::startTask(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  tasks_.emplace_back([fn = std::move(fn), stop = stop_.get_token()] {
    try {
      fn(stop);
    } catch (const std::exception& e) {
      logf("Hintergrundaufgabe: {}", e.what());
    }
  });
}

void App::requestStop() {
  stop_.request_stop();
}

void App::requestStopAfter(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mu_);
    if (shutdownRequested_) return;
    shutdownRequested_ = true;
  }
  startTask([this, delay](std::stop_token stop) {
    sleepUntil(stop, std::chrono::steady_clock::now() + delay);
    requestStop();
  });
}

bool App::waitStopped() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return finalSaveOK_;
}

void App::shutdownWatcher(std::stop_token stop) {
  waitForStop(stop);
  // Work started by requests ends before the last save, so that what it changed is kept. It
  // ends before the HTTP side too: a handler waiting for its job's answer would otherwise
  // hold the shutdown for as long as that job runs.
  work_.stop();
  if (http_) http_->shutdown(kShutdownGrace);
  bool ok = true;
  try {
    store().Save();
  } catch (const std::exception& e) {
    ok = false;
    logf("Speichern beim Beenden fehlgeschlagen: {}", e.what());
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  finalSaveOK_ = ok;
  cv_.notify_all();
}

std::unique_ptr<App> startServer(std::stop_token stop, const ServerConfig& config,
                                 Modules modules) {
  const std::string& dir = config.dataDir;
  DataDir dataDir(dir, config.keys);
  // Claimed before the store is read: a second server, or an offline command, on the same
  // directory would otherwise overwrite this one's saves or be overwritten by them. The
  // store's copy of the DataDir holds the claim from here on.
  dataDir.claim(kServerHolder);
  std::unique_ptr<Store> store = OpenStore(dataDir);

  auto app = std::make_unique<App>(std::move(store), modules);
  app->config = config;
  App* a = app.get();
  app->outerStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(stop), std::function<void()>([a] { a->requestStop(); }));
  app->demo = config.demo && !dataDir.fs().exists(dataDir.file(DataDir::kNoDemo));
  app->secureCookies = config.secureCookies || !config.tlsCert.empty();
  app->localToken = writeLocalToken(dataDir);

  for (const auto* seed : inOrder(modules, &Module::seed)) seed->run(*app);
  try {
    app->store().Save();
  } catch (const std::exception& e) {
    throw Error(fmt::format("kann im Datenverzeichnis {} nicht schreiben: {}", dir, e.what()));
  }

  HttpServerOptions options;
  options.listen = config.listen;
  options.readHeaderTimeout = std::chrono::seconds(10);
  options.readTimeout = std::chrono::seconds(60);
  options.writeTimeout = std::chrono::seconds(120);
  options.idleTimeout = std::chrono::seconds(120);
  if (config.tlsCert == "auto") {
    AutoTLS own;
    try {
      own = autoTLS(dataDir, app->store().key());
    } catch (const std::exception& e) {
      throw Error(fmt::format("TLS-Zertifikat: {}", e.what()));
    }
    app->tlsFingerprint = own.fingerprint;
    app->secureCookies = true;
    options.tls = TlsConfig::pem(std::move(own.certPem), std::move(own.keyPem));
  } else if (!config.tlsCert.empty()) {
    options.tls = TlsConfig::files(config.tlsCert, config.tlsKey);
  }
  Handler routes = app->routes();
  app->http_ = std::make_unique<HttpServer>(
      [a, routes = std::move(routes)](ResponseWriter& w, Request& r) {
        a->phase_.wait(App::kStarting);
        if (a->phase_.load() != App::kServing) {
          httpError(w, "Server startet nicht", 503);
          return;
        }
        routes(w, r);
      },
      options);
  // Loads the certificate before binding: a certificate or key that cannot be loaded stops
  // the start here instead of leaving a process that runs without serving.
  app->http_->start();
  app->listenAddr = app->http_->address();

  for (const auto* task : inOrder(modules, &Module::tasks)) {
    app->startTask([a, task](std::stop_token st) {
      try {
        task->run(*a, st);
      } catch (const std::exception& e) {
        logf("{}: {}", task->name, e.what());
      }
    });
  }
  // Requests have been accepted since the listener opened; they are served from here on.
  app->phase_.store(App::kServing);
  app->phase_.notify_all();
  app->startTask([a](std::stop_token st) { a->shutdownWatcher(st); });
  return app;
}

int runServer(const RoleCall& call) {
  ServerConfig config;
  std::string tlsMode;
  FlagSet flags("server");
  flags.stringVar(&config.listen, "listen", envText("LISTEN").empty() ? ":8080" : envText("LISTEN"),
                  "Adresse:Port");
  flags.stringVar(&config.dataDir, "data", defaultDataDir(), "Datenverzeichnis");
  flags.boolVar(&config.demo, "demo", envSwitch("DEMO"),
                "Demo-Daten anlegen (nur bei leerer Datenbank)");
  flags.stringVar(&config.tlsCert, "tls-cert", envText("TLS_CERT"),
                  "TLS-Zertifikat (PEM) oder „auto“ (eigenes Zertifikat erzeugen)");
  flags.stringVar(&tlsMode, "tls", envText("TLS"), "„auto“: HTTPS mit selbst erzeugtem Zertifikat");
  flags.stringVar(&config.tlsKey, "tls-key", envText("TLS_KEY"), "TLS-Schlüssel (PEM)");
  flags.boolVar(&config.secureCookies, "secure-cookies", envSwitch("SECURE_COOKIES"),
                "Cookies nur über HTTPS (hinter Reverse-Proxy)");
  if (auto code = parseCommandFlags(flags, "server", call.args)) return *code;
  if (tlsMode == "auto" && config.tlsCert.empty()) config.tlsCert = "auto";
  config.keys = MasterKeys::fromEnvironment();
  // The built-in demo password is public: a demo reachable from other machines needs its own.
  if (config.demo && !std::filesystem::exists(joinPath(config.dataDir, DataDir::kNoDemo)) &&
      !loopbackListen(config.listen) && envText("DEMO_PASSWORD").empty()) {
    logf(
        "Demo-Modus auf {} nur mit DEMO_PASSWORD – das eingebaute Demo-Kennwort ist öffentlich "
        "bekannt",
        config.listen);
    return 1;
  }

  // SIGINT and SIGTERM alike end the server in order. They are blocked before the first
  // thread starts, so every thread inherits the mask and only the stop watcher receives them.
  StopSignals stopSignals;

  std::unique_ptr<App> app;
  try {
    app = startServer(std::stop_token(), config, call.modules);
  } catch (const std::exception& e) {
    logf("Start fehlgeschlagen: {}", e.what());
    return 1;
  }
  const std::string scheme = config.tlsCert.empty() ? "http" : "https";
  const std::string shown = hostPort(app->listenAddr);
  logf("{} {} läuft auf {} (Daten: {})", kProductName, kVersion, app->listenAddr, config.dataDir);
  logf("Konsole: {}://{}/   Self-Service-Portal: {}://{}/portal/", scheme, shown, scheme, shown);
  if (!app->tlsFingerprint.empty()) {
    logf("TLS-Zertifikat (SHA-256): {} – zum Verteilen: {}", app->tlsFingerprint,
         joinPath(config.dataDir, kTlsCertCopy));
  }

  // A stop may also come from within (the local shutdown route); the wait looks at it
  // between signals.
  while (!app->stopRequested()) {
    if (stopSignals.waitFor(std::chrono::milliseconds(200))) app->requestStop();
  }
  if (!app->waitStopped()) return 1;
  logf("Beendet, Daten gespeichert.");
  return 0;
}

std::string hostPort(std::string_view addr) {
  std::string host, port;
  try {
    std::tie(host, port) = splitHostPort(addr);
  } catch (const Error&) {
    return std::string(addr);
  }
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "localhost";
  return joinHostPort(host, port);
}

}  // namespace pelkar
