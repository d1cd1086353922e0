/*
 * Starts a script under python3 with its standard output on a pipe and blocks until the first line
 * gives the port; readJsonLines parses a record file separately.
 */
#include "support/python_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace pelkar::testing {

PythonPeer::PythonPeer(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"/usr/bin/python3", std::string(PELKAR_SOURCE_DIR "/tests/support/") + script});
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held this end open, fgets would wait forever for a child that died without
  // printing.
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[128] = {};
  if (!out || !fgets(line, sizeof line, out) || sscanf(line, "PORT %d", &port_) != 1) {
    if (out) fclose(out);
    // No destructor follows a throwing constructor, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Testgegenstelle " + script + " startet nicht");
  }
  fclose(out);
}

PythonPeer::~PythonPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<nlohmann::json> readJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace pelkar::testing
