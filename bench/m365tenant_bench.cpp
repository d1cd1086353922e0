// A whole tenant sync of a large customer: 2,005 users (a quarter with a mailbox, a third with
// the Authenticator app), 60 Windows computers and 20 groups, built by the simulator's own
// builder and synced through SyncOrg against the App's in-process simulator with its normal
// network delay. The reference, timed in the same run, is a plain client that asks the same
// simulator for every page the sync asked for (the recorded requests of the sync's run), as
// many at once as the sync may have under way for one tenant: the sync should take at most
// three times as long. A second sync of the unchanged tenant must write no history.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/msgraph.h"
#include "base/tables.h"
#include "bench_support.h"
#include "m365/client/client.h"
#include "m365/client/ms.h"
#include "m365/client/sim_link.h"
#include "m365/client/test_transport.h"
#include "m365/client/transport.h"
#include "m365/module.h"
#include "m365/sync/fetch.h"
#include "m365/sync/sync.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/sim.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;
using Clock = std::chrono::steady_clock;

constexpr char kTenant[] = "5d2e8f14-3a6b-4c7d-9e0f-1a2b3c4d5e6f";
constexpr char kDomain[] = "grossbaeckerei.example";
constexpr int kUsers = 2005, kMailboxEvery = 4, kAuthenticatorEvery = 3;
constexpr int kComputers = 60, kGroups = 20;

// The tenant, made by the simulator's builder under its lock.
void addTenant(msSim& sim) {
  std::lock_guard lock(sim.mu);
  simRand rng(20, 5);
  const simSeed s{sim, rng, sim.now().truncateToSeconds(), std::string(kNewestWindows)};
  const char* depts[] = {"Backstube", "Verkauf", "Logistik", "Verwaltung", "Konditorei"};
  std::vector<uDef> users;
  for (int i = 0; i < kUsers; ++i) {
    uDef u;
    u.first = fmt::format("Vorname{}", i);
    u.last = fmt::format("Nachname{}", i);
    u.mail = fmt::format("nutzer{}@{}", i, kDomain);
    u.dept = depts[i % 5];
    u.job = "Sachbearbeitung";
    if (i > 0) u.mgr = fmt::format("nutzer{}", i / 50 * 50);
    if (i % kMailboxEvery == 0) u.lic = {"SPB"};
    if (i % kAuthenticatorEvery == 0) u.mfa = {"authenticator"};
    if (i % 7 == 0) u.mfa.push_back("phone");
    u.enabled = i % 40 != 39;
    u.lastSign = std::chrono::hours(1 + i % 300);
    users.push_back(std::move(u));
  }
  const simAppList software =
      apps("140.0.7339.208", "25.001.20693", "24.08", "16.0.19127.20264", "");
  std::vector<dDef> devs;
  for (int i = 0; i < kComputers; ++i) {
    devs.push_back(dDef{fmt::format("GB-PC-{:03}", i), "Windows 11 Pro",
                        std::string(i % 3 ? kNewestWindows : kOlderWindows), "ThinkCentre M70q",
                        "LENOVO", fmt::format("MJ{:06}", i), fmt::format("nutzer{}", i * 4),
                        i % 5 ? "compliant" : "noncompliant", i % 4 != 0, std::chrono::hours(1 + i),
                        237, 120, 16, software});
  }
  simGroupDefs groups;
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::string> members;
    for (int i = g; i < kUsers; i += kGroups) members.push_back(fmt::format("nutzer{}", i));
    groups.emplace_back(fmt::format("sec|Gruppe {}", g), std::move(members));
  }
  buildTenant(s, kTenant, kDomain, "Großbäckerei Bench GmbH", users, devs, groups,
              {{"SPB", kUsers / kMailboxEvery + 1, 0}});
}

size_t historyEntries(App& app) {
  return app.store().Read([](const Tx& tx) {
    size_t n = 0;
    for (const Obj* o : tx.All()) n += o->History.size();
    return n;
  });
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &m365Module()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("m365tenant");
  int rc = 0;
  {
    App app(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), mods);
    msSim& sim = simulator(app);
    addTenant(sim);
    const auto recorder = std::make_shared<ScriptedTransport>(simTransport(simHandler(app)));
    setMsTransports(app, [recorder](const msConfig&) { return recorder; });
    const std::string org = app.store().Write([](Tx& tx) {
      tx.Settings()["m365Mode"] = "sim";
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = "Großbäckerei Bench GmbH";
      o.P["tenantId"] = kTenant;
      return tx.Add(std::move(o))->ID;
    });
    const CancelCtx ctx;

    auto t0 = Clock::now();
    const std::string summary = SyncOrg(app, ctx, org);
    const double sync = seconds(t0);
    std::vector<MsRecorded> asked;
    for (MsRecorded& r : recorder->requests()) {
      if (r.url.find(kLoginHost) == std::string::npos) asked.push_back(std::move(r));
    }
    const size_t users = app.store().Read([&](const Tx& tx) {
      return tx.LiveWhere("User", [&](const Obj& o) { return o.R1("org") == org; }).size();
    });
    if (users != size_t(kUsers)) rc = 1;

    // The plain client: its own token, every page the sync read, kTenantReads at a time.
    MSClient plain([h = simHandler(app)](const msConfig&) { return simTransport(h); });
    plain.configure({"sim", "", ""}, {});
    std::atomic<size_t> failed{0};
    t0 = Clock::now();
    readEach(asked.size(), [&](size_t i) {
      const MsRecorded& r = asked[i];
      Json out;
      try {
        if (r.body.empty()) {
          plain.Do(ctx, kTenant, r.method, r.url, nullptr, &out);
        } else {
          const Json body = Json::parse(r.body);
          plain.Do(ctx, kTenant, r.method, r.url, &body, &out);
        }
      } catch (const std::exception&) {
        ++failed;
      }
      return true;
    });
    const double reference = seconds(t0);

    const size_t history = historyEntries(app);
    recorder->clear();
    t0 = Clock::now();
    SyncOrg(app, ctx, org);
    const double again = seconds(t0);
    const size_t historyAfter = historyEntries(app);
    if (historyAfter != history) rc = 1;

    std::map<std::string, size_t> byMethod;
    for (const MsRecorded& r : asked) ++byMethod[r.method];
    std::string methods;
    for (const auto& [m, n] : byMethod) methods += fmt::format(" {} {}", m, n);
    std::printf("Mandant mit %zu Benutzern, Verzögerung je Anfrage %lld ms + 0–59 ms: %s\n", users,
                static_cast<long long>(sim.latency.count()), summary.c_str());
    std::printf(
        "Sync %.1f s, %zu Anfragen (%s; %zu mit Fehlerantwort); dieselben Anfragen mit "
        "einfachem Client, %zu gleichzeitig: %.1f s; Faktor %.2f (Ziel höchstens 3)\n",
        sync, asked.size(), methods.substr(1).c_str(), failed.load(), kTenantReads, reference,
        sync / reference);
    std::printf("Zweiter Sync %.1f s, %zu Anfragen; Verlaufseinträge vorher %zu, nachher %zu%s\n",
                again, recorder->calls().size(), history, historyAfter,
                historyAfter == history ? "" : " – der zweite Sync schreibt Verlauf");
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
