#pragma once
// The S3 peer of the tests: a moto server (5.2.1, with its server part) on a free loopback
// port, with versions and Object Lock, and the AWS command line as the independent reader of
// what the service wrote. moto is no Debian package; its absence fails the test with the
// German message below rather than skipping it (see README, tests).

#include <string>

#include "support/ports.h"
#include "support/run_tool.h"

namespace pelkar::testing {

class MotoServer {
 public:
  // Throws std::runtime_error "moto_server nicht gefunden – …" when it is not on PATH, or
  // "moto_server startet nicht" when it does not answer within two minutes.
  MotoServer();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // `aws s3api ARGS` against `endpoint` (this server's by default) with the test credentials;
  // standard error is left out of the output.
  ToolResult s3api(const std::string& args, const std::string& endpoint = "") const;

 private:
  HeldPort held_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace pelkar::testing
