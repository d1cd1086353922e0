// The expiry watch and the maintenance job over 200 customers, each with 40 devices, 10
// credentials, 5 provider contracts, 5 audit documents, 3 certificate records and 10 Microsoft
// 365 items, and 2,200 maintenance plans none of which is due: collectExpiries, and the time the
// job pass holds the write lock for the maintenance and expiry jobs, each beside a plain walk of
// the same live lists reading the same fields in the same run. Both walk every object of their
// classes by design, so they should stay in the order of that walk. Then the expiry job as the
// job pass runs it (customer by customer in short reads), beside a writer that changes one
// object a millisecond: the longest the writer waits, target <= 10 ms (exit code 1 on a miss).
// Last, GET /api/expiries of every customer as its handler answers it, at 200 and at 2,000
// customers: its time, which grows with the list it answers, and the longest a writer waits
// beside it, target <= 10 ms at both sizes (exit code 1 on a miss).

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/module.h"
#include "msp/expiries.h"
#include "msp/maintenance.h"
#include "msp/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 200;
constexpr int kPlans = 2200;

// What collectExpiries reads, read plainly: the same lists and fields, no items made.
size_t plainWalk(const Tx& tx) {
  size_t n = 0;
  const auto count = [&](const Time& t) { n += t.isZero() ? 0 : 1; };
  for (const Obj* o : tx.Live("Organisation")) {
    for (const char* k : {"certs", "m365Expiry", "subscriptions"}) {
      auto it = o->P.find(k);
      if (it == o->P.end() || !it->second.is_array()) continue;
      for (const Json& r : it->second) {
        for (const char* f : {"notAfter", "date", "renewal"}) {
          if (auto v = r.find(f); v != r.end() && v->is_string()) {
            count(parseRFC3339(v->get_ref<const std::string&>()).value_or(Time{}));
          }
        }
      }
    }
    count(o->T("contractEnd"));
  }
  for (const Obj* o : tx.Live("ProviderContract")) {
    if (tx.Get(o->R1("org"))) count(o->T("contractEnd"));
  }
  for (const char* cls : {"WindowsComputer", "MobileDevice"}) {
    for (const Obj* o : tx.Live(cls)) {
      if (!o->B("m365Removed") && tx.Get(o->R1("org"))) count(o->T("warrantyEnd"));
    }
  }
  for (const Obj* o : tx.Live("Credential")) {
    if (o->I("rotateMonths") > 0 && tx.Get(o->R1("org"))) count(o->T("lastRotated"));
  }
  for (const Obj* o : tx.Live("AuditDocument")) {
    if (tx.Get(o->R1("org"))) count(o->T("validUntil"));
  }
  return n;
}

// `customers` customers as described above, with kPlans / kCustomers maintenance plans each.
void fill(Store& store, int customers, const Time& now) {
  const int plans = kPlans / kCustomers * customers;
  // Everything lies more than 30 days ahead, so the job opens nothing and only reads.
  const auto ahead = [&](int days) {
    return formatRFC3339(now.add(std::chrono::hours(24 * (40 + days % 300))));
  };
  store.Write([&](Tx& tx) {
    for (int c = 0; c < customers; ++c) {
      const auto add = [&](const char* cls, Props p) {
        Obj o;
        o.Class = cls;
        o.P = std::move(p);
        o.Rel["org"] = {fmt::format("org{:04}", c)};
        tx.Add(std::move(o));
      };
      Obj org;
      org.ID = fmt::format("org{:04}", c);
      org.Class = "Organisation";
      org.P["displayName"] = fmt::format("Kunde {:03}", c);
      org.P["contractEnd"] = ahead(c + 100);
      org.P["noticeMonths"] = 3.0;
      Json certs = Json::array(), m365 = Json::array();
      for (int i = 0; i < 3; ++i) {
        certs.push_back({{"host", fmt::format("www{}.kunde{}.test", i, c)},
                         {"notAfter", ahead(c + i)},
                         {"issuer", "R11"},
                         {"subject", "x"}});
      }
      for (int i = 0; i < 10; ++i) {
        m365.push_back({{"kind", i % 2 ? "secret" : "dep"},
                        {"title", fmt::format("Eintrag {}", i)},
                        {"detail", "Apple-ID: it@kunde.test"},
                        {"date", ahead(c + i * 7)}});
      }
      org.P["certs"] = std::move(certs);
      org.P["m365Expiry"] = std::move(m365);
      tx.Add(std::move(org));
      for (int i = 0; i < 40; ++i) {
        add(i % 2 ? "WindowsComputer" : "MobileDevice",
            {{"displayName", fmt::format("Gerät {}", i)},
             {"manufacturer", "Hersteller"},
             {"model", "Modell"},
             {"warrantyEnd", ahead(c + i)}});
      }
      for (int i = 0; i < 10; ++i) {
        add("Credential", {{"displayName", fmt::format("Zugang {}", i)},
                           {"username", "admin"},
                           {"rotateMonths", 12.0},
                           {"lastRotated", ahead(i)}});
      }
      for (int i = 0; i < 5; ++i) {
        add("ProviderContract", {{"provider", "Netz AG"},
                                 {"displayName", "Leitung"},
                                 {"contractEnd", ahead(c + 200 + i)},
                                 {"noticeMonths", 1.0}});
        add("AuditDocument", {{"displayName", "AVV"}, {"validUntil", ahead(c + i)}});
      }
    }
    for (int i = 0; i < plans; ++i) {
      Obj p;
      p.Class = "MaintenancePlan";
      p.P["displayName"] = "Plan";
      p.P["interval"] = "monthly";
      p.P["active"] = true;
      p.P["nextDue"] = ahead(i);
      p.Rel["org"] = {fmt::format("org{:04}", i % customers)};
      tx.Add(std::move(p));
    }
  });
}

