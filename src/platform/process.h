#pragma once
// Starting other programs: always an argument vector handed to exec, never a shell, so a
// target that came from a page, a user or the network (a host name, a link, a service name)
// stays one argument whatever characters it holds. Children start with no signal blocked,
// whatever the caller blocks, and with none of our descriptors beyond the standard three.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace pelkar {

// The full path of `name` on PATH (or `name` itself when it holds a "/" and is executable);
// "" when there is none.
std::string findOnPath(const std::string& name);

// Starts `argv` (argv[0] looked up on PATH) in a session of its own and does not wait; no
// zombie stays behind, as the program is not our child. `input` is written to its standard
// input, which is then closed: that is how secrets reach it without showing in any process
// list. Throws Error "ARGV0 konnte nicht gestartet werden: …" when it cannot be started.
void startDetached(const std::vector<std::string>& argv, const std::string& input = "");

// Who a child started by startAsUser runs as, and with what.
struct UserStart {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;              // for the supplementary groups
  std::string home;              // the working folder; "/" when it cannot be entered
  std::vector<std::string> env;  // the child's whole environment, none of ours
  int outFd = -1;                // when >= 0: the child's standard output and error
};

// Starts `argv[0]` (a path) with `argv` as another user: the user's groups, then its group
// and user id, checked afterwards (a child that could become root again ends with code
// 126 before exec). Needs root. Not detached: the caller waits for it (waitChild). Throws
// Error as startDetached does when the groups cannot be read or fork fails.
pid_t startAsUser(const std::vector<std::string>& argv, const UserStart& who);

struct ProcessResult {
  int exitCode = -1;   // -1 when the program could not start or a signal ended it
  std::string output;  // standard output, with standard error when it was asked for
  std::string error;   // why it could not start; empty otherwise
};

// Runs `argv` (looked up on PATH) to its end with standard input from /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv, bool withStderr = false);

// Where the readers and the service layer run their programs, so tests can record or script
// them. The default is runProcess with standard error.
using ProcessRunner = std::function<ProcessResult(const std::vector<std::string>& argv)>;
ProcessRunner defaultRunner();

struct RunResult {
  int exitCode = -1;   // -1 when a signal ended it
  std::string output;  // standard output and standard error as they came, interleaved
};

// runProcess with standard error, for callers that treat a program that cannot start as an
// error: throws Error as startDetached does. A program that fails still gives its output.
RunResult runCapture(const std::vector<std::string>& argv);

// A child that talks to us over two pipes placed at its descriptors 3 (it reads) and 4 (it
// writes), and that the kernel ends when the thread that started it ends.
struct PipedChild {
  pid_t pid = -1;
  int toChild = -1;    // our end of its descriptor 3
  int fromChild = -1;  // our end of its descriptor 4
};

// Starts `argv[0]` (a path) with `argv`. Throws Error as startDetached does; the descriptors
// are the caller's to close.
PipedChild startPiped(const std::vector<std::string>& argv);

// Waits for `pid` to end, at most `timeoutMs` (negative: without limit). True when it ended;
// `exitCode` is then its code, or -1 when a signal ended it.
bool waitChild(pid_t pid, int timeoutMs, int& exitCode);

}  // namespace pelkar
