// Background work: status across threads, failures, limits, stopping and retention.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "server/work.h"

namespace pelkar::testing {
namespace {

using namespace std::chrono_literals;

// Blocks a job (or the test) until opened. Jobs pass their stop token, so that a test that
// fails half-way still gets its runner stopped instead of hanging in the destructor.
class Gate {
 public:
  // A gate never closes again: one open() frees every waiter, and a wait that begins later returns
  // at once.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns true once the gate is open and false if a stop request ends the wait first. The
  // default token can never signal a stop, so a test that waits without one waits until open().
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  bool open_ = false;
};

// A clock the test moves by hand; read from job threads as well.
class FakeClock {
 public:
  explicit FakeClock(int64_t sec) : sec_(sec) {}
  void set(int64_t sec) { sec_ = sec; }
  // The returned function keeps a pointer to this clock, so the clock must outlive the runner that
  // uses it. The tests declare it first for that reason.
  std::function<Time()> fn() {
    return [this] { return Time::fromUnix(sec_.load()); };
  }

 private:
  std::atomic<int64_t> sec_;
};

Json quick(WorkContext&) {
  return "fertig";
}

// A job that runs until `release` opens or the runner stops.
std::function<Json(WorkContext&)> blockedOn(Gate& release) {
  // The gate is held by reference and must be declared before the runner. The outcome of the wait
  // is ignored, so the job returns the same value whether it was released or stopped.
  return [&release](WorkContext& ctx) {
    release.wait(ctx.stopToken());
    return Json("freigegeben");
  };
}

TEST(Work, ShowsProgressWhileRunningAndTheResultAfterwards) {
  FakeClock clock(1000);
  // Locals are destroyed in reverse order. With the gates declared before the runner, they still
  // exist while its destructor ends a job that refers to them.
  Gate reached, release;
  BackgroundWork work({.clock = clock.fn()});
  const std::string id = work.start("objectTask", [&](WorkContext& ctx) {
    ctx.progress("1 von 2 Objekten");
    reached.open();
    release.wait(ctx.stopToken());
    ctx.progress("2 von 2 Objekten");
    return Json{{"changed", 2}};
  });
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << id;

  // Once this returns, the first progress text is set and the job is held at the second gate, so
  // the running state can be checked without a race.
  reached.wait();
  std::optional<WorkStatus> s = work.status(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, id);
  EXPECT_EQ(s->kind, "objectTask");
  EXPECT_EQ(s->state, WorkState::kRunning);
  EXPECT_EQ(s->progress, "1 von 2 Objekten");
  EXPECT_TRUE(s->result.is_null());
  EXPECT_EQ(s->started, Time::fromUnix(1000));
  EXPECT_TRUE(s->ended.isZero());

  // The clock has to move before the gate opens. The other way round, the job could end while the
  // clock still showed 1000, and the check for 1007 would fail now and then.
  clock.set(1007);
  release.open();
  // The 60 s are only an upper bound for a job that hangs; a normal run returns as soon as the job
  // has ended.
  s = work.wait(id, 60s);
  ASSERT_TRUE(s);
  EXPECT_EQ(workStateName(s->state), "done");
  EXPECT_EQ(s->progress, "2 von 2 Objekten");
  EXPECT_EQ(s->result, (Json{{"changed", 2}}));
  EXPECT_EQ(s->error, "");
  EXPECT_EQ(s->ended, Time::fromUnix(1007));
  // Still there for a later request.
  EXPECT_EQ(work.status(id)->result, (Json{{"changed", 2}}));
}

TEST(Work, ReportsWhyAJobFailedWithoutLeakingInternalTexts) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* error;
  };
  // The texts of Error and ApiError reach the status unchanged. A standard exception, or a thrown
  // value of no exception class, is replaced by one fixed text, so "stoi: out of range" does not
  // show up.
  const Case cases[] = {
      {"Error", [] { throw Error("Kunde nicht gefunden"); }, "Kunde nicht gefunden"},
      {"ApiError", [] { throw ApiError(404, "Objekt nicht gefunden"); }, "Objekt nicht gefunden"},
      {"runtime_error", [] { throw std::runtime_error("stoi: out of range"); }, "Interner Fehler"},
      {"no exception class", [] { throw 42; }, "Interner Fehler"},
  };
  BackgroundWork work;
  for (const Case& c : cases) {
    const std::string id = work.start("offboarding", [&c](WorkContext& ctx) -> Json {
      ctx.progress("Postfach");
      c.fail();
      return "nie";
    });
    std::optional<WorkStatus> s = work.wait(id, 60s);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->state, WorkState::kFailed) << c.name;
    EXPECT_EQ(s->error, c.error) << c.name;
    EXPECT_TRUE(s->result.is_null()) << c.name;
    // The last progress text survives the failure, so the status still tells which step the job
    // had reached.
    EXPECT_EQ(s->progress, "Postfach") << c.name;
    EXPECT_FALSE(s->ended.isZero()) << c.name;
  }
}

TEST(Work, RefusesWithServiceUnavailableBeyondTheLimitUntilAJobEnds) {
  Gate first, second;
  BackgroundWork work({.maxRunning = 2});
  const std::string a = work.start("cloud", blockedOn(first));
  work.start("cloud", blockedOn(second));
  try {
    work.start("cloud", quick);
    FAIL() << "a third job started";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(e.what(), "Zu viele laufende Hintergrundaufgaben – bitte später erneut versuchen");
  }

  // Only the first job is released, which brings the running count from two to one. Waiting for
  // its end matters, because an open gate alone does not mean that the slot is free yet.
  first.open();
  ASSERT_EQ(work.wait(a, 60s)->state, WorkState::kDone);
  const std::string c = work.start("cloud", quick);
  EXPECT_EQ(work.wait(c, 60s)->result, "fertig");
}

