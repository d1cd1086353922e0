#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace pelkar {
namespace {

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Reads the exec failure a child reports through a close-on-exec pipe; 0 when exec worked.
int execErrno(int fd) {
  int err = 0;
  ssize_t n;
  do n = ::read(fd, &err, sizeof err);
  while (n < 0 && errno == EINTR);
  return n == sizeof err ? err : 0;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, bool withStderr) {
  ProcessResult r;
  if (argv.empty()) {
    r.error = "kein Programm angegeben";
    return r;
  }
  int out[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  std::vector<char*> args = cArgs(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(withStderr ? out[1] : null, 2);
    ::execvp(args[0], args.data());
    int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(status[1]);
  if (pid < 0) {
    r.error = std::strerror(errno);
    ::close(out[0]);
    ::close(status[0]);
    return r;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, size_t(n));
  }
  ::close(out[0]);
  const int err = execErrno(status[0]);
  ::close(status[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (err != 0) {
    r.error = argv[0] + ": " + std::strerror(err);
    return r;
  }
  if (WIFEXITED(ws)) r.exitCode = WEXITSTATUS(ws);
  return r;
}

ProcessRunner defaultRunner() {
  return [](const std::vector<std::string>& argv) { return runProcess(argv, true); };
}

void startDetached(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) throw Error("kein Programm angegeben");
  int in[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    throw Error(std::string("Pipe: ") + std::strerror(errno));
  }
  std::vector<char*> args = cArgs(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The middle process only exists to make the program an orphan that init reaps.
    ::setsid();
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    signal(SIGPIPE, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(in[0], 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(status[1]);
  if (pid < 0) {
    const int e = errno;
    ::close(in[1]);
    ::close(status[0]);
    throw Error(std::string("Prozessstart: ") + std::strerror(e));
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  const int err = execErrno(status[0]);
  ::close(status[0]);
  if (err == 0) {
    // A program that never reads its input must not stop us: SIGPIPE is ignored here.
    struct sigaction old {
    }, ign{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    writeAll(in[1], input);
    ::sigaction(SIGPIPE, &old, nullptr);
  }
  ::close(in[1]);
  if (err != 0) throw Error(argv[0] + ": " + std::strerror(err));
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) throw Error("Prozessstart fehlgeschlagen");
}

}  // namespace pelkar
