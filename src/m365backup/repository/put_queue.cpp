// The queue of content chunks (mbRepo::putAsync, settle): each chunk compressed and sealed by
// the process's shared workers, then appended to the open pack strictly in the order it was put,
// by whichever put or Flush next gets to it; and the counters, which count the chunks still on
// their way (mbRepo::stats).
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/work_pool.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/repo.h"
#include "m365backup/repository/repo_parts.h"

namespace pelkar {

using namespace mbrepo;

namespace {

// The process's compression workers, one per core: every open repository hands them its
// content chunks, so many backups at once share the cores instead of each starting its own.
WorkPool& putPool() {
  static WorkPool pool(std::clamp(std::thread::hardware_concurrency(), 1u, 32u));
  return pool;
}

// Chunks waiting for or in the workers per repository: enough to keep every worker busy
// while the oldest one finishes, few enough to bound the memory (at most 8 MiB each).
size_t queueLimit() {
  return std::clamp<size_t>(2 * putPool().workers(), 2, 16);
}

void sealJob(const std::string& encKey, const std::string& id, std::string_view data, bool hint,
             const std::string& level, mbBuf& stored, int64_t& nanos) {
  mbPooledBuf scratch(capFor(data.size()));
  const auto t0 = std::chrono::steady_clock::now();
  const mbPayload payload = mbCompressTo(data, level, hint, *scratch);
  nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  stored.clear();
  sealPayload(encKey, payload, id, stored);
}

}  // namespace

void mbRepo::putAsync(const CancelCtx& ctx, const std::string& id, std::string_view data,
                      bool hint) {
  settle(ctx, queueLimit() - 1);
  auto job = std::make_shared<PutJob>();
  {
    std::lock_guard lock(mu);
    stats_.RawBytes += int64_t(data.size());
    if (idx.count(id) || pending.count(id) || queued.count(id)) {
      ++stats_.DedupBlobs;
      return;
    }
    queued.emplace(id, 1);
    job->id = id;
    job->raw = data.size();
    job->data = mbPooledBuf(capFor(data.size()));
    job->data->append(data);
    job->hint = hint;
    job->level = comp;
    std::lock_guard q(qmu);
    jobs.push_back(job);
    ++running;
  }
  putPool().post([this, job] {
    try {
      job->stored = mbPooledBuf(capFor(job->raw));
      sealJob(encKey, job->id, job->data->view(), job->hint, job->level, *job->stored, job->nanos);
      job->data.release();
    } catch (...) {
      job->failed = true;
    }
    std::lock_guard q(qmu);
    job->done = true;
    --running;
    qcv.notify_all();
  });
}

void mbRepo::settle(const CancelCtx& ctx, size_t keep, bool patient) {
  std::unique_lock q(qmu);
  while (!jobs.empty()) {
    if (appending || !jobs.front()->done) {
      if (jobs.size() <= keep) return;
      waitCtx(qcv, q, ctx, [&] {
        return jobs.empty() || jobs.size() <= keep || (!appending && jobs.front()->done);
      });
      continue;
    }
    const std::shared_ptr<PutJob> job = jobs.front();
    appending = true;
    q.unlock();
    // A finished job is not changed any more: readers of GetBlob use it without a lock.
    mbBuf again;
    int64_t nanos = job->nanos;
    if (job->failed) {
      try {
        sealJob(encKey, job->id, job->data->view(), job->hint, job->level, again, nanos);
      } catch (...) {
        // It stays at the head: nothing after it is appended, and Flush cannot succeed.
        q.lock();
        appending = false;
        qcv.notify_all();
        throw;
      }
    }
    std::exception_ptr err;
    {
      std::unique_lock lock(mu);
      try {
        appendLocked(lock, ctx, job->id, job->raw, job->failed ? again.view() : job->stored->view(),
                     nanos, patient);
      } catch (...) {
        q.lock();
        appending = false;
        qcv.notify_all();
        throw;
      }
      queued.erase(job->id);
      {
        std::lock_guard q2(qmu);
        jobs.pop_front();
        appending = false;
        qcv.notify_all();
      }
      try {
        afterAppendLocked(lock, ctx, patient);
      } catch (...) {
        err = std::current_exception();
      }
    }
    if (err) std::rethrow_exception(err);
    q.lock();
  }
}

mbRepoStats mbRepo::stats() {
  std::lock_guard lock(mu);
  mbRepoStats s = stats_;
  // With `mu` held no job is appended meanwhile, so each counts once, here or in stats_.
  std::unique_lock q(qmu);
  qcv.wait(q, [&] { return running == 0; });
  for (const auto& j : jobs) {
    ++s.NewBlobs;
    s.NewBytes += int64_t(j->stored->size());
    s.NewRaw += int64_t(j->raw);
    s.CompNanos += j->nanos;
  }
  return s;
}

}  // namespace pelkar
