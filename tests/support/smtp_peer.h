#pragma once
// The python3 peers of the mail tests, each on a free loopback port in its own temp folder
// and stopped by its destructor: the aiosmtpd SMTP peer (tests/support/smtp_peer.py) and
// the http.server webhook receiver (tests/support/webhook_peer.py). What they received is
// read back as JSON records.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_peer.h"
#include "support/temp_dir.h"

namespace pelkar::testing {

class SmtpPeer {
 public:
  // Options as the script takes them ("--starttls", "--auth", …).
  explicit SmtpPeer(std::vector<std::string> options);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return proc_->port(); }
  // The CA that signed the peer's certificate (with "--starttls" or "--implicit-tls").
  std::string caFile() const { return tmp_.file("ca.pem"); }
  // Every delivery so far, oldest first.
  std::vector<nlohmann::json> records() const;

 private:
  TempDir tmp_;
  std::unique_ptr<PythonPeer> proc_;
};

// Answers every POST with `status`; each POST becomes {"path","contentType","body"}.
class WebhookPeer {
 public:
  explicit WebhookPeer(int status = 200);
  ~WebhookPeer();
  WebhookPeer(const WebhookPeer&) = delete;
  WebhookPeer& operator=(const WebhookPeer&) = delete;

  int port() const { return proc_->port(); }
  std::string url(const std::string& path) const;  // "http://127.0.0.1:PORT" + path
  std::vector<nlohmann::json> posts() const;
  // The posts once there are at least `n`, or what arrived within `limit`.
  std::vector<nlohmann::json> waitFor(
      size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  TempDir tmp_;
  std::unique_ptr<PythonPeer> proc_;
};

}  // namespace pelkar::testing
