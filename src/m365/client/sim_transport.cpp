#include <utility>

#include "base/error.h"
#include "m365/client/transport.h"

namespace pelkar {

namespace {

class SimTransport : public MsTransport {
 public:
  explicit SimTransport(Handler h) : h_(std::move(h)) {}

  MsResponse roundTrip(const CancelCtx& ctx, const MsRequest& req) override {
    std::string_view url = req.url;
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
      url.remove_prefix(scheme + 3);
    }
    const size_t end = url.find_first_of("/?");
    const std::string_view host = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string target = "/sim/" + std::string(host) + std::string(rest);

    Headers headers = req.headers;
    headers.set("Host", "simulator");
    MsResponse out;
    std::optional<Request> sim;
    try {
      sim.emplace(req.method, std::move(target), std::move(headers), req.body);
    } catch (const Error& e) {
      out.status = 400;
      out.body = e.what();
      return out;
    }
    sim->setStopToken(ctx.stopToken());
    sim->setRemoteAddr("127.0.0.1:0");
    ResponseRecorder w;
    h_(w, *sim);
    out.status = w.code();
    out.headers = w.headers();
    out.body = w.body().substr(0, req.answerCap);
    return out;
  }

 private:
  const Handler h_;
};

}  // namespace

std::shared_ptr<MsTransport> simTransport(Handler h) {
  return std::make_shared<SimTransport>(std::move(h));
}

}  // namespace pelkar
