// The audit export package of one customer with 2,000 objects (users, computers, printers,
// incidents with working time, change requests), then with 20,000, beside 9 customers of the
// smaller size: the whole package with each step's share, and beside it, in the same run,
// zlib alone deflating the same entry bytes. The package makes over a hundred documents, so
// its time against the raw compression tells how much of it is the documents and how much
// the archive; the total is also compared with the server's 120 s write time-out, which a
// download has to beat. Then the customer of 2,000 objects beside 90 other customers of that
// size: the package reads its own customer's objects alone, so beside ten times the other
// customers' data it may take at most 1.5 times as long as beside 9 (the goal; the program
// fails when it is missed). The stores take turns round after round, each figure the best
// round, and the packages are built on a thread other than the one that built the stores.

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "compliance/module.h"
#include "m365/module.h"
#include "model/module.h"
#include "msp/module.h"
#include "portal/module.h"
#include "portal/org_export.h"
#include "seed/seed.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kObjects = 2000;  // of every customer but the large one measured
constexpr double kWriteTimeout = 120.0;

void fill(Tx& tx, const std::string& org, int objects, const Time& now) {
  const auto at = [&](int days) { return formatRFC3339(now.add(-std::chrono::hours(24 * days))); };
  const auto add = [&](const char* cls, Props p) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel["org"] = {org};
    return tx.Add(std::move(o));
  };
  for (int i = 0; i < objects; ++i) {
    switch (i % 5) {
      case 0:
        add("User", {{"displayName", fmt::format("Mitarbeiter {}", i)},
                     {"email", fmt::format("m{}@{}.test", i, org)},
                     {"entraId", fmt::format("e{}", i)}});
        break;
      case 1:
        add("WindowsComputer", {{"displayName", fmt::format("PC-{}", i)},
                                {"osVersion", "10.0.19045.4529"},
                                {"lastSeen", at(i % 30)}});
        break;
      case 2:
        add("Printer", {{"displayName", fmt::format("Drucker {}", i)}});
        break;
      case 3: {
        Obj* o = add("Incident", {{"title", fmt::format("Störung {}", i)},
                                  {"status", i % 3 ? "Closed" : "Open"},
                                  {"description", "Beschreibung\nmit zwei Zeilen"}});
        for (int k = 0; k < 3; ++k) {
          LogEntry e;
          e.At = now.add(-std::chrono::hours(24 * (i % 90) + k));
          e.By = "Technik";
          e.Kind = "analyst";
          e.Text = "Arbeit am Vorgang";
          e.Minutes = 15;
          o->Log.push_back(std::move(e));
        }
        break;
      }
      default:
        add("ChangeRequest", {{"title", fmt::format("Änderung {}", i)},
                              {"status", "New"},
                              {"scheduledStart", at(i % 60)}});
    }
  }
}

// Every entry of the archive deflated again with zlib alone, at its default level, as a
// raw stream as the archive holds it.
size_t zlibAlone(const std::vector<std::string>& entries) {
  size_t out = 0;
  std::string buf;
  for (const std::string& e : entries) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    buf.resize(deflateBound(&z, uLong(e.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data()));
    z.avail_in = uInt(e.size());
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = uInt(buf.size());
    deflate(&z, Z_FINISH);
    out += z.total_out;
    deflateEnd(&z);
  }
  return out;
}

std::vector<std::string> entriesOf(const std::string& zipBytes) {
  std::vector<std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(data));
  }
  zip_close(za);
  return out;
}

// A store of `others` customers of kObjects objects and, first among them, "org00" with `own`.
std::unique_ptr<App> customers(const std::string& dir, Modules mods, int own, int others) {
  auto app = std::make_unique<App>(OpenStore(DataDir(dir, MasterKeys::fromEnvironment())), mods);
  const Time now = Time::now().utc();
  app->store().Write([&](Tx& tx) {
    seedLists(tx);
    for (int c = 0; c <= others; ++c) {
      Obj org;
      org.ID = fmt::format("org{:02}", c);
      org.Class = "Organisation";
      org.P["displayName"] = fmt::format("Kunde {:02}", c);
      tx.Add(std::move(org));
      fill(tx, fmt::format("org{:02}", c), c == 0 ? own : kObjects, now);
    }
  });
  return app;
}

