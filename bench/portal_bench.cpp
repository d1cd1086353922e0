// The self-service portal's list of own requests (GET "/api/portal/requests") for an end user
// with 25 requests, among 200 customers of 10 users and 250 work items each (50,000 work
// items) and among 2,000 such customers, beside a plain walk over every object reading its
// first affected user and its creator in the same run. The list is served from the store's
// indexes of creators and affected users, so it costs the user's own requests: it should stay far
// below the walk, and among ten times the other customers it may take at most 1.5 times as long
// (the goal; the program fails when it is missed). Then the organisation portal's tables and
// overview (portal/org_tables_bench.cpp).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/module.h"
#include "m365/module.h"
#include "model/module.h"
#include "portal/handlers.h"
#include "portal/module.h"
#include "portal/org_tables_bench.h"
#include "seed/seed.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 200;
constexpr int kUsersPerCustomer = 10;
constexpr int kWorkItemsPerCustomer = 250;
constexpr int kOwnRequests = 25;
// One list a round, alternating between the stores: a shared machine's speed can change
// twofold at a stroke, and only lists of both stores close together in time meet the same
// speed.
constexpr int kRounds = 100;

Obj make(std::string cls, Props p, Rels r = {}) {
  Obj o;
  o.Class = std::move(cls);
  o.P = std::move(p);
  o.Rel = std::move(r);
  return o;
}

struct Sized {
  int customers = 0;
  std::unique_ptr<App> app;
  Perm me;
  double list = 1e30, walk = 0;
  size_t rows = 0, seen = 0;
  bool ok = true;
};

void build(Sized& z, const std::string& dir, Modules mods) {
  z.app = std::make_unique<App>(OpenStore(DataDir(dir, MasterKeys::fromEnvironment())), mods);
  const int workItems = z.customers * kWorkItemsPerCustomer;
  z.app->store().Write([&](Tx& tx) {
    seedLists(tx);
    const std::string tech = tx.Add(make("User", {{"displayName", "Tina Technik"}}))->ID;
    std::vector<std::string> users;
    for (int c = 0; c < z.customers; ++c) {
      const std::string org =
          tx.Add(make("Organisation", {{"displayName", fmt::format("Kunde {}", c)}}))->ID;
      for (int u = 0; u < kUsersPerCustomer; ++u) {
        users.push_back(tx.Add(make("User", {{"displayName", fmt::format("Person {}-{}", c, u)}},
                                    {{"org", {org}}}))
                            ->ID);
      }
    }
    const std::string& me = users.front();
    // The caller's requests are spread over the store; every other item belongs to
    // someone else and was made by the technician.
    const int every = workItems / kOwnRequests;
    for (int i = 0; i < workItems; ++i) {
      const bool mine = i % every == 0;
      const std::string& affected = mine ? me : users[1 + size_t(i) % (users.size() - 1)];
      const bool incident = i % 3 != 0;
      Obj o = make(incident ? "Incident" : "ServiceRequest",
                   {{"title", fmt::format("Anfrage {}", i)},
                    {"description", "Der Drucker im zweiten Stock zieht kein Papier ein."},
                    {"status", incident ? "Open" : "InProgress"},
                    {"userInput", "Bitte beschreiben Sie das Problem: Papierstau"}},
                   {{"affectedUser", {affected}}, {"assignedTo", {tech}}});
      o.Num = i + 1;
      o.CreatedBy = tech;
      tx.Add(std::move(o));
    }
    z.me.UserID = me;
  });
  z.me.Name = "Person 0-0";
  z.me.Profiles.insert("enduser");
}

void measureList(Sized& z) {
  z.list = std::min(z.list, bench::bestSeconds(
                                [&] {
                                  Request q("GET", "/api/portal/requests");
                                  ResponseRecorder w;
                                  hPortalRequests(*z.app, w, q, z.me);
                                  if (w.code() != 200) z.ok = false;
                                  z.rows = parseJson(w.body()).size();
                                },
                                1));
}

void measureWalk(Sized& z) {
  const std::string& me = z.me.UserID;
  z.walk = bench::bestSeconds(
      [&] {
        z.seen = 0;
        z.app->store().Read([&](const Tx& tx) {
          for (const auto& [id, o] : tx.D().Objects) {
            if (o.R1("affectedUser") == me || o.CreatedBy == me) ++z.seen;
          }
        });
      },
      20);
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &portalModule()};
  // The export tables read the baseline catalogue, the overview the compliance registers.
  const Module* tableMods[] = {&modelModule(), &serverModule(), &portalModule(),
                               &complianceModule(), &m365Module()};
  initTables(tableMods);
  const std::string tmp = bench::scratchDir("portal");
  int rc = 0;
  {
    Sized sized[2];
    sized[0].customers = kCustomers;
    sized[1].customers = 10 * kCustomers;
    for (Sized& z : sized) build(z, fmt::format("{}/data{}", tmp, z.customers), mods);
    // The requests are answered on a thread of their own, as a server answers them on its
    // pool's threads: on the thread that built the stores, malloc would hand a request's
    // buffers out of the holes between their objects, slower the larger the store.
    std::thread([&] {
      for (int round = 0; round < kRounds; ++round)
        for (Sized& z : sized) measureList(z);
      for (Sized& z : sized) measureWalk(z);
    }).join();
    for (const Sized& z : sized) {
      if (!z.ok || z.rows != size_t(kOwnRequests) || z.seen != size_t(kOwnRequests)) rc = 1;
      const size_t objects =
          z.app->store().Read([](const Tx& tx) { return tx.D().Objects.size(); });
      std::printf(
          "Eigene Anfragen (%zu von %d Arbeitsaufgaben, %d Kunden, %zu Objekte): %.2f ms; "
          "Durchlauf über alle Objekte (affectedUser, created_by) %.2f ms; Faktor %.2f\n",
          z.rows, z.customers * kWorkItemsPerCustomer, z.customers, objects, z.list * 1e3,
          z.walk * 1e3, z.list / z.walk);
    }
    const double growth = sized[1].list / sized[0].list;
    const bool met = growth <= 1.5;
    if (!met) rc = 1;
    std::printf(
        "Zehnmal so viele andere Kunden: %.2f statt %.2f ms, %.2f-fach (Ziel ≤ 1,5-fach: %s)\n",
        sized[1].list * 1e3, sized[0].list * 1e3, growth, met ? "erreicht" : "VERFEHLT");
  }
  if (bench::orgTablesBench(tmp) != 0) rc = 1;
  std::filesystem::remove_all(tmp);
  return rc;
}
