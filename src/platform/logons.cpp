#include "platform/logons.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "platform/x11_idle.h"

namespace pelkar {
namespace {

using SysClock = std::chrono::system_clock;

constexpr std::chrono::seconds kFreshFor{55};
constexpr size_t kCacheMax = 64;

// The properties one pass asks for; loginctl runs under TZ=UTC so that times can be read.
const std::vector<std::string> kProps = {"Id",        "Name",     "Class",        "State",
                                         "Type",      "Remote",   "Seat",         "LockedHint",
                                         "Timestamp", "IdleHint", "IdleSinceHint"};

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
  const auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

std::string rfc3339Us(int64_t us) {
  return formatRFC3339(Time::fromUnix(us / 1'000'000));
}

int64_t unixUs(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string upnOf(const std::string& user) {
  return user.find('@') == std::string::npos ? "" : toLower(user);
}

}  // namespace

std::string osWhoJson(const OsWho& w) {
  std::string out = "{\"upn\":";
  appendJsonString(out, w.UPN.find('@') == std::string::npos ? "" : w.UPN);
  out += ",\"name\":";
  appendJsonString(out, w.Name);
  return out + ",\"idleSec\":" + std::to_string(w.IdleSec) + "}";
}

OsWho osWhoFrom(std::string_view json) {
  const Json j = parseJson(trimSpace(json));
  if (!j.is_object()) throw Error("whoami: keine gültige Antwort");
  OsWho w;
  const auto text = [&j](std::string_view key, std::string& into) {
    const Json* v = findKeyFold(j, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) throw Error("whoami: keine gültige Antwort");
    into = v->get<std::string>();
  };
  text("upn", w.UPN);
  text("name", w.Name);
  if (const Json* v = findKeyFold(j, "idleSec"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) throw Error("whoami: keine gültige Antwort");
    w.IdleSec = v->get<int64_t>();
  }
  if (w.UPN.find('@') == std::string::npos) w.UPN.clear();
  return w;
}

std::vector<std::string> parseLoginctlList(std::string_view out) {
  std::vector<std::string> ids;
  for (std::string_view line : split(out, "\n")) {
    line = trimSpace(line);
    if (line.empty()) continue;
    const size_t end = line.find_first_of(" \t");
    ids.emplace_back(line.substr(0, end));
  }
  return ids;
}

std::vector<std::map<std::string, std::string>> parseLoginctlShow(std::string_view out) {
  std::vector<std::map<std::string, std::string>> blocks;
  std::map<std::string, std::string> cur;
  for (std::string_view line : split(out, "\n")) {
    if (trimSpace(line).empty()) {
      if (!cur.empty()) blocks.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    cur[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  if (!cur.empty()) blocks.push_back(std::move(cur));
  return blocks;
}

std::optional<int64_t> loginctlTimeUs(std::string_view value) {
  value = trimSpace(value);
  if (!value.empty() && value.size() <= 18 &&
      value.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t us = 0;
    for (char c : value) us = us * 10 + (c - '0');
    return us > 0 ? std::optional<int64_t>(us) : std::nullopt;
  }
  // "Thu 2026-12-17 08:00:01 UTC"
  if (value.size() != 27 || value[3] != ' ' || !value.ends_with(" UTC")) return std::nullopt;
  const std::string s(value.substr(4, 19));
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const time_t t = ::timegm(&tm);
  if (t <= 0) return std::nullopt;
  return int64_t(t) * 1'000'000;
}

std::string accountFullName(const std::string& user) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_gecos == nullptr) {
    return "";
  }
  std::string gecos = found->pw_gecos;
  return std::string(trimSpace(gecos.substr(0, gecos.find(','))));
}

int64_t consoleSession(const ProcessRunner& run) {
  const ProcessResult r = run({"loginctl", "show-seat", "seat0", "-p", "ActiveSession"});
  if (r.exitCode != 0) return 0;
  for (const auto& b : parseLoginctlShow(r.output)) {
    const std::string id = get(b, "ActiveSession");
    if (allDigits(id)) return std::stoll(id);
  }
  return 0;
}

namespace {

// The variables of the session's desktop that a program drawing on it needs.
bool takenFromSession(std::string_view entry) {
  for (std::string_view name :
       {"DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS=", "LANG=", "XDG_"}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

std::vector<std::string> readEnviron(const std::string& path) {
  std::vector<std::string> out;
  std::string data;
  try {
    data = readFile(path);
  } catch (const std::exception&) {
    return out;
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (end > start) out.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

UserStart sessionUser(int64_t session, const ProcessRunner& run, const std::string& sysRoot) {
  const std::string id = std::to_string(session);
  const ProcessResult r = run(
      {"loginctl", "show-session", id, "-p", "User", "-p", "Name", "-p", "Display", "-p", "Scope"});
  if (r.exitCode != 0) {
    const std::string out(trimSpace(r.output));
    throw Error(!out.empty() ? out : !r.error.empty() ? r.error : "loginctl fehlgeschlagen");
  }
  const auto blocks = parseLoginctlShow(r.output);
  const std::map<std::string, std::string> b =
      blocks.empty() ? std::map<std::string, std::string>{} : blocks.front();
  const std::string uidText = get(b, "User");
  if (!allDigits(uidText)) throw Error("keine Benutzerkennung");
  const uid_t uid = uid_t(std::stoul(uidText));
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    throw Error(fmt::format("kein Konto für UID {}", uid));
  }
  UserStart who;
  who.uid = uid;
  who.gid = found->pw_gid;
  who.user = found->pw_name;
  who.home = found->pw_dir ? found->pw_dir : "/";
  who.env = {
      "HOME=" + who.home, "USER=" + who.user, "LOGNAME=" + who.user,
      "SHELL=" + std::string(found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh")};
  std::vector<std::string> desktop;
  if (const std::string scope = get(b, "Scope");
      !scope.empty() && scope.find('/') == std::string::npos) {
    std::string procs;
    try {
      procs = readFile(fmt::format("{}/sys/fs/cgroup/user.slice/user-{}.slice/{}/cgroup.procs",
                                   sysRoot, uid, scope));
    } catch (const std::exception&) {
    }
    for (const std::string& pid : split(procs, "\n")) {
      if (!allDigits(pid)) continue;
      const std::vector<std::string> env = readEnviron(sysRoot + "/proc/" + pid + "/environ");
      bool hasDisplay = false;
      for (const std::string& e : env) hasDisplay = hasDisplay || e.starts_with("DISPLAY=");
      if (!hasDisplay) continue;
      for (const std::string& e : env) {
        if (takenFromSession(e)) desktop.push_back(e);
      }
      break;
    }
  }
  const auto has = [&desktop](std::string_view name) {
    for (const std::string& e : desktop) {
      if (e.starts_with(name)) return true;
    }
    return false;
  };
  if (!has("DISPLAY=") && !get(b, "Display").empty())
    desktop.push_back("DISPLAY=" + get(b, "Display"));
  if (!has("XDG_RUNTIME_DIR=")) desktop.push_back(fmt::format("XDG_RUNTIME_DIR=/run/user/{}", uid));
  if (!has("XDG_SESSION_ID=")) desktop.push_back("XDG_SESSION_ID=" + id);
  who.env.insert(who.env.end(), desktop.begin(), desktop.end());
  return who;
}

OsWho osWhoSelf() {
  OsWho w;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    w.UPN = upnOf(found->pw_name);
    w.Name = accountFullName(found->pw_name);
  }
  w.IdleSec = x11IdleSeconds();
  return w;
}

OsWho osWhoInSession(int64_t session, const ProcessRunner& run,
                     const std::vector<std::string>& argv) {
  UserStart who = sessionUser(session, run);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(fmt::format("Pipe: {}", std::strerror(errno)));
  who.outFd = fds[1];
  pid_t pid = -1;
  try {
    pid = startAsUser(argv, who);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  bool ended = false;
  while (out.size() < 8192) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      .fd = fds[0], .events = POLLIN, .revents = 0
    };
    const int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[1024];
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    out.append(chunk, size_t(got));
  }
  ::close(fds[0]);
  int code = 0;
  if (!ended && out.size() < 8192) {
    ::kill(pid, SIGKILL);
    waitChild(pid, -1, code);
    throw Error("whoami: keine Antwort");
  }
  if (!waitChild(pid, 2000, code)) {
    ::kill(pid, SIGKILL);
    waitChild(pid, -1, code);
  }
  return osWhoFrom(out);
}

std::vector<OsLogon> LogonSource::mapSessions(
    const std::vector<std::map<std::string, std::string>>& blocks, SysClock::time_point now) {
  std::vector<OsLogon> out;
  for (const auto& b : blocks) {
    const std::string id = get(b, "Id");
    const std::string name = get(b, "Name");
    const std::string state = get(b, "State");
    const std::string type = get(b, "Type");
    const bool remote = get(b, "Remote") == "yes";
    // Greeters ("c1"), background and manager sessions, sessions on their way out and remote
    // text logins (no desktop to show) are no one to serve.
    if (!allDigits(id) || name.empty() || get(b, "Class") != "user") continue;
    if (state != "active" && state != "online") continue;
    if (type == "tty" && remote) continue;
    OsLogon l;
    l.User = name;
    l.UPN = upnOf(name);
    l.Session = std::stoll(id);
    if (const auto us = loginctlTimeUs(get(b, "Timestamp"))) l.Since = rfc3339Us(*us);
    const bool graphical = type == "x11" || type == "wayland" || type == "mir";
    l.Kind = remote && graphical ? "rdp" : "console";
    if (state == "online") {
      l.State = "disconnected";
    } else {
      l.State = get(b, "LockedHint") == "yes" ? "locked" : "active";
    }
    if (l.Kind == "rdp" && l.State == "active" && get(b, "IdleHint") == "yes") {
      if (const auto since = loginctlTimeUs(get(b, "IdleSinceHint"));
          since && *since < unixUs(now)) {
        l.IdleSec = (unixUs(now) - *since) / 1'000'000;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<OsLogon> LogonSource::utmpLogons(const std::string& path) {
  std::vector<OsLogon> out;
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return out;
  struct utmp u {};
  while (std::fread(&u, sizeof u, 1, f) == 1) {
    if (u.ut_type != USER_PROCESS) continue;
    const std::string user(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user));
    if (user.empty()) continue;
    OsLogon l;
    l.User = user;
    l.UPN = upnOf(user);
    l.State = "active";
    l.Kind = "console";
    l.Session = int64_t(out.size()) + 1;
    if (u.ut_tv.tv_sec > 0) l.Since = formatRFC3339(Time::fromUnix(u.ut_tv.tv_sec));
    out.push_back(std::move(l));
  }
  std::fclose(f);
  return out;
}

OsWho LogonSource::whoFor(const std::string& key, const OsLogon& l) {
  std::optional<OsWho> cached;
  {
    std::lock_guard lock(mu_);
    if (const auto it = cache_.find(key); it != cache_.end()) cached = it->second;
  }
  const SysClock::time_point t = now();
  const bool fresh =
      l.State == "active" && l.Kind == "console" && (!cached || t - cached->at > kFreshFor);
  if (cached && !fresh) return *cached;
  OsWho w;
  w.at = t;
  if (cached) {
    w.UPN = cached->UPN;
    w.Name = cached->Name;
  }
  const auto fill = [&w](const OsWho& m) {
    w.IdleSec = m.IdleSec;
    if (w.UPN.empty()) w.UPN = m.UPN;
    if (w.Name.empty()) w.Name = m.Name;
  };
  if (ownSession != 0 && l.Session == ownSession) {
    if (whoSelf) fill(whoSelf());
  } else if (mayLaunch && whoInSession && l.State != "disconnected") {
    try {
      fill(whoInSession(l.Session));
    } catch (const std::exception&) {
      // Reported without what only the session could tell; cached, so asked again only
      // when the next console measurement is due.
    }
  }
  std::lock_guard lock(mu_);
  if (cache_.size() > kCacheMax) cache_.clear();
  cache_[key] = w;
  return w;
}

std::vector<OsLogon> LogonSource::list() {
  std::vector<OsLogon> logons;
  const ProcessResult ls = run({"loginctl", "list-sessions", "--no-legend"});
  if (ls.exitCode != 0) {
    logons = utmpLogons(utmpPath);
  } else {
    const std::vector<std::string> ids = parseLoginctlList(ls.output);
    if (ids.empty()) return {};
    std::vector<std::string> argv = {"env", "TZ=UTC", "LC_ALL=C", "loginctl", "show-session"};
    argv.insert(argv.end(), ids.begin(), ids.end());
    for (const std::string& p : kProps) {
      argv.push_back("-p");
      argv.push_back(p);
    }
    const ProcessResult show = run(argv);
    if (show.exitCode != 0) return {};
    logons = mapSessions(parseLoginctlShow(show.output), now());
  }
  std::vector<OsLogon> out;
  std::set<std::string> seen;
  for (OsLogon& l : logons) {
    const std::string key = std::to_string(l.Session) + "|" + toLower(l.User) + "|" + l.Since;
    if (!seen.insert(key).second) continue;
    const OsWho w = whoFor(key, l);
    if (!l.UPN.empty() && !w.UPN.empty()) l.UPN = w.UPN;
    l.Name = !w.Name.empty() ? w.Name : fullName(l.User);
    if (l.IdleSec < 0 && l.State == "active" && w.IdleSec >= 0) {
      l.IdleSec =
          w.IdleSec + std::chrono::duration_cast<std::chrono::seconds>(now() - w.at).count();
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace pelkar
