#pragma once
// How a subsystem joins the program: each describes itself once, in a Module — its fixed
// tables, its per-App state and event listeners, its seeding step, its routes, its background
// tasks, its job-pass jobs and the command-line roles it plays. The module list in src/app/ is
// the only place that names every subsystem; the start-up step, the server and the dispatcher
// walk the list they are handed and never name a subsystem above them.
//
// Order: each phase visits its entries in list order, unless an entry carries a rank of its
// own. Entries are taken by rank first (lower first, default 0), then in list order, then in
// their order inside the module. Ranks exist for the few places where the program's order
// crosses subsystems in a way one list cannot give in every phase (the table steps, the job
// pass, the seeding steps, the lines of the usage text).
//
// A Module is constant data made once; the functions in it are called from the phases below,
// each with the App of the process where the phase belongs to a server. The types of the
// layers above (App, Routes, Tx, ModelEvents) are only named here, so this header depends on
// nothing above base.

#include <algorithm>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

class App;
class Routes;
class Store;
struct Time;
class Tx;
struct ModelEvents;
struct Module;

// The list of every module of the program, in start-up order.
using Modules = std::span<const Module* const>;
using Words = std::vector<std::string>;

// One step of the start-up tables (base/tables.h): `step` is its place in the program's
// fixed step order; steps from 101 on complete tables once every table exists.
struct TableStep {
  int step;
  std::string_view tables;  // what it builds, for people reading the list
  std::function<void()> build;
};

// One entry of a phase that runs in order: a name for log lines and a rank (see above).
template <typename Fn>
struct Phased {
  std::string_view name;
  std::function<Fn> run;
  int rank = 0;
};

// One job of the job pass (App::runJobs), with the pass's time. `run` changes the store in a
// write transaction of its own, so one that throws leaves nothing behind and the others still
// run. A job whose finding costs more than a writer may wait for sets `alone` instead: it runs
// outside every transaction and takes its own short reads and writes of the store it is
// handed (the App's).
struct PassJob {
  std::string_view name;
  std::function<void(App&, Tx&, const Time&)> run;
  int rank = 0;
  std::function<void(App&, Store&, const Time&)> alone;
};

// One line of the usage text: the command words after the executable's name and the remark
// after them (may be empty). `rank` places the line among every module's lines.
struct UsageLine {
  int rank;
  std::string_view words;
  std::string_view remark;
};

// What a role's entry is handed: the words after the role word, the role word itself (a few
// entries serve several words) and the program's module list (for the usage text, and for the
// roles that start a server).
struct RoleCall {
  std::string_view word;
  const Words& args;
  Modules modules;
};

// A command-line role: the first words that choose it (compared exactly), its entry, which
// returns the process's exit code, and its lines of the usage text.
struct Role {
  std::vector<std::string_view> words;
  std::function<int(const RoleCall&)> run;
  std::vector<UsageLine> usage;
};

struct Module {
  std::string_view name;

  // Built once per process before any role runs, for every role alike.
  std::vector<TableStep> tables;

  // ---- a server's start (server/app.h), in this order ----
  // Makes the module's per-App state (App::attached) once the App exists.
  std::function<void(App&)> attach;
  // Adds the module's listeners to the events of the work-item rules.
  std::function<void(App&, ModelEvents&)> listen;
  // Brings the store's data up to date; each runs before the first save.
  std::vector<Phased<void(App&)>> seed;
  // Adds the module's routes to the table (server/routes.h).
  std::function<void(Routes&)> routes;
  // Long-running work, each on its own thread after the first save; ends when the token asks.
  std::vector<Phased<void(App&, std::stop_token)>> tasks;
  // The job pass (PassJob).
  std::vector<PassJob> jobs;

  // ---- the command line ----
  std::vector<Role> roles;
};

inline int rankOf(const TableStep& s) {
  return s.step;
}
inline int rankOf(const UsageLine& l) {
  return l.rank;
}
inline int rankOf(const PassJob& j) {
  return j.rank;
}
template <typename Fn>
int rankOf(const Phased<Fn>& p) {
  return p.rank;
}

// Every entry of one phase over the list, in the order described above.
template <typename Entry>
std::vector<const Entry*> inOrder(Modules modules, std::vector<Entry> Module::*phase) {
  struct Item {
    int rank;
    size_t module, index;
    const Entry* entry;
  };
  std::vector<Item> items;
  for (size_t m = 0; m < modules.size(); ++m) {
    const std::vector<Entry>& entries = modules[m]->*phase;
    for (size_t i = 0; i < entries.size(); ++i) {
      items.push_back({rankOf(entries[i]), m, i, &entries[i]});
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.rank < b.rank; });
  std::vector<const Entry*> out;
  out.reserve(items.size());
  for (const Item& it : items) out.push_back(it.entry);
  return out;
}

// Writes the German usage text to standard output: the program's name and version, then the
// usage lines of every role in `modules`, each naming the executable as it was started.
void usage(Modules modules);

// The usage text itself (what `usage` writes), with `exe` as the executable's name.
std::string usageText(Modules modules, std::string_view exe);

}  // namespace pelkar
