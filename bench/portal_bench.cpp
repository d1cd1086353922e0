// The self-service portal's list of own requests (GET "/api/portal/requests") for an end user
// with 25 requests in a store of 50,000 work items over 200 customers, beside a plain walk over
// every object reading its first affected user and its creator in the same run: the list is
// served from the store's indexes of creators and affected users, so it costs the user's own
// requests and should stay far below that walk. Then the organisation portal's tables and overview
// (portal/org_tables_bench.cpp).

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/module.h"
#include "m365/module.h"
#include "model/lists.h"
#include "model/module.h"
#include "portal/handlers.h"
#include "portal/module.h"
#include "portal/org_tables_bench.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 200;
constexpr int kUsersPerCustomer = 10;
constexpr int kWorkItems = 50000;
constexpr int kOwnRequests = 25;

Obj make(std::string cls, Props p, Rels r = {}) {
  Obj o;
  o.Class = std::move(cls);
  o.P = std::move(p);
  o.Rel = std::move(r);
  return o;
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
    App app(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), mods);
    std::string me;
    app.store().Write([&](Tx& tx) {
      std::string lists;
      JsonWriter w(lists);
      w.beginArray();
      for (const List& l : defaultLists()) l.writeJson(w);
      w.endArray();
      tx.Lists() = parseJson(lists);
      const std::string tech = tx.Add(make("User", {{"displayName", "Tina Technik"}}))->ID;
      std::vector<std::string> users;
      for (int c = 0; c < kCustomers; ++c) {
        const std::string org =
            tx.Add(make("Organisation", {{"displayName", fmt::format("Kunde {}", c)}}))->ID;
        for (int u = 0; u < kUsersPerCustomer; ++u) {
          users.push_back(tx.Add(make("User", {{"displayName", fmt::format("Person {}-{}", c, u)}},
                                      {{"org", {org}}}))
                              ->ID);
        }
      }
      me = users.front();
      // The caller's requests are spread over the store; every other item belongs to
      // someone else and was made by the technician.
      const int every = kWorkItems / kOwnRequests;
      for (int i = 0; i < kWorkItems; ++i) {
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
    });
    Perm p;
    p.UserID = me;
    p.Name = "Person 0-0";
    p.Profiles.insert("enduser");

    size_t rows = 0;
    const double list = bench::bestSeconds(
        [&] {
          Request q("GET", "/api/portal/requests");
          ResponseRecorder w;
          hPortalRequests(app, w, q, p);
          if (w.code() != 200) rc = 1;
          rows = parseJson(w.body()).size();
        },
        20);
    size_t seen = 0;
    const double walk = bench::bestSeconds(
        [&] {
          seen = 0;
          app.store().Read([&](const Tx& tx) {
            for (const auto& [id, o] : tx.D().Objects) {
              if (o.R1("affectedUser") == me || o.CreatedBy == me) ++seen;
            }
          });
        },
        20);
    if (rows != size_t(kOwnRequests) || seen != size_t(kOwnRequests)) rc = 1;
    const size_t objects = app.store().Read([](const Tx& tx) { return tx.D().Objects.size(); });
    std::printf(
        "Eigene Anfragen (%zu von %d Arbeitsaufgaben, %d Kunden, %zu Objekte): %.2f ms; "
        "Durchlauf über alle Objekte (affectedUser, created_by) %.2f ms; Faktor %.2f\n",
        rows, kWorkItems, kCustomers, objects, list * 1e3, walk * 1e3, list / walk);
  }
  if (bench::orgTablesBench(tmp) != 0) rc = 1;
  std::filesystem::remove_all(tmp);
  return rc;
}
