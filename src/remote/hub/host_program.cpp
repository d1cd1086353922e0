#include "remote/hub/host_program.h"

#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/error.h"
#include "base/fs.h"
#include "base/local_time.h"
#include "base/net.h"
#include "base/tcp.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "platform/executable.h"
#include "platform/screen.h"
#include "remote/device/windows.h"
#include "remote/hub/direct.h"
#include "remote/rfb/host.h"
#include "remote/rfb/sim_screen.h"
#include "server/app.h"

namespace pelkar {
namespace {

constexpr std::string_view kUsage =
    "Aufruf: fernwartung-host --config <datei> | --port 5900 --allow 10.8.0.0/24 --password "
    "<kennwort> [--consent]";

// Every demo session shares the one simulated screen; the host closes its source at a
// session's end, which must not end the screen.
class sharedSim : public screenSource, public monitorSource {
 public:
  explicit sharedSim(std::shared_ptr<simScreen> s) : s_(std::move(s)) {}
  void Close() override {}
  rgbaPicture Grab() override { return s_->Grab(); }
  void Inject(const std::vector<rcEvent>& events) override { s_->Inject(events); }
  std::vector<rcRect> Monitors() override { return s_->Monitors(); }

 private:
  std::shared_ptr<simScreen> s_;
};

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string hostLogPath() {
  std::string base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.cache";
  } else {
    return "";
  }
  return base + "/Pelkar/fernwartung-host.log";
}

void hostLog(std::string_view message) {
  const std::string path = hostLogPath();
  if (path.empty()) return;
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string parent = dir.substr(0, dir.rfind('/'));
  ::mkdir(parent.c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  const auto local = date::floor<std::chrono::seconds>(toLocal(Time::now()));
  const std::string line =
      date::format("%Y-%m-%d %H:%M:%S", local) + "  " + std::string(message) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so lines of the host's threads do not interleave.
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

int runRfbHost(const std::vector<std::string>& words) {
  rfbHostArgs a = hostArgs(words);
  if (!a.config.empty()) {
    std::string text;
    try {
      text = readFile(a.config);
    } catch (const std::exception& e) {
      std::cerr << "Konfiguration nicht lesbar: " << e.what() << "\n";
      return 1;
    }
    applyHostCfg(text, a);
  }
  rfbHostCfg cfg;
  try {
    cfg.Allow = parseCIDRs(a.allow);
  } catch (const Error&) {
    cfg.Allow.clear();
  }
  if (cfg.Allow.empty() || a.password.empty()) {
    std::cerr << kUsage << "\n";
    return 2;
  }
  cfg.Password = a.password;
  cfg.Consent = a.consent;
  cfg.Name = hostName();
  cfg.Logf = [](std::string_view line) { hostLog(line); };
  cfg.AskConsent = [](const rfbPeer& p, std::stop_token cancel) {
    return hostConsent(p, std::move(cancel));
  };
  cfg.OnSession = [](const rfbPeer& p, std::function<void()> end) {
    return hostSessionNotice(p, std::move(end));
  };
  std::unique_ptr<TcpListener> listener;
  try {
    listener = std::make_unique<TcpListener>(":" + std::to_string(a.port));
  } catch (const std::exception& e) {
    hostLog(fmt::format("Port {} nicht verfügbar: {}", a.port, e.what()));
    return 1;
  }
  hostLog(fmt::format("Fernwartung bereit auf Port {}, erlaubt: {}, Zustimmung: {}",
                      listener->port(), a.allow, a.consent));
  try {
    rfbServe(
        *listener, [] { return newScreen([](std::string_view line) { hostLog(line); }); }, cfg);
  } catch (const std::exception& e) {
    hostLog(fmt::format("Fernwartung beendet: {}", e.what()));
  }
  return 1;
}

std::string rfbHostProgram() {
  return std::string(stripOverlay(selfExeBytes()));
}

void hDownloadRfbHost(App&, ResponseWriter& w, Request&) {
  std::string body;
  try {
    body = rfbHostProgram();
  } catch (const std::exception&) {
    return httpError(w, kNoHostProgram, 404);
  }
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"Pelkar-Fernwartung-Host.exe\"");
  w.write(body);
}

// ---- the demo host ----

rcSimHost::rcSimHost() = default;

rcSimHost::~rcSimHost() {
  std::lock_guard lock(mu_);
  if (listener_) listener_->close();
  if (thread_.joinable()) thread_.join();
}

std::string rcSimHost::start() {
  std::lock_guard lock(mu_);
  if (!address_.empty()) return address_;
  try {
    listener_ = std::make_unique<TcpListener>("127.0.0.1:0");
  } catch (const std::exception&) {
    return "";
  }
  address_ = listener_->address();
  password_ = vncPassword();
  screen_ = std::make_shared<simScreen>(1024, 640, 512, 320);
  rfbHostCfg cfg;
  cfg.Password = password_;
  cfg.Consent = true;
  cfg.Name = "Demo-Gerät";
  cfg.AskConsent = [](const rfbPeer&, std::stop_token) { return true; };
  thread_ = std::thread([listener = listener_.get(), screen = screen_, cfg] {
    try {
      rfbServe(
          *listener, [screen] { return std::make_unique<sharedSim>(screen); }, cfg);
    } catch (const std::exception&) {
      // The listener was closed: the server stops.
    }
  });
  return address_;
}

std::string rcSimHost::password() {
  std::lock_guard lock(mu_);
  return password_;
}

std::string startSimHost(App& app) {
  rcSimHost* h = app.attached().find<rcSimHost>();
  return h ? h->start() : std::string();
}

std::string simHostPassword(App& app) {
  rcSimHost* h = app.attached().find<rcSimHost>();
  return h ? h->password() : std::string();
}

}  // namespace pelkar
