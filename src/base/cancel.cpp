/*
 * Answers whether a call may go on, from its stop token and optional deadline, and waits under
 * both.
 */
#include "base/cancel.h"

#include <condition_variable>
#include <mutex>

#include "base/error.h"

namespace pelkar {

CancelCtx CancelCtx::withTimeout(Clock::duration limit) const {
  CancelCtx out = *this;
  const Clock::time_point at = Clock::now() + limit;
  // Nested limits only shrink: 10 s inside 30 s gives 10 s, and 30 s inside 10 s stays at 10 s.
  if (!out.deadline_ || at < *out.deadline_) out.deadline_ = at;
  return out;
}

std::string_view CancelCtx::reason() const {
  if (stop_.stop_requested()) return "Vorgang abgebrochen";
  if (deadline_ && Clock::now() >= *deadline_) return "Zeitlimit überschritten";
  return {};
}

void CancelCtx::check() const {
  if (std::string_view why = reason(); !why.empty()) throw Error(std::string(why));
}

bool CancelCtx::sleepFor(Clock::duration d) const {
  const Clock::time_point wanted = Clock::now() + d;
  const Clock::time_point until = deadline_ && *deadline_ < wanted ? *deadline_ : wanted;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = stop_;
  // The predicate stays false, so a spurious wakeup waits on; only the stop or `until` ends it.
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop_.stop_requested() && until == wanted && Clock::now() >= wanted;
}

}  // namespace pelkar
