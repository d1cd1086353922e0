// queryObjects with a three-condition criterion over 50,000 incidents, against a plain loop
// that reads the same three properties of the same objects and decides the same way, in
// the same run. The ratio is the price of the generic filter language (field texts, value
// resolution, case folding) over hand-written code.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/tables.h"
#include "base/text.h"
#include "model/criteria.h"
#include "model/module.h"
#include "store/ids.h"
#include "store/store.h"

namespace {

using namespace pelkar;
using Clock = std::chrono::steady_clock;

// Fills a fresh store from a fixed seed and then times two ways of answering one question,
// `queryObjects` and a loop written out by hand. Both run inside `store->Read` over the same
// objects, and each leaves its number of matches behind. The two counts tie the figures together:
// when they differ, the two sides did not decide alike and the program returns 1. The ratio itself
// is printed but does not change the exit code.
constexpr int kObjects = 50000;

// Returns the shortest of `runs` calls in seconds, since other load on the machine can only
// lengthen a run. With `runs` at 0 the start value 1e30 comes back.
double best(const std::function<void()>& f, int runs) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return b;
}

const char* const kStatus[] = {"Open", "InProgress", "WaitCustomer", "Closed"};
const char* const kTitles[] = {"Drucker druckt nicht", "VPN bricht ab", "Outlook langsam",
                               "Kennwort vergessen", "Laufwerk fehlt"};

// Hands out a reference, so reading a property copies nothing. A missing key gives one shared
// null, which the caller's type checks then reject like a value of the wrong type. The reference
// is good only while the object stays unchanged.
const Json& prop(const Obj& o, const char* key) {
  static const Json kNull;
  auto it = o.P.find(key);
  return it == o.P.end() ? kNull : it->second;
}

}  // namespace

int main() {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  // The process id in the name keeps two runs at the same time out of each other's folder.
  std::string root = base + "/pelkar-query-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  // Never the real machine key: benchmarks may run as root.
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/machine/.machine-key").c_str(), 1);
  const Module* modules[] = {&modelModule()};
  initTables(modules);

  auto store = OpenStore(DataDir(root + "/data", MasterKeys::fromEnvironment()));
  std::mt19937 rng{7};
  std::vector<std::string> people;
  for (int i = 0; i < 50; ++i) people.push_back(newID());
  store->Write([&](Tx& tx) {
    for (int i = 0; i < kObjects; ++i) {
      Obj o;
      o.Class = "Incident";
      o.Num = tx.NextNum();
      // Spreads the creation times over 30,000,000 seconds, about 347 days, so that the sort by
      // `Created` has real work.
      o.Created = Time::fromUnix(1700000000 + int64_t(rng() % 30000000));
      o.P["title"] = kTitles[rng() % std::size(kTitles)];
      o.P["status"] = kStatus[rng() % std::size(kStatus)];
      o.P["priority"] = double(rng() % 9 + 1);  // as read back from the data file
      o.P["impact"] = "2";
      o.P["urgency"] = "2";
      o.Rel["assignedTo"] = {people[rng() % people.size()]};
      tx.Add(std::move(o));
    }
  });

  // An incident must meet all three conditions. Of the random values, 2 of 4 statuses, 4 of 9
  // priorities and 1 of 5 titles pass, so about 2,200 of 50,000 match.
  const std::vector<Criterion> crit = {
      {"status", "in", "Open, InProgress"},
      {"priority", "le", "4"},
      {"title", "contains", "drucker"},
  };
  size_t generic = 0, plain = 0;
  const double tQuery = best(
      [&] {
        store->Read([&](const Tx& tx) {
          generic = queryObjects(tx, "Incident", crit, evalCtx{"", Time::now(), &tx}).size();
        });
      },
      5);
  const double tLoop = best(
      [&] {
        store->Read([&](const Tx& tx) {
          std::vector<const Obj*> out;
          for (const auto& [id, o] : tx.D().Objects) {
            if (o.Deleted || o.Class != "Incident") continue;
            const Json& st = prop(o, "status");
            const Json& pr = prop(o, "priority");
            const Json& ti = prop(o, "title");
            if (!st.is_string() || !pr.is_number() || !ti.is_string()) continue;
            const auto& s = st.get_ref<const std::string&>();
            if (s != "Open" && s != "InProgress") continue;
            if (pr.get<double>() > 4) continue;
            // Folding the case builds a new string, so this test comes last: only about 2 in 9
            // objects get past status and priority.
            if (toLower(ti.get_ref<const std::string&>()).find("drucker") == std::string::npos)
              continue;
            out.push_back(&o);
          }
          std::sort(out.begin(), out.end(),
                    [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
          // The pointers in `out` lead into the store and must not outlive this read; only the
          // count leaves it.
          plain = out.size();
        });
      },
      5);

  std::printf("query benchmark: %d incidents, criterion status in / priority le / title contains\n",
              kObjects);
  std::printf("  queryObjects %8.2f ms  %10.0f objects/s  (%zu matches)\n", tQuery * 1e3,
              kObjects / tQuery, generic);
  std::printf("  plain loop   %8.2f ms  %10.0f objects/s  (%zu matches)\n", tLoop * 1e3,
              kObjects / tLoop, plain);
  std::printf("  ratio        %8.2f\n", tQuery / tLoop);
  std::filesystem::remove_all(root);
  return generic == plain ? 0 : 1;
}
