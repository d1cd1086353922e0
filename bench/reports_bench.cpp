// The console reports over a large store: 50,000 work items with 5 time entries each
// across 200 customers, and 1,000 managed computers with 600 state changes and 10 alerts each. Each
// report is timed as the handler computes (in short reads) and encodes it (JSON; "timeDetail"
// also as CSV), and as computed in one read, beside a plain walk over the same objects that
// reads the same fields, in the same run. Beside each of the two a writer changes one work
// item a millisecond: its longest wait beside the handler's computation should stay <= 10 ms
// (the exit code is 1 when it does not); beside the one read it is that read's length.
//
//   bench_reports
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "model/classes.h"
#include "model/module.h"
#include "server/module.h"
#include "server/perm.h"
#include "server/reports.h"
#include "store/store.h"

namespace {

using namespace pelkar;

// Fills a store from a fixed seed, then prints one line for each entry of `reportList` and one
// more for the CSV form. For each line the report is computed in its two ways and set against
// `plainWalk`; after that both ways run again beside a writer that changes the work items whose
// ids `fill` collected. The walk gives the ratio, the writer gives the waits. Only the waits
// beside the handler's way reach the exit code, through `worstWait`.
constexpr int kOrgs = 200;
constexpr int kItems = 50000;
constexpr int kEntries = 5;
constexpr int kComputers = 1000;
constexpr int kChanges = 600;
constexpr int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z
// 90 days. `fill` draws its random times from this span and `main` asks for exactly this period,
// so a change here moves both together.
constexpr int64_t kSpan = 90 * 86400;

// Fills the store; the ids of the work items in `items`.
void fill(Store& store, std::vector<std::string>& items) {
  // "Incident" stands here twice, so about a third of the items are incidents and a sixth falls to
  // each other class.
  static const char* const kClasses[] = {"Incident",      "Incident", "ServiceRequest",
                                         "ChangeRequest", "Problem",  "ManualActivity"};
  static const char* const kStatus[] = {"Active", "Pending", "Resolved", "Closed"};
  std::mt19937 rng{11};
  // The remainder runs from 0 to kSpan - 1, so the end of the period itself is never drawn.
  auto when = [&] { return Time::fromUnix(kStart + int64_t(rng() % kSpan)); };
  store.Write([&](Tx& tx) {
    for (int i = 0; i < kOrgs; ++i) {
      Obj o;
      o.ID = "org" + std::to_string(i);
      o.Class = "Organisation";
      o.P["displayName"] = "Kunde " + std::to_string(i);
      o.P["hourlyRate"] = double(90 + i % 60);
      tx.Add(std::move(o));
    }
    for (int i = 0; i < 20; ++i) {
      Obj u;
      u.ID = "user" + std::to_string(i);
      u.Class = "User";
      u.P["displayName"] = "Analyst " + std::to_string(i);
      tx.Add(std::move(u));
    }
    for (int i = 0; i < kItems; ++i) {
      Obj o;
      o.Class = kClasses[rng() % std::size(kClasses)];
      o.Num = tx.NextNum();
      o.Created = when();
      // Relies on the ids given out above: the remainder 0 to 199 names one of the customers
      // "org0" to "org199". The users work the same way with 20.
      o.Rel["org"] = {"org" + std::to_string(rng() % kOrgs)};
      o.Rel["assignedTo"] = {"user" + std::to_string(rng() % 20)};
      o.P["title"] = "Arbeitsaufgabe " + std::to_string(i);
      o.P["status"] = kStatus[rng() % std::size(kStatus)];
      o.P["priority"] = double(1 + rng() % 9);
      // About half of the items get this date, whatever their status. It lies 1 to 200 hours after
      // the creation, so never before it, but it can fall after the end of the period.
      if (rng() % 2) o.SetT("resolvedDate", o.Created.add(std::chrono::hours(1 + rng() % 200)));
      if (o.Class == "ChangeRequest") {
        o.SetT("scheduledStart", when());
        o.SetT("scheduledEnd", when());
      }
      for (int e = 0; e < kEntries; ++e) {
        LogEntry l;
        l.At = when();
        l.By = "Analyst";
        l.Text = "Arbeit am Vorgang";
        l.Minutes = 5 + int64_t(rng() % 120);
        o.Log.push_back(std::move(l));
      }
      // Work items are added without an id set here, so it is read from the added object.
      // `changeOne` needs these ids later.
      items.push_back(tx.Add(std::move(o))->ID);
    }
    for (int i = 0; i < kComputers; ++i) {
      Obj c;
      c.ID = "pc" + std::to_string(i);
      c.Class = "WindowsComputer";
      c.P["displayName"] = "PC-" + std::to_string(i);
      c.P["agentState"] = "managed";
      // Deals the computers out in turn, which gives each customer 1,000 / 200 = 5.
      c.Rel["org"] = {"org" + std::to_string(i % kOrgs)};
      tx.Add(std::move(c));
      Json list = Json::array();
      int64_t t = kStart;
      for (int k = 0; k < kChanges; ++k) {
        // Each step adds 0 to 19,999 seconds, so the list runs from oldest to newest and two
        // changes may share a time. At about 10,000 seconds a step, 600 changes cover some 69 days
        // and so stay within the 90.
        t += int64_t(rng() % 20000);
        list.push_back({{"at", formatRFC3339(Time::fromUnix(t))},
                        {"monitor", k % 3 ? "mon.heartbeat" : "mon.cpu"},
                        {"target", ""},
                        {"from", "healthy"},
                        {"to", k % 2 ? "critical" : "healthy"},
                        {"context", ""}});
      }
      // The changes are kept under the computer's id beside the objects, not in the computer
      // itself; `plainWalk` looks them up the same way.
      tx.States()["pc" + std::to_string(i)] = std::move(list);
      for (int k = 0; k < 10; ++k) {
        static const char* const kSeverity[] = {"critical", "warning", "info"};
        Obj a;
        a.Class = "Alert";
        a.P["severity"] = kSeverity[rng() % 3];
        a.SetT("created", when());
        a.Rel["computer"] = {"pc" + std::to_string(i)};
        a.Rel["org"] = {"org" + std::to_string(i % kOrgs)};
        tx.Add(std::move(a));
      }
    }
  });
}

// The same objects and fields each report reads, walked without grouping or output.
int64_t plainWalk(const Tx& tx, const std::string& id) {
  // Everything read is added up here and returned, so the compiler cannot drop the reads as
  // unused.
  int64_t sink = 0;
  // Gives the length of a text field, or 0 when the field is missing or is not a string.
  auto text = [](const Json& v, const char* k) {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
  };
  if (id == "timeByOrg" || id == "timeDetail" || id == "openByOrg") {
    for (const Obj* o : tx.All()) {
      const Class* c = classByName(o->Class);
      if (o->Deleted || !c) continue;
      sink += int64_t(o->R1("org").size() + c->kind.size());
      // This report is walked by status alone; the `continue` leaves out the five time entries of
      // each item.
      if (id == "openByOrg") {
        sink += int64_t(o->S("status").size());
        continue;
      }
      for (const LogEntry& l : o->Log) {
        sink += l.Minutes + l.At.sec;
        if (id == "timeDetail") sink += int64_t(l.By.size() + l.Text.size() + o->S("title").size());
      }
    }
  } else if (id == "analyst" || id == "resolution") {
    for (const Obj* o : tx.Live("Incident")) {
      sink += o->Created.sec + o->T("resolvedDate").sec + o->I("priority");
      sink += int64_t(o->R1("org").size() + o->R1("assignedTo").size());
      for (const LogEntry& l : o->Log) sink += l.Minutes + l.At.sec;
    }
  } else if (id == "availability") {
    for (const Obj* o : tx.Live("WindowsComputer")) {
      sink += int64_t(o->S("agentState").size() + o->R1("org").size());
      auto it = tx.D().States.find(o->ID);
      if (it == tx.D().States.end()) continue;
      for (const Json& c : it->second) {
        sink += int64_t(text(c, "monitor") + text(c, "to"));
        // Parsing the time is part of the walk's cost. A missing or unreadable time counts as a
        // default `Time`.
        sink += parseRFC3339(c.value("at", "")).value_or(Time{}).sec;
      }
    }
  } else if (id == "alerts") {
    for (const Obj* o : tx.Live("Alert"))
      sink += o->T("created").sec + int64_t(o->S("severity").size());
  } else if (id == "changes") {
    for (const Obj* o : tx.Live("ChangeRequest")) {
      sink += o->T("scheduledStart").sec + o->T("scheduledEnd").sec + int64_t(o->R1("org").size());
    }
  }
  // An id without a branch above walks nothing and returns 0, which makes its ratio meaningless. A
  // report added to `reportList` therefore needs its own branch here.
  return sink;
}

}  // namespace

