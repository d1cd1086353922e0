// The satisfaction statistics of GET /api/csat (csatStats) over 50,000 surveyed work items of
// 200 customers and 20 technicians, three in five rated, beside a plain walk of the same
// objects that reads the same fields (survey time, customer and technician names, rating,
// comment, flag) in the same run: the statistics walk every surveyed work item by design, so
// they should stay in the order of that walk plus writing the answer.
//
// Beside it, the quarterly report of one customer (orgReportPDF) in the same store, with a
// plain walk of that customer's work items, users, devices and licences: the report reaches
// them through the relation index, so it must cost the one customer's objects and the
// document, not the 50,000 work items of everyone.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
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
constexpr int kWorkItems = 50000;

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &mspModule()};
  initTables(mods);
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("csat");
  int rc = 0;
  {
    auto app = std::make_unique<App>(
        OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), Modules(mods));
    Store* store = &app->store();
    const Time now = Time::now();
    std::string firstOrg;
    store->Write([&](Tx& tx) {
      std::vector<std::string> orgs, techs;
      for (int c = 0; c < kCustomers; ++c) {
        Obj o;
        o.Class = "Organisation";
        o.P["displayName"] = fmt::format("Kunde {:03}", c);
        orgs.push_back(tx.Add(std::move(o))->ID);
      }
      firstOrg = orgs.front();
      for (int t = 0; t < kTechs; ++t) {
        Obj u;
        u.Class = "User";
        u.P["displayName"] = fmt::format("Techniker {:02}", t);
        techs.push_back(tx.Add(std::move(u))->ID);
      }
      for (int i = 0; i < kWorkItems; ++i) {
        Obj o;
        o.Class = i % 5 == 0 ? "ServiceRequest" : "Incident";
        o.Num = i + 2;
        o.P["title"] = fmt::format("Ticket {}", i);
        o.Created = now.add(-std::chrono::hours(i % (24 * 80) + 30));
        o.SetT("resolvedDate", now.add(-std::chrono::hours(i % (24 * 80))));
        o.Rel["org"] = {orgs[size_t(i) % orgs.size()]};
        o.Rel[i % 2 ? "resolvedBy" : "assignedTo"] = {techs[size_t(i) % techs.size()]};
        o.SetT("csatSent", now.add(-std::chrono::hours(i % (24 * 80))));
        if (i % 5 < 3) {
          o.P["csatScore"] = double(1 + i % 5 + i % 3);
          o.P["csatFollowUp"] = 1 + i % 5 + i % 3 < 3;
          if (i % 7 == 0) o.P["csatComment"] = "Schnell und freundlich, danke.";
        }
        tx.Add(std::move(o));
      }
    });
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
    if (bytes == 0 || rated == 0 || sum == 0 || names == 0) rc = 1;
    std::printf(
        "Zufriedenheitsstatistik (%d Arbeitsaufgaben, %d Kunden, %d Techniker, %lld bewertet): "
        "%.2f ms (%zu Bytes); Durchlauf über dieselben Objekte und Felder %.2f ms; Faktor %.2f\n",
        kWorkItems, kCustomers, kTechs, static_cast<long long>(rated), stats * 1e3, bytes,
        walk * 1e3, stats / walk);
    // One customer's share of everything the report reads, plus what makes the document.
    store->Write([&](Tx& tx) {
      for (int i = 0; i < 40; ++i) {
        Obj u;
        u.Class = "User";
        u.P["entraId"] = fmt::format("e-{}", i);
        u.P["accountEnabled"] = true;
        u.P["mfaRegistered"] = i % 4 != 0;
        u.Rel["org"] = {firstOrg};
        tx.Add(std::move(u));
        Obj d;
        d.Class = "WindowsComputer";
        d.P["displayName"] = fmt::format("PC-{:02}", i);
        d.P["intuneId"] = fmt::format("d-{}", i);
        d.P["osVersion"] = i % 3 ? "10.0.26100.1" : "10.0.19045.4529";
        d.Rel["org"] = {firstOrg};
        tx.Add(std::move(d));
      }
      for (int i = 0; i < 8; ++i) {
        Obj l;
        l.Class = "License";
        l.P["displayName"] = fmt::format("Lizenz {}", i);
        l.P["skuPart"] = fmt::format("SKU_{}", i);
        l.P["total"] = 20;
        l.P["assigned"] = 17 + i % 4;
        l.Rel["org"] = {firstOrg};
        tx.Add(std::move(l));
      }
    });
    size_t pdfBytes = 0;
    const double report =
        bench::bestSeconds([&] { pdfBytes = orgReportPDF(*app, firstOrg, "").bytes.size(); }, 10);
    size_t seen = 0;
    const double orgWalk = bench::bestSeconds(
        [&] {
          seen = 0;
          store->Read([&](const Tx& tx) {
            for (const Obj* o : tx.All()) {
              if (o->Deleted || o->R1("org") != firstOrg) continue;
              seen += o->T("resolvedDate").isZero() ? 0 : 1;
              seen += size_t(o->I("csatScore") + o->B("accountEnabled") + o->I("total"));
              seen += o->S("osVersion").size() + o->S("intuneId").size();
            }
          });
        },
        10);
    if (pdfBytes == 0 || seen == 0) rc = 1;
    std::printf(
        "Kundenbericht eines Kunden (%d Arbeitsaufgaben je Kunde): %.2f ms (%zu Bytes); "
        "Durchlauf über alle Objekte nach denen des Kunden %.2f ms; Faktor %.2f\n",
        kWorkItems / kCustomers, report * 1e3, pdfBytes, orgWalk * 1e3, report / orgWalk);
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