TEST(Work, StopEndsWaitingJobsPromptlyAsStoppedAndRefusesNewOnes) {
  // Nothing opens this gate, so the stop token is the only way out for the two jobs.
  Gate never;
  std::latch waiting(2);
  BackgroundWork work;
  const std::string finished = work.start("cloud", quick);
  ASSERT_EQ(work.wait(finished, 60s)->state, WorkState::kDone);
  std::string ids[2];
  for (std::string& id : ids) {
    id = work.start("cloud", [&](WorkContext& ctx) {
      waiting.count_down();
      never.wait(ctx.stopToken());
      return Json("abgebrochen");
    });
  }
  // Both jobs must have begun before the stop. A stop that falls between the countdown and the
  // wait is not lost, since the wait looks at the token as well.
  waiting.wait();

  const auto before = std::chrono::steady_clock::now();
  work.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
  // The states are read with status() and not wait(), so stop() may only return once both jobs
  // have ended. They count as stopped although they returned normally, and what they returned is
  // kept.
  for (const std::string& id : ids) {
    std::optional<WorkStatus> s = work.status(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, WorkState::kStopped);
    EXPECT_EQ(s->result, "abgebrochen");
    EXPECT_FALSE(s->ended.isZero());
  }
  EXPECT_EQ(work.status(finished)->state, WorkState::kDone);  // ended before the stop

  EXPECT_THROW(work.start("cloud", quick), Error);
  work.stop();  // a second stop is harmless
}

TEST(Work, DestroyingTheRunnerWaitsForItsJobsAndWhatTheyCaptured) {
  // The probe lives outside the inner scope, so it can be read after the runner is gone. Holder
  // stands for a captured object and notes its own destruction there.
  struct Probe {
    int writes = 0;
    bool released = false;
  };
  struct Holder {
    explicit Holder(Probe* p) : probe(p) {}
    ~Holder() { probe->released = true; }
    Probe* probe;
  };
  auto probe = std::make_unique<Probe>();
  {
    std::latch running(1);
    BackgroundWork work;
    auto holder = std::make_shared<Holder>(probe.get());
    work.start("cleanup", [&running, holder](WorkContext& ctx) {
      running.count_down();
      // This temporary gate is reachable by no one else, so the job stays here until the runner's
      // destructor requests a stop.
      Gate().wait(ctx.stopToken());
      // Winding down takes a moment; a runner that did not join would be gone by now,
      // and the write below would land in freed memory.
      std::this_thread::sleep_for(20ms);
      holder->probe->writes++;
      return Json();
    });
    // From here on the job's closure holds the only reference. `released` can therefore turn true
    // only when the closure itself has been destroyed.
    holder.reset();
    // Without this wait the runner could be destroyed before the job had begun, and the count of
    // one write would prove nothing.
    running.wait();
  }
  EXPECT_EQ(probe->writes, 1);
  EXPECT_TRUE(probe->released);
  probe.reset();
}

TEST(Work, UnknownIdsGiveNothingAtOnce) {
  BackgroundWork work;
  const std::string id = work.start("cloud", quick);
  ASSERT_TRUE(work.wait(id, 60s));
  // Changing the last digit gives a well-formed id that differs from the real one: a final 0
  // becomes 1, and any other digit becomes 0.
  std::string flipped = id;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const std::string& other :
       {std::string(), std::string(32, '0'), flipped, id.substr(0, 31), id + "0"}) {
    EXPECT_FALSE(work.status(other)) << other;
  }
  const auto before = std::chrono::steady_clock::now();
  // The long timeout shows that an unknown id is answered at once. If it were waited for, the
  // bound below would be exceeded.
  EXPECT_FALSE(work.wait(flipped, 10min));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
  EXPECT_NE(work.start("cloud", quick), id);
}

TEST(Work, DropsFinishedJobsByAgeAndCountButNeverRunningOnes) {
  FakeClock clock(0);
  Gate release;
  BackgroundWork work({.maxKept = 2, .keepFor = 1h, .clock = clock.fn()});
  // This job starts before the others and runs through the whole test, yet it does not take up one
  // of the two kept places.
  const std::string running = work.start("cloud", blockedOn(release));
  std::string done[3];
  for (int i = 0; i < 3; ++i) {
    clock.set(10 * i);  // ends at 0, 10, 20
    done[i] = work.start("cloud", quick);
    ASSERT_EQ(work.wait(done[i], 60s)->state, WorkState::kDone);
  }
  EXPECT_FALSE(work.status(done[0])) << "three finished jobs kept, two allowed";
  EXPECT_TRUE(work.status(done[1]));
  EXPECT_TRUE(work.status(done[2]));

  // The age counts from the end of a job, and reaching the limit is enough: at 3610 the second job
  // is exactly 3600 s old and goes, while the third is 3590 s old and stays.
  clock.set(10 + 3600);  // exactly an hour after the second ended
  EXPECT_FALSE(work.status(done[1]));
  EXPECT_TRUE(work.status(done[2]));
  clock.set(20 + 3600);
  EXPECT_FALSE(work.status(done[2]));

  std::optional<WorkStatus> s = work.status(running);
  ASSERT_TRUE(s) << "a running job is never too old";
  EXPECT_EQ(s->state, WorkState::kRunning);
  release.open();
  // Having ended only now, at 3620, the job has age zero and stays readable, although it was
  // started at 0.
  s = work.wait(running, 60s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, WorkState::kDone);
  EXPECT_EQ(s->ended, Time::fromUnix(20 + 3600));
}

}  // namespace
}  // namespace pelkar::testing
