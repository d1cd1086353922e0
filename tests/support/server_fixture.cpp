/*
 * Starts the program under test as a child process, collects what it prints, and speaks plain
 * HTTP/1.1 to it over blocking sockets. Both ways of running it go through spawn(): PelkarEnv::run
 * reads two pipes to their end and then reaps the child, while ServerProcess hands one joint pipe
 * to a reader thread that fills log_. mu_ guards log_ and logClosed_, and cv_ wakes whoever waits
 * for a change in them. Once wait() has reaped the child, exitCode_ is set and pid_ is neither
 * signalled nor waited for again.
 */
#include "support/server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/net.h"

extern char** environ;

namespace pelkar::testing {
namespace {

std::string binary() {
  // An unset and an empty PELKAR_BIN both fall back to the bare name, which posix_spawnp looks up
  // on PATH.
  const char* bin = std::getenv("PELKAR_BIN");
  return bin && *bin ? bin : "pelkar";
}

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Starts `pelkar args…` with `env`. Its standard error goes to *errFd, its standard output
// to *outFd, or to *errFd as well when outFd is null.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int* outFd,
            int* errFd) {
  int out[2] = {-1, -1}, err[2];
  // O_CLOEXEC keeps the pipe ends themselves from leaking into children, where a stray write end
  // would hold the pipe open; the dup2 copies at 1 and 2 lose the flag and survive the exec.
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (outFd && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd ? out[1] : err[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  std::string bin = binary();
  std::vector<char*> argv{bin.data()};
  // The argument pointers must be writable char*, so they point into local copies that stay
  // unchanged until the spawn call is over.
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write ends, or read() would never report the end of the output
  // after the child exits.
  close(err[1]);
  if (outFd) close(out[1]);
  if (rc != 0) {
    close(err[0]);
    if (outFd) close(out[0]);
    throw std::runtime_error("cannot start " + bin + ": " + std::strerror(rc));
  }
  *errFd = err[0];
  if (outFd) *outFd = out[0];
  return pid;
}

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Joins the chunks of a body until the one of size zero; sizes are hexadecimal. For
// "4\r\nWiki\r\n0\r\n\r\n" the first size line ends at 1, so n is 4 and the data starts at 3; pos
// then moves to 3 + 4 + 2 = 9, where the size 0 ends the loop. Trailers after it are not read.
std::string decodeChunked(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) throw std::runtime_error("bad chunk");
    size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (n == 0) return out;
    out += raw.substr(pos, n);
    pos += n + 2;
  }
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equalNoCase(n, name)) return v;
  }
  return {};
}

bool HttpReply::has(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equalNoCase(n, name)) return true;
  }
  return false;
}

HttpReply httpRequest(const std::string& hostPort, const std::string& method,
                      const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body) {
  auto [host, portText] = splitHostPort(hostPort);
  const auto port = uint16_t(std::stoi(portText));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The host is taken as dotted IPv4 text; no name lookup takes place.
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to " + hostPort);
  }
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  // These methods announce a length even for an empty body, as "Content-Length: 0", so the server
  // need not guess whether one follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    // send() may take only part of the data, hence the loop; MSG_NOSIGNAL turns a connection
    // closed by the server into an error here instead of a SIGPIPE that would end the test
    // program.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("send failed");
    }
    sent += size_t(n);
  }
  std::string raw;
  char buf[65536];
  // The request asked for "Connection: close", so the end of the stream marks the end of the
  // answer. The receive timeout of 120 seconds also ends this loop, and what arrived until then is
  // parsed.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  close(fd);

  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    throw std::runtime_error("malformed answer: " + raw.substr(0, 200));
  }
  HttpReply reply;
  size_t sp = raw.find(' ');
  // In "HTTP/1.1 204 No Content" the first blank is at 8, so the three characters from 9 on give
  // 204.
  reply.status = std::stoi(raw.substr(sp + 1, 3));
  for (size_t pos = raw.find("\r\n") + 2; pos < end;) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  // A HEAD answer may carry a Content-Length for a body that is not sent, so it returns before the
  // body is looked at.
  if (method == "HEAD") return reply;
  if (equalNoCase(reply.header("Transfer-Encoding"), "chunked")) {
    reply.body = decodeChunked(rest);
  } else if (reply.has("Content-Length")) {
    reply.body = rest.substr(0, std::stoul(reply.header("Content-Length")));
  } else {
    reply.body = rest;
  }
  return reply;
}

PelkarEnv::PelkarEnv() = default;

