#pragma once
// The cancellation context of an outgoing call: a stop token (a server shutdown, a client that
// went away) plus an optional deadline. A caller derives a shorter limit for a part of its work
// (a sync, a poll, a mail route); the callee checks it between steps and while it waits.
//
// A CancelCtx is a small value: copy it freely and read it from any thread.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

namespace pelkar {

class CancelCtx {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  CancelCtx() = default;
  explicit CancelCtx(std::stop_token stop) : stop_(std::move(stop)) {}

  // The same context with a deadline at most `limit` from now; an earlier deadline stays.
  CancelCtx withTimeout(Clock::duration limit) const;

  const std::stop_token& stopToken() const { return stop_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // Why the call must end, in the words a user reads: "Vorgang abgebrochen" once the stop was
  // requested (this wins when both hold), "Zeitlimit überschritten" once the deadline passed,
  // empty while the call may go on.
  std::string_view reason() const;
  bool done() const { return !reason().empty(); }
  // Throws Error with reason() when the call must end.
  void check() const;
  // Waits `d`, ending early at the stop or the deadline; true when the whole wait passed.
  bool sleepFor(Clock::duration d) const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace pelkar
