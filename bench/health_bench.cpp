// The report transaction of a managed computer with the monitoring engine, in process:
// 500 computers of the seeded defaults with a full sample history each, beside decoding the
// same body plus an empty write transaction.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/health.h"
#include "agent/module.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/module.h"
#include "platform/keyprotect.h"
#include "seed/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/ids.h"
#include "store/store.h"

using namespace pelkar;

namespace {

constexpr int kComputers = 500;
// With 500 computers this makes four rounds, each computer reporting once per round.
constexpr int kReports = 2000;

// Holds the token in plain text, as a report presents it; the store gets only its hash.
struct Device {
  std::string id, token;
};

// Builds the encoded body; only the cpu value differs between calls. The disk figures agree with
// each other: 200 of 500 GB free is 60 percent used.
std::string reportBody(double cpu) {
  reportReq r;
  r.hostname = "PC";
  r.os = "Windows Server 2022";
  r.version = "2.3.1";
  r.cpu = cpu;
  r.mem = 40;
  r.disks = {{"C:", 500'000'000'000, 200'000'000'000, 60},
             {"D:", 1'000'000'000'000, 500'000'000'000, 50}};
  r.services = std::vector<Service>{{"Spooler", "Druckwarteschlange", "Running"},
                                    {"W32Time", "Windows-Zeitgeber", "Running"},
                                    {"WinRM", "Windows-Remoteverwaltung", "Stopped"}};
  return encodeReport(r);
}

// Reports per second under the write lock; `flip` alternates the cpu value so that every
// report changes a state.
double reportsPerSecond(App& app, const std::vector<Device>& devs, bool flip, bool wholeList) {
  const AgentMonitoring& mon = agentState(app).monitoring;
  // Both variants are decoded before the clock starts, so the loop times the write transactions
  // and not the JSON.
  const reportReq calm = decodeReport(Json::parse(reportBody(10)));
  const reportReq busy = decodeReport(Json::parse(reportBody(99)));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReports; ++i) {
    const Device& d = devs[size_t(i) % devs.size()];
    // i / devs.size() is the round: with 500 computers and flip set, reports 0 to 499 are calm,
    // 500 to 999 busy, 1000 to 1499 calm and the rest busy. Without flip all are calm.
    const reportReq& rep = flip && (i / devs.size()) % 2 ? busy : calm;
    ReportAnswer answer;
    app.store().Write([&](Tx& tx) {
      // The former journal: the whole sample list copied before the report touched it.
      if (wholeList) tx.Perf()[d.id];
      takeReport(mon, tx, d.id, d.token, rep, answer);
    });
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kReports / s;
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &seedModule(), &agentModule()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("health");
  App app(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), mods);
  // The later phases refer to mon.cpu, mon.mem, grp.servers and grp.clients by id, and this
  // program adds none of them itself, so the seeds have to run first.
  for (const auto* s : inOrder(Modules(mods), &Module::seed)) s->run(app);

  std::vector<Device> devs;
  // 2880 minutes are two days: the samples below start 48 hours back and end one minute before
  // now.
  int64_t t = Time::now().sec - 2880 * 60;
  app.store().Write([&](Tx& tx) {
    Obj org;
    org.Class = "Organisation";
    org.P["displayName"] = "Lastkunde";
    const std::string orgID = tx.Add(std::move(org))->ID;
    for (int i = 0; i < kComputers; ++i) {
      Obj pc;
      pc.Class = "WindowsComputer";
      pc.P["displayName"] = "PC-" + std::to_string(i);
      pc.P["agentState"] = "managed";
      pc.P["os"] = "Windows Server 2022";
      pc.Rel["org"] = {orgID};
      const std::string id = tx.Add(std::move(pc))->ID;
      const std::string token = randToken(32);
      // The entry is keyed by the computer's id and holds the hash of the same token that goes
      // into devs; the two must match for the reports sent later.
      tx.Secrets()["dev:" + id] = sha(token);
      Json list = Json::array();
      for (int s = 0; s < 2880; ++s) {
        // The cpu values cycle from 0 to 49, while memory and both disks stay constant.
        list.push_back(sampleJson(
            {t + int64_t(s) * 60,
             SampleValues{
                 {"cpu", double(s % 50)}, {"mem", 40}, {"disk:C:", 40}, {"disk:D:", 50}}}));
      }
      tx.Perf()[id] = PerfList::fromJson(list);
      devs.push_back({id, token});
    }
  });
  // Reports follow at a minute each from here.
  int64_t clock = Time::now().sec;
  // Time moves on by 60 seconds whenever the store asks for it, so it follows the number of
  // queries and not the real duration. The lambda refers to the local variable, which must live as
  // long as the clock is used.
  app.store().setClock([&clock] { return Time::fromUnix(clock += 60); });

  const std::string body = reportBody(10);
  const auto r0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReports; ++i) {
    // Decoding is repeated for each round here, since it is part of the reference.
    reportReq rep = decodeReport(Json::parse(body));
    app.store().Write([](Tx&) {});
  }
  const double ref =
      kReports / std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();

  std::printf("Referenz (Dekodieren + leere Schreibtransaktion): %.0f /s\n", ref);
  // All phases work on the same store, so each starts from the samples and states the previous one
  // left, and their order affects the figures.
  std::printf("Bericht, Standardmonitore:                      %.0f /s\n",
              reportsPerSecond(app, devs, false, false));
  std::printf("Bericht, ganze Probenliste im Journal (vorher):  %.0f /s\n",
              reportsPerSecond(app, devs, false, true));

  app.store().Write([&](Tx& tx) {
    Obj m;
    m.ID = "mon.bench.svc";
    m.Class = "Monitor";
    // The reports list WinRM as stopped, so this monitor meets a stopped service in every report
    // that follows.
    m.P = {{"displayName", "Dienst"}, {"target", "service"},         {"serviceName", "WinRM"},
           {"enabled", true},         {"generateAlert", "critical"}, {"autoResolve", true}};
    m.Rel["group"] = {"grp.servers"};
    tx.Add(std::move(m));
    for (int i = 0; i < 20; ++i) {
      Obj o;
      o.Class = "Override";
      o.P["warn"] = 80;
      // Odd numbers override mon.cpu and even ones mon.mem. Below 10 they apply to a group, for
      // example 3 to grp.servers and 4 to grp.clients; 10 to 19 each apply to the single computer
      // with that index.
      o.Rel["monitor"] = {i % 2 ? "mon.cpu" : "mon.mem"};
      if (i < 10) {
        o.Rel["group"] = {i % 2 ? "grp.servers" : "grp.clients"};
      } else {
        o.Rel["computer"] = {devs[size_t(i)].id};
      }
      tx.Add(std::move(o));
    }
  });
  std::printf("Bericht, Dienstmonitor + 20 Overrides:          %.0f /s\n",
              reportsPerSecond(app, devs, false, false));

  app.store().Write([&](Tx& tx) {
    for (int i = 0; i < 50'000; ++i) {
      Obj a;
      a.Class = "Alert";
      // Spread over 500 computers, this gives 100 closed alerts each, with keys that start with
      // the computer's id.
      a.P = {{"resolutionState", "255"}, {"key", devs[size_t(i) % devs.size()].id + "|mon.x|"}};
      tx.Add(std::move(a));
    }
  });
  // One sample confirms a state, so each report of a computer undoes its previous one:
  // every report is a state change with its event and an alert raised or closed.
  app.store().Write([&](Tx& tx) { tx.Mut("mon.cpu")->P["samples"] = 1; });
  // Sums the state events over all lists and counts the live incidents in one read transaction, so
  // both numbers belong to the same moment.
  const auto counts = [&] {
    return app.store().Read([&](const Tx& tx) {
      size_t events = 0;
      for (const auto& [id, list] : tx.D().States) events += list.size();
      return std::pair{events, tx.Live("Incident").size()};
    });
  };
  // Taken right before the timed run, so that the differences printed below leave out the events
  // and incidents of the earlier phases.
  const auto before = counts();
  std::printf("… + 50.000 geschlossene Warnungen, Statuswechsel: %.0f /s\n",
              reportsPerSecond(app, devs, true, false));
  const auto after = counts();
  std::printf("  (%zu Zustandsereignisse, %zu Vorfälle in %d Berichten)\n",
              after.first - before.first, after.second - before.second, kReports);

  // The three runs follow one another on the same store, each in its own write transaction and at
  // a later time, because the clock keeps advancing.
  const double hb = bench::bestSeconds(
      [&] {
        app.store().Write([&](Tx& tx) { heartbeatJob(agentState(app).health, tx, tx.now()); });
      },
      3);
  std::printf("heartbeatJob, %d Computer:                      %.1f ms\n", kComputers, hb * 1e3);
  // Adds up the JSON text of each computer's sample list; the ids that key the lists are not
  // counted.
  const size_t perfBytes = app.store().Read([&](const Tx& tx) {
    size_t n = 0;
    for (const auto& [id, list] : tx.D().Perf) n += list.toJson().dump().size();
    return n;
  });
  std::printf("\"perf\" kodiert:                                %.1f MB\n",
              double(perfBytes) / 1e6);
  std::filesystem::remove_all(tmp);
  return 0;
}
