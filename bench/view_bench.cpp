// The in-process side of the view benchmark (bench/http/objects): the rows per second that
// the filter of the view "wi.inc.open" gives over the incidents of a store, once as
// queryObjects alone and once with the list rows the view answers encoded as well. Given a
// data directory (after the HTTP run, its server stopped) it measures that store with the
// view's stored criteria; without one it builds 10,000 incidents of its own.
//
//   bench_view [DATA-DIR]   the master keys come from PELKAR_MACHINE_KEY_FILE and
//                           PELKAR_USER_KEY_FILE as for the server
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "model/criteria.h"
#include "model/module.h"
#include "model/nav.h"
#include "seed/nav.h"
#include "server/perm.h"
#include "server/projections.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kIncidents = 10000;
constexpr std::string_view kView = "wi.inc.open";

std::vector<Criterion> storedCriteria(const Store& store) {
  return store.Read([](const Tx& tx) {
    if (tx.D().Nav.is_array()) {
      for (const Json& rec : tx.D().Nav) {
        if (rec.value("id", "") == kView) return NavNode::fromJson(rec).Criteria;
      }
    }
    std::fprintf(stderr, "bench_view: Ansicht %s fehlt\n", std::string(kView).c_str());
    std::exit(1);
    return std::vector<Criterion>{};
  });
}

void fill(Store& store) {
  static const char* const kStatus[] = {"Open", "InProgress", "WaitCustomer", "Resolved"};
  std::mt19937 rng{7};
  store.Write([&](Tx& tx) {
    for (int i = 0; i < kIncidents; ++i) {
      Obj o;
      o.Class = "Incident";
      o.Num = tx.NextNum();
      o.Created = Time::fromUnix(1700000000 + int64_t(rng() % 30000000));
      o.P["title"] = "Drucker " + std::to_string(i);
      o.P["status"] = kStatus[rng() % std::size(kStatus)];
      o.P["priority"] = 5.0;
      o.P["impact"] = "2";
      o.P["urgency"] = "2";
      tx.Add(std::move(o));
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Module* modules[] = {&modelModule()};
  initTables(modules);

  std::string tmp;
  std::unique_ptr<Store> store;
  std::vector<Criterion> crit;
  if (argc > 1) {
    store = OpenStore(DataDir(argv[1], MasterKeys::fromEnvironment()));
    crit = storedCriteria(*store);
  } else {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    tmp = base + "/pelkar-view-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(tmp);
    setenv("PELKAR_MACHINE_KEY_FILE", (tmp + "/machine/.machine-key").c_str(), 1);
    store = OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment()));
    fill(*store);
    for (const NavNode& n : defaultNav()) {
      if (n.ID == kView) crit = n.Criteria;
    }
  }

  Perm admin;
  admin.Profiles.insert("admin");
  size_t matches = 0, rows = 0, incidents = 0;
  const double tQuery = bench::bestSeconds(
      [&] {
        store->Read([&](const Tx& tx) {
          matches = queryObjects(tx, "Incident", crit, evalCtxFor(tx)).size();
          incidents = tx.Live("Incident").size();
        });
      },
      5);
  const double tRows = bench::bestSeconds(
      [&] {
        store->Read([&](const Tx& tx) {
          std::string out;
          JsonWriter w(out);
          w.beginArray();
          rows = 0;
          for (const Obj* o : queryObjects(tx, "Incident", crit, evalCtxFor(tx))) {
            if (!admin.CanRead(*o)) continue;
            writeLite(w, tx, *o, &admin);
            ++rows;
          }
          w.endArray();
        });
      },
      5);

  std::printf("view benchmark in process: %zu incidents, view %s (%zu criteria)\n", incidents,
              std::string(kView).c_str(), crit.size());
  std::printf("  queryObjects          %8.2f ms  %10.0f rows/s  (%zu rows)\n", tQuery * 1e3,
              double(matches) / tQuery, matches);
  std::printf("  queryObjects + rows   %8.2f ms  %10.0f rows/s  (%zu rows)\n", tRows * 1e3,
              double(rows) / tRows, rows);
  if (!tmp.empty()) std::filesystem::remove_all(tmp);
  return matches == rows ? 0 : 1;
}
