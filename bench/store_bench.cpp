// The store's hot paths against their floor, measured in the same run:
//   save  vs. gzip (zlib, level 1) + AES-256-GCM of the same JSON      target <= 1.0
//   open  vs. AES-256-GCM decryption + gunzip (zlib) of the same file  target <= 2.5
//         (the store's destruction timed apart, and shown beside); the program fails when
//         the opening misses its target at either size
//   memory per object vs. the object's JSON size                       target <= 2
//   Get by id vs. an std::unordered_map<std::string, ...> of the ids   target <= 2
//   queryObjects (three conditions, 50,000 incidents) vs. a plain loop reading the same
//   properties through Obj's readers (target >= 0.85 of its speed), and for information
//   vs. the same loop over plain structs, the floor of any in-memory form
// plus Live of one class. The data directory lies in /dev/shm where there is one, so that
// the figures show the store's own cost rather than the disk's.
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/tables.h"
#include "base/text.h"
#include "bench_support.h"
#include "model/criteria.h"
#include "model/module.h"
#include "query_floor.h"
#include "store/crypt.h"
#include "store/document.h"
#include "store/ids.h"
#include "store/store.h"

namespace {

using namespace pelkar;
using bench::bestSeconds;
using bench::heapInUse;
using bench::zlibGunzip;

// The references write into buffers made (and touched) before the clock starts, so that
// they show the bare cost of the computation.
size_t zlibGzip(const std::string& in, std::string& out) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  deflateEnd(&z);
  return z.total_out;
}

