// The in-process side of the view benchmark (bench/http/objects): the rows per second that
// the filter of the view "wi.inc.open" gives over the incidents of a store, once as
// queryObjects alone and once with the list rows the view answers encoded as well. Given a
// data directory (after the HTTP run, its server stopped) it measures that store with the
// view's stored criteria; without one it builds 10,000 incidents of its own.
//
// Given a count and criteria as well, it first adds incidents to that store as POST
// /api/objects makes them (affecting the store's first other user, made by its first
// administrator) until it holds that many, saves it, and measures the answer GET
// /api/query?class=Incident&limit=50&criteria=CRITERIA gives an administrator: the first 50
// readable matches encoded as list rows. Given OPEN too, all incidents but OPEN
// spread evenly over the store are closed before the save, as a store of some age holds them
// (bench/http/growth). The first 60 incidents of the store have the source "src.phone" and
// "Quastenflosser" in their titles, for the growth bench's few-match query and search.
//
//   bench_view [DATA-DIR [INCIDENTS CRITERIA [OPEN]]]   the master keys come from
//                           PELKAR_MACHINE_KEY_FILE and PELKAR_USER_KEY_FILE as for the server
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/create.h"
#include "model/criteria.h"
#include "model/module.h"
#include "model/nav.h"
#include "model/sanitize.h"
#include "model/search.h"
#include "seed/module.h"
#include "seed/nav.h"
#include "server/module.h"
#include "server/perm.h"
#include "server/projections.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kIncidents = 10000;
constexpr size_t kFew = 60;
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

// The first administrator and the first other user of a store set up over HTTP.
struct People {
  Actor admin;
  std::string user;
};

People people(const Store& store) {
  return store.Read([](const Tx& tx) {
    People p;
    for (const Obj* u : tx.Live("User")) {
      if (p.admin.ID.empty() && !u->S("userName").empty()) {
        p.admin = Actor{u->ID, u->S("displayName")};
      } else if (p.user.empty()) {
        p.user = u->ID;
      }
    }
    if (p.admin.ID.empty() || p.user.empty()) {
      std::fprintf(stderr, "bench_view: Administrator oder Benutzer fehlt\n");
      std::exit(1);
    }
    return p;
  });
}

void closeAllBut(Store& store, size_t open) {
  const std::vector<std::string> ids = store.Read([](const Tx& tx) {
    std::vector<std::string> out;
    for (const Obj* o : tx.Live("Incident")) out.push_back(o->ID);
    return out;
  });
  if (open == 0 || ids.size() <= open) return;
  const size_t every = ids.size() / open;
  for (size_t from = 0; from < ids.size(); from += 1000) {
    store.Write([&](Tx& tx) {
      for (size_t i = from; i < std::min(ids.size(), from + 1000); ++i)
        if (i % every != 0) tx.Mut(ids[i])->P["status"] = "Closed";
    });
  }
}

int queryMain(Store& store, size_t want, const std::string& criteria, size_t open) {
  std::vector<Criterion> crit;
  for (const Json& c : parseJson(criteria)) crit.push_back(Criterion::fromJson(c));
  const People who = people(store);
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t have = store.Read([](const Tx& tx) { return tx.Live("Incident").size(); });
       have < want;) {
    store.Write([&](Tx& tx) {
      for (int k = 0; k < 1000 && have < want; ++k, ++have) {
        Props in;
        in["title"] = "Drucker druckt nicht " + std::to_string(have);
        in["affectedUser"] = who.user;
        in["classification"] = "cls.print";
        // The first few of every store, which its few-match query and search find.
        if (have < kFew) {
          in["title"] = "Drucker druckt nicht " + std::to_string(have) + " (Quastenflosser)";
          in["source"] = "src.phone";
        }
        const Cleaned c = sanitizeProps("Incident", in, false);
        createObject(tx, "Incident", c.P, c.Rel, who.admin);
      }
    });
  }
  closeAllBut(store, open);
  store.Save();
  const double grown = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  Perm admin;
  admin.UserID = who.admin.ID;
  admin.Name = who.admin.Name;
  admin.Profiles.insert("admin");
  constexpr size_t kLimit = 50;
  size_t rows = 0, bytes = 0;
  // As the handler answers it: the matches in order, taken until the rows are there.
  const double t = bench::bestSeconds(
      [&] {
        store.Read([&](const Tx& tx) {
          std::string out;
          JsonWriter w(out);
          w.beginArray();
          rows = 0;
          queryEach(tx, "Incident", crit, evalCtxFor(tx, admin.UserID), [&](const Obj& o) {
            if (!admin.CanRead(o)) return true;
            writeLite(w, tx, o, &admin);
            return ++rows < kLimit;
          });
          w.endArray();
          bytes = out.size();
        });
      },
      20);
  std::printf("query in process: %zu incidents (grown in %.1f s), %zu criteria\n", want, grown,
              crit.size());
  std::printf("  query limit 50        %8.3f ms  (%zu rows, %zu bytes)\n", t * 1e3, rows, bytes);
  return rows == kLimit ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Module* modules[] = {&modelModule(), &serverModule(), &seedModule()};
  initTables(modules);
  if (argc == 4 || argc == 5) {
    auto store = OpenStore(DataDir(argv[1], MasterKeys::fromEnvironment()));
    // As the server keeps them.
    indexQueryFields(*store);
    indexSearchTexts(*store);
    return queryMain(*store, size_t(std::atoll(argv[2])), argv[3],
                     argc == 5 ? size_t(std::atoll(argv[4])) : 0);
  }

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
  indexQueryFields(*store);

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
