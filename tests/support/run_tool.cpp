/*
 * Runs a command line through popen, gathers its output up to end of file, then takes the exit
 * code from pclose.
 */
#include "support/run_tool.h"

#include <sys/wait.h>

#include <cstdio>

namespace pelkar::testing {

ToolResult runTool(const std::string& command, bool withStderr) {
  ToolResult r;
  FILE* p = popen((command + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  // A shell ended by a signal has no exit code and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace pelkar::testing
