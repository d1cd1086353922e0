/*
 * Wraps two Python helper processes whose received data comes back through JSON-lines files in a
 * temp folder. Each constructor passes the record file's path on the command line, and each read
 * parses that file afresh, so no received data is cached here.
 */
#include "support/smtp_peer.h"

#include <memory>

namespace pelkar::testing {

namespace {

std::vector<std::string> withFiles(const TempDir& tmp, std::vector<std::string> options) {
  options.insert(options.begin(), {"--record", tmp.file("record.jsonl"), "--certs", tmp.path()});
  return options;
}

}  // namespace

// tmp_ is declared before proc_, so the folder exists when its paths are built here, and the
// process is destroyed before the folder is removed.
SmtpPeer::SmtpPeer(std::vector<std::string> options)
    : proc_(std::make_unique<PythonPeer>("smtp_peer.py", withFiles(tmp_, std::move(options)))) {}

SmtpPeer::~SmtpPeer() = default;

std::vector<nlohmann::json> SmtpPeer::records() const {
  return readJsonLines(tmp_.file("record.jsonl"));
}

WebhookPeer::WebhookPeer(int status)
    : proc_(std::make_unique<PythonPeer>(
          "webhook_peer.py", std::vector<std::string>{"--record", tmp_.file("posts.jsonl"),
                                                      "--status", std::to_string(status)})) {}

WebhookPeer::~WebhookPeer() = default;

std::string WebhookPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<nlohmann::json> WebhookPeer::posts() const {
  return readJsonLines(tmp_.file("posts.jsonl"));
}

std::vector<nlohmann::json> WebhookPeer::waitFor(size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<nlohmann::json> got = posts();
  // Returns more than n records when more have arrived, and fewer once the limit has passed; with
  // n of 0 the first read is enough.
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = posts();
  }
  return got;
}

}  // namespace pelkar::testing
