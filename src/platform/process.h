#pragma once
// Starting other programs without a shell: every argument reaches the program as it is, so
// names that came over the network can never become commands.

#include <functional>
#include <string>
#include <vector>

namespace pelkar {

struct ProcessResult {
  int exitCode = -1;   // -1 when the program could not start or did not exit normally
  std::string output;  // standard output, with standard error when it was asked for
  std::string error;   // why it could not start; empty otherwise
};

// Runs argv[0] (looked up in PATH) to its end with standard input from /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv, bool withStderr = false);

// Where the readers and the service layer run their programs, so tests can record or script
// them. The default is runProcess.
using ProcessRunner = std::function<ProcessResult(const std::vector<std::string>& argv)>;
ProcessRunner defaultRunner();

// Starts argv[0] (a path or a name in PATH) in a session of its own and returns without
// waiting; no zombie is left behind, as the program is not our child. `input` is written to
// its standard input, which is then closed; that is how secrets reach it without showing in
// any process list. Throws Error when the program cannot be started.
void startDetached(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace pelkar
