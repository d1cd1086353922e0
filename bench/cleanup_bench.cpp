// The two hourly cleanups that look at every object, as the job pass runs them, in stores of
// 10,000 and 100,000 objects: the purge of deleted objects ("Bereinigung gelöschter Elemente",
// a tenth of the objects deleted past the limit) and the wipe of expired remote-support
// recordings ("Fernwartungsaufzeichnungen", a tenth of the objects sessions whose recording
// ran out). Each round gives the cleanup its work again first; beside each run a writer changes
// one live object a millisecond. Printed: each cleanup's time and the longest the writer waits
// beside it, of the round whose writer waited least; target <= 10 ms at both sizes (exit code
// 1 on a miss, or when a cleanup left work behind). Then, for information, how the purge grows
// from the smaller store to the larger one, per deleted object: its work is ten times as
// large, and what it costs besides should not grow with the live objects.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin/data_protection.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/module.h"
#include "remote/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kSizes[] = {10000, 100000};
constexpr int kRounds = 3;

const PassJob& jobNamed(const Module& m, std::string_view name) {
  for (const PassJob& j : m.jobs) {
    if (j.name == name) return j;
  }
  std::fprintf(stderr, "kein Job %.*s\n", int(name.size()), name.data());
  std::exit(2);
}

// The job as the pass runs it: on its own, or in one write.
void runJob(App& app, const PassJob& job, const Time& now) {
  if (job.alone) {
    job.alone(app, app.store(), now);
  } else {
    app.store().Write([&](Tx& tx) { job.run(app, tx, now); });
  }
}

struct Sized {
  std::unique_ptr<App> app;
  int n = 0;
  std::vector<std::string> live, deleted, sessions;
  double purge = 0, purgeWait = 1e30, recs = 0, recsWait = 1e30;
  bool leftOver = false;
};

// In writes of a thousand, as the work came in over time.
void inWrites(Store& store, size_t n, const std::function<void(Tx&, size_t)>& each) {
  for (size_t from = 0; from < n; from += 1000) {
    store.Write([&](Tx& tx) {
      for (size_t i = from; i < std::min(n, from + 1000); ++i) each(tx, i);
    });
  }
}

void build(Sized& z) {
  const int tenth = z.n / 10;
  inWrites(z.app->store(), size_t(z.n - 2 * tenth), [&](Tx& tx, size_t i) {
    Obj o;
    o.ID = fmt::format("inc{:06}", i);
    o.Class = "Incident";
    o.P["title"] = fmt::format("Drucker {}", i);
    o.P["status"] = "Closed";
    z.live.push_back(tx.Add(std::move(o))->ID);
  });
  for (int i = 0; i < tenth; ++i) {
    z.deleted.push_back(fmt::format("del{:06}", i));
    z.sessions.push_back(fmt::format("rcs{:06}", i));
  }
  inWrites(z.app->store(), z.sessions.size(), [&](Tx& tx, size_t i) {
    Obj o;
    o.ID = z.sessions[i];
    o.Class = "RemoteSession";
    o.P["displayName"] = "Sitzung";
    tx.Add(std::move(o));
  });
}

// The work of one round: the deleted objects back, past the limit, and every session's
// recording run out.
void giveWork(Sized& z, const Time& now) {
  const std::string until = formatRFC3339(now.add(-std::chrono::hours(1)));
  inWrites(z.app->store(), z.deleted.size(), [&](Tx& tx, size_t i) {
    Obj o;
    o.ID = z.deleted[i];
    o.Class = "Incident";
    o.P["title"] = "gelöscht";
    o.Deleted = true;
    o.DeletedAt = now.add(-std::chrono::hours(24 * 100));
    tx.Add(std::move(o));
    Obj* s = tx.Mut(z.sessions[i]);
    s->P["recording"] = true;
    s->P["recordingUntil"] = until;
  });
}

bench::Beside beside(Sized& z, const PassJob& job, const Time& now) {
  Store& store = z.app->store();
  return bench::besideWrites([&] { runJob(*z.app, job, now); },
                             [&](int k) {
                               store.Write([&](Tx& tx) {
                                 tx.Mut(z.live[size_t(k) * 7919 % z.live.size()])->P["benchRound"] =
                                     k;
                               });
                             });
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &dataProtectionModule(),
                          &remoteModule()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("cleanup");
  int rc = 0;
  {
    const PassJob& purge = jobNamed(dataProtectionModule(), "Bereinigung gelöschter Elemente");
    const PassJob& recs = jobNamed(remoteModule(), "Fernwartungsaufzeichnungen");
    std::vector<Sized> sized(std::size(kSizes));
    Time now = Time::now().utc();
    for (size_t k = 0; k < sized.size(); ++k) {
      Sized& z = sized[k];
      z.n = kSizes[k];
      z.app = std::make_unique<App>(
          OpenStore(DataDir(tmp + "/data" + std::to_string(k), MasterKeys::fromEnvironment())),
          Modules(mods));
      build(z);
    }
    for (int round = 0; round < kRounds; ++round) {
      // Both cleanups run at most once an hour.
      now = now.add(std::chrono::hours(2));
      for (Sized& z : sized) {
        giveWork(z, now);
        const bench::Beside p = beside(z, purge, now);
        const bench::Beside r = beside(z, recs, now);
        dataProtection(*z.app).join();
        if (p.wait < z.purgeWait) z.purgeWait = p.wait, z.purge = p.took;
        if (r.wait < z.recsWait) z.recsWait = r.wait, z.recs = r.took;
        z.app->store().Read([&](const Tx& tx) {
          for (size_t i = 0; i < z.deleted.size(); ++i) {
            const Obj* s = tx.Get(z.sessions[i]);
            if (tx.Get(z.deleted[i]) || !s || s->B("recording")) z.leftOver = true;
          }
        });
      }
    }
    double worst = 0;
    for (const Sized& z : sized) {
      std::printf(
          "%d Objekte: Bereinigung gelöschter Elemente (%zu) %.2f ms, längste Wartezeit eines "
          "Schreibers daneben %.2f ms; Fernwartungsaufzeichnungen (%zu) %.2f ms, daneben %.2f "
          "ms%s\n",
          z.n, z.deleted.size(), z.purge * 1e3, z.purgeWait * 1e3, z.sessions.size(), z.recs * 1e3,
          z.recsWait * 1e3, z.leftOver ? "  (Arbeit übrig geblieben)" : "");
      worst = std::max({worst, z.purgeWait, z.recsWait});
      if (z.leftOver) rc = 1;
    }
    const Sized &small = sized.front(), &large = sized.back();
    const double growth = large.purge / small.purge;
    const double perObject = growth * double(small.deleted.size()) / double(large.deleted.size());
    std::printf(
        "Bereinigung gelöschter Elemente bei %d / bei %d Objekten: %.2f, je gelöschtes Objekt "
        "%.2f (zur Information)\n",
        large.n, small.n, growth, perObject);
    std::printf(
        "längste Wartezeit eines Schreibers neben den Bereinigungen: %.2f ms (Ziel <= "
        "10)%s\n",
        worst * 1e3, worst <= 0.01 ? "" : "  (verfehlt)");
    if (worst > 0.01) rc = 1;
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
