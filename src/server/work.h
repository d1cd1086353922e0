#pragma once
// Work that outlives the request that started it: each job runs on a thread of its own,
// owned by a BackgroundWork, and leaves a status (progress text, result or error) that a
// later request reads by the job's id.
//
// Threads: every member is safe to call from any thread at once. A job's function runs on
// its own std::jthread; the runner joins it soon after it ends (on the next start or status
// call) and joins every thread in stop() and the destructor, so no thread is ever detached
// and no job function (nor anything it captured) is alive once stop() has returned. A job
// function must not call stop() or destroy its own runner.
//
// Failures: a job's exception never leaves its thread. A pelkar::Error (ApiError included)
// becomes the job's error text as it is; any other exception is logged and reported as
// "Interner Fehler", since its text is not written for users. start() throws ApiError 503
// when too many jobs run or the runner has been stopped.
//
// Memory: finished jobs are kept for `keepFor` after their end and at most `maxKept` of them
// (the oldest go first); running jobs are never dropped. Pruning happens inside start and
// status calls, so the runner needs no thread of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

// What a job function is handed: its stop signal and a place for its progress text.
// Feature code may build one itself to run a job function outside a runner.
class WorkContext {
 public:
  WorkContext(std::stop_token stop, std::function<void(std::string)> onProgress)
      : stop_(std::move(stop)), onProgress_(std::move(onProgress)) {}
  WorkContext(const WorkContext&) = delete;
  WorkContext& operator=(const WorkContext&) = delete;

  // Requested when the server shuts down. Long waits should use it
  // (std::condition_variable_any::wait_for(lock, stopToken(), …)) and the job should return
  // soon after it fires.
  const std::stop_token& stopToken() const { return stop_; }
  bool stopRequested() const { return stop_.stop_requested(); }

  // Replaces the job's progress text ("17 von 250 Objekten"). Safe from any thread.
  void progress(std::string text) {
    if (onProgress_) onProgress_(std::move(text));
  }

 private:
  std::stop_token stop_;
  std::function<void(std::string)> onProgress_;
};

enum class WorkState {
  kRunning,
  kDone,     // the function returned; `result` holds what it returned
  kFailed,   // the function threw; `error` says why
  kStopped,  // the runner was stopped before the function ended (result or error kept)
};

// "running", "done", "failed", "stopped".
std::string_view workStateName(WorkState s);

// A copy of one job's state at the moment it was asked for.
struct WorkStatus {
  std::string id;
  std::string kind;  // what the starter called it ("objectTask", "offboarding")
  WorkState state = WorkState::kRunning;
  std::string progress;
  Json result;        // null unless the function returned
  std::string error;  // German; empty unless the function threw
  Time started;
  Time ended;  // zero while running
};

struct WorkLimits {
  size_t maxRunning = 16;  // jobs running at once; start() beyond it answers 503
  size_t maxKept = 200;    // finished jobs kept
  std::chrono::nanoseconds keepFor = std::chrono::hours(1);  // after a job's end
  // The clock for start and end times and for keepFor; empty means Time::now. It is called
  // from job threads too, so it must be thread-safe.
  std::function<Time()> clock;
};

class BackgroundWork {
 public:
  explicit BackgroundWork(WorkLimits limits = {});
  // stop(), then frees everything.
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Runs `fn` on a new thread and returns the job's id: 32 random hex characters, which
  // nobody can guess, so that the id alone can stand for the job in a URL. Throws ApiError
  // 503 when `maxRunning` jobs are running, after stop(), or when no thread can be made.
  std::string start(std::string kind, std::function<Json(WorkContext&)> fn);

  // The job's state, or nothing for an id that is unknown or no longer kept.
  std::optional<WorkStatus> status(const std::string& id) const;

  // Like status, but first waits up to `timeout` for the job to end, so that a caller can
  // answer at once when the work turns out quick.
  std::optional<WorkStatus> wait(const std::string& id, std::chrono::milliseconds timeout) const;

  // Requests stop on every job's token and joins every thread; afterwards no job function
  // runs and start() refuses. A job still running at the request ends as "stopped". Safe to
  // call more than once and from several threads; each call returns only once all are joined.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelkar
