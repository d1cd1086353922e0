// The satisfaction statistics of GET /api/csat (csatStats) over 50,000 surveyed work items of
// 200 customers and 20 technicians, three in five rated, beside a plain walk of the same
// objects that reads the same fields (survey time, customer and technician names, rating,
// comment, flag) in the same run: the statistics walk every surveyed work item by design, so
// they should stay in the order of that walk plus writing the answer.
//
// Beside it, the quarterly report of one customer (orgReportPDF) with 250 work items, 40 users,
// 40 devices and 8 licences, in that store beside a plain walk over all objects that picks out
// that customer's; and the same customer's report among 2,000 customers of 250 work items each
// (500,000 work items), both stores built in the same process and the report measured in them
// by turns, the best round each. The report reaches the customer's objects through the relation
// index, so it must cost them and the document, not everyone's work items: among ten times the
// other customers it may take at most 1.5 times as long (the goal; the program fails when it
// is missed).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "model/history.h"
#include "model/module.h"
#include "msp/csat.h"
#include "msp/module.h"
#include "msp/org_report.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 200;
constexpr int kTechs = 20;
constexpr int kItemsPerCustomer = 250;
constexpr int kRounds = 50;

// The customers' work items interleaved as they come in over time, each customer's j-th item
// shaped as in the store of kCustomers, so that the first customer, whose report is measured,
// holds the same work items among any number of others. Returns that customer's id.
std::string fill(Store& store, int customers) {
  std::string first;
  store.Write([&](Tx& tx) {
    const Time now = tx.now();
    std::vector<std::string> orgs, techs;
    for (int c = 0; c < customers; ++c) {
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = fmt::format("Kunde {:03}", c);
      orgs.push_back(tx.Add(std::move(o))->ID);
    }
    first = orgs.front();
    for (int t = 0; t < kTechs; ++t) {
      Obj u;
      u.Class = "User";
      u.P["displayName"] = fmt::format("Techniker {:02}", t);
      techs.push_back(tx.Add(std::move(u))->ID);
    }
    for (int n = 0; n < customers * kItemsPerCustomer; ++n) {
      const int c = n % customers, i = n / customers * kCustomers + c % kCustomers;
      Obj o;
      o.Class = i % 5 == 0 ? "ServiceRequest" : "Incident";
      o.Num = n + 2;
      o.P["title"] = fmt::format("Ticket {}", i);
      o.Created = now.add(-std::chrono::hours(i % (24 * 80) + 30));
      o.SetT("resolvedDate", now.add(-std::chrono::hours(i % (24 * 80))));
      o.Rel["org"] = {orgs[size_t(c)]};
      o.Rel[i % 2 ? "resolvedBy" : "assignedTo"] = {techs[size_t(i) % techs.size()]};
      o.SetT("csatSent", now.add(-std::chrono::hours(i % (24 * 80))));
      if (i % 5 < 3) {
        o.P["csatScore"] = double(1 + i % 5 + i % 3);
        o.P["csatFollowUp"] = 1 + i % 5 + i % 3 < 3;
        if (i % 7 == 0) o.P["csatComment"] = "Schnell und freundlich, danke.";
      }
      tx.Add(std::move(o));
    }
    // The rest of what the report reads and draws, for the first customer alone.
    for (int i = 0; i < 40; ++i) {
      Obj u;
      u.Class = "User";
      u.P["entraId"] = fmt::format("e-{}", i);
      u.P["accountEnabled"] = true;
      u.P["mfaRegistered"] = i % 4 != 0;
      u.Rel["org"] = {first};
      tx.Add(std::move(u));
      Obj d;
      d.Class = "WindowsComputer";
      d.P["displayName"] = fmt::format("PC-{:02}", i);
      d.P["intuneId"] = fmt::format("d-{}", i);
      d.P["osVersion"] = i % 3 ? "10.0.26100.1" : "10.0.19045.4529";
      d.Rel["org"] = {first};
      tx.Add(std::move(d));
    }
    for (int i = 0; i < 8; ++i) {
      Obj l;
      l.Class = "License";
      l.P["displayName"] = fmt::format("Lizenz {}", i);
      l.P["skuPart"] = fmt::format("SKU_{}", i);
      l.P["total"] = 20;
      l.P["assigned"] = 17 + i % 4;
      l.Rel["org"] = {first};
      tx.Add(std::move(l));
    }
  });
  return first;
}

struct Sized {
  std::unique_ptr<App> app;
  std::string org;
  double report = 1e30;
  size_t pdfBytes = 0;
};

