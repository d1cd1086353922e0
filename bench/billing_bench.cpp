// One month's billing of every customer (computeBilling) over 50,000 work items with five time
// entries each, 200 customers and 2,000 licences, beside a plain walk of the same objects that
// reads the same fields (class, customer, parent, the flag, every entry's time and minutes, the
// licences' count and price) in the same run: the computation walks the whole store by design,
// so it should stay in the order of that walk. It is timed as the list computes it (in short
// reads) and in one read; beside each a writer changes one work item a millisecond, whose
// longest wait beside the short reads should stay <= 10 ms.
//
// Then one customer's billing, which runs inside a transaction: its proof of service (the
// billing with entries in one read, and the PDF) beside N = 100 other customers, and again
// beside 10N, each with 50 work items: the customer's time should grow by at most 1.5×, as it
// reads only that customer's objects. At 10N the month close and the invoice (one write each)
// run in turn beside the writer of one work item a millisecond, whose longest wait should
// stay <= 10 ms. The exit code is 1 when a goal is missed.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "model/classes.h"
#include "model/module.h"
#include "msp/billing.h"
#include "msp/billing_docs.h"
#include "msp/module.h"
#include "msp/xrechnung.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 200;
constexpr int kWorkItems = 50000;
constexpr int kEntries = 5;
constexpr int kLicences = 2000;

// The one customer billed alone, and the others beside it.
constexpr int kOwnItems = 400;
constexpr int kOwnLicences = 20;
constexpr int kOthers = 100;
constexpr int kOtherItems = 50;

const Time kMay = *parseRFC3339("2024-05-01T08:00:00Z");

// Time entries of the `i`th work item, spread over May and June.
void addEntries(Obj& o, int i, int entries) {
  for (int e = 0; e < entries; ++e) {
    LogEntry l;
    l.At = kMay.add(std::chrono::hours(24 * ((i + e) % 60)));
    l.By = "Tom Technik";
    l.Text = "Fernwartung";
    l.Minutes = 15 + e;
    o.Log.push_back(l);
  }
}

// A ticket or activity of the customer with `entries` time entries in May and June.
Obj workItem(const std::string& org, int i, int entries) {
  Obj o;
  o.Class = i % 4 == 0 ? "ManualActivity" : i % 7 == 0 ? "ServiceRequest" : "Incident";
  o.P["title"] = fmt::format("Ticket {}", i);
  o.P["notBillable"] = i % 10 == 0;
  o.Rel["org"] = {org};
  addEntries(o, i, entries);
  return o;
}

Obj customer(const std::string& name) {
  Obj o;
  o.Class = "Organisation";
  o.P["displayName"] = name;
  o.P["contractType"] = "quota";
  o.P["monthlyFee"] = 490.0;
  o.P["contractMinutes"] = 600.0;
  o.P["email"] = "rechnung@kunde.example";
  o.P["address"] = "Weg 1, 12345 Stadt";
  return o;
}

// Adds customers `from` … `to`-1 beside the one billed, each with its work items.
void addOthers(Store& store, int from, int to, std::vector<std::string>& items) {
  store.Write([&](Tx& tx) {
    for (int c = from; c < to; ++c) {
      const std::string org = tx.Add(customer(fmt::format("Anderer {:04}", c)))->ID;
      for (int i = 0; i < kOtherItems; ++i) items.push_back(tx.Add(workItem(org, i, 5))->ID);
    }
  });
}

