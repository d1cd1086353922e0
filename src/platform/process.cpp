#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"

extern char** environ;

namespace pelkar {
namespace {

std::string startError(const std::string& program, int err) {
  std::string why;
  switch (err) {
    case ENOENT:
      why = "Programm nicht gefunden";
      break;
    case EACCES:
      why = "keine Berechtigung";
      break;
    default:
      why = std::strerror(err);
  }
  return fmt::format("{} konnte nicht gestartet werden: {}", program, why);
}

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// What every spawned child gets: no blocked signal, default dispositions for the stop
// signals, and none of our descriptors beyond the three standard ones (a listening socket
// kept open by a child would hold the server's port after we end).
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGINT);
    sigaddset(&deflt, SIGTERM);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

pid_t spawn(const std::vector<std::string>& argv, SpawnSetup& setup) {
  if (argv.empty()) throw Error("kein Programm angegeben");
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::vector<char*> args = cArgs(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) throw Error(startError(argv[0], rc));
  return pid;
}

int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A descriptor moved to 10 or above, so that placing others at 3 and 4 cannot hit it.
int highFd(int fd) {
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  int err = errno;
  close(fd);
  if (high < 0) throw Error(fmt::format("Pipe: {}", std::strerror(err)));
  return high;
}

}  // namespace

std::string findOnPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

void startDetached(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) throw Error("kein Programm angegeben");
  int in[2], st[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw Error(startError(argv[0], errno));
  if (pipe2(st, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw Error(startError(argv[0], errno));
  }
  std::vector<char*> args = cArgs(argv);
  pid_t middle = fork();
  if (middle == 0) {
    // Only async-signal-safe calls from here on: another thread may hold any lock. The
    // middle process only exists to make the program an orphan that init reaps.
    setsid();
    pid_t grand = fork();
    if (grand != 0) _exit(grand < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    close_range(3, static_cast<unsigned>(st[1]) - 1, 0);
    close_range(static_cast<unsigned>(st[1]) + 1, ~0U, 0);
    execvp(args[0], args.data());
    int e = errno;
    ssize_t ignored = write(st[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  const int forkErr = errno;
  close(in[0]);
  close(st[1]);
  if (middle < 0) {
    close(in[1]);
    close(st[0]);
    throw Error(startError(argv[0], forkErr));
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = read(st[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  close(st[0]);
  if (n == static_cast<ssize_t>(sizeof execErr) || exitCodeOf(status) != 0) {
    close(in[1]);
    throw Error(startError(argv[0], n == static_cast<ssize_t>(sizeof execErr) ? execErr : ECHILD));
  }
  if (!input.empty()) {
    // A program that never reads its input must not stop us: the write ignores SIGPIPE.
    struct sigaction old {
    }, ign{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    for (size_t done = 0; done < input.size();) {
      const ssize_t w = write(in[1], input.data() + done, input.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += size_t(w);
    }
    sigaction(SIGPIPE, &old, nullptr);
  }
  close(in[1]);
}

ProcessResult runProcess(const std::vector<std::string>& argv, bool withStderr) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "kein Programm angegeben";
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = startError(argv[0], errno);
    return result;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  if (withStderr) {
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  try {
    pid = spawn(argv, setup);
  } catch (const Error& e) {
    close(fds[0]);
    close(fds[1]);
    result.error = e.what();
    return result;
  }
  close(fds[1]);
  char buf[4096];
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

ProcessRunner defaultRunner() {
  return [](const std::vector<std::string>& argv) { return runProcess(argv, true); };
}

RunResult runCapture(const std::vector<std::string>& argv) {
  ProcessResult r = runProcess(argv, true);
  if (!r.error.empty()) throw Error(r.error);
  return {r.exitCode, std::move(r.output)};
}

PipedChild startPiped(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("kein Programm angegeben");
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw Error(startError(argv[0], errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw Error(startError(argv[0], errno));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    throw Error(startError(argv[0], errno));
  }
  const int childIn = highFd(in[0]), childOut = highFd(out[1]), errWrite = highFd(err[1]);
  std::vector<char*> args = cArgs(argv);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: another thread may hold any lock.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The child must not outlive us: a console that is stopped from outside (its server
    // replaced by another build) takes its window along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(childIn, 3);
    dup2(childOut, 4);
    close_range(5, static_cast<unsigned>(errWrite) - 1, 0);
    close_range(static_cast<unsigned>(errWrite) + 1, ~0U, 0);
    execv(args[0], args.data());
    int e = errno;
    ssize_t ignored = write(errWrite, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  const int forkErr = errno;
  close(childIn);
  close(childOut);
  close(errWrite);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0]}) close(fd);
    throw Error(startError(argv[0], forkErr));
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = read(err[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  close(err[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    close(in[1]);
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    throw Error(startError(argv[0], execErr));
  }
  return PipedChild{pid, in[1], out[0]};
}

pid_t startAsUser(const std::vector<std::string>& argv, const UserStart& who) {
  if (argv.empty()) throw Error("kein Programm angegeben");
  // Everything the child needs is made here: between fork and exec in a threaded process
  // only plain system calls are safe (no allocation, no reading /etc/group).
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(who.user.c_str(), who.gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (::getgrouplist(who.user.c_str(), who.gid, groups.data(), &count) < 0) {
      throw Error(fmt::format("{} konnte nicht gestartet werden: Gruppen von {} nicht lesbar",
                              argv[0], who.user));
    }
  }
  groups.resize(size_t(count));
  std::vector<char*> args = cArgs(argv);
  std::vector<char*> envp = cArgs(who.env);
  const std::string home = who.home.empty() ? "/" : who.home;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (who.outFd >= 0) {
      ::dup2(who.outFd, 1);
      ::dup2(who.outFd, 2);
    } else {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::close_range(3, ~0U, 0);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
      ::_exit(126);
    }
    // A dropped user must not be able to climb back.
    if (who.uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) ::_exit(126);
    if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw Error(startError(argv[0], err));
  return pid;
}

bool waitChild(pid_t pid, int timeoutMs, int& exitCode) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (r == pid) {
      exitCode = exitCodeOf(status);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      exitCode = -1;
      return true;
    }
    if (timeoutMs >= 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace pelkar
