// The apply step of a tenant sync: the write lock a synthetic tenant of 5,000 and of 10,000
// users (500 groups) holds while it is applied into a store that already keeps 50 tenants of
// 200 users, first as a new tenant, then unchanged a second time. The reference is nlohmann
// parsing the same users as Graph pages, timed in the same run: the lock per user should stay
// in the order of that parse and not grow with the tenant or the store.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "m365/module.h"
#include "m365/sync/apply.h"
#include "model/module.h"
#include "model/sync.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;

// With 999 users to a page, 5,000 users give six pages, the last holding 5, and 10,000 give
// eleven, the last holding 10.
constexpr size_t kPage = 999;
constexpr int kGroups = 500;

// Doubled braces in the raw string come out as single JSON braces. Every value derives from tenant
// and i, so repeated calls give identical text. For i = 123 the manager is u100, since 123 / 50 *
// 50 drops the remainder, and the phone number is 0974037, padded to seven digits.
std::string userJson(const std::string& tenant, size_t i) {
  return fmt::format(
      R"({{"id":"{0}-u{1}","displayName":"Nutzer {1}","givenName":"Vorname{1}",)"
      R"("surname":"Nachname{1}","userPrincipalName":"nutzer{1}@{0}.example",)"
      R"("mail":"nutzer{1}@{0}.example","jobTitle":"Sachbearbeitung","department":"Backstube",)"
      R"("officeLocation":"Filiale {2}","mobilePhone":"+49 151 {3:07}",)"
      R"("businessPhones":["+49 30 {3:07}"],"accountEnabled":true,)"
      R"("assignedLicenses":[{{"disabledPlans":[],"skuId":"sku-premium"}}],)"
      R"("usageLocation":"DE","createdDateTime":"2023-05-1{4}T08:00:00Z","userType":"Member",)"
      R"("manager":{{"id":"{0}-u{5}"}}}})",
      tenant, i, i % 17, i * 7919 % 10000000, i % 10, i / 50 * 50);
}

// Zero users yield no page at all. The inner bound is capped at the user count, so the last page
// may be short.
std::vector<std::string> userPages(const std::string& tenant, size_t users) {
  std::vector<std::string> pages;
  for (size_t start = 0; start < users; start += kPage) {
    std::string body = R"({"value":[)";
    for (size_t i = start; i < std::min(users, start + kPage); ++i) {
      if (i > start) body += ',';
      body += userJson(tenant, i);
    }
    pages.push_back(body + "]}");
  }
  return pages;
}

// The pages must hold users 0 to users - 1 of this same tenant, because the group members below
// are built from those numbers and not read back from the pages. groups is also the stride of the
// member loop, so it must be above zero whenever that loop runs.
m365Data tenantData(const std::string& tenant, const std::vector<std::string>& pages, size_t users,
                    int groups) {
  m365Data d;
  for (const std::string& p : pages) {
    Json body = Json::parse(p);
    // The move empties only the local parse result; the page texts stay whole.
    for (Json& u : body["value"]) d.users.push_back(std::move(u));
  }
  for (int g = 0; g < groups; ++g) {
    const std::string id = fmt::format("{}-g{}", tenant, g);
    d.groups.push_back(Json{{"id", id},
                            {"displayName", fmt::format("Gruppe {}", g)},
                            {"groupTypes", Json::array()},
                            {"securityEnabled", true}});
    JsonList& members = d.members[id];
    // Stepping by the group count puts each user in exactly one group. With 5,000 users and 500
    // groups, group 3 gets users 3, 503, 1003 up to 4503, ten members in all.
    for (size_t i = size_t(g); i < users; i += size_t(groups)) {
      members.push_back(Json{{"id", fmt::format("{}-u{}", tenant, i)}});
    }
  }
  d.skus.push_back(Json{{"skuId", "sku-premium"},
                        {"skuPartNumber", "SPB"},
                        {"appliesTo", "User"},
                        {"prepaidUnits", {{"enabled", double(users)}}},
                        {"consumedUnits", double(users)}});
  d.read.groups = d.read.skus = d.read.issues = true;
  return d;
}

