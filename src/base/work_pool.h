#pragma once
// A fixed set of threads running posted tasks, started in the order they were posted: with one
// thread they also end in that order, with more they overlap. The threads start with the pool;
// destroying it runs the tasks still queued (a thread asked to stop takes the queue's rest
// first) and returns once every thread has ended.
//
// Threads: post may be called from any thread, also from inside a task. A task must not throw;
// it runs on one of the pool's threads with no lock of the pool held.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace pelkar {

class WorkPool {
 public:
  explicit WorkPool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { loop(stop); });
    }
  }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  size_t workers() const { return threads_.size(); }
  // `task` must not throw.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return !tasks_.empty(); })) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;  // last, so that they stop before the rest goes
};

}  // namespace pelkar
