// The performance history of a store of 1,000 computers with 2,880 samples each (two days at
// one report a minute; cpu, mem and three drives), against references measured in the same
// run:
//   memory per sample, against the same samples held as JSON values (the form the history
//   was kept in; measured over a tenth of the computers, since per sample it does not depend
//   on their number)                                                     target <= 80 bytes
//   OpenStore of that store, against AES-256-GCM decryption + gunzip of its file
//                                                       target <= 2 s and <= 2.5 x that floor
//   the longest wait of a write (a sample appended every millisecond, as reports come in)
//   during a save of that store, beside the same writer without a save   target <= 50 ms
// The data directory lies in /dev/shm where there is one. The program fails when the opening
// or the save misses a target.
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "bench_support.h"
#include "platform/keyprotect.h"
#include "store/crypt.h"
#include "store/document.h"
#include "store/json_cursor.h"
#include "store/store.h"

namespace {

using namespace pelkar;
using bench::bestSeconds;
using bench::heapInUse;
using bench::longestWait;
using bench::zlibGunzip;

constexpr int kComputers = 1000;
constexpr int kSamples = 2880;

// A value with one decimal, as the ingest rounds them.
double tenths(int64_t n) {
  return double(n % 1001) / 10;
}

// The "perf" of a document read into JSON values, one list per computer.
TextMap<Json> perfAsJson(std::string_view doc) {
  TextMap<Json> out;
  JsonCursor c(doc);
  if (!c.beginObject()) return out;
  std::string k;
  do {
    c.key(k);
    if (k != "perf" || !c.beginObject()) {
      c.skip();
      continue;
    }
    std::string id;
    do {
      c.key(id);
      out.insert_or_assign(out.end(), id, c.value(false));
    } while (c.moreMembers());
  } while (c.moreMembers());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = bench::scratchDir("perf");
  const DataDir data(root + "/data", MasterKeys::fromEnvironment());

  std::string part;  // the document of a tenth of the computers' histories
  {
    auto s = OpenStore(data);
    const int64_t last = 1'700'000'000;
    s->Write([&](Tx& tx) {
      for (int i = 0; i < kComputers; ++i) {
        Obj pc;
        pc.Class = "WindowsComputer";
        pc.P["displayName"] = "PC-" + std::to_string(i);
        pc.P["agentState"] = "managed";
        const std::string id = tx.Add(std::move(pc))->ID;
        PerfList& list = tx.Perf()[id];
        for (int64_t k = 0; k < kSamples; ++k) {
          const int64_t n = i * 7919 + k * 104729;
          Json v = {{"cpu", tenths(n)},
                    {"mem", tenths(n / 3)},
                    {"disk:C:", tenths(n / 7)},
                    {"disk:D:", tenths(n / 11)},
                    {"disk:E:", tenths(n / 13)}};
          list.append(PerfSample::fromJson(
              Json{{"t", last - (kSamples - 1 - k) * 60}, {"v", std::move(v)}}));
        }
      }
    });
    s->Save();
    s->Read([&](const Tx& tx) {
      Data d;
      int n = 0;
      for (const auto& [id, list] : tx.D().Perf) {
        if (n++ == kComputers / 10) break;
        d.Perf.emplace(id, list);
      }
      encodeData(d, part);
    });
  }
  const double partSamples = double(kComputers / 10) * kSamples;
  if (argc > 1) {  // only the opening, that many times, for profiling
    for (int i = std::atoi(argv[1]); i > 0; --i) OpenStore(data);
    std::filesystem::remove_all(root);
    return 0;
  }

  using Clock = std::chrono::steady_clock;
  const size_t h0 = heapInUse();
  const auto t0 = Clock::now();
  Data typed = decodeData(part);
  const auto t1 = Clock::now();
  const size_t h1 = heapInUse();
  const auto t2 = Clock::now();
  TextMap<Json> asJson = perfAsJson(part);
  const auto t3 = Clock::now();
  const size_t h2 = heapInUse();
  const double typedDecode = std::chrono::duration<double>(t1 - t0).count();
  const double jsonDecode = std::chrono::duration<double>(t3 - t2).count();
  size_t typedKept = 0;
  for (const auto& [id, list] : typed.Perf)
    for (const PerfSample& s : list) typedKept += s.json() == nullptr;
  const double typedBytes = double(h1 - h0) / partSamples;
  const double jsonBytes = double(h2 - h1) / partSamples;
  asJson.clear();
  typed = Data();

  const double open = bestSeconds([&] { OpenStore(data); }, 2);
  const std::string file = readFile(data.file(DataDir::kDb));
  const std::string aad = std::string(kEncMagic) + std::string(kDbPurpose);
  std::string key;
  std::string plain;
  {
    auto s = OpenStore(data);
    key = s->key();
    s->Read([&](const Tx& tx) {
      plain.resize(0);
      encodeData(tx.D(), plain);
    });
  }
  size_t unpacked = 0;
  const double floor = bestSeconds(
      [&] {
        std::string z = gcmOpen(key, std::string_view(file).substr(kEncMagic.size()), aad);
        unpacked = zlibGunzip(z, plain);
      },
      2);

  // Saves with a writer beside them; the round whose writer waited least is kept, so that a
  // machine stalling the process once disturbs one round, not the figure.
  double save = 0, saveWait = 0, idleWait = 0;
  {
    auto s = OpenStore(data);
    std::vector<std::string> ids;
    s->Read([&](const Tx& tx) {
      for (const auto& [id, list] : tx.D().Perf) ids.push_back(id);
    });
    int64_t t = 1'700'000'000;
    auto append = [&](int k) {
      s->Write([&](Tx& tx) {
        tx.PerfAppend(ids[size_t(k) * 7919 % ids.size()],
                      PerfSample::fromJson(Json{{"t", ++t}, {"v", {{"cpu", tenths(k)}}}}));
      });
    };
    for (int round = 0; round < 3; ++round) {
      const auto i0 = Clock::now();
      const double last = save > 0 ? save : 1.0;
      const double idle = longestWait(
          append, [&] { return std::chrono::duration<double>(Clock::now() - i0).count() < last; });
      std::atomic<bool> saving{true};
      const auto s0 = Clock::now();
      std::thread saver([&] {
        s->Save();
        saving = false;
      });
      const double wait = longestWait(append, [&] { return bool(saving); });
      saver.join();
      if (save == 0 || wait < saveWait) {
        save = std::chrono::duration<double>(Clock::now() - s0).count();
        saveWait = wait;
        idleWait = idle;
      }
    }
  }

  std::printf("performance history: %d computers x %d samples (file %.1f MB, JSON %.1f MB)\n",
              kComputers, kSamples, double(file.size()) / 1e6, double(plain.size()) / 1e6);
  std::printf(
      "  memory      %6.1f bytes per sample   as JSON values %6.1f   ratio %.3f "
      "(target <= 80 bytes)\n",
      typedBytes, jsonBytes, typedBytes / jsonBytes);
  std::printf("  decoding    %8.1f ms   as JSON values %6.1f ms   ratio %.2f (a tenth)\n",
              typedDecode * 1e3, jsonDecode * 1e3, typedDecode / jsonDecode);
  const bool openMet = open <= 2.0 && open / floor <= 2.5;
  const bool saveMet = saveWait <= 0.050;
  std::printf(
      "  OpenStore   %8.1f ms   AES-GCM+gunzip %6.1f ms   ratio %.2f (target <= 2 s and <= 2.5: "
      "%s)\n",
      open * 1e3, floor * 1e3, open / floor, openMet ? "met" : "MISSED");
  std::printf(
      "  save        %8.1f ms   longest write in it %5.1f ms (target <= 50: %s), without a save "
      "%.1f ms\n",
      save * 1e3, saveWait * 1e3, saveMet ? "met" : "MISSED", idleWait * 1e3);
  if (typedKept != size_t(partSamples))
    std::printf("  (%zu samples kept as JSON?)\n", size_t(partSamples) - typedKept);
  if (unpacked != plain.size()) std::printf("  (reference gunzip gave %zu bytes?)\n", unpacked);
  std::filesystem::remove_all(root);
  return openMet && saveMet ? 0 : 1;
}