// One store and its best package so far.
struct Measured {
  int own = 0, others = 0;
  std::unique_ptr<App> app;
  double total = 1e30;
  OrgExportSteps best;
  OrgExportResult pkg;
};

void buildPackage(Measured& m) {
  OrgExportSteps steps;
  const auto t0 = std::chrono::steady_clock::now();
  OrgExportResult pkg = orgExport(*m.app, "org00", "Bench", &steps);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (t < m.total) {
    m.total = t;
    m.best = std::move(steps);
    m.pkg = std::move(pkg);
  }
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &complianceModule(),
                          &m365Module(),  &mspModule(),    &portalModule()};
  initTables(mods);
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("orgexport");
  Measured stores[] = {{kObjects, 9}, {20000, 9}, {kObjects, 90}};
  for (Measured& m : stores) {
    const auto t0 = std::chrono::steady_clock::now();
    m.app = customers(fmt::format("{}/data{}-{}", tmp, m.own, m.others), Modules(mods), m.own,
                      m.others);
    std::printf("(Kunde mit %d Objekten neben %d anderen Kunden aufgebaut in %.1f s)\n", m.own,
                m.others,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::fflush(stdout);
  }
  // On a thread of its own, as a server answers on its pool's threads: malloc gives each thread
  // a heap of its own, and the one that built a store hands a request's buffers out of the
  // holes between the store's objects, so that the same package would take longer the larger
  // the store beside it.
  int rc = 0;
  double ratios[std::size(stores)] = {};
  std::thread([&] {
    for (int round = 0; round < 5; ++round)
      for (Measured& m : stores) buildPackage(m);
    for (size_t k = 0; k < std::size(stores); ++k) {
      const Measured& m = stores[k];
      const std::vector<std::string> entries = entriesOf(m.pkg.bytes);
      size_t raw = 0;
      for (const std::string& e : entries) raw += e.size();
      size_t packed = 0;
      const double zlib = bench::bestSeconds([&] { packed = zlibAlone(entries); }, 3);
      if (entries.size() < 100 || packed == 0) rc = 1;
      ratios[k] = m.total / zlib;
      std::printf(
          "Audit-Paket, Kunde mit %d Objekten neben %d anderen Kunden: %.2f s, %zu Einträge, "
          "%.1f MB (roh %.1f MB); zlib allein über dieselben Bytes %.3f s (%.1f MB); Faktor %.1f; "
          "%.1f %% der Schreib-Zeitgrenze von %.0f s\n",
          m.own, m.others, m.total, entries.size(), double(m.pkg.bytes.size()) / 1e6,
          double(raw) / 1e6, zlib, double(packed) / 1e6, m.total / zlib,
          100 * m.total / kWriteTimeout, kWriteTimeout);
      for (const auto& [what, d] : m.best) {
        const double s = std::chrono::duration<double>(d).count();
        std::printf("  %-32s %7.3f s  %5.1f %%\n", what.c_str(), s, 100 * s / m.total);
      }
    }
  }).join();
  std::printf("Faktor gegen zlib: 2.000 Objekte %.1f, 20.000 Objekte %.1f\n", ratios[0], ratios[1]);
  const double growth = stores[2].total / stores[0].total;
  const bool met = growth <= 1.5;
  if (!met) rc = 1;
  std::printf(
      "Zehnmal so viele andere Kunden: %.2f statt %.2f s, %.2f-fach (Ziel ≤ 1,5-fach: %s)\n",
      stores[2].total, stores[0].total, growth, met ? "erreicht" : "VERFEHLT");
  std::filesystem::remove_all(tmp);
  return rc;
}
