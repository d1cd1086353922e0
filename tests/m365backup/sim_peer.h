/*
 * Starts the simulator as a child process and learns its address from what it prints. The
 * constructor sends the child's output to a file in a temporary directory and polls that file
 * until the address appears, so address() is ready once construction succeeds; the destructor ends
 * the child.
 */
#pragma once
// `pelkar m365-sim` of the built executable ($PELKAR_BIN) as a server of its own on a free
// loopback port, for the backup tests that run against the simulated tenant.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace pelkar::testing {

class MbSimPeer {
 public:
  MbSimPeer() {
    const char* bin = std::getenv("PELKAR_BIN");
    if (!bin || !*bin) throw std::runtime_error("PELKAR_BIN fehlt");
    const std::string out = dir_.file("ausgabe.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that error output lands in the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {bin, "m365-sim", "--listen", "127.0.0.1:0"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, bin, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("Simulator startet nicht");
    const std::string marker = "Microsoft-365-Simulator auf http://";
    // Waits up to 600 times 100 ms, about a minute, and rereads the whole file each round.
    for (int i = 0; i < 600 && address_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(out);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (const size_t at = text.find(marker); at != std::string::npos) {
        const size_t from = at + marker.size(), end = text.find('/', from);
        if (end != std::string::npos) address_ = text.substr(from, end - from);
      }
    }
    if (address_.empty()) throw std::runtime_error("Simulator meldet keine Adresse");
  }
  ~MbSimPeer() {
    kill(pid_, SIGTERM);
    // Reaps the child before dir_, which holds its output file, is destroyed.
    waitpid(pid_, nullptr, 0);
  }
  MbSimPeer(const MbSimPeer&) = delete;
  MbSimPeer& operator=(const MbSimPeer&) = delete;
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace pelkar::testing
