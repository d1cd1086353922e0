// The job loop, the job runner and the periodic loops of the modules.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "server/app.h"
#include "server/periodic.h"
#include "store/store.h"

namespace pelkar {
namespace {

using Clock = std::chrono::steady_clock;

// The next tick of a periodic clock after `now`; ticks missed by a long pass are dropped.
Clock::time_point nextTick(Clock::time_point tick, std::chrono::milliseconds every,
                           Clock::time_point now) {
  tick += every;
  if (tick <= now) tick = now + every;
  return tick;
}

}  // namespace

void App::backgroundJobs(std::stop_token stop, std::chrono::milliseconds jobEvery,
                         std::chrono::milliseconds saveEvery) {
  const Clock::time_point start = Clock::now();
  Clock::time_point nextJobs = start + jobEvery;
  Clock::time_point nextSave = start + saveEvery;
  // Both kinds of work run on this one thread, one after the other: a long pass delays
  // the next save and the other way round.
  while (sleepUntil(stop, std::min(nextJobs, nextSave))) {
    Clock::time_point now = Clock::now();
    if (now >= nextSave) {
      try {
        store().FlushIfDirty();  // logs its own failure and retries after the next change
      } catch (const std::exception&) {
      }
      nextSave = nextTick(nextSave, saveEvery, Clock::now());
    }
    if (now >= nextJobs) {
      try {
        runJobs(Time::now());
      } catch (const std::exception& e) {
        logf("Job-Lauf: {}", e.what());
      }
      nextJobs = nextTick(nextJobs, jobEvery, Clock::now());
    }
  }
}

void App::runJobs(const Time& now) {
  // Each job in a write of its own: a writer waits for one job, not for the whole pass. The
  // store is dirty after every write, so the data file is rewritten at least once per pass.
  for (const PassJob* job : inOrder(modules(), &Module::jobs)) {
    try {
      if (job->alone) {
        job->alone(*this, store(), now);
      } else {
        store().Write([&](Tx& tx) { job->run(*this, tx, now); });
      }
    } catch (const std::exception& e) {
      logf("Job {}: {}", job->name, e.what());
    }
  }
}

bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

void waitForStop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

void runPeriodically(std::stop_token stop, std::chrono::milliseconds first,
                     std::chrono::milliseconds every, const std::function<void()>& pass) {
  if (!sleepUntil(stop, Clock::now() + first)) return;
  Clock::time_point next = Clock::now() + every;
  while (!stop.stop_requested()) {
    pass();
    // A pass longer than the period is followed at once by the next; missed ticks are dropped.
    if (Clock::now() < next && !sleepUntil(stop, next)) return;
    next = nextTick(next, every, Clock::now());
  }
}

}  // namespace pelkar
