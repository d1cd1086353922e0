#include "agent/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_http.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "platform/executable.h"
#include "platform/restrict_dir.h"

namespace pelkar {
namespace {

constexpr int64_t kRound = 60'000'000'000;
constexpr int64_t kInventoryEvery = 21'600'000'000'000;
constexpr off_t kLogLimit = 5242880;

// The log file once "run" set it up; the process has one agent.
int gLogFd = -1;

struct ServerURL {
  std::string scheme, host, port;
};

// scheme://host[:port][/…]; nothing for any other form or scheme.
std::optional<ServerURL> parseServer(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  ServerURL u;
  u.scheme = url.substr(0, sep);
  for (char& c : u.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return std::nullopt;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      u.port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : u.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return u;
}

std::string hostPort(const ServerURL& u) {
  return u.port.empty() ? (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host)
                        : joinHostPort(u.host, u.port);
}

std::string hostName() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

double r1(double x) {
  return std::trunc(x * 10 + 0.5) / 10;
}

std::string localTimePrefix() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

AgentStateFile decodeState(const std::string& text) {
  AgentStateFile s;
  try {
    const Json j = parseJson(text);
    if (!j.is_object()) return s;
    auto take = [&j](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    take("server", s.server);
    take("device_id", s.device_id);
    take("token", s.token);
    take("ca", s.ca);
    if (auto it = j.find("watch_services"); it != j.end() && it->is_array()) {
      for (const Json& n : *it) {
        if (n.is_string()) s.watch_services.push_back(n.get<std::string>());
      }
    }
  } catch (const std::exception&) {
  }
  return s;
}

}  // namespace

std::string agentDir() {
  return ::access("/var/lib", W_OK) == 0 ? "/var/lib/pelkar/Agent" : ".";
}

struct agent::Client {
  AgentHttp http;
};

agent::agent(std::string statePath, std::unique_ptr<agentCollector> col, const AgentPlaces& places)
    : statePath_(std::move(statePath)), col_(std::move(col)), places_(places) {}

agent::~agent() = default;

void agentLog(const AgentPlaces& places, std::string_view line) {
  if (places.log) {
    places.log(line);
    return;
  }
  pelkar::logLine(line);
  if (gLogFd >= 0) {
    const std::string l = localTimePrefix() + std::string(line) + "\n";
    (void)!::write(gLogFd, l.data(), l.size());
  }
}

void setAgentLogFile(int fd) {
  gLogFd = fd;
}

void agent::logLine(std::string_view line) const {
  agentLog(places_, line);
}

int64_t agent::now() const {
  if (places_.nowNs) return places_.nowNs();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void agent::init(const std::string& server, const std::string& key, const std::string& ca) {
  try {
    st_ = decodeState(readFile(statePath_));
  } catch (const Error&) {
  }
  storedCa_ = st_.ca;
  if (!server.empty()) {
    std::string s(trimRight(server, "/"));
    if (!st_.server.empty() && st_.server != s) {
      st_.device_id.clear();
      st_.token.clear();
      st_.watch_services.clear();
    }
    st_.server = s;
  }
  if (!ca.empty()) st_.ca = ca;
  if (st_.server.empty()) throw Error("--server fehlt");
  const auto url = parseServer(st_.server);
  if (!url) throw Error("Server-Adresse ungültig: " + st_.server);
  // Device tokens and agent keys would cross the internet readable by anyone on the way.
  if (url->scheme == "http" && !isPrivateHost(url->host)) {
    throw Error(fmt::format(
        "unverschlüsselte Verbindung zu {} abgelehnt – bitte https:// verwenden (selbstsigniert: "
        "mit --ca)",
        hostPort(*url)));
  }
  std::string pem;
  if (!st_.ca.empty()) {
    try {
      pem = readFile(st_.ca);
    } catch (const Error& e) {
      throw Error(std::string("Zertifikatsdatei: ") + e.what());
    }
  }
  client_ = std::make_unique<Client>(Client{AgentHttp(pem)});
  if (!st_.device_id.empty() && !st_.token.empty()) return;
  if (key.empty()) throw Error("Computer ist noch nicht angemeldet – bitte --key angeben");
  enroll(key);
}

void agent::enroll(const std::string& key) {
  enrollReq req{key, hostName(), col_->osName(), col_->machineID(), std::string(kAgentVersion)};
  AgentReply reply;
  try {
    reply = client_->http.post(st_.server + "/agent/enroll", {{"Content-Type", "application/json"}},
                               encodeEnroll(req));
  } catch (const Error& e) {
    throw Error(std::string("Server nicht erreichbar: ") + e.what());
  }
  Json answer;
  try {
    answer = parseJson(reply.body);
  } catch (const Error&) {
  }
  auto text = [&answer](const char* k) -> std::string {
    if (!answer.is_object()) return {};
    auto it = answer.find(k);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (reply.status != 200) throw Error("Anmeldung abgelehnt: " + text("error"));
  st_.device_id = text("device_id");
  st_.token = text("token");
  storedCa_ = st_.ca;
  save();
  std::string msg = "Computer angemeldet.";
  if (text("state") == "pending") {
    msg +=
        " Er erscheint in der Konsole unter Verwaltung › Geräteverwaltung › Ausstehende "
        "Verwaltung und muss dort genehmigt werden.";
  }
  std::cout << msg << std::endl;
  logLine(msg);
}

void agent::save() {
  const std::string dir = dirName(statePath_);
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  if (cleanPath(dir) == cleanPath(places_.agentDir)) {
    try {
      restrictDir(dir);
    } catch (const Error&) {
    }
  }
  Json j = Json::object();
  j["server"] = st_.server;
  j["device_id"] = st_.device_id;
  j["token"] = st_.token;
  if (!storedCa_.empty()) j["ca"] = storedCa_;
  if (!st_.watch_services.empty()) j["watch_services"] = st_.watch_services;
  writeFileAtomic(statePath_, j.dump(2) + "\n", 0600);
}

agent::Outcome agent::loop(bool once) {
  logLine(fmt::format("Pelkar-Agent {} meldet an {}", kAgentVersion, st_.server));
  bool delivered = false;
  for (;;) {
    const int64_t t0 = now();
    const LoadSample s = col_->sample();
    reportReq rep;
    rep.hostname = hostName();
    rep.os = col_->osName();
    rep.ip = localIP(st_.server);
    rep.version = std::string(kAgentVersion);
    rep.cpu = s.cpu;
    rep.mem = s.mem;
    rep.disks = s.disks;
    rep.services =
        st_.watch_services.empty() ? std::vector<Service>{} : col_->services(st_.watch_services);
    const bool withInv = !haveInv_ || t0 - lastInv_ > kInventoryEvery;
    if (withInv) rep.inventory = col_->inventory();
    rep.buffered = buffer_;
    const Sent sent = report(rep);
    delivered = sent.delivered;
    if (sent.delivered) {
      buffer_.clear();
      if (withInv && state_ == "managed") {
        lastInv_ = t0;
        haveInv_ = true;
      }
    } else {
      SampleValues v{{"cpu", r1(s.cpu)}, {"mem", r1(s.mem)}};
      for (const Disk& d : s.disks) v["disk:" + d.mount] = r1(100 - d.pct);
      buffer_.push_back({t0 / 1'000'000'000, v});
      if (buffer_.size() > kAgentBuffer) {
        buffer_.erase(buffer_.begin(), buffer_.end() - kAgentBuffer);
      }
    }
    if (sent.gone) {
      logLine("Der Server kennt diesen Computer nicht mehr. Bitte mit --key neu anmelden.");
      return Outcome::kGone;
    }
    if (once) break;
    const int64_t left = kRound - (now() - t0);
    const auto pause = std::chrono::nanoseconds(left > 0 ? left : 0);
    if (places_.sleep) {
      if (!places_.sleep(pause)) break;
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return delivered ? Outcome::kDelivered : Outcome::kUndelivered;
}

agent::Sent agent::report(const reportReq& rep) {
  Sent out;
  AgentReply reply;
  try {
    reply = client_->http.post(st_.server + "/agent/report",
                               {{"Content-Type", "application/json"},
                                {"Authorization", "Bearer " + st_.token},
                                {"X-Device-ID", st_.device_id}},
                               encodeReport(rep));
  } catch (const Error& e) {
    logLine(std::string("Meldung fehlgeschlagen (wird gepuffert): ") + e.what());
    return out;
  }
  if (reply.status == 401) {
    out.gone = true;
    return out;
  }
  if (reply.status != 200) {
    logLine(fmt::format("Server antwortet {}", reply.status));
    return out;
  }
  Json a;
  try {
    a = parseJson(reply.body);
  } catch (const Error&) {
  }
  if (!a.is_object()) a = Json::object();
  std::vector<std::string> watch;
  if (auto it = a.find("watch_services"); it != a.end() && it->is_array()) {
    for (const Json& n : *it) {
      if (n.is_string()) watch.push_back(n.get<std::string>());
    }
  }
  if (watch != st_.watch_services) {
    st_.watch_services = std::move(watch);
    // The list still holds for this run when the file cannot take it; only a restart would
    // report without it.
    try {
      save();
    } catch (const Error& e) {
      logLine(std::string("Statusdatei nicht geschrieben: ") + e.what());
    }
  }
  auto it = a.find("state");
  state_ = it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (auto r = a.find("remote"); r != a.end() && r->is_object()) {
    auto str = [&r](const char* k) {
      auto f = r->find(k);
      return f != r->end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    const std::string sid = str("sid");
    if (!sid.empty() && sid != rcActive_) {
      rcActive_ = sid;
      startRemote(sid, str("token"));
    }
  }
  out.delivered = true;
  return out;
}

void agent::startRemote(const std::string& sid, const std::string& token) {
  const std::string exe = places_.exe.empty() ? executablePath() : places_.exe;
  if (exe.empty()) {
    logLine("Fernwartung: eigenes Programm nicht gefunden: /proc/self/exe nicht lesbar");
    return;
  }
  logLine(fmt::format("Fernwartungsanfrage erhalten (Sitzung {}) – Hilfe-Programm wird gestartet",
                      sid));
  try {
    launchInteractiveHelper(exe, st_.server, sid, token);
  } catch (const Error& e) {
    logLine(std::string("Fernwartung: Start des Hilfe-Programms fehlgeschlagen: ") + e.what());
  }
}

void launchInteractiveHelper(const std::string& exe, const std::string& server,
                             const std::string& sid, const std::string& token) {
  startDetached({exe, "hilfe", "--server", server, "--sid", sid, "--token", "-"}, token + "\n");
}

int openAgentLog(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  const std::string path = joinPath(dir, "agent.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat sb {};
  if (::fstat(fd, &sb) == 0 && sb.st_size > kLogLimit) (void)!::ftruncate(fd, 0);
  return fd;
}

bool isPrivateHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return (v6.s6_addr[0] & 0xFE) == 0xFC;
  }
  return false;
}

std::string firstLANIP() {
  ifaddrs* list = nullptr;
  std::string found = "127.0.0.1";
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) {
      found = buf;
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::string localIP(const std::string& server) {
  const auto url = parseServer(server);
  if (!url) return {};
  const std::string port = url->port.empty() ? (url->scheme == "https" ? "443" : "80") : url->port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(url->host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return {};
  std::string out;
  // A UDP connect sends nothing; it only makes the kernel pick the route and our address.
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET6_ADDRSTRLEN] = {};
      bool loop = false;
      if (local.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
        loop = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      } else {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
        loop = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      }
      out = loop ? firstLANIP() : std::string(buf);
    }
  }
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace pelkar