// One customer's proof of service, invoice and month close beside N and 10N other customers.
int oneCustomer(const std::string& tmp) {
  int rc = 0;
  auto store = OpenStore(DataDir(tmp + "/one", MasterKeys::fromEnvironment()));
  std::string id;
  std::vector<std::string> items;
  store->Write([&](Tx& tx) {
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"companyName", "Muster IT"},
                                                          {"sellerStreet", "Ring 1"},
                                                          {"sellerZip", "10115"},
                                                          {"sellerCity", "Berlin"},
                                                          {"sellerEmail", "a@b.example"},
                                                          {"sellerPhone", "030 1"},
                                                          {"sellerContact", "Erika"},
                                                          {"sellerIban", "DE89370400440532013000"},
                                                          {"sellerTaxNo", "12/345/67890"}}) {
      tx.Settings()[k] = v;
    }
    id = tx.Add(customer("Kunde"))->ID;
    for (int i = 0; i < kOwnItems; ++i) tx.Add(workItem(id, i, 5));
    for (int i = 0; i < kOwnLicences; ++i) {
      Obj l;
      l.Class = "License";
      l.P["displayName"] = fmt::format("Microsoft 365 Business Standard {}", i);
      l.P["billedQty"] = double(1 + i % 20);
      l.P["salePrice"] = "12,50 €";
      l.Rel["org"] = {id};
      tx.Add(std::move(l));
    }
  });
  const Month m = parseMonth("2024-05", Time::now());
  const SeesOrg all = [](std::string_view) { return true; };
  size_t entries = 0, pdfBytes = 0;
  // As the proof of service's route makes it: the billing in one read, the PDF after it.
  const auto proof = [&] {
    billOrg b;
    Time today;
    store->Read([&](const Tx& tx) {
      today = tx.now();
      b = computeBilling(tx, all, m.from, m.to, id, true).at(0);
    });
    entries = b.Entries.size();
    pdfBytes = billingPDF("Muster IT", b, m, today).size();
  };
  const auto billOnly = [&] {
    store->Read([&](const Tx& tx) { computeBilling(tx, all, m.from, m.to, id, true); });
  };

  addOthers(*store, 0, kOthers, items);
  const double proofN = bench::bestSeconds(proof, 10);
  const double billN = bench::bestSeconds(billOnly, 10);
  const size_t entriesN = entries;
  addOthers(*store, kOthers, 10 * kOthers, items);
  const double proof10N = bench::bestSeconds(proof, 10);
  const double bill10N = bench::bestSeconds(billOnly, 10);
  if (entries == 0 || entries != entriesN || pdfBytes == 0) rc = 1;

  const double growth = proof10N / proofN, billGrowth = bill10N / billN;
  const bool grew = growth > 1.5;
  std::printf(
      "Leistungsnachweis eines Kunden (%d Arbeitsaufgaben × 5 Zeiteinträge, %d Lizenzen) neben "
      "%d und %d anderen Kunden zu je %d Arbeitsaufgaben: %.2f ms und %.2f ms, Faktor %.2f (Ziel "
      "<= 1,5)%s; davon die Abrechnung %.2f ms und %.2f ms, Faktor %.2f\n",
      kOwnItems, kOwnLicences, kOthers, 10 * kOthers, kOtherItems, proofN * 1e3, proof10N * 1e3,
      growth, grew ? "  VERFEHLT" : "", billN * 1e3, bill10N * 1e3, billGrowth);
  if (grew) rc = 1;

  // The month close and the invoice in turn, each one write as their routes make them, a
  // millisecond apart as requests come: the writer beside waits for one of them, not a queue.
  int round = 0;
  std::string number;
  const auto closeAndInvoice = [&] {
    for (int k = 0; k < 20; ++k, ++round) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (round % 2 == 0) {
        store->Write([&](Tx& tx) { closeMonth(tx, id, m, false, "u1", "Erika"); });
      } else {
        number = store->Write([&](Tx& tx) {
          const auto recs = computeBilling(tx, all, m.from, m.to, id, false);
          return buildXRechnung(tx, *tx.Get(id), recs.at(0), m).number;
        });
      }
    }
  };
  const auto changeOne = [&](int k) {
    store->Write([&](Tx& tx) { tx.Mut(items[size_t(k) % items.size()])->P["benchRound"] = k; });
  };
  double wait = 1e30, took = 0;
  for (int r = 0; r < 3; ++r) {
    const bench::Beside b = bench::besideWrites(closeAndInvoice, changeOne);
    if (b.wait < wait) wait = b.wait, took = b.took;
  }
  if (number.empty()) rc = 1;
  const bool met = wait <= 0.010;
  std::printf(
      "längste Wartezeit eines Schreibvorgangs neben Monatsabschluss und XRechnung dieses Kunden "
      "(je 10, neben %d anderen Kunden): %.1f ms (Ziel <= 10)%s; die 20 Schreibvorgänge mit "
      "den Pausen %.1f ms\n",
      10 * kOthers, wait * 1e3, met ? "" : "  VERFEHLT", took * 1e3);
  if (!met) rc = 1;
  return rc;
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &mspModule()};
  initTables(mods);
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("billing");
  int rc = 0;
  {
    auto store = OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment()));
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
        addEntries(o, i, kEntries);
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
  if (oneCustomer(tmp) != 0) rc = 1;
  std::filesystem::remove_all(tmp);
  return rc;
}