const char* const kWords[] = {"Drucker",  "Netzwerk", "Anmeldung", "Outlook",    "VPN",
                              "Laufwerk", "Freigabe", "Kennwort",  "Bildschirm", "Server",
                              "langsam",  "fehlt",    "Fehler",    "nach",       "dem",
                              "Update",   "seit",     "gestern",   "im",         "Büro"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

Time at(std::mt19937& rng) {
  return Time::fromUnix(1700000000 + int64_t(rng() % 30000000));
}

// An incident as the service desk makes it: ~15 properties, 3 relations, 5 history entries
// and 3 log entries.
Obj incident(std::mt19937& rng, int64_t num, const std::vector<std::string>& people) {
  Obj o;
  o.Class = num % 5 == 0 ? "ServiceRequest" : "Incident";
  o.Num = num;
  o.Created = at(rng);
  o.Modified = o.Created.add(std::chrono::hours(3));
  o.CreatedBy = people[rng() % people.size()];
  o.P["title"] = words(rng, 6);
  o.P["description"] = words(rng, 40);
  o.P["status"] = "InProgress";
  o.P["priority"] = double(rng() % 9 + 1);
  o.P["impact"] = "2";
  o.P["urgency"] = "3";
  o.P["category"] = "cat.network";
  o.P["source"] = "src.portal";
  o.P["ticketNo"] = "IR" + std::to_string(100000 + num);
  o.P["supportGroup"] = "sg.level1";
  o.P["classification"] = "cls.hardware";
  o.SetT("targetResolution", o.Created.add(std::chrono::hours(8)));
  o.SetT("firstResponse", o.Created.add(std::chrono::minutes(25)));
  o.P["escalated"] = false;
  o.P["minutesSpent"] = 45.0;
  o.Rel["org"] = {people[rng() % people.size()]};
  o.Rel["affectedUser"] = {people[rng() % people.size()]};
  o.Rel["assignedTo"] = {people[rng() % people.size()]};
  const char* fields[] = {"status", "priority", "assignedTo", "supportGroup", "urgency"};
  for (int i = 0; i < 5; ++i) {
    Hist h{o.Created.add(std::chrono::minutes(10 * i)), "Anna Technikerin", "", {}};
    h.Changes.push_back({fields[i], "Open", "InProgress"});
    if (i % 2) h.Changes.push_back({"modified", nullptr, "2024-05-01T10:00:00Z"});
    o.History.push_back(std::move(h));
  }
  for (int i = 0; i < 3; ++i) {
    o.Log.push_back(LogEntry{newID(), o.Created.add(std::chrono::minutes(15 * i)),
                             "Anna Technikerin", people[0], i ? "analyst" : "enduser",
                             words(rng, 25), i == 2, i == 1 ? 15 : 0});
  }
  return o;
}

// `opensOnly` > 0: only the opening, that many times, for profiling. False when the opening
// missed its target.
bool run(const std::string& base, int n, int opensOnly = 0) {
  std::string dir = base + "/store-" + std::to_string(n);
  const DataDir data(dir, MasterKeys::fromEnvironment());
  std::filesystem::remove_all(dir);
  std::mt19937 rng{uint32_t(n)};
  std::vector<std::string> people;
  for (int i = 0; i < 200; ++i) people.push_back(newID());

  std::string sampleId;
  {
    auto s = OpenStore(data);
    s->Write([&](Tx& tx) {
      for (int i = 0; i < n; ++i) {
        Obj* o = tx.Add(incident(rng, tx.NextNum(), people));
        if (i == n / 2) sampleId = o->ID;
      }
    });
    s->Save();
  }
  if (opensOnly > 0) {
    for (int i = 0; i < opensOnly; ++i) OpenStore(data);
    std::filesystem::remove_all(dir);
    return true;
  }

  auto s = OpenStore(data);
  std::string json;
  s->Read([&](const Tx& tx) { encodeData(tx.D(), json); });
  const int runs = n > 50000 ? 2 : 4;

  double save = bestSeconds([&] { s->Save(); }, runs);
  std::string zbuf(json.size() + json.size() / 100 + 1024, 'z');
  double gzipAes = bestSeconds(
      [&] {
        size_t n = zlibGzip(json, zbuf);
        std::string sealed = aesGcmSeal(s->key(), std::string(12, '\0'),
                                        std::string_view(zbuf).substr(0, n), kDbPurpose);
      },
      runs);

  std::string file = readFile(dir + "/data.enc");
  std::string aad = std::string(kEncMagic) + std::string(kDbPurpose);
  // The opening alone: the store goes away off the clock (a server opens once and keeps it;
  // its end is shown on its own). The heap has just let a whole store go, whose small chunks
  // glibc merges only at the next large request: the file's buffer of the next opening. That
  // merge is the end's cost, so the end has it done (mallopt merges first; the value set is
  // glibc's default). The freed pages stay mapped, as the reference's buffers are.
  const auto mergeFreed = [] { mallopt(M_MXFAST, 64 * sizeof(size_t) / 4); };
  mergeFreed();
  double open = 1e30, close = 1e30;
  for (int i = 0; i < runs; ++i) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    auto opened = OpenStore(data);
    const auto t1 = Clock::now();
    opened.reset();
    mergeFreed();
    const auto t2 = Clock::now();
    open = std::min(open, std::chrono::duration<double>(t1 - t0).count());
    close = std::min(close, std::chrono::duration<double>(t2 - t1).count());
  }
  std::string plain(json.size(), 'p');
  size_t unpacked = 0;
  double aesGunzip = bestSeconds(
      [&] {
        std::string z = gcmOpen(s->key(), std::string_view(file).substr(8), aad);
        unpacked = zlibGunzip(z, plain);
      },
      runs);
  if (unpacked != json.size()) std::printf("  (reference gunzip gave %zu bytes?)\n", unpacked);

  size_t before = heapInUse();
  auto loaded = OpenStore(data);
  size_t after = heapInUse();
  double perObject = double(after - before) / n;
  double jsonPerObject = double(json.size()) / n;

  size_t liveCount = 0;
  double live = bestSeconds(
      [&] { s->Read([&](const Tx& tx) { liveCount = tx.Live("Incident").size(); }); }, 5);
  std::vector<std::string> probe;
  s->Read([&](const Tx& tx) {
    for (const Obj* o : tx.All()) probe.push_back(o->ID);
  });
  std::shuffle(probe.begin(), probe.end(), rng);
  probe.resize(std::min<size_t>(probe.size(), 100000));
  size_t hits = 0, refHits = 0;
  double get = bestSeconds(
      [&] {
        s->Read([&](const Tx& tx) {
          for (const auto& id : probe) hits += tx.Get(id) != nullptr;
        });
      },
      3);
  // The reference holds ids of its own, made in the document's order as the store's are.
  std::unordered_map<std::string, const Obj*> byId;
  s->Read([&](const Tx& tx) {
    for (const auto& [id, o] : tx.D().Objects) byId.emplace(id, &o);
  });
  double getRef = bestSeconds(
      [&] {
        for (const auto& id : probe) {
          auto it = byId.find(id);
          refHits += it != byId.end() && it->second != nullptr;
        }
      },
      3);

  std::printf("\n%d objects (JSON %.1f MB, %.0f bytes per object; file %.1f MB)\n", n,
              json.size() / 1e6, jsonPerObject, file.size() / 1e6);
  std::printf("  Save        %8.1f ms   gzip+AES-GCM %8.1f ms   ratio %.2f (target <= 1.0)\n",
              save * 1e3, gzipAes * 1e3, save / gzipAes);
  const bool openMet = open / aesGunzip <= 2.5;
  std::printf("  OpenStore   %8.1f ms   AES-GCM+gunzip %6.1f ms   ratio %.2f (target <= 2.5: %s)\n",
              open * 1e3, aesGunzip * 1e3, open / aesGunzip, openMet ? "met" : "MISSED");
  std::printf("  its end     %8.1f ms   open and end together: ratio %.2f\n", close * 1e3,
              (open + close) / aesGunzip);
  std::printf("  memory      %8.0f bytes per object = %.2f x its JSON (target <= 2)\n", perObject,
              perObject / jsonPerObject);
  std::printf("  Live        %8.2f ms for %zu incidents\n", live * 1e3, liveCount);
  std::printf(
      "  Get         %8.0f ns per lookup   unordered_map %6.0f ns   ratio %.2f (target <= 2)\n",
      get * 1e9 / double(probe.size()), getRef * 1e9 / double(probe.size()), get / getRef);
  if (hits == 0 || hits != refHits || sampleId.empty()) std::printf("  (no objects found?)\n");
  std::filesystem::remove_all(dir);
  return openMet;
}

