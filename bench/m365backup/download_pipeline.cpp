// The file download's pipeline: downloadItem over a 512 MiB body handed out by an in-process
// transport in 64 KiB pieces, streamed through SHA-256, QuickXorHash and the chunker into a
// local repository at "best", beside sha256sum, rclone's quickxor and zstd -11 of the same
// file in the same run (three programs reading the file one after the other, which is what
// the pipeline does in one pass).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/cancel.h"
#include "base/http_exchange.h"
#include "bench_support.h"
#include "graph_stub.h"
#include "m365backup/backend/store.h"
#include "m365backup/backend/target.h"
#include "m365backup/files/backup.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/state.h"
#include "support/run_tool.h"

namespace pelkar::bench {

namespace {

class PipeClock : public mbClock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  bool sleep(const CancelCtx&, std::chrono::milliseconds) override { return true; }
};

// Office-like text with a random third, so that compression has work of both kinds.
std::string pipelineBody(size_t n) {
  std::mt19937_64 rng(11);
  std::string out;
  out.reserve(n);
  static const char* kWords[] = {"Rechnung ", "Angebot ", "Termin ",     "Projekt ", "Server ",
                                 "Wartung ",  "Vertrag ", "2026-03-07 ", "EUR ",     "Grüße\n"};
  while (out.size() < n) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 512 && out.size() < n; ++i) out.push_back(char(rng()));
    } else {
      for (int i = 0; i < 64; ++i) out += kWords[rng() % 10];
    }
  }
  out.resize(n);
  return out;
}

}  // namespace

void downloadPipelineFigures() {
  const size_t size = size_t(512) << 20;
  const std::string body = pipelineBody(size);
  const std::string dir = scratchDir("m365b-pipeline");
  const std::string file = dir + "/inhalt.bin";
  std::ofstream(file, std::ios::binary).write(body.data(), std::streamsize(body.size()));

  PipeClock clock;
  std::shared_ptr<mbGraph> g = stubGraph(clock, [&body](const HttpExchange& req) {
    HttpReply r;
    r.status = 200;
    for (size_t at = 0; at < body.size(); at += 65536) {
      req.sink(r, std::string_view(body).substr(at, 65536));
    }
    return r;
  });
  auto tenant = std::make_shared<mbTenant>();
  tenant->Policy = mbDefaultPolicy();
  mbStorageCfg cfg;
  cfg.Kind = "local";
  cfg.Path = dir + "/speicher";
  cfg.area = "sicherung";

  double ours = 0;
  int64_t stored = 0;
  for (int run = 0; run < 2; ++run) {
    std::filesystem::remove_all(cfg.Path);
    mbJob job;
    job.t = tenant;
    job.g = g;
    job.repo = mbRepoInit(CancelCtx(), mbOpenStore(dir, cfg), "k/", "k", std::string(32, 'k')).repo;
    job.repo->comp = "best";
    mbItem it;
    it.ID = "datei";
    const auto t0 = std::chrono::steady_clock::now();
    stored = downloadItem(job, CancelCtx(), "laufwerk", it);
    job.repo->Flush(CancelCtx());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours = run == 0 ? s : std::min(ours, s);
  }
  const double reference = bestSeconds(
      [&] {
        testing::runTool("sha256sum '" + file + "' >/dev/null && rclone hashsum quickxor '" + file +
                         "' >/dev/null && zstd -q -11 -c '" + file + "' >/dev/null");
      },
      2);
  const double mb = double(size) / double(1 << 20);
  std::printf(
      "Download-Pipeline: %lld Bytes gespeichert, %.0f MB/s, Werkzeuge %.0f MB/s, Verhältnis "
      "%.2f (Ziel ≤ 1,5)\n",
      static_cast<long long>(stored), mb / ours, mb / reference, ours / reference);
  std::filesystem::remove_all(dir);
}

}  // namespace pelkar::bench
