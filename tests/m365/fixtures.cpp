/*
 * Starts the outside peers as child processes, learns from their output which address they listen
 * on, and stops them again. PeerProcess does the spawning, waiting and killing; the stub and
 * simulator classes add a command line and the marker text to look for. The stub also logs its
 * requests to a file that is read back on demand. EndpointEnv swaps the endpoint variable for its
 * own lifetime.
 */
#include "m365/fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelkar::testing {

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::string& marker) {
  const std::string out = tmp_.file("output.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: descriptor 2 becomes a copy of 1, which by then is the file, so
  // error text ends up in the exception below.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The pointers refer into `argv`, which outlives the call; the list has to end with a null
  // pointer.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  const std::string want = marker + "127.0.0.1:";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (size_t at = text.find(want); at != std::string::npos) {
      const size_t from = at + marker.size();
      const size_t end = text.find_first_not_of("0123456789.:", from);
      if (end != std::string::npos) {
        address_ = text.substr(from, end - from);
        return;
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its number must not be signalled below.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A constructor that throws gets no destructor call, so a child still running is ended here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  throw std::runtime_error(argv[0] + " did not start: " + text);
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int PeerProcess::port() const {
  return std::stoi(address_.substr(address_.rfind(':') + 1));
}

std::vector<std::string> M365Stub::argv(const TempDir& tmp, std::vector<std::string> args,
                                        const Json& script) {
  std::vector<std::string> out = {"/usr/bin/python3",
                                  std::string(PELKAR_SOURCE_DIR) + "/tests/support/m365_stub.py",
                                  "--log", tmp.file("requests.jsonl")};
  if (!script.is_null()) {
    // The temporary stream closes at the end of the statement, so the script is complete before
    // the stub starts.
    std::ofstream(tmp.file("script.json")) << script.dump();
    out.insert(out.end(), {"--script", tmp.file("script.json")});
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

M365Stub::M365Stub(std::vector<std::string> args, const Json& script)
    : proc_(argv(files_, std::move(args), script), "Stub auf http://") {}

std::vector<Json> M365Stub::requests() const {
  std::vector<Json> out;
  std::ifstream in(files_.file("requests.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::vector<Json> M365Stub::requestsTo(const std::string& suffix) const {
  std::vector<Json> out;
  for (Json& r : requests()) {
    if (r["path"].get<std::string>().ends_with(suffix)) out.push_back(std::move(r));
  }
  return out;
}

namespace {

std::string pelkarBin() {
  const char* bin = std::getenv("PELKAR_BIN");
  if (!bin || !*bin) throw std::runtime_error("PELKAR_BIN is not set");
  return bin;
}

}  // namespace

SimProcess::SimProcess()
    : proc_({pelkarBin(), "m365-sim", "--listen", "127.0.0.1:0"},
            "Microsoft-365-Simulator auf http://") {}

EndpointEnv::EndpointEnv(const std::string& value) {
  if (const char* v = std::getenv("PELKAR_M365_ENDPOINT")) {
    // Tells a variable that was unset from one set to empty, so the destructor can restore either.
    had_ = true;
    old_ = v;
  }
  setenv("PELKAR_M365_ENDPOINT", value.c_str(), 1);
}

EndpointEnv::~EndpointEnv() {
  if (had_) {
    setenv("PELKAR_M365_ENDPOINT", old_.c_str(), 1);
  } else {
    unsetenv("PELKAR_M365_ENDPOINT");
  }
}

}  // namespace pelkar::testing
