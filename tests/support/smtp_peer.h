#pragma once
// The aiosmtpd peer (tests/support/smtp_peer.py) started on a free loopback port in its own
// temp folder; stopped by the destructor. Its deliveries are read back as JSON records.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace pelkar::testing {

class SmtpPeer {
 public:
  // Options as the script takes them ("--starttls", "--auth", …).
  explicit SmtpPeer(std::vector<std::string> options);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  // The CA that signed the peer's certificate (with "--starttls" or "--implicit-tls").
  std::string caFile() const { return tmp_.file("ca.pem"); }
  // Every delivery so far, oldest first.
  std::vector<nlohmann::json> records() const;

 private:
  TempDir tmp_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pelkar::testing