// GET /api/expiries of every customer: the best time of a few answers alone, and the longest a
// writer waits beside the answers of the round whose writer waited least.
struct Asked {
  double took = 1e30, wait = 1e30;
  size_t bytes = 0;
};

Asked askAll(App& app) {
  Perm admin;
  admin.UserID = "bench";
  admin.Profiles.insert("admin");
  Asked a;
  const auto answer = [&] {
    Request q("GET", "/api/expiries");
    ResponseRecorder rec;
    hExpiries(app, rec, q, admin);
    a.bytes = rec.code() == 200 ? rec.body().size() : 0;
  };
  a.took = bench::bestSeconds(answer, 3);
  for (int round = 0; round < 3; ++round) {
    const bench::Beside b = bench::besideWrites(
        [&] {
          for (int k = 0; k < 3; ++k) answer();
        },
        [&](int k) { app.store().Write([&](Tx& tx) { tx.Mut("org0000")->P["benchRound"] = k; }); });
    a.wait = std::min(a.wait, b.wait);
  }
  return a;
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &mspModule()};
  initTables(mods);
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("expiries");
  int rc = 0;
  {
    auto app = std::make_unique<App>(
        OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), Modules(mods));
    Store& store = app->store();
    const Time now = Time::now().utc();
    fill(store, kCustomers, now);
    const SeesOrg all = [](std::string_view) { return true; };
    size_t items = 0, walked = 0;
    const double collect = bench::bestSeconds(
        [&] {
          items = store.Read([&](const Tx& tx) { return collectExpiries(tx, all, "").size(); });
        },
        10);
    const double walk = bench::bestSeconds(
        [&] { walked = store.Read([&](const Tx& tx) { return plainWalk(tx); }); }, 10);
    const double jobs = bench::bestSeconds(
        [&] {
          store.Write([&](Tx& tx) {
            maintenanceJob(*app, tx, now);
            expiryJob(*app, tx, now);
          });
        },
        10);
    size_t plans = 0;
    const double jobWalk = bench::bestSeconds(
        [&] {
          store.Read([&](const Tx& tx) {
            plans = 0;
            for (const Obj* p : tx.Live("MaintenancePlan")) {
              if (p->B("active") && !(now < p->T("nextDue"))) ++plans;
            }
            walked = plainWalk(tx);
          });
        },
        10);
    // The expiry job as the pass runs it, beside a writer: the round whose writer waited least.
    double passWait = 1e30, pass = 0;
    for (int round = 0; round < 3; ++round) {
      std::atomic<bool> running{true};
      double took = 0;
      std::thread passer([&] {
        const auto t0 = std::chrono::steady_clock::now();
        expiryPass(store);
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        running = false;
      });
      const double wait = bench::longestWait(
          [&](int k) { store.Write([&](Tx& tx) { tx.Mut("org0000")->P["benchRound"] = k; }); },
          [&] { return bool(running); });
      passer.join();
      if (wait < passWait) passWait = wait, pass = took;
    }
    const size_t incidents = store.Read([](const Tx& tx) { return tx.Live("Incident").size(); });
    if (items == 0 || items != walked || plans != 0 || incidents != 0) rc = 1;
    std::printf(
        "collectExpiries (%d Kunden, %zu Einträge): %.2f ms; Durchlauf über dieselben Listen und "
        "Felder %.2f ms; Faktor %.2f\n",
        kCustomers, items, collect * 1e3, walk * 1e3, collect / walk);
    std::printf(
        "Schreibsperre der Wartungs- und Ablaufjobs (%d Pläne, keiner fällig): %.2f ms; "
        "Durchlauf über dieselben Listen und Felder %.2f ms; Faktor %.2f\n",
        kPlans, jobs * 1e3, jobWalk * 1e3, jobs / jobWalk);
    std::printf(
        "Ablaufjob im Job-Lauf (kurze Lese- und Schreibvorgänge): %.2f ms; längste Wartezeit "
        "eines Schreibers daneben %.2f ms (Ziel <= 10)%s\n",
        pass * 1e3, passWait * 1e3, passWait <= 0.01 ? "" : "  (verfehlt)");
    if (passWait > 0.01) rc = 1;

    const Asked small = askAll(*app);
    auto big = std::make_unique<App>(
        OpenStore(DataDir(tmp + "/data10", MasterKeys::fromEnvironment())), Modules(mods));
    fill(big->store(), 10 * kCustomers, now);
    const Asked large = askAll(*big);
    std::printf(
        "GET /api/expiries aller Kunden: %.2f ms bei %d Kunden (%zu Bytes), %.2f ms bei %d "
        "(%zu Bytes); Faktor %.2f bei %.2f-facher Antwort\n",
        small.took * 1e3, kCustomers, small.bytes, large.took * 1e3, 10 * kCustomers, large.bytes,
        large.took / small.took, double(large.bytes) / double(small.bytes));
    const double askWait = std::max(small.wait, large.wait);
    std::printf(
        "längste Wartezeit eines Schreibers daneben: %.2f ms bei %d, %.2f ms bei %d Kunden (Ziel "
        "<= 10)%s\n",
        small.wait * 1e3, kCustomers, large.wait * 1e3, 10 * kCustomers,
        askWait <= 0.01 ? "" : "  (verfehlt)");
    if (askWait > 0.01 || small.bytes == 0 || large.bytes == 0) rc = 1;
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