int main() {
  const Module* modules[] = {&modelModule(), &serverModule()};
  initTables(modules);

  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmp = base + "/pelkar-reports-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(tmp);
  setenv("PELKAR_MACHINE_KEY_FILE", (tmp + "/machine/.machine-key").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (tmp + "/user/.user-key").c_str(), 1);
  auto store = OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment()));
  std::vector<std::string> items;
  fill(*store, items);
  const auto changeOne = [&](int k) {
    // The remainder keeps any round number inside the list, so the writer starts over after the
    // last item. "benchRound" is a property that `plainWalk` does not read.
    store->Write([&](Tx& tx) { tx.Mut(items[size_t(k) % items.size()])->P["benchRound"] = k; });
  };

  Perm admin;
  admin.Profiles.insert("admin");
  admin.AllOrgs = true;
  const ReportPeriod period{Time::fromUnix(kStart), Time::fromUnix(kStart + kSpan)};

  std::printf(
      "report benchmark: %d work items x %d time entries, %d customers, %d computers x %d "
      "state changes\n",
      kItems, kEntries, kOrgs, kComputers, kChanges);
  std::printf("  %-18s %10s %10s %10s %8s %8s %10s %10s\n", "report", "report ms", "1 read ms",
              "walk ms", "ratio", "rows", "wait ms", "1 read w.");
  int64_t sink = 0;
  double worstWait = 0;
  auto line = [&](const std::string& label, const std::string& id, bool csv) {
    size_t rows = 0, bytes = 0;
    const auto encode = [&](const Report& r) {
      // Rows and bytes are kept from the latest call, for the printed line. Taking the size of the
      // text makes every timed run encode the whole report.
      rows = r.Rows.size();
      bytes = (csv ? reportCsv(r) : reportJson(r)).size();
    };
    const auto sliced = [&] { encode(*computeReport(*store, id, period, "", admin)); };
    const auto oneRead = [&] {
      // The report leaves the read by value and is encoded after the read has ended, so the
      // writer's wait beside it comes from computing, not from encoding.
      encode(store->Read([&](const Tx& tx) { return *computeReport(tx, id, period, "", admin); }));
    };
    const double tReport = bench::bestSeconds(sliced, 3);
    const double tOne = bench::bestSeconds(oneRead, 3);
    const double tWalk = bench::bestSeconds(
        [&] { sink += store->Read([&](const Tx& tx) { return plainWalk(tx, id); }); }, 3);
    // The round whose writer waited least: a machine that stalls the process for a moment
    // disturbs one round, not the design's figure.
    double wait = 1e30, waitOne = 1e30;
    // Takes the smallest wait of three rounds: 14, 8 and 9 ms give 8.
    for (int round = 0; round < 3; ++round) {
      wait = std::min(wait, bench::besideWrites(sliced, changeOne).wait);
      waitOne = std::min(waitOne, bench::besideWrites(oneRead, changeOne).wait);
    }
    // Across the reports it is the largest that counts: lines with 3 and 12 ms give 12 and miss
    // the target. `waitOne` is only printed.
    worstWait = std::max(worstWait, wait);
    std::printf("  %-18s %10.2f %10.2f %10.2f %8.2f %8zu %10.1f %10.1f  (%zu bytes)\n",
                label.c_str(), tReport * 1e3, tOne * 1e3, tWalk * 1e3, tReport / tWalk, rows,
                wait * 1e3, waitOne * 1e3, bytes);
  };
  for (const ReportEntry& e : reportList()) line(e.at("id"), e.at("id"), false);
  // The loop above encodes every report as JSON, so the CSV form gets its own line.
  line("timeDetail (CSV)", "timeDetail", true);
  // Waits are held in seconds, so 0.010 is the 10 ms of the message below.
  const bool met = worstWait <= 0.010;
  std::printf("longest write beside a report: %.1f ms (target <= 10)%s\n", worstWait * 1e3,
              met ? "" : "  MISSED");
  std::filesystem::remove_all(tmp);
  if (!met) return 1;
  return sink == 42 ? 1 : 0;  // keeps the walks from being optimised away
}