// The organisation is created in a write of its own, so its cost stays out of applySeconds, which
// needs the returned ID.
std::string addOrg(App& app, const std::string& name) {
  return app.store().Write([&](Tx& tx) {
    Obj o;
    o.Class = "Organisation";
    o.P["displayName"] = name;
    o.P["tenantId"] = name;
    return tx.Add(std::move(o))->ID;
  });
}

// The clock covers the whole Write call, including what the store does around the callback. The
// data is built beforehand, and org must name an existing object because the result of Mut is
// dereferenced.
double applySeconds(App& app, const std::string& org, const m365Data& d) {
  const auto t0 = std::chrono::steady_clock::now();
  app.store().Write([&](Tx& tx) { applyTenant(app, tx, *tx.Mut(org), d); });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &m365Module()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("m365sync");
  int rc = 0;
  {
    // The App lives in this inner block so that it is destroyed before remove_all deletes the
    // directory its store uses.
    App app(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), mods);
    for (int t = 0; t < 50; ++t) {
      const std::string name = fmt::format("bestand{}", t);
      const m365Data d = tenantData(name, userPages(name, 200), 200, 10);
      applySeconds(app, addOrg(app, name), d);
    }
    std::printf("Bestand: 50 Mandanten mit je 200 Benutzern\n");
    // The sizes share one store: the second round starts with 15,000 users present, 10,000 from
    // the stock and 5,000 from the first round.
    for (size_t users : {size_t(5000), size_t(10000)}) {
      const std::string name = fmt::format("gross{}", users);
      const std::vector<std::string> pages = userPages(name, users);
      const auto p0 = std::chrono::steady_clock::now();
      size_t parsed = 0;
      for (const std::string& p : pages) parsed += Json::parse(p)["value"].size();
      const double parse =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
      // This parses the pages a second time, outside both timings.
      const m365Data d = tenantData(name, pages, users, kGroups);
      const std::string org = addOrg(app, name);
      const double first = applySeconds(app, org, d);
      const double again = applySeconds(app, org, d);
      // Counted after both applies, so a second apply that added users again would show up as a
      // count above the tenant's size.
      const size_t written = app.store().Read([&](const Tx& tx) {
        return tx.LiveWhere("User", [&](const Obj& o) { return o.R1("org") == org; }).size();
      });
      // A mismatch still prints the figures but makes the exit code 1.
      if (parsed != users || written != users) rc = 1;
      // The same lookups without the run's index: each walks the whole class. A sample of the
      // users is enough to show the cost per user.
      constexpr size_t kSample = 200;
      const auto u0 = std::chrono::steady_clock::now();
      app.store().Write([&](Tx& tx) {
        for (size_t i = 0; i < kSample; ++i) {
          // These ids were all applied above, so a true second value from upsert marks the run as
          // failed.
          if (upsert(tx, "User", "entraId", fmt::format("{}-u{}", name, i), org).second) rc = 1;
        }
      });
      const double plain =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - u0).count();
      // The factors divide whole times over the same users, while the lookup figure is divided by
      // its sample of 200. An apply of 0.05 s for 5,000 users prints as 50.0 ms and 10.0 µs per
      // user.
      std::printf(
          "%zu Benutzer, %d Gruppen: Schreibsperre neu %.1f ms (%.1f µs/Benutzer), unverändert "
          "%.1f ms (%.1f µs/Benutzer); nlohmann-Parse der Seiten %.1f ms (%.1f µs/Benutzer); "
          "Faktor neu %.1f, unverändert %.1f; Suche ohne Index %.1f µs/Benutzer\n",
          users, kGroups, first * 1e3, first * 1e6 / double(users), again * 1e3,
          again * 1e6 / double(users), parse * 1e3, parse * 1e6 / double(users), first / parse,
          again / parse, plain * 1e6 / double(kSample));
    }
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
