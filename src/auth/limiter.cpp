#include "auth/limiter.h"

#include "base/text.h"

namespace pelkar {

std::string limitKey(const LimitRule& rule, std::string_view subject) {
  std::string key(rule.prefix);
  if (rule.fold) {
    key += toLower(trimSpace(subject));
  } else {
    key += subject;
  }
  return key;
}

Limiter::Limiter(Clock clock, std::chrono::nanoseconds keep, size_t maxKeys)
    : clock_(std::move(clock)), keep_(keep), maxKeys_(maxKeys < 1 ? 1 : maxKeys) {}

bool Limiter::blocked(std::string_view key, int n, std::chrono::nanoseconds window) {
  TimePoint now = clock_();
  std::lock_guard lock(mu_);
  return blockedLocked(key, n, window, now);
}

bool Limiter::blockedLocked(std::string_view key, int n, std::chrono::nanoseconds window,
                            TimePoint now) const {
  auto it = hits_.find(key);
  if (it == hits_.end()) return n <= 0;
  int count = 0;
  for (TimePoint t : it->second->at) {
    if (now - t < window) ++count;
  }
  return count >= n;
}

void Limiter::fail(std::string_view key) {
  TimePoint now = clock_();
  std::lock_guard lock(mu_);
  failLocked(key, now);
}

void Limiter::failLocked(std::string_view key, TimePoint now) {
  dropStale(now);
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    order_.push_front(Hits{std::string(key), {}});
    hits_.emplace(order_.front().key, order_.begin());
    if (hits_.size() > maxKeys_) {
      // The least recently recorded key goes first: whoever floods the map with fresh keys
      // pushes out only its own older ones once the quiet keys are gone.
      hits_.erase(order_.back().key);
      order_.pop_back();
    }
  } else {
    order_.splice(order_.begin(), order_, it->second);
  }
  std::vector<TimePoint>& at = order_.front().at;
  at.push_back(now);
  if (at.size() > kLimiterEntriesPerKey) {
    at.erase(at.begin(), at.end() - kLimiterEntriesPerKey);
  }
}

bool Limiter::allow(std::string_view key, int n, std::chrono::nanoseconds window) {
  // One hold for both steps, so that a burst of simultaneous requests cannot all take the
  // last slot.
  TimePoint now = clock_();
  std::lock_guard lock(mu_);
  if (blockedLocked(key, n, window, now)) return false;
  failLocked(key, now);
  return true;
}

void Limiter::dropStale(TimePoint now) {
  // The list is in order of the newest entry, so the stale keys are all at its end.
  while (!order_.empty() && now - order_.back().at.back() >= keep_) {
    hits_.erase(order_.back().key);
    order_.pop_back();
  }
}

size_t Limiter::keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

size_t Limiter::entries(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(key);
  return it == hits_.end() ? 0 : it->second->at.size();
}

}  // namespace pelkar
