#include "platform/stop_signals.h"

#include <pthread.h>

#include <ctime>

namespace pelkar {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  watcher_ = std::jthread([this](std::stop_token own) { watch(std::move(own)); });
}

StopSignals::~StopSignals() {
  watcher_.request_stop();
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void StopSignals::requestStop() {
  {
    std::lock_guard lock(mu_);
    source_.request_stop();
  }
  cv_.notify_all();
}

void StopSignals::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return source_.stop_requested(); });
}

bool StopSignals::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return source_.stop_requested(); });
}

void StopSignals::watch(std::stop_token own) {
  // The wait is short so that the destructor need not send a signal of its own to end it.
  const sigset_t set = stopSet();
  const timespec tick{0, 200'000'000};
  while (!own.stop_requested()) {
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) requestStop();
  }
}

}  // namespace pelkar
