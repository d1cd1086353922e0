// The organisation portal's overview (GET "/api/portal/org/overview", with the lights,
// to-dos, contract, appointments and audit readiness of the operations) for one customer
// with 200 users, 150 Windows computers, 2,000 tickets of five log entries and 30
// appointments, among 10 and then among 100 such customers, beside a plain walk over every
// object reading its class and "org" in the same run (for information). The overview reads
// that customer's objects alone, so among ten times the customers it may take at most 1.5
// times as long; and the longest a writer waits while overviews run back to back (the time
// the overview holds the read lock) must stay within 50 ms. The program fails when a goal is
// missed.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/module.h"
#include "hilfe/module.h"
#include "m365/module.h"
#include "model/module.h"
#include "msp/audit/portal_overview.h"
#include "msp/module.h"
#include "portal/module.h"
#include "portal/org_portal.h"
#include "seed/seed.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

// The larger of the two sizes; main divides it by 10 for the smaller. With the counts below, a
// customer comes to 2,380 objects besides its Organisation, so the large store holds over 238,000.
constexpr int kCustomers = 100;
constexpr int kUsers = 200;
constexpr int kComputers = 150;
constexpr int kTickets = 2000;
constexpr int kLogEntries = 5;
constexpr int kAppointments = 30;

// Leaves the ID empty; callers that need it, as for the organisations and the technician, read it
// from the object tx.Add returns.
Obj make(std::string cls, Props p, Rels r = {}) {
  Obj o;
  o.Class = std::move(cls);
  o.P = std::move(p);
  o.Rel = std::move(r);
  return o;
}

struct Figures {
  // Times in seconds: the whole route, the operations' blocks alone, the plain walk, and a
  // writer's longest wait. A false ok makes main exit with 1, whatever the times are.
  double route = 0, extras = 0, walk = 0, wait = 0;
  size_t objects = 0, seen = 0;
  bool ok = true;
};

// Fills a store with equal customers and measures the first one's overview. The order matters: the
// answer is checked before anything is timed, and the timings without a competing writer come
// before the reader thread starts. The App is local, so its store is closed before main builds the
// next one or removes the directory.
Figures measure(const std::string& dir, int customers) {
  const Module* mods[] = {&modelModule(), &serverModule(), &portalModule(), &mspModule()};
  Figures f;
  App app(OpenStore(DataDir(dir, MasterKeys::fromEnvironment())), mods);
  std::string first;
  app.store().Write([&](Tx& tx) {
    seedLists(tx);
    const Time now = tx.now();
    const std::string tech = tx.Add(make("User", {{"displayName", "Tina Technik"}}))->ID;
    for (int c = 0; c < customers; ++c) {
      const std::string org =
          tx.Add(make("Organisation", {{"displayName", fmt::format("Kunde {}", c)},
                                       {"contractType", "quota"},
                                       {"contractMinutes", 600},
                                       {"backupProvider", "Hornet"},
                                       {"backupLastTested", "2025-11-02T10:00:00Z"}}))
              ->ID;
      if (c == 0) first = org;
      const Rels rel{{"org", {org}}};
      // Every seventh user, starting with the first, lacks MFA: 29 of the 200. The computers below
      // mix likewise, with 17 of the 150 noncompliant and 0 to 4 pending updates each.
      for (int u = 0; u < kUsers; ++u) {
        tx.Add(make("User",
                    {{"displayName", fmt::format("Person {}-{}", c, u)},
                     {"entraId", fmt::format("e-{}-{}", c, u)},
                     {"accountEnabled", true},
                     {"mfaRegistered", u % 7 != 0}},
                    rel));
      }
      for (int d = 0; d < kComputers; ++d) {
        tx.Add(make("WindowsComputer",
                    {{"displayName", fmt::format("PC-{}-{}", c, d)},
                     {"intuneId", fmt::format("i-{}-{}", c, d)},
                     {"compliance", d % 9 ? "compliant" : "noncompliant"},
                     {"pendingUpdates", d % 5}},
                    rel));
      }
      // Every third ticket is a ServiceRequest and every fourth is Active, so 500 of the 2,000 are
      // open and the other 1,500 closed.
      for (int t = 0; t < kTickets; ++t) {
        Obj o =
            make(t % 3 ? "Incident" : "ServiceRequest",
                 {{"title", fmt::format("Anfrage {}", t)}, {"status", t % 4 ? "Closed" : "Active"}},
                 rel);
        for (int l = 0; l < kLogEntries; ++l) {
          LogEntry e;
          // Spreads the work over the last 90 days, one hour between the entries of a ticket: t =
          // 91 and l = 2 gives 24 * 1 + 2 = 26 hours ago.
          e.At = now.add(-std::chrono::hours(24 * (t % 90) + l));
          e.Minutes = 15;
          e.Text = "Arbeitsnotiz";
          o.Log.push_back(std::move(e));
        }
        tx.Add(std::move(o));
      }
      // One appointment a day, two hours long, from 10 days back (a = 0) through now (a = 10) to
      // 19 days ahead (a = 29), so that past and coming ones are both present.
      for (int a = 0; a < kAppointments; ++a) {
        tx.Add(make("Appointment",
                    {{"displayName", fmt::format("Termin {}", a)},
                     {"start", formatRFC3339(now.add(std::chrono::hours(24 * (a - 10))))},
                     {"end", formatRFC3339(now.add(std::chrono::hours(24 * (a - 10) + 2)))},
                     {"kind", "onsite"}},
                    {{"org", {org}}, {"technician", {tech}}}));
      }
    }
  });
  // A contact of the first customer, whose own organisation decides which data the route answers
  // with.
  Perm p;
  p.UserID = "contact";
  p.Name = "Kontakt";
  p.OwnOrg = first;
  p.OrgPortal = true;

  // Calls the handler directly, so no network time is in the figures. It is also run from the
  // reader thread below, where a status other than 200 clears f.ok; f must not be read for its
  // result before that thread is joined.
  auto overview = [&] {
    Request q("GET", "/api/portal/org/overview");
    ResponseRecorder w;
    hOrgOverview(app, w, q, p);
    if (w.code() != 200) f.ok = false;
    return w.body();
  };
  // Guards against timing an answer that is quick because it is empty: of the 30 appointments
  // exactly 5 must be listed, and the logged work must show as used contract minutes.
  const Json answer = parseJson(overview());
  if (!answer.contains("auditReady") || answer["appointments"].size() != 5 ||
      answer["contract"]["used"].get<int64_t>() <= 0) {
    std::fprintf(stderr, "Übersicht unvollständig: %s\n", answer.dump().substr(0, 400).c_str());
    f.ok = false;
  }
  f.route = bench::bestSeconds([&] { overview(); }, 5);
  // The operations' blocks alone, inside one read as the route calls them.
  f.extras = bench::bestSeconds(
      [&] { app.store().Read([&](const Tx& tx) { orgPortalExtras(app, tx, *tx.Get(first)); }); },
      5);
  f.walk = bench::bestSeconds(
      [&] {
        // Counts one pass only. The Organisation itself has no "org" relation and is not counted,
        // so the customer comes to 2,380.
        f.seen = 0;
        app.store().Read([&](const Tx& tx) {
          for (const auto& [id, o] : tx.D().Objects) {
            if (!o.Class.empty() && o.R1("org") == first) ++f.seen;
          }
        });
      },
      5);
  // Set before the thread starts, so the writer cannot find it false before the first overview.
  // The reader clears it after its fifth.
  std::atomic<bool> busy{true};
  std::thread reader([&] {
    for (int i = 0; i < 5; ++i) overview();
    busy = false;
  });
  // Each write changes a single setting, which keeps its own work small beside a wait for the
  // lock.
  f.wait = bench::longestWait(
      [&](int k) { app.store().Write([&](Tx& tx) { tx.Settings()["benchTick"] = k; }); },
      [&] { return busy.load(); });
  reader.join();
  f.objects = app.store().Read([](const Tx& tx) { return tx.D().Objects.size(); });
  return f;
}

}  // namespace

