// GET /api/onboarding over 200 customers, each with 40 devices, 20 users, 10 credentials, 10
// licences, 3 audit documents and 5 maintenance plans, and the same for one customer ("?org="),
// each beside one plain walk over every live object in the same run; then all of it again at ten
// times the customers. The checks count per customer from one grouping of each class, so the
// listing's factor should stay about the same at 2,000 customers as at 200: a factor that grows
// tenfold means the listing walks a class once per customer again. One customer's page reads that
// customer's objects alone: at ten times the other customers it may take at most 1.5 times as
// long (the goal; the program fails when it is missed).

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/module.h"
#include "m365/module.h"
#include "model/module.h"
#include "msp/module.h"
#include "msp/onboarding.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr const char* kClasses[] = {"Organisation", "WindowsComputer", "NetworkDevice",  "User",
                                    "Credential",   "License",         "MaintenancePlan"};

// Every live object once, reading its customer and one property: the floor of any listing
// that looks at all of them.
size_t plainWalk(const Tx& tx) {
  size_t n = 0;
  for (const char* cls : kClasses) {
    for (const Obj* o : tx.Live(cls)) n += o->R1("org").size() + o->S("displayName").size();
  }
  return n;
}

void fill(Store& store, int customers) {
  store.Write([&](Tx& tx) {
    for (int c = 0; c < customers; ++c) {
      const std::string id = fmt::format("org{:04}", c);
      const auto add = [&](const char* cls, Props p) {
        Obj o;
        o.Class = cls;
        o.P = std::move(p);
        o.Rel["org"] = {id};
        tx.Add(std::move(o));
      };
      Obj org;
      org.ID = id;
      org.Class = "Organisation";
      org.P = {{"displayName", fmt::format("Kunde {:04}", customers - c)},
               {"customerNumber", fmt::format("K{}", c)},
               {"address", "Hauptstraße 1, 10115 Berlin"},
               {"phone", "030 1234567"},
               {"email", "info@kunde.test"},
               {"contractType", "flat"},
               {"contractStart", "2024-01-01"},
               {"monthlyFee", 490.0},
               {"billingEmail", "rechnung@kunde.test"},
               {"websites", "www.kunde.test\nshop.kunde.test\n"},
               {"backupProvider", "Veeam"}};
      if (c % 3 == 0) {
        org.P["onboarding"] = {
            {"gdap", {{"at", "2024-05-01T10:00:00Z"}, {"by", "A"}, {"note", ""}}}};
      }
      tx.Add(std::move(org));
      for (int i = 0; i < 40; ++i) {
        add(i % 2 ? "WindowsComputer" : "NetworkDevice",
            {{"displayName", fmt::format("Gerät {}", i)}});
      }
      for (int i = 0; i < 20; ++i) {
        add("User", {{"displayName", fmt::format("Benutzer {}", i)},
                     {"entraId", fmt::format("e{}-{}", c, i)},
                     {"accountEnabled", true},
                     {"mfaRegistered", i % 4 != 0},
                     {"portalAudit", i == 0}});
      }
      for (int i = 0; i < 10; ++i) {
        add("Credential", {{"displayName", fmt::format("Zugang {}", i)},
                           {"kind", i < 2 ? "cred.breakglass" : "cred.device"},
                           {"hasSecret", true}});
        add("License", {{"displayName", fmt::format("Produkt {}", i)},
                        {"skuPart", i == 9 ? "FLOW_FREE" : "SPB"},
                        {"total", 10.0},
                        {"assigned", 8.0},
                        {"salePrice", "18,90"},
                        {"billedQty", 10.0}});
      }
      // Every customer holds the same few document keys: one customer's check must not read
      // the others' documents of its key.
      for (const char* key : {"avv", "betrieb", "notfall"}) {
        add("AuditDocument", {{"displayName", key}, {"docKey", key}});
      }
      for (int i = 0; i < 5; ++i) {
        add("MaintenancePlan",
            {{"displayName", "Plan"}, {"interval", "monthly"}, {"active", true}});
      }
    }
  });
}

struct Figures {
  double list = 0, one = 0, walk = 0;
  size_t listBytes = 0, oneBytes = 0;
};

Figures measure(App& app, const Perm& p, int customers) {
  const auto get = [&](const std::string& target) {
    Request q("GET", target, Headers{}, "");
    ResponseRecorder w;
    hOnboarding(app, w, q, p);
    return w.body().size();
  };
  Figures f;
  const std::string one = fmt::format("/api/onboarding?org=org{:04}", customers / 2);
  f.list = bench::bestSeconds([&] { f.listBytes = get("/api/onboarding"); }, 5);
  f.one = bench::bestSeconds([&] { f.oneBytes = get(one); }, 10);
  size_t walked = 0;
  f.walk = bench::bestSeconds(
      [&] { walked = app.store().Read([](const Tx& tx) { return plainWalk(tx); }); }, 10);
  if (walked == 0) f.listBytes = 0;
  return f;
}

}  // namespace

int main() {
  const Module* tables[] = {&modelModule(), &serverModule(), &complianceModule(), &m365Module(),
                            &mspModule()};
  initTables(tables);
  const Module* mods[] = {&modelModule(), &serverModule(), &complianceModule(), &mspModule()};
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("onboarding");
  Perm admin;
  admin.UserID = "u-admin";
  admin.Name = "Admin";
  admin.Profiles = {"admin"};
  admin.AllOrgs = true;
  int rc = 0;
  Figures small;
  for (const int customers : {200, 2000}) {
    auto app = std::make_unique<App>(
        OpenStore(DataDir(fmt::format("{}/data{}", tmp, customers), MasterKeys::fromEnvironment())),
        Modules(mods));
    fill(app->store(), customers);
    const Figures f = measure(*app, admin, customers);
    if (f.listBytes == 0 || f.oneBytes == 0) rc = 1;
    std::printf(
        "GET /api/onboarding (%d Kunden, %zu Bytes): %.2f ms; ein Durchlauf über alle Objekte "
        "%.2f ms; Faktor %.2f\n",
        customers, f.listBytes, f.list * 1e3, f.walk * 1e3, f.list / f.walk);
    std::printf(
        "GET /api/onboarding?org= (1 von %d Kunden, %zu Bytes): %.2f ms; derselbe Durchlauf "
        "%.2f ms; Faktor %.2f\n",
        customers, f.oneBytes, f.one * 1e3, f.walk * 1e3, f.one / f.walk);
    if (customers == 200) {
      small = f;
    } else {
      std::printf(
          "Zehnmal so viele Kunden: Faktor der Liste %.2f statt %.2f (%.1f-fach), eines Kunden "
          "%.2f statt %.2f (%.1f-fach)\n",
          f.list / f.walk, small.list / small.walk, (f.list / f.walk) / (small.list / small.walk),
          f.one / f.walk, small.one / small.walk, (f.one / f.walk) / (small.one / small.walk));
      const double growth = f.one / small.one;
      const bool met = growth <= 1.5;
      std::printf(
          "Ein Kunde bei zehnmal so vielen anderen Kunden: %.2f statt %.2f ms, %.2f-fach "
          "(Ziel ≤ 1,5-fach: %s)\n",
          f.one * 1e3, small.one * 1e3, growth, met ? "erreicht" : "VERFEHLT");
      if (!met) rc = 1;
    }
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
