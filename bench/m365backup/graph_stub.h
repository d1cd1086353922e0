#pragma once
// A Graph client whose transport answers in this process: the token request with a token
// that stays valid for the whole run, every other request through `answer`. The figures
// then measure the client's own work, not a peer's.

#include <functional>
#include <memory>
#include <string>

#include "base/http_exchange.h"
#include "m365backup/service/graph.h"

namespace pelkar::bench {

inline std::shared_ptr<mbGraph> stubGraph(mbClock& clock,
                                          std::function<HttpReply(const HttpExchange&)> answer) {
  mbCreds creds;
  creds.ClientID = "bench";
  creds.Secret = "bench";
  std::shared_ptr<mbGraph> g = mbNewGraph("contoso", 1e9, creds, clock);
  g->transport = [answer = std::move(answer)](const HttpExchange& req) {
    if (req.url.find("/oauth2/v2.0/token") != std::string::npos) {
      HttpReply r;
      r.status = 200;
      r.body = R"({"access_token":"t","expires_in":3599})";
      return r;
    }
    return answer(req);
  };
  return g;
}

}  // namespace pelkar::bench
