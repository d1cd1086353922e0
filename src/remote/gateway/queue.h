#pragma once
// The small synchronisation pieces of a running session: a signal that is closed once (the
// session's end) and bounded queues for its viewer (texts, and screen frames shared with the
// recording). All carry their own leaf locks, so they may be used with or without the gateway
// mutex held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelkar {

class rgwSignal {
 public:
  // Closes the signal; later calls do nothing. Returns whether this call closed it.
  bool close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until the signal is closed (true) or `d` passes (false).
  bool waitFor(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// A wake-up shared by the queues one reader serves: every push notifies it, so the reader
// waits for either queue in one place. seq() before looking at the queues, then wait(seen)
// returns at once when something was pushed meanwhile.
class rgwWake {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  uint64_t seq() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  void wait(uint64_t seen, std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return n_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t n_ = 0;
};

// One screen frame as the worker sent it, shared read-only by the viewer's queue and the
// recording, so that a 200 KB frame is never copied between them.
using rgwFrame = std::shared_ptr<const std::string>;

// The buffers of the frames one worker link reads. Whoever lets go of a frame last (the
// viewer's writer, the recording, or the hub when it drops the frame) hands its buffer back,
// and the link reads its next frame into it, so that a stream of 200 KB frames costs no
// fresh memory, no page faults and no trimming of the heap per frame. Safe for any threads;
// frames may outlive the pool.
class rgwFramePool : public std::enable_shared_from_this<rgwFramePool> {
 public:
  // A spare buffer (empty, with its room) or, when none is spare, an empty string.
  std::string take() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }
  // Shares `bytes` as a frame whose buffer comes back here once the last holder lets go.
  rgwFrame wrap(std::string bytes) {
    std::weak_ptr<rgwFramePool> pool = weak_from_this();
    return rgwFrame(new std::string(std::move(bytes)), [pool](const std::string* p) {
      // The string was made here, not const, so its buffer may be taken before delete.
      std::string* own = const_cast<std::string*>(p);
      if (auto keep = pool.lock()) keep->put(std::move(*own));
      delete own;
    });
  }

  // Buffers come back as fast as frames are taken, so a few spare ones cover the bursts.
  static constexpr size_t kSpare = 4;
  // Larger buffers (a rare huge frame) go back to the heap rather than stay, and small ones
  // (a string whose buffer moved on) are not worth a place.
  static constexpr size_t kRoomMax = 2u << 20;
  static constexpr size_t kRoomMin = 4096;

  // Keeps the room of `s` for a later take (a buffer that held a text message, say). Its
  // bytes stay: a read overwrites them and need not fill them first.
  void put(std::string s) {
    if (s.capacity() > kRoomMax || s.capacity() < kRoomMin) return;
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpare) spare_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> spare_;
};

// A bounded queue of T (byte strings or shared frames) for one reader.
template <typename T>
class rgwBoundedQueue {
 public:
  explicit rgwBoundedQueue(size_t cap) : cap_(cap) {}

  // Queues `m` when there is room; false (and `m` dropped) when the queue is full.
  bool tryPush(T m) {
    std::shared_ptr<rgwWake> wake;
    {
      std::lock_guard lock(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(m));
      wake = wake_;
    }
    cv_.notify_all();
    if (wake) wake->notify();
    return true;
  }
  // Waits for room until `late` says the time is up (the caller's clock decides), giving up
  // early once `stop` is closed. Both are looked at every 50 ms, under this queue's lock, so
  // `late` takes no lock of its own and the stop's closing needs no hook into this queue.
  bool pushWait(T m, const rgwSignal& stop, const std::function<bool()>& late) {
    std::unique_lock lock(mu_);
    while (q_.size() >= cap_) {
      if (stop.closed() || late()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    q_.push_back(std::move(m));
    std::shared_ptr<rgwWake> wake = wake_;
    lock.unlock();
    cv_.notify_all();
    if (wake) wake->notify();
    return true;
  }
  // The oldest element without waiting.
  std::optional<T> tryPop() {
    std::unique_lock lock(mu_);
    if (q_.empty()) return std::nullopt;
    T m = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return m;
  }
  // The reader's wake-up; `expected` guards the clearing, so a late reader that leaves does
  // not take away a newer reader's (nullptr `expected`: set unconditionally).
  void setWake(std::shared_ptr<rgwWake> w, const rgwWake* expected = nullptr) {
    std::lock_guard lock(mu_);
    if (expected && wake_.get() != expected) return;
    wake_ = std::move(w);
  }
  // Takes the oldest element, waiting up to `limit` for one.
  std::optional<T> pop(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !q_.empty(); })) return std::nullopt;
    T m = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return m;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  std::shared_ptr<rgwWake> wake_;
};

using rgwQueue = rgwBoundedQueue<std::string>;
using rgwFrameQueue = rgwBoundedQueue<rgwFrame>;

}  // namespace pelkar
