// One month's billing of every customer (computeBilling) over 50,000 work items with five time
// entries each, 200 customers and 2,000 licences, beside a plain walk of the same objects that
// reads the same fields (class, customer, parent, the flag, every entry's time and minutes, the
// licences' count and price) in the same run: the computation walks the whole store by design,
// so it should stay in the order of that walk. It is timed as the list computes it (in short
// reads) and in one read; beside each a writer changes one work item a millisecond, whose
// longest wait beside the short reads should stay <= 10 ms (the exit code is 1 when it does
// not).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "model/classes.h"
#include "model/module.h"
#include "msp/billing.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 200;
constexpr int kWorkItems = 50000;
constexpr int kEntries = 5;
constexpr int kLicences = 2000;

}  // namespace

int main() {
  const Module* mods[] = {&modelModule()};
  initTables(mods);
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("billing");
  int rc = 0;
  {
    auto store = OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment()));
    const Time may = *parseRFC3339("2024-05-01T08:00:00Z");
    std::vector<std::string> items;
    store->Write([&](Tx& tx) {
      std::vector<std::string> orgs;
      for (int c = 0; c < kCustomers; ++c) {
        Obj o;
        o.Class = "Organisation";
        o.P["displayName"] = fmt::format("Kunde {:03}", c);
        o.P["contractType"] = c % 3 == 0 ? "flat" : c % 3 == 1 ? "quota" : "time";
        o.P["monthlyFee"] = 490.0;
        o.P["contractMinutes"] = 600.0;
        orgs.push_back(tx.Add(std::move(o))->ID);
      }
      for (int i = 0; i < kWorkItems; ++i) {
        Obj o;
        o.Class = i % 4 == 0 ? "ManualActivity" : "Incident";
        o.Num = i + 1;
        o.P["title"] = fmt::format("Ticket {}", i);
        o.P["notBillable"] = i % 10 == 0;
        o.Rel["org"] = {orgs[size_t(i) % orgs.size()]};
        for (int e = 0; e < kEntries; ++e) {
          LogEntry l;
          l.At = may.add(std::chrono::hours(24 * ((i + e) % 60)));
          l.By = "Tom Technik";
          l.Text = "Fernwartung";
          l.Minutes = 15 + e;
          o.Log.push_back(l);
        }
        items.push_back(tx.Add(std::move(o))->ID);
      }
      for (int i = 0; i < kLicences; ++i) {
        Obj l;
        l.Class = "License";
        l.P["displayName"] = "Microsoft 365 Business Standard";
        l.P["billedQty"] = double(1 + i % 20);
        l.P["salePrice"] = "12,50 €";
        l.Rel["org"] = {orgs[size_t(i) % orgs.size()]};
        tx.Add(std::move(l));
      }
    });
    const Month m = parseMonth("2024-05", Time::now());
    const SeesOrg all = [](std::string_view) { return true; };
    size_t recs = 0, recsOne = 0;
    const auto sliced = [&] { recs = computeBilling(*store, all, m.from, m.to, "", false).size(); };
    const auto oneRead = [&] {
      store->Read(
          [&](const Tx& tx) { recsOne = computeBilling(tx, all, m.from, m.to, "", false).size(); });
    };
    const double bill = bench::bestSeconds(sliced, 10);
    const double billOne = bench::bestSeconds(oneRead, 10);
    const auto changeOne = [&](int k) {
      store->Write([&](Tx& tx) { tx.Mut(items[size_t(k) % items.size()])->P["benchRound"] = k; });
    };
    // The round whose writer waited least, as a stalled machine disturbs one round.
    double wait = 1e30, waitOne = 1e30;
    for (int round = 0; round < 3; ++round) {
      wait = std::min(wait, bench::besideWrites(sliced, changeOne).wait);
      waitOne = std::min(waitOne, bench::besideWrites(oneRead, changeOne).wait);
    }
    int64_t minutes = 0;
    double prices = 0;
    const double walk = bench::bestSeconds(
        [&] {
          minutes = 0;
          prices = 0;
          store->Read([&](const Tx& tx) {
            for (const Obj* o : tx.All()) {
              const Class* cls = classByName(o->Class);
              if (!cls || (cls->kind != "workitem" && cls->kind != "activity")) continue;
              if (o->R1("org").empty() || o->B("notBillable") || tx.Get(o->R1("parentWorkItem"))) {
                continue;
              }
              for (const LogEntry& e : o->Log) {
                if (e.Minutes > 0 && !(e.At < m.from) && e.At < m.to) minutes += e.Minutes;
              }
            }
            for (const Obj* l : tx.Live("License")) {
              prices += double(l->I("billedQty")) * (l->S("salePrice").empty() ? 0 : 12.5);
            }
          });
        },
        10);
    if (recs != size_t(kCustomers) || recsOne != recs || minutes == 0 || prices == 0) rc = 1;
    std::printf(
        "Abrechnung eines Monats (%d Arbeitsaufgaben × %d Zeiteinträge, %d Kunden, %d Lizenzen): "
        "%.2f ms in kurzen Lesevorgängen, %.2f ms in einem; Durchlauf über dieselben Objekte und "
        "Felder %.2f ms; Faktor %.2f\n",
        kWorkItems, kEntries, kCustomers, kLicences, bill * 1e3, billOne * 1e3, walk * 1e3,
        bill / walk);
    const bool met = wait <= 0.010;
    std::printf(
        "längste Wartezeit eines Schreibvorgangs daneben: %.1f ms (Ziel <= 10)%s; neben einem "
        "Lesevorgang %.1f ms\n",
        wait * 1e3, met ? "" : "  VERFEHLT", waitOne * 1e3);
    if (!met) rc = 1;
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
