// The console's window and its run: the browser driven over the DevTools pipe, the host
// binding served to pages of the console's own origin, and the in-process server's stop.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/browser_window.h"
#include "platform/devtools_bridge.h"
#include "platform/keyprotect.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "server/app.h"
#include "server/cli.h"
#include "server/console.h"
#include "server/local_instance.h"

namespace pelkar {
namespace {

// The name under which the protocol binding first appears in each document; the page's
// first script takes it out of sight at once.
constexpr std::string_view kBinding = "__pelkarHostBinding";

// Runs in every document before its own scripts. A document of another origin loses the
// binding and gets nothing; the console's own gets `pelkarHost`.
constexpr std::string_view kInstall = R"JS((origin) => {
  const bind = globalThis.__pelkarHostBinding;
  try { delete globalThis.__pelkarHostBinding; } catch (e) {}
  if (typeof bind !== 'function' || location.origin !== origin) return;
  const pending = new Map();
  let next = 0;
  Object.defineProperty(globalThis, '__pelkarHostSettle', {
    value: (id, ok, value) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(new Error(value));
    },
  });
  globalThis.pelkarHost = async (action, target) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    bind(JSON.stringify({ id, action: String(action ?? ''), target: String(target ?? '') }));
  });
})JS";

constexpr std::string_view kSettle =
    "function(id, ok, value) { const s = globalThis.__pelkarHostSettle; if (s) s(id, ok, value); }";

// Scheme, host and port as a browser writes a document's origin: lower case, the default
// port left out.
std::string originOf(const std::string& address) {
  std::string origin = toLower(urlOrigin(address));
  if (hasSuffix(origin, ":80") && hasPrefix(origin, "http://")) origin.resize(origin.size() - 3);
  if (hasSuffix(origin, ":443") && hasPrefix(origin, "https://")) origin.resize(origin.size() - 4);
  return origin;
}

// The host binding: the protocol side is the bridge's; this answers the calls of documents
// of `origin`.
class HostBridge {
 public:
  HostBridge(std::string origin, std::string startUrl)
      : origin_(std::move(origin)),
        bridge_({std::string(kBinding), "(" + std::string(kInstall) + ")(" + toJson(origin_) + ")",
                 std::move(startUrl)},
                [this](const std::string& session, int context, const std::string& payload) {
                  called(session, context, payload);
                }) {}
  ~HostBridge() { finish(); }

  void start(BrowserWindow& window) {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    bridge_.start(window);
  }

  // No more sends; waits for the calls still running.
  void finish() {
    std::vector<std::thread> calls;
    {
      std::lock_guard lock(mu_);
      open_ = false;
      calls = std::move(calls_);
    }
    for (auto& t : calls) t.join();
    bridge_.finish();
  }

  bool sawPage() const { return bridge_.sawPage(); }

  // On the window's reader thread.
  void onMessage(std::string_view text) { bridge_.onMessage(text); }

 private:
  void called(const std::string& session, int context, const std::string& payload) {
    // The page's own script already refuses other origins; this holds even if a page
    // got hold of the binding some other way.
    const auto origin = bridge_.contextOrigin(session, context);
    if (!origin || originOf(*origin) != origin_) return;
    Json call;
    try {
      call = parseJson(payload);
    } catch (const std::exception&) {
      return;
    }
    const std::string* action = memberString(call, "action");
    const std::string* target = memberString(call, "target");
    const Json* id = memberValue(call, "id");
    if (!action || !target || !id) return;
    std::lock_guard lock(mu_);
    if (!open_) return;
    // A ping takes seconds; other calls go on meanwhile.
    calls_.emplace_back([this, session, context, action = *action, target = *target, id = *id] {
      bool ok = true;
      std::string value;
      try {
        value = hostAction(action, target);
      } catch (const std::exception& e) {
        ok = false;
        value = e.what();
      }
      // Values go as arguments, never into script text.
      Json params = {
          {"functionDeclaration", kSettle},
          {"executionContextId", context},
          {"arguments", Json::array({{{"value", id}}, {{"value", ok}}, {{"value", value}}})}};
      bridge_.send("Runtime.callFunctionOn", params.dump(), session);
    });
  }

  const std::string origin_;
  DevToolsBridge bridge_;
  std::mutex mu_;  // guards the fields below
  bool open_ = false;
  std::vector<std::thread> calls_;
};

std::string dataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return joinPath(h, ".local/share");
  return "";
}

