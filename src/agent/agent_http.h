#pragma once
// The agent's HTTP client: TLS 1.2 or newer against the system's roots plus the certificates
// of an extra PEM file, the proxy from the environment, 30 seconds per request.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelkar {

class HttpSession;

struct AgentReply {
  int status = 0;
  std::string body;
};

class AgentHttp {
 public:
  // `caPEM` is the extra file's content ("" for the system roots alone).
  explicit AgentHttp(std::string caPEM = {});
  AgentHttp(AgentHttp&&) noexcept;
  ~AgentHttp();
  // Throws Error with libcurl's reason when no answer arrived.
  AgentReply post(const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) const;

 private:
  std::unique_ptr<HttpSession> session_;
};

}  // namespace pelkar
