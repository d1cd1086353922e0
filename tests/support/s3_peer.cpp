/*
 * Runs a moto_server child on a loopback port for as long as a MotoServer object lives, and points
 * AWS command-line calls at it. The constructor looks the program up on PATH, forks, and returns
 * only once a TCP connect to the port succeeds; the destructor kills and reaps the child. A pid_
 * above zero means a child is still to be reaped.
 */
#include "support/s3_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/eventually.h"

namespace pelkar::testing {

namespace {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry is passed over, so PATH "/a::/b" looks in /a and then in /b, not in the
    // current directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

MotoServer::MotoServer() {
  const std::string moto = findOnPath("moto_server");
  if (moto.empty()) {
    throw std::runtime_error(
        "moto_server nicht gefunden – der S3-Testpartner (moto 5.2.1 mit Server-Teil) fehlt, "
        "siehe README");
  }
  port_ = held_.port();
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const std::string port = std::to_string(port_);
    std::vector<std::string> args{moto, "-H", "127.0.0.1", "-p", port};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed; _exit ends the child without running the exit handlers it
    // inherited from the test program.
    _exit(127);
  }
  // Its imports alone take seconds on a quiet machine, and many times that on a busy one.
  // The port is held for it, so whoever answers there is moto.
  bool ended = false;
  const bool up = testing::eventually([&] {
    // An early exit ends the wait at once; waitpid has then reaped the child, so its pid must not
    // be signalled any more.
    ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended || answers(port_);
  });
  if (up && !ended) return;
  if (ended) pid_ = -1;
  if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("moto_server startet nicht");
}

MotoServer::~MotoServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

ToolResult MotoServer::s3api(const std::string& args, const std::string& endpoint) const {
  // args is pasted in as it stands, so quoting is up to the caller.
  return runTool(
      "AWS_ACCESS_KEY_ID=test AWS_SECRET_ACCESS_KEY=test AWS_DEFAULT_REGION=us-east-1 "
      "AWS_EC2_METADATA_DISABLED=true aws --endpoint-url " +
          (endpoint.empty() ? this->endpoint() : endpoint) + " s3api " + args,
      false);
}

}  // namespace pelkar::testing