// queryObjects against hand-written loops over the same 50,000 incidents: one reading the
// three properties through Obj's readers, one over plain structs holding just those values.
void runQuery(const std::string& base) {
  constexpr int kIncidents = 50000;
  const char* const kStatus[] = {"Open", "InProgress", "WaitCustomer", "Closed"};
  const char* const kTitles[] = {"Drucker druckt nicht", "VPN bricht ab", "Outlook langsam",
                                 "Kennwort vergessen", "Laufwerk fehlt"};
  const DataDir data(base + "/query", MasterKeys::fromEnvironment());
  auto s = OpenStore(data);
  std::mt19937 rng{7};
  std::vector<std::string> people;
  for (int i = 0; i < 50; ++i) people.push_back(newID());
  struct Row {
    std::string cls;
    bool deleted = false;
    std::string status;
    double priority = 0;
    std::string title;
    Time created;
    const void* obj = nullptr;
  };
  std::vector<Row> rows;
  s->Write([&](Tx& tx) {
    for (int i = 0; i < kIncidents; ++i) {
      Obj o = incident(rng, tx.NextNum(), people);
      o.Class = "Incident";
      o.P["title"] = kTitles[rng() % std::size(kTitles)];
      o.P["status"] = kStatus[rng() % std::size(kStatus)];
      tx.Add(std::move(o));
    }
  });
  s->Read([&](const Tx& tx) {
    for (const auto& [id, o] : tx.D().Objects) {
      rows.push_back(Row{o.Class, o.Deleted, o.S("status"), double(o.I("priority")), o.S("title"),
                         o.Created, &o});
    }
  });

  const std::vector<Criterion> crit = {
      {"status", "in", "Open, InProgress"},
      {"priority", "le", "4"},
      {"title", "contains", "drucker"},
  };
  size_t generic = 0, viaReaders = 0, viaStructs = 0;
  const double tQuery = bestSeconds(
      [&] {
        s->Read([&](const Tx& tx) {
          generic = queryObjects(tx, "Incident", crit, evalCtx{"", Time::now(), &tx}).size();
        });
      },
      5);
  const double tReaders = bestSeconds(
      [&] { s->Read([&](const Tx& tx) { viaReaders = printerIncidentsByHand(tx).size(); }); }, 5);
  const double tStructs = bestSeconds(
      [&] {
        std::vector<const Row*> out;
        for (const Row& r : rows) {
          if (r.deleted || r.cls != "Incident") continue;
          if (r.status != "Open" && r.status != "InProgress") continue;
          if (r.priority > 4) continue;
          if (toLower(r.title).find("drucker") == std::string::npos) continue;
          out.push_back(&r);
        }
        std::sort(out.begin(), out.end(),
                  [](const Row* a, const Row* b) { return a->created > b->created; });
        viaStructs = out.size();
      },
      5);
  std::printf("\nqueryObjects, %d incidents: status in / priority le / title contains\n",
              kIncidents);
  std::printf("  queryObjects %8.2f ms (%zu matches)\n", tQuery * 1e3, generic);
  std::printf("  Obj readers  %8.2f ms   speed of queryObjects %.2f of it (target >= 0.85)\n",
              tReaders * 1e3, tReaders / tQuery);
  std::printf("  structs      %8.2f ms   speed of queryObjects %.2f of it (the floor)\n",
              tStructs * 1e3, tStructs / tQuery);
  if (generic != viaReaders || generic != viaStructs) std::printf("  (results differ?)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string root = base + "/pelkar-store-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  // Never the real machine key: benchmarks may run as root.
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/machine/.machine-key").c_str(), 1);
  std::printf("store benchmark (data directory in %s)\n", base.c_str());
  const Module* modules[] = {&modelModule()};
  initTables(modules);
  std::vector<int> sizes{10000, 100000};
  // One size only, and with a second number only its opening that many times: for profiling.
  if (argc > 1) sizes.assign(1, std::atoi(argv[1]));
  bool met = true;
  for (int n : sizes) met = run(root, n, argc > 2 ? std::atoi(argv[2]) : 0) && met;
  if (argc <= 1) runQuery(root);
  std::filesystem::remove_all(root);
  return met ? 0 : 1;
}
