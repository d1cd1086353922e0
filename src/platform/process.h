#pragma once
// Starting other programs: always an argument vector handed to exec, never a shell, so a
// target that came from a page or a user (a host name, a link) stays one argument whatever
// characters it holds. Children start with no signal blocked, whatever the caller blocks.

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelkar {

// The full path of `name` on PATH (or `name` itself when it holds a "/" and is executable);
// "" when there is none.
std::string findOnPath(const std::string& name);

// Starts `argv` (argv[0] looked up on PATH) and does not wait. The child is reaped in the
// background, so no zombie stays behind. Throws Error "ARGV0 konnte nicht gestartet werden:
// …" when it cannot be started.
void startDetached(const std::vector<std::string>& argv);

struct RunResult {
  int exitCode = -1;   // -1 when a signal ended it
  std::string output;  // standard output and standard error as they came, interleaved
};

// Runs `argv` (looked up on PATH) with standard input from /dev/null and waits for it. A
// program that fails still gives its output. Throws Error as startDetached does.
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
