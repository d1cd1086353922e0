#pragma once
// The end of a long-running role: SIGINT (Ctrl-C) and SIGTERM both become one stop request.
//
// The constructor blocks both signals in the calling thread, so it must run before the role
// starts any thread: every thread made afterwards inherits the mask, and only the watcher
// thread of this object takes the signals (with sigtimedwait). A stop can also be requested
// in code (a local shutdown route). The destructor ends the watcher and puts the caller's
// signal mask back. One object per process at a time; its members are safe from any thread.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pelkar {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends when either signal arrived or requestStop was called.
  std::stop_token token() const { return source_.get_token(); }
  bool stopRequested() const { return source_.stop_requested(); }
  void requestStop();
  // Blocks until the stop; waitFor gives up after `d` and tells whether the stop came.
  void wait();
  bool waitFor(std::chrono::milliseconds d);

 private:
  void watch(std::stop_token own);

  std::stop_source source_;
  sigset_t previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::jthread watcher_;  // last: it uses the members above
};

}  // namespace pelkar