std::vector<std::string> PelkarEnv::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited values of these four are dropped: the key files are set afresh below, and a role
    // that brings its own DATA_DIR or LISTEN then has the only entry of that name.
    if (v.starts_with("PELKAR_MACHINE_KEY_FILE=") || v.starts_with("PELKAR_USER_KEY_FILE=") ||
        v.starts_with("DATA_DIR=") || v.starts_with("LISTEN=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("PELKAR_MACHINE_KEY_FILE=" + tmp_.file("machine-key"));
  env.push_back("PELKAR_USER_KEY_FILE=" + tmp_.file("user-key"));
  return env;
}

void PelkarEnv::useKeysHere() const {
  setenv("PELKAR_MACHINE_KEY_FILE", tmp_.file("machine-key").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", tmp_.file("user-key").c_str(), 1);
}

CommandResult PelkarEnv::run(const std::vector<std::string>& args) const {
  int outFd = -1, errFd = -1;
  pid_t pid = spawn(args, environment(), &outFd, &errFd);
  CommandResult r;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[4096];
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish the output a one-after-the-other reader waits for.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        // poll() ignores a negative descriptor, so the finished pipe can keep its slot while the
        // other is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  // wait4, not RUSAGE_CHILDREN: the peak of this one child, not of every child so far.
  wait4(pid, &status, 0, &usage);
  r.exitCode = exitCodeOf(status);
  r.maxRssKB = usage.ru_maxrss;
  return r;
}

std::string sidOf(const HttpReply& r) {
  const std::string c = r.header("Set-Cookie");
  if (c.rfind("sid=", 0) != 0) return {};
  // For "sid=abc; Path=/" the semicolon is at 7, which leaves 7 - 4 = 3 characters from 4 on:
  // "abc". Without a semicolon the count is huge and the rest of the text is taken.
  return c.substr(4, c.find(';') - 4);
}

ServerProcess::ServerProcess(const PelkarEnv& env, std::vector<std::string> extraArgs) {
  std::vector<std::string> args{"server", "--listen", "127.0.0.1:0", "--data", env.dataDir()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // "Pelkar 2.3.0 läuft auf 127.0.0.1:PORT (Daten: …)"
  start(args, env.environment(), " läuft auf ");
}

ServerProcess::ServerProcess(const PelkarEnv& env, const RoleStart& role) {
  std::vector<std::string> environment = env.environment();
  environment.insert(environment.end(), role.env.begin(), role.env.end());
  start(role.args, environment, role.addressAfter);
}

void ServerProcess::start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& marker) {
  int errFd = -1;
  pid_ = spawn(args, env, nullptr, &errFd);
  reader_ = std::thread([this, errFd] { readLog(errFd); });

  // The address is whole once a blank or the line's end follows it.
  const auto addressEnd = [&]() -> size_t {
    const size_t at = log_.find(marker);
    return at == std::string::npos ? std::string::npos
                                   : log_.find_first_of(" \n", at + marker.size());
  };
  std::unique_lock lock(mu_);
  // A process that exits early closes its pipe, and logClosed_ then ends the wait without using up
  // the 90 seconds.
  bool up = cv_.wait_for(lock, std::chrono::seconds(90),
                         [&] { return addressEnd() != std::string::npos || logClosed_; });
  const size_t end = addressEnd();
  if (!up || end == std::string::npos) {
    lock.unlock();
    // A constructor that throws gets no destructor: end the process and its reader here, or the
    // still-joinable thread would terminate the whole test program.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reader_.join();
    throw std::runtime_error("server did not start:\n" + log_);
  }
  const size_t from = log_.find(marker) + marker.size();
  address_ = log_.substr(from, end - from);
}

ServerProcess::~ServerProcess() {
  if (!exitCode_) {
    signal(SIGTERM);
    if (!wait(std::chrono::seconds(60))) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::readLog(int fd) {
  char buf[4096];
  // A read can end in the middle of a line or of a marker, so the waiting sides search the whole
  // of log_ again rather than the newest piece.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    std::lock_guard lock(mu_);
    log_.append(buf, size_t(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  logClosed_ = true;
  cv_.notify_all();
}

void ServerProcess::signal(int sig) const {
  if (!exitCode_) kill(pid_, sig);
}

// Polls every 20 ms, checking at least once even with a zero timeout. The result is kept because a
// child can be reaped only once; later calls return it at once. After a kill by a signal it is -1,
// which still counts as ended.
std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exitCode_ = exitCodeOf(status);
      // Joining the reader first makes log() complete once wait() has returned a code. mu_ must
      // not be held here, since the reader needs it to finish.
      if (reader_.joinable()) reader_.join();
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServerProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Text logged before the call counts too. A closed log can gain nothing more, so it ends the
    // wait, and the search after it decides the result.
    return log_.find(text) != std::string::npos || logClosed_;
  }) && log_.find(text) != std::string::npos;
}

std::string ServerProcess::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace pelkar::testing