void measureReport(Sized& z) {
  z.report = std::min(
      z.report,
      bench::bestSeconds([&] { z.pdfBytes = orgReportPDF(*z.app, z.org, "").bytes.size(); }, 2));
}

// The statistics and the customer's report, each beside its plain walk, in the smaller store.
int measureAgainstWalks(Sized& z) {
  Store* store = &z.app->store();
  const std::string& org = z.org;
  Perm all;
  all.AllOrgs = true;
  size_t bytes = 0;
  const double stats = bench::bestSeconds(
      [&] { bytes = store->Read([&](const Tx& tx) { return csatStats(tx, all, "90"); }).size(); },
      10);
  int64_t sum = 0, rated = 0;
  size_t names = 0;
  const double walk = bench::bestSeconds(
      [&] {
        sum = rated = 0;
        names = 0;
        store->Read([&](const Tx& tx) {
          const Time since = tx.now().add(-std::chrono::hours(24 * 90));
          for (const Obj* o : tx.All()) {
            if (o->Deleted || (o->Class != "Incident" && o->Class != "ServiceRequest")) continue;
            if (o->T("csatSent") < since) continue;
            std::string tech = o->R1("resolvedBy");
            if (tech.empty()) tech = o->R1("assignedTo");
            names += nameOf(tx, o->R1("org")).size() + nameOf(tx, tech).size();
            if (const int64_t s = o->I("csatScore"); s > 0) {
              sum += s;
              ++rated;
              names += displayID(*o).size() + o->S("title").size() + o->S("csatComment").size() +
                       o->B("csatFollowUp");
            }
          }
        });
      },
      10);
  std::printf(
      "Zufriedenheitsstatistik (%d Arbeitsaufgaben, %d Kunden, %d Techniker, %lld bewertet): "
      "%.2f ms (%zu Bytes); Durchlauf über dieselben Objekte und Felder %.2f ms; Faktor %.2f\n",
      kCustomers * kItemsPerCustomer, kCustomers, kTechs, static_cast<long long>(rated),
      stats * 1e3, bytes, walk * 1e3, stats / walk);
  size_t seen = 0;
  const double orgWalk = bench::bestSeconds(
      [&] {
        seen = 0;
        store->Read([&](const Tx& tx) {
          for (const Obj* o : tx.All()) {
            if (o->Deleted || o->R1("org") != org) continue;
            seen += o->T("resolvedDate").isZero() ? 0 : 1;
            seen += size_t(o->I("csatScore") + o->B("accountEnabled") + o->I("total"));
            seen += o->S("osVersion").size() + o->S("intuneId").size();
          }
        });
      },
      10);
  std::printf(
      "Kundenbericht eines Kunden (%d Arbeitsaufgaben je Kunde): %.2f ms (%zu Bytes); "
      "Durchlauf über alle Objekte nach denen des Kunden %.2f ms; Faktor %.2f\n",
      kItemsPerCustomer, z.report * 1e3, z.pdfBytes, orgWalk * 1e3, z.report / orgWalk);
  return bytes == 0 || rated == 0 || sum == 0 || names == 0 || seen == 0 ? 1 : 0;
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &mspModule()};
  initTables(mods);
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("csat");
  int rc = 0;
  {
    Sized sized[2];
    for (size_t k = 0; k < std::size(sized); ++k) {
      const int customers = kCustomers * (k == 0 ? 1 : 10);
      sized[k].app =
          std::make_unique<App>(OpenStore(DataDir(fmt::format("{}/data{}", tmp, customers),
                                                  MasterKeys::fromEnvironment())),
                                Modules(mods));
      sized[k].org = fill(sized[k].app->store(), customers);
    }
    Sized &small = sized[0], &big = sized[1];
    // A server answers on its pool's threads, never on the one that opened its store: that
    // thread's heap hands a request's buffers out of the holes between the store's objects,
    // so the same report would take longer the larger the store beside it.
    std::thread([&] {
      for (int round = 0; round < kRounds; ++round)
        for (Sized& z : sized) measureReport(z);
      rc = measureAgainstWalks(small);
    }).join();
    const double growth = big.report / small.report;
    const bool met = growth <= 1.5;
    std::printf(
        "Zehnmal so viele andere Kunden: %.2f statt %.2f ms, %.2f-fach (Ziel ≤ 1,5-fach: %s)\n",
        big.report * 1e3, small.report * 1e3, growth, met ? "erreicht" : "VERFEHLT");
    // The same customer's data make the same document; other customers' in it would not.
    if (!met || big.pdfBytes != small.pdfBytes) rc = 1;
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