int main() {
  // Tables are set up for seven modules, while the App in measure runs with four of them. This has
  // to happen before the first App is built.
  const Module* tableMods[] = {&modelModule(),  &serverModule(),     &hilfeModule(),
                               &portalModule(), &complianceModule(), &m365Module(),
                               &mspModule()};
  initTables(tableMods);
  const std::string tmp = bench::scratchDir("org-overview");
  int rc = 0;
  Figures small;
  // The small size must come first: its figures are kept in small at the end of the round, and the
  // second round divides by them.
  for (const int customers : {kCustomers / 10, kCustomers}) {
    const Figures f = measure(fmt::format("{}/data{}", tmp, customers), customers);
    if (!f.ok) rc = 1;
    // The wait is checked at both sizes, the growth only at the larger one. The factor against the
    // walk is printed but never fails the run.
    const bool waitMet = f.wait <= 0.050;
    if (!waitMet) rc = 1;
    std::printf(
        "Organisationsportal-Übersicht (1 von %d Kunden, %zu Objekte, %zu des Kunden): %.2f ms, "
        "davon Lichter, Aufgaben, Vertrag, Termine und Audit-Bereitschaft %.2f ms; "
        "Durchlauf über alle Objekte (Klasse, org) %.2f ms; Faktor %.2f; längste Wartezeit eines "
        "Schreibers (Lesesperre gehalten) %.2f ms (Ziel ≤ 50 ms: %s)\n",
        customers, f.objects, f.seen, f.route * 1e3, f.extras * 1e3, f.walk * 1e3, f.route / f.walk,
        f.wait * 1e3, waitMet ? "erreicht" : "VERFEHLT");
    if (customers == kCustomers) {
      // With 2 ms among 10 customers, up to 3 ms among 100 meets the goal; a route that walked all
      // customers would come out near 10.
      const double growth = f.route / small.route;
      const bool met = growth <= 1.5;
      if (!met) rc = 1;
      std::printf(
          "Zehnmal so viele andere Kunden: %.2f statt %.2f ms, %.2f-fach (Ziel ≤ 1,5-fach: %s)\n",
          f.route * 1e3, small.route * 1e3, growth, met ? "erreicht" : "VERFEHLT");
    }
    small = f;
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
