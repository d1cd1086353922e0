#pragma once
// Plain TCP for the line and binary protocols that are not HTTP (RFB, the gateway's links):
// a blocking connection with deadlines, dialled with a time-out or taken from a listener.
// Both give base/http's `Conn`, so that code above base sees one connection type whatever
// made it; Asio stays inside base.
//
// Threads: one thread may read while another writes; close() (of a connection or a listener)
// may come from any thread and ends a read, write or accept that is blocked in it at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace pelkar {

// A connection made here. Besides the contract of `Conn`: a read or write after close() from
// this side throws Error with std::errc::operation_canceled ("Verbindung wurde geschlossen"),
// so that a reader can tell its own close apart from the peer's end (read returns 0) and
// from a time-out (std::errc::timed_out).
//
// Dials "host:port" and waits at most `timeout` for the connection (resolving included);
// a stop request on `stop` gives up at once. Throws Error with the system's reason.
std::unique_ptr<Conn> tcpDial(std::string_view address, std::chrono::milliseconds timeout,
                              std::stop_token stop = {});

// A listening socket. accept() blocks until a connection arrives and returns it; it throws
// Error once close() was called or the socket fails.
class TcpListener {
 public:
  // Listens on "host:port" (port 0 picks a free one). Throws Error when it cannot.
  explicit TcpListener(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::unique_ptr<Conn> accept();
  void close();  // idempotent
  // The address actually bound, "127.0.0.1:41234".
  const std::string& address() const;
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelkar
