/*
 * Takes, renews and gives back a lock that lives as an object in the store. The constructor clears
 * stale locks in its way, writes its own object and lists again; after that a thread calls refresh
 * until the destructor stops it and deletes the object. Times written and times compared both come
 * from clock_, so a test or caller that supplies a clock controls staleness too.
 */
#include "m365backup/backend/repo_lock.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/msgraph.h"
#include "m365backup/backend/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kExclusive = "exklusiv";
constexpr std::string_view kShared = "geteilt";

std::string locksDir(const std::string& prefix) {
  return prefix + "locks/";
}

// Age is the only way to lose a lock held on another host. With the default of 30 minutes, a lock
// refreshed exactly 30 minutes ago still holds.
bool stale(const mbLockEntry& e, const Time& now, const mbLockTimes& t) {
  return mbHolderGone(e.holder) || since(e.refreshed, now) > t.stale;
}

std::string describe(const mbLockEntry& e) {
  return fmt::format("{} Sperre von {}, zuletzt erneuert {}",
                     e.exclusive ? "exklusive" : "geteilte", e.holder.describe(),
                     localMinuteDE(e.refreshed));
}

}  // namespace

bool mbIsLockKey(const std::string& prefix, std::string_view key) {
  return key.starts_with(locksDir(prefix));
}

std::vector<mbLockEntry> mbListLocks(const CancelCtx& ctx, mbStore& st, const std::string& prefix) {
  std::vector<mbLockEntry> out;
  // The listing stands outside the try: when it fails, the error reaches the caller and does not
  // look like an absence of locks.
  for (const std::string& key : st.List(ctx, locksDir(prefix))) {
    try {
      const Json v = parseJson(st.Get(ctx, key));
      mbLockEntry e;
      e.key = key;
      const std::string kind = js(v, "art");
      if (kind != kExclusive && kind != kShared) continue;
      e.exclusive = kind == kExclusive;
      e.holder = mbReadHolder(v.value("holder", Json()));
      const std::optional<Time> at = parseRFC3339(js(v, "refreshed"));
      if (!at) continue;
      e.refreshed = *at;
      out.push_back(std::move(e));
    } catch (const std::exception&) {
      // Gone between list and read (a refresh, a release), or no lock of ours.
      ctx.check();
    }
  }
  return out;
}

mbRepoLock::mbRepoLock(const CancelCtx& ctx, std::shared_ptr<mbStore> st, std::string prefix,
                       bool exclusive, mbHolder holder, std::function<Time()> clock,
                       mbLockTimes times, bool refresher)
    : st_(std::move(st)),
      prefix_(std::move(prefix)),
      exclusive_(exclusive),
      holder_(std::move(holder)),
      clock_(clock ? std::move(clock) : [] { return Time::now(); }),
      times_(times) {
  base_ = locksDir(prefix_) + std::string(exclusive_ ? kExclusive : kShared) + "-" + randHexN(8);
  auto conflict = [&](const mbLockEntry& e) {
    // key_ is still empty in the first pass, so no entry counts as one's own; after the Put it
    // excludes the new object. Two shared locks do not conflict.
    return e.key != key_ && (exclusive_ || e.exclusive);
  };
  // Left-behind locks in the way go first.
  const Time now = clock_();
  for (const mbLockEntry& e : mbListLocks(ctx, *st_, prefix_)) {
    if (!conflict(e)) continue;
    if (!stale(e, now, times_)) throw Error("Repository gesperrt: " + describe(e));
    try {
      st_->Delete(ctx, e.key);
      logf("Repository-Sperre übernommen: {} ({})", describe(e), e.key);
    } catch (const std::exception& ex) {
      ctx.check();
      throw Error(fmt::format("Repository gesperrt: {} – veraltet, aber nicht entfernbar: {}",
                              describe(e), ex.what()));
    }
  }
  key_ = fmt::format("{}-{}", base_, n_);
  st_->Put(ctx, key_, body());
  // Create, then check: a contender that wrote at the same time is seen now.
  for (const mbLockEntry& e : mbListLocks(ctx, *st_, prefix_)) {
    if (!conflict(e) || stale(e, clock_(), times_)) continue;
    try {
      // A constructor that throws runs no destructor, so the object is removed here. If that
      // fails, the refusal is still what the caller sees.
      st_->Delete(ctx, key_);
    } catch (const std::exception&) {
    }
    throw Error("Repository gesperrt: " + describe(e));
  }
  if (refresher) {
    refresher_ = std::jthread([this](std::stop_token stop) {
      for (;;) {
        {
          std::unique_lock lock(mu_);
          // The predicate stays false, so only a stop or the elapsed interval ends the wait. The
          // inner block releases mu_ before refresh, which locks it again.
          cv_.wait_for(lock, stop, times_.refresh, [] { return false; });
          if (stop.stop_requested()) return;
        }
        try {
          refresh(CancelCtx(stop));
        } catch (const std::exception& e) {
          logf("Repository-Sperre {}: Erneuern fehlgeschlagen: {}", key_, e.what());
        }
      }
    });
  }
}

mbRepoLock::~mbRepoLock() {
  // The thread must have ended before the delete; a refresh still running could write a new object
  // after it.
  if (refresher_.joinable()) {
    refresher_.request_stop();
    refresher_.join();
  }
  try {
    // A fresh context lets the removal run even when the job itself was cancelled.
    st_->Delete(CancelCtx(), key_);
  } catch (const std::exception& e) {
    logf("Repository-Sperre {}: nicht entfernt, sie veraltet: {}", key_, e.what());
  }
}

std::string mbRepoLock::body() const {
  return toJson(Json{{"art", exclusive_ ? kExclusive : kShared},
                     {"holder", mbHolderJSON(holder_)},
                     {"refreshed", formatRFC3339(clock_().utc().truncateToSeconds())}});
}

void mbRepoLock::refresh(const CancelCtx& ctx) {
  // Objects are written once: the refreshed lock is a new object, then the old one goes.
  const std::string next = fmt::format("{}-{}", base_, n_ + 1);
  // If this Put fails, key_ and n_ are unchanged, and the next round tries the same name again.
  st_->Put(ctx, next, body());
  const std::string old = key_;
  {
    std::lock_guard lock(mu_);
    key_ = next;
    ++n_;
  }
  st_->Delete(ctx, old);
}

}  // namespace pelkar
