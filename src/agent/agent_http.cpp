/*
 * Sends one POST per call through a long-lived HttpSession and hands back the status and body.
 */
#include "agent/agent_http.h"

#include "base/http_exchange.h"

namespace pelkar {

AgentHttp::AgentHttp(std::string caPEM)
    : session_(std::make_unique<HttpSession>(std::move(caPEM))) {}
// Defaulted here, not in the header, because unique_ptr needs the complete HttpSession to destroy
// it.
AgentHttp::AgentHttp(AgentHttp&&) noexcept = default;
AgentHttp::~AgentHttp() = default;

AgentReply AgentHttp::post(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body) const {
  HttpExchange x;
  x.method = "POST";
  x.url = url;
  for (const auto& [k, v] : headers) x.headers.add(k, v);
  x.body = body;
  x.timeout = std::chrono::seconds(30);
  HttpReply r = session_->exchange(x);
  return {r.status, std::move(r.body)};
}

}  // namespace pelkar
