#include <algorithm>

#include "base/error.h"
#include "base/http_exchange.h"
#include "m365/client/transport.h"

namespace pelkar {

namespace {

class NetTransport : public MsTransport {
 public:
  explicit NetTransport(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  MsResponse roundTrip(const CancelCtx& ctx, const MsRequest& req) override {
    HttpExchange x;
    x.method = req.method;
    x.url = target(req.url);
    x.headers = req.headers;
    x.body = req.body;
    x.answerCap = req.answerCap;
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kMsExchangeLimit);
    if (const auto& deadline = ctx.deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - CancelCtx::Clock::now());
      limit = std::clamp(left, std::chrono::milliseconds(1), limit);
    }
    x.timeout = limit;
    x.cancelled = [&ctx] { return ctx.done(); };
    HttpReply a = http_.exchange(x);
    return MsResponse{a.status, std::move(a.headers), std::move(a.body)};
  }

 private:
  // "https://HOST/PATH?QUERY" → endpoint + "/HOST/PATH?QUERY" when a loopback peer is set.
  std::string target(const std::string& url) const {
    constexpr std::string_view kHttps = "https://";
    if (endpoint_.empty() || url.size() < kHttps.size()) return url;
    std::string rest = url.substr(kHttps.size());
    const size_t end = rest.find_first_of("/?");
    std::transform(rest.begin(), rest.begin() + std::min(end, rest.size()), rest.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return endpoint_ + "/" + rest;
  }

  const std::string endpoint_;
  HttpSession http_;
};

}  // namespace

std::shared_ptr<MsTransport> netTransport(std::string endpoint) {
  return std::make_shared<NetTransport>(std::move(endpoint));
}

}  // namespace pelkar
