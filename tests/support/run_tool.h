#pragma once
// Running an outside program from a test: the independent readers (python3, qpdf, openssl …)
// that check what the program wrote.

#include <string>

namespace pelkar::testing {

struct ToolResult {
  int status = -1;  // the command's exit code
  std::string out;  // standard output, and standard error unless left out
};

// Runs a shell command line.
ToolResult runTool(const std::string& command, bool withStderr = true);

}  // namespace pelkar::testing