std::string profileDir() {
  std::string dir = joinPath(joinPath(dataHome(), "pelkar"), "ChromiumApp");
  try {
    realFS().createDirs(dir, 0700);
  } catch (const std::exception&) {
  }
  return dir;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Polls for the end of the window while watching the stop signals and the in-process
// server: a signal or a server stopped from outside (replaced by another build) closes it.
void waitForWindow(BrowserWindow& window, const sigset_t& stopSignals, App* app) {
  const timespec tick{0, 200'000'000};
  int code;
  while (!window.wait(0, code)) {
    if (app && app->stopRequested()) break;
    int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  window.close();
}

struct WindowEnd {
  bool shown = false;  // false: no browser, or one that failed before its first page
};

WindowEnd showWindow(const std::string& url, const std::string& origin, const sigset_t& stopSignals,
                     App* app) {
  const std::string program = findChromium();
  if (program.empty()) return {};
  WindowSpec spec;
  spec.program = program;
  spec.url = url;
  spec.profileDir = profileDir();
  const char* debug = std::getenv("PELKAR_DEBUG");
  spec.devtools = debug && std::string_view(debug) == "1";
  spec.screen = screenSize();
  HostBridge bridge(origin, spec.url);
  try {
    BrowserWindow window(windowArgs(spec), [&bridge](std::string_view m) { bridge.onMessage(m); });
    bridge.start(window);
    waitForWindow(window, stopSignals, app);
    bridge.finish();
    int code = 0;
    window.wait(0, code);
    return {code == 0 || bridge.sawPage()};
  } catch (const std::exception&) {
    return {};
  }
}

// Waits for SIGINT or SIGTERM, or for the in-process server to be stopped from outside.
void waitForStopSignal(const sigset_t& stopSignals, App* app) {
  const timespec tick{0, 200'000'000};
  while (!(app && app->stopRequested())) {
    int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

std::string envPort() {
  const char* p = std::getenv("PELKAR_CONSOLE_PORT");
  return p && *p ? p : "8080";
}

}  // namespace

int runConsole(const RoleCall& call) {
  std::optional<std::string> chosen;
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (call.args[i] == "--local") {
      chosen = "local";
    } else if (call.args[i] == "--server" && i + 1 < call.args.size()) {
      chosen = call.args[++i];
    }
  }
  const std::string use = chosen ? *chosen : loadCfg().server;

  // A browser that has gone must not end us through a write to its pipe.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before the first thread starts, so that only the waits below receive them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string port = envPort();
  const std::string local = "http://127.0.0.1:" + port;
  std::stop_source serverStop;
  std::unique_ptr<App> app;
  std::string address;
  if (use.empty() || use == "local") {
    auto [ours, build] = ourServerBuild(local);
    const bool replaced = ours && build != buildStamp() && replaceOldLocal(local);
    if (!ours || replaced) {
      ServerConfig config;
      config.dataDir = defaultDataDir();
      config.demo = true;
      config.keys = MasterKeys::fromEnvironment();
      try {
        // A replaced server stops answering before its process has made its last save and
        // let go of the data directory; its successor waits that moment out.
        for (int attempt = 0;; ++attempt) {
          try {
            config.listen = "127.0.0.1:" + port;
            try {
              app = startServer(serverStop.get_token(), config, call.modules);
            } catch (const std::exception&) {
              config.listen = "127.0.0.1:0";
              app = startServer(serverStop.get_token(), config, call.modules);
            }
            break;
          } catch (const std::exception&) {
            if (!replaced || attempt >= 50) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }
      } catch (const std::exception& e) {
        const std::string text =
            fmt::format("Der lokale Server konnte nicht gestartet werden:\n\n{}", e.what());
        std::fprintf(stderr, "%s\n", text.c_str());
        const std::string page =
            "<!doctype html><meta charset=utf-8><title>Pelkar</title>"
            "<pre style=\"font:14px sans-serif;white-space:pre-wrap\">" +
            htmlEscape(text) + "</pre>";
        showWindow("data:text/html;charset=utf-8," + percentEncode(page), "", stopSignals, nullptr);
        return 1;
      }
      address = "http://" + hostPort(app->listenAddr);
    } else {
      address = local;
    }
  } else {
    address = trailingSlashesCut(use);
  }

  const WindowEnd end = showWindow(address + "/", originOf(address), stopSignals, app.get());
  if (!end.shown) {
    try {
      startDetached({"xdg-open", address + "/"});
    } catch (const std::exception&) {
    }
    std::fprintf(stderr,
                 "Die Konsole wurde im Browser geöffnet (%s).\n\nZum Beenden des Servers Strg+C "
                 "drücken.\n",
                 address.c_str());
    waitForStopSignal(stopSignals, app.get());
  }
  if (!app) return 0;
  serverStop.request_stop();
  const bool saved = app->waitStopped();
  app.reset();
  return saved ? 0 : 1;
}

}  // namespace pelkar
