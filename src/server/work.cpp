// Background work: one thread per job, reaped by whoever next calls in.
#include "server/work.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"

namespace pelkar {
namespace {

constexpr const char* kInternalError = "Interner Fehler";
constexpr const char* kTooMany =
    "Zu viele laufende Hintergrundaufgaben – bitte später erneut versuchen";
constexpr const char* kStopping = "Der Server wird beendet – keine neuen Hintergrundaufgaben";
constexpr const char* kNoThread = "Hintergrundaufgabe konnte nicht gestartet werden";

struct Job {
  std::string id;
  std::string kind;
  WorkState state = WorkState::kRunning;
  std::string progress;
  Json result;
  std::string error;
  Time started;
  Time ended;
  // Set by the job's own thread as the last thing it does with this entry: from then on
  // the entry may be dropped and the thread joined without waiting for anything.
  bool finished = false;
  std::jthread thread;  // moved out when reaped or stopped
};

}  // namespace

struct BackgroundWork::Impl {
  explicit Impl(WorkLimits l) : limits(std::move(l)) {}

  Time now() const { return limits.clock ? limits.clock() : Time::now(); }
  void run(Job& job, std::stop_token stop, std::function<Json(WorkContext&)>& fn);
  void tidy(std::vector<std::jthread>& reaped, const Time& now);
  static WorkStatus snapshot(const Job& job);

  const WorkLimits limits;

  std::mutex stopMu;  // held through all of stop(), so that every caller waits for the joins

  std::mutex mu;  // guards everything below
  std::condition_variable jobEnded;
  bool stopping = false;
  size_t running = 0;
  std::unordered_map<std::string, std::unique_ptr<Job>> jobs;
  std::vector<Job*> unreaped;           // finished, thread not yet taken out
  std::deque<std::string> finishedIds;  // in the order the jobs ended, oldest first
};

void BackgroundWork::Impl::run(Job& job, std::stop_token stop,
                               std::function<Json(WorkContext&)>& fn) {
  Json result;
  std::string error;
  bool failed = false;
  {
    // The function and what it captured die inside this block, before the job counts as
    // ended: a runner that has joined or reaped the thread knows that nothing of it is left.
    std::function<Json(WorkContext&)> work;
    work.swap(fn);
    WorkContext ctx(stop, [this, &job](std::string text) {
      std::lock_guard lock(mu);
      job.progress = std::move(text);
    });
    try {
      result = work(ctx);
    } catch (const Error& e) {
      failed = true;
      error = e.what();
    } catch (const std::exception& e) {
      failed = true;
      error = kInternalError;
      logf("Hintergrundaufgabe {}: {}", job.kind, e.what());
    } catch (...) {
      failed = true;
      error = kInternalError;
      logf("Hintergrundaufgabe {}: unbekannte Ausnahme", job.kind);
    }
  }
  const Time end = now();
  std::lock_guard lock(mu);
  // A stop that came before the end may have cut the work short, whatever the function
  // returned; "done" would promise a complete result.
  job.state = stop.stop_requested() ? WorkState::kStopped
              : failed              ? WorkState::kFailed
                                    : WorkState::kDone;
  if (!failed) job.result = std::move(result);
  job.error = std::move(error);
  job.ended = end;
  job.finished = true;
  --running;
  unreaped.push_back(&job);
  finishedIds.push_back(job.id);
  // Under the lock: once it is released this thread touches the runner no more.
  jobEnded.notify_all();
}

// Called under `mu`. Hands the threads of finished jobs to the caller, who joins them after
// unlocking (they are past their last use of the lock, so the joins are short), then drops
// finished entries that are too old or too many.
void BackgroundWork::Impl::tidy(std::vector<std::jthread>& reaped, const Time& t) {
  for (Job* job : unreaped) {
    if (job->thread.joinable()) reaped.push_back(std::move(job->thread));
  }
  unreaped.clear();
  while (!finishedIds.empty()) {
    auto it = jobs.find(finishedIds.front());
    const bool expired = since(it->second->ended, t) >= limits.keepFor;
    if (!expired && finishedIds.size() <= limits.maxKept) break;
    jobs.erase(it);
    finishedIds.pop_front();
  }
}

WorkStatus BackgroundWork::Impl::snapshot(const Job& job) {
  return WorkStatus{job.id,     job.kind,  job.state,   job.progress,
                    job.result, job.error, job.started, job.ended};
}

std::string_view workStateName(WorkState s) {
  switch (s) {
    case WorkState::kRunning:
      return "running";
    case WorkState::kDone:
      return "done";
    case WorkState::kFailed:
      return "failed";
    case WorkState::kStopped:
      return "stopped";
  }
  return "unknown";
}

BackgroundWork::BackgroundWork(WorkLimits limits)
    : impl_(std::make_unique<Impl>(std::move(limits))) {}

BackgroundWork::~BackgroundWork() {
  stop();
}

std::string BackgroundWork::start(std::string kind, std::function<Json(WorkContext&)> fn) {
  Impl& m = *impl_;
  std::vector<std::jthread> reaped;  // declared before the lock: joined after unlocking
  const Time t = m.now();
  std::string id = hexEncode(randomBytes(16));

  std::unique_lock lock(m.mu);
  if (m.stopping) throw ApiError(503, kStopping);
  m.tidy(reaped, t);
  if (m.running >= m.limits.maxRunning) throw ApiError(503, kTooMany);

  auto owned = std::make_unique<Job>();
  Job& job = *owned;
  job.id = id;
  job.kind = std::move(kind);
  job.started = t;
  m.jobs.emplace(id, std::move(owned));
  ++m.running;
  try {
    // The thread blocks on `mu` at its first progress report until this returns; the
    // entry is complete by then.
    job.thread = std::jthread([&m, &job, fn = std::move(fn)](std::stop_token stop) mutable {
      m.run(job, std::move(stop), fn);
    });
  } catch (const std::system_error& e) {
    logf("Hintergrundaufgabe {}: kein Thread: {}", job.kind, e.what());
    --m.running;
    m.jobs.erase(id);
    throw ApiError(503, kNoThread);
  }
  return id;
}

std::optional<WorkStatus> BackgroundWork::status(const std::string& id) const {
  Impl& m = *impl_;
  std::vector<std::jthread> reaped;
  const Time t = m.now();
  std::lock_guard lock(m.mu);
  m.tidy(reaped, t);
  auto it = m.jobs.find(id);
  if (it == m.jobs.end()) return std::nullopt;
  return Impl::snapshot(*it->second);
}

std::optional<WorkStatus> BackgroundWork::wait(const std::string& id,
                                               std::chrono::milliseconds timeout) const {
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.mu);
    m.jobEnded.wait_for(lock, timeout, [&] {
      auto it = m.jobs.find(id);
      return it == m.jobs.end() || it->second->finished;
    });
  }
  return status(id);
}

void BackgroundWork::stop() {
  Impl& m = *impl_;
  std::lock_guard stopLock(m.stopMu);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    for (auto& [id, job] : m.jobs) {
      if (job->thread.joinable()) threads.push_back(std::move(job->thread));
    }
  }
  // Every job hears the stop before the first join, so they wind down side by side.
  for (std::jthread& t : threads) t.request_stop();
  threads.clear();
}

}  // namespace pelkar
