#pragma once
// Outgoing HTTP(S) for clients that talk to one service many times: beside what httpCall
// gives (a time limit for the whole exchange, TLS verified, no redirects, a capped answer)
// the answer's header fields, cancellation while the exchange runs, and finished connections
// kept for the next exchange, so a series of sequential requests shares one connection. An
// answer longer than the cap is cut there (the rest is not read) and marked, not refused.
//
// An HttpSession is safe for concurrent use; each exchange takes a handle of its own from the
// session's pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/tls_pin.h"

namespace pelkar {

struct HttpExchange {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers;
  std::string body;  // sent unless the method is GET or HEAD and it is empty
  std::chrono::milliseconds timeout{60000};  // the whole exchange, connect to last byte
  size_t answerCap = SIZE_MAX;               // bytes of the answer body kept
  // Asked while the exchange runs; true ends it at once (Error "Vorgang abgebrochen").
  std::function<bool()> cancelled;
  // Beside the whole exchange's limit: the wait for the answer's header fields once the
  // request is sent, and connecting with the TLS handshake (0: only `timeout`).
  std::chrono::milliseconds headerWait{0};
  std::chrono::milliseconds connectLimit{0};
  bool noProxy = false;  // connect directly, whatever proxy the environment names
  // When set, the answer body goes to it piece by piece as it arrives, with the status and
  // header fields already received, instead of into `body` (answerCap does not apply). An
  // exception it throws ends the exchange and is thrown by exchange().
  std::function<void(const struct HttpReply& head, std::string_view chunk)> sink;
};

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body went on past answerCap
};

class HttpSession {
 public:
  // `extraCaPEM`: certificates trusted beside the system's roots (a self-signed server's own).
  // `tls`: a pin (base/tls_pin.h) replaces the ordinary verification and the host-name check;
  // a refusal by it throws Error with the pin check's reason.
  explicit HttpSession(std::string extraCaPEM = {}, ClientTLS tls = {});
  // At most this many finished exchanges keep their connections for reuse (and each at most
  // this many connections); by default every one is kept with libcurl's own cache size.
  void setMaxIdle(size_t perHost);
  // true: HTTP/2 where a TLS server offers it (ALPN), HTTP/1.1 otherwise and over plain
  // http; false: HTTP/1.1 only. Until it is called the library's own choice applies.
  void setHttp2(bool on);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // One exchange. Throws Error when no complete answer arrived (no connection, TLS refused,
  // time limit, cancelled): the library's reason, never a header value or the body.
  HttpReply exchange(const HttpExchange& req);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace pelkar
