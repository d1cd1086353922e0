// A connection a handler took over; see hijack.h.

#include "base/http/hijack.h"

#include <poll.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/error.h"

namespace pelkar::http_internal {

namespace {

// A connection handed over to a handler. Its owner may read on one thread while others
// write, as a WebSocket link does. Over plain TCP the socket allows that; one TLS stream does
// not, so there the stream is used only under `tlsMu_` and never waits on the network:
// a read that finds nothing waits for the socket outside the lock, and the records a call
// makes are queued under it and sent under `sendMu_`, which keeps them in order.
class HijackedConn : public Conn {
 public:
  HijackedConn(std::shared_ptr<Connection> c, std::string pending)
      : c_(std::move(c)), pending_(std::move(pending)), tls_(c_->t->isTls()) {
    DeadlineSocket& s = c_->t->socket();
    s.readDeadline = s.writeDeadline = kNever;
    s.writeStall = milliseconds(0);
    s.onWait = nullptr;
    s.interruptFd = -1;
    s.noWait = false;
    s.beforeWait = nullptr;
  }
  ~HijackedConn() override { c_->close(); }

  size_t read(char* buf, size_t size) override {
    if (closed_ || size == 0) return 0;
    if (pos_ < pending_.size()) {
      size_t n = std::min(size, pending_.size() - pos_);
      pending_.copy(buf, n, pos_);
      pos_ += n;
      return n;
    }
    DeadlineSocket& s = c_->t->socket();
    const Clock::time_point deadline = deadlineAfter(Clock::now(), readTimeout_);
    error_code ec;
    size_t n = 0;
    if (!tls_) {
      s.readDeadline = deadline;
      n = c_->t->readSome(buf, size, ec);
    } else {
      for (;;) {
        bool answered;
        {
          std::lock_guard lock(tlsMu_);
          NoWaitScope noWait(s);
          c_->t->captureInto(queued_, [&] { n = c_->t->readSome(buf, size, ec); });
          answered = !queued_.empty();
        }
        // Reading can make records of its own (alerts, key updates).
        if (answered) sendQueued();
        if (ec != asio::error::would_block) break;
        if (!s.waitReady(POLLIN, deadline, ec)) break;
      }
    }
    if (ec == asio::error::eof || (ec && closed_)) return 0;
    if (ec) throw failure("Lesen", ec);
    return n;
  }

  void write(std::string_view data) override {
    if (closed_) throw Error("Die Verbindung ist geschlossen");
    const Clock::time_point deadline = deadlineAfter(Clock::now(), writeTimeout_);
    error_code ec;
    if (!tls_) {
      c_->t->socket().writeDeadline = deadline;
      c_->t->writeAll(data, ec);
    } else {
      std::lock_guard sendLock(sendMu_);
      {
        std::lock_guard lock(tlsMu_);
        c_->t->captureInto(queued_, [&] { c_->t->writeAll(data, ec); });
      }
      if (!ec) sendQueuedLocked(deadline, ec);
    }
    if (ec) throw failure("Schreiben", ec);
  }

  void close() override {
    closed_ = true;
    c_->interrupt();
  }

  void setReadTimeout(milliseconds t) override { readTimeout_ = t; }
  void setWriteTimeout(milliseconds t) override { writeTimeout_ = t; }
  const std::string& remoteAddr() const override { return c_->remote; }
  bool tls() const override { return tls_; }

 private:
  static Error failure(std::string_view what, const error_code& ec) {
    if (ec == asio::error::timed_out) {
      return Error(fmt::format("Zeitüberschreitung beim {}", what),
                   std::make_error_code(std::errc::timed_out));
    }
    return Error(fmt::format("Verbindungsfehler beim {}: {}", what, ec.message()));
  }

  void sendQueued() {
    std::lock_guard sendLock(sendMu_);
    error_code ec;
    sendQueuedLocked(deadlineAfter(Clock::now(), writeTimeout_), ec);
    if (ec) throw failure("Schreiben", ec);
  }

  // Under sendMu_: what every call so far queued, in the order they queued it.
  void sendQueuedLocked(Clock::time_point deadline, error_code& ec) {
    std::string out;
    {
      std::lock_guard lock(tlsMu_);
      out.swap(queued_);
    }
    c_->t->socket().sendAll(out, deadline, ec);
  }

  std::shared_ptr<Connection> c_;
  std::string pending_;
  size_t pos_ = 0;
  const bool tls_;
  std::atomic<milliseconds> readTimeout_{milliseconds(0)};
  std::atomic<milliseconds> writeTimeout_{milliseconds(0)};
  std::atomic<bool> closed_{false};
  std::mutex sendMu_;   // taken before tlsMu_: one sender at a time, records in order
  std::mutex tlsMu_;    // the TLS stream, `queued_` and the socket's members it uses
  std::string queued_;  // records made and not yet sent
};

}  // namespace

std::unique_ptr<Conn> takeOver(std::shared_ptr<Connection> c, std::string pending) {
  return std::make_unique<HijackedConn>(std::move(c), std::move(pending));
}

}  // namespace pelkar::http_internal
