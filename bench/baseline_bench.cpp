// GET "/api/policies/overview" over 200 connected customers, each with a full "baseline" map
// of every variant, beside the base JSON writer's cost of writing the same 200 maps in the
// same run: what the score and the overview add on top of one pass over the states.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/routes.h"
#include "m365/module.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

using namespace pelkar;

// Fills a store under /tmp, then times two things over the same 200 maps: the overview handler,
// called directly without a server, and the JSON writer alone. The printed ratio is the first time
// over the second, so 6 ms against 3 ms gives 2.0. No goal is checked.
int main() {
  static const Module* const kTables[] = {&modelModule(), &serverModule(), &m365Module()};
  static const Module* const kApp[] = {&modelModule(), &serverModule()};
  initTables(kTables);
  const std::string root = "/tmp/pelkar-baseline-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  // Set before the store opens and overwriting inherited values, so that the key paths in the
  // environment match the MasterKeys below and lie inside this run's folder.
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (root + "/uk").c_str(), 1);
  App app(OpenStore(DataDir(root + "/daten", MasterKeys{root + "/mk", root + "/uk"})), kApp);

  constexpr int kCustomers = 200;
  std::vector<Json> maps;
  app.store().Write([&](Tx& tx) {
    for (int i = 0; i < kCustomers; ++i) {
      Json m = Json::object();
      int k = 0;
      for (const auto& [id, v] : baselineByVariant()) {
        // A mix of every kind of state, different per customer.
        const int kind = (i + k++) % 5;
        // Kind 0 is ok, 1 ok but partial, 2 known and not ok, 3 the same with the variant's
        // licence if it names one, 4 unknown. Customer 7's second variant has kind (7 + 1) % 5 =
        // 3.
        m[id] = Json{{"ok", kind < 2},
                     {"known", kind != 4},
                     {"na", false},
                     {"partial", kind == 1},
                     {"detail", "Richtlinie „Pelkar – " + v->Title + "“ zugewiesen"},
                     {"lic", kind == 3 && !v->License.empty() ? v->License : ""}};
      }
      Obj o;
      o.ID = "org" + std::to_string(i);
      o.Class = "Organisation";
      o.P["displayName"] = "Kunde " + std::to_string(i);
      o.P["tenantId"] = "t-" + std::to_string(i);
      // A copy, which must come before m is moved into maps below; otherwise the customer would be
      // stored with a moved-from map.
      o.P["baseline"] = m;
      o.P["platforms"] = Json{{"Windows", 20}, {"macOS", 2}, {"iOS/iPadOS", 8}, {"Android", 5}};
      maps.push_back(std::move(m));
      tx.Add(std::move(o));
    }
  });

  Perm p;
  p.UserID = "u1";
  p.Name = "Bench";
  p.Profiles = {"admin"};
  p.AllOrgs = true;
  size_t answered = 0;
  const double overview = bench::bestSeconds(
      [&] {
        // Recorder and request are new in each run, so the size taken is that of one answer.
        ResponseRecorder w;
        Request q("GET", "/api/policies/overview");
        hPoliciesOverview(app, w, q, p);
        answered = w.body().size();
      },
      20);
  size_t written = 0;
  const double writer = bench::bestSeconds(
      [&] {
        std::string out;
        // The string starts empty in each run, so its growth is part of the time.
        for (const Json& m : maps) appendJson(out, m);
        written = out.size();
      },
      20);
  std::printf(
      "GET /api/policies/overview, %d customers × %zu variants: %.2f ms (%zu bytes); base JSON "
      "writer over the same %d maps: %.2f ms (%zu bytes); ratio %.1f\n",
      kCustomers, baselineByVariant().size(), overview * 1e3, answered, kCustomers, writer * 1e3,
      written, overview / writer);
  std::filesystem::remove_all(root);
  return 0;
}
