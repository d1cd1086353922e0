// Blob compression over 64 MiB of mixed office-like data beside the Zstandard command-line
// tool at the same levels over the same bytes, in the same run. The data is cut into chunks
// of 4 MiB, the average chunk of file content, and each file's first chunk decides the
// hint for its others, as the file backup does. The tool reads the whole file at once and
// starts a process, which is its share of the reference.
//
// Then the backup's hot path over a 256 MiB tree (office text, photos, text, a repeated
// part): content chunking and storing at "best" into a local repository from one calling
// thread (the repository's workers compress), beside zstd piped into openssl plus
// sha256sum, and beside restic; and 200 generated mails sharing 20 attachments stored with
// PutMail, beside zstd of the messages and restic. Beside each time the processor seconds
// it took: on a machine busy with other work the wall times say more about the others.
//
// Last, the Graph client's collection walk (bench/m365backup/graph_list.cpp), the file
// download's pipeline (bench/m365backup/download_pipeline.cpp), the mailbox backup
// (bench/m365backup/mail_backup.cpp) and the mail archive's ingest and save
// (bench/m365backup/archive.cpp).
//
// Run with "baum", "mails", "graph", "download", "postfach", "archiv" or "archivstatus" (the
// archive API's status alone) for that figure alone;
// "baum" takes a level name after it ("fast", "balanced", "better"), to see what another level
// would give.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "bench_support.h"
#include "m365backup/compress.h"
#include "m365backup/mail_model.h"
#include "m365backup/mime_split.h"
#include "m365backup/repo.h"
#include "support/run_tool.h"

namespace pelkar::bench {
void graphListFigures();
void downloadPipelineFigures();
void mailBackupFigures();
void archiveFigures();
void archiveStatusFigures();
}  // namespace pelkar::bench

namespace {

using namespace pelkar;

constexpr size_t kMiB = size_t(1) << 20, kChunk = 4 * kMiB;

// Letters, offers and minutes: German words, numbers and dates in varied order.
std::string officeText(size_t n, uint32_t seed) {
  static const char* kWords[] = {
      "Sehr",        "geehrte",      "Damen",   "und",          "Herren",   "vielen",    "Dank",
      "für",         "Ihre",         "Anfrage", "Angebot",      "Rechnung", "Lieferung", "Termin",
      "Besprechung", "Projekt",      "Server",  "Arbeitsplatz", "Lizenzen", "Wartung",   "Vertrag",
      "bitte",       "beachten",     "Sie",     "dass",         "die",      "der",       "das",
      "Mit",         "freundlichen", "Grüßen",  "Protokoll",    "Punkt",    "Beschluss", "offen",
      "erledigt",    "zuständig",    "bis",     "zum",          "Quartal",  "Budget",    "EUR"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    const uint32_t r = rng();
    if (r % 23 == 0) {
      out += std::to_string(rng() % 100000) + "," + std::to_string(rng() % 100);
    } else if (r % 31 == 0) {
      out += std::to_string(1 + rng() % 28) + "." + std::to_string(1 + rng() % 12) + ".2026";
    } else {
      out += kWords[r % std::size(kWords)];
    }
    out += r % 13 == 0 ? ".\n" : " ";
  }
  out.resize(n);
  return out;
}

struct File {
  std::string data;
};

double seconds(const std::function<void()>& f) {
  return bench::bestSeconds(f, 3);
}

double once(const std::function<void()>& f) {
  return bench::bestSeconds(f, 1);
}

// User and system seconds of this process (all its threads) or of its waited-for children.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// The wall and processor seconds of `f`, the latter of this process or of its children.
// `caller` is the calling thread's share, which no number of cores shortens.
struct Timed {
  double wall = 0, cpu = 0, caller = 0;
};
Timed timed(const std::function<void()>& f, int who) {
  const double c0 = cpuSeconds(who), t0 = cpuSeconds(RUSAGE_THREAD);
  const double wall = once(f);
  return {wall, cpuSeconds(who) - c0, cpuSeconds(RUSAGE_THREAD) - t0};
}

uint64_t bytesUnder(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

void run(const std::string& cmd) {
  const auto r = testing::runTool(cmd);
  if (r.status != 0) {
    std::fprintf(stderr, "%s fehlgeschlagen: %s\n", cmd.c_str(), r.out.c_str());
    std::exit(1);
  }
}

bool haveRestic() {
  return testing::runTool("command -v restic").status == 0;
}

// restic backup of `tree` into a fresh repository: seconds and stored bytes.
std::pair<Timed, uint64_t> restic(const std::string& dir, const std::string& tree) {
  const std::string repo = dir + "/restic";
  std::filesystem::remove_all(repo);
  const std::string env = "RESTIC_PASSWORD=x RESTIC_REPOSITORY=" + repo + " ";
  run(env + "restic init -q");
  const Timed t =
      timed([&] { run(env + "restic backup -q --compression auto " + tree); }, RUSAGE_CHILDREN);
  return {t, bytesUnder(repo)};
}

// Chunking and storing every file of `files` into a fresh local repository at "best".
std::pair<Timed, uint64_t> ours(const std::string& dir, const std::vector<std::string>& files,
                                bool mails, const std::string& level = "best") {
  const std::string root = dir + "/ours";
  std::filesystem::remove_all(root);
  const CancelCtx ctx;
  auto st = std::make_shared<mbLocalStore>(root);
  auto repo = mbRepoInit(ctx, st, "k/", "bench", randomBytes(32)).repo;
  repo->comp = level;
  const Timed t = timed(
      [&] {
        for (const std::string& f : files) {
          if (mails) {
            mbMailItem item;
            repo->PutMail(ctx, item, f);
          } else {
            repo->mbPutChunked(ctx, f);
          }
        }
        repo->Flush(ctx);
      },
      RUSAGE_SELF);
  return {t, bytesUnder(root)};
}

void treeFigures(const std::string& dir, const std::string& level = "best") {
  // 256 MiB: office text, photos (JPEG header, random body), plain text and a repeated part.
  const std::string tree = dir + "/baum";
  std::filesystem::create_directories(tree);
  std::vector<std::string> files;
  std::mt19937 rng(5);
  size_t total = 0;
  for (uint32_t i = 0; total < 96 * kMiB; ++i) {
    files.push_back(officeText((1 + rng() % 8) * kMiB, 1000 + i));
    total += files.back().size();
  }
  for (uint32_t i = 0; total < 176 * kMiB; ++i) {
    files.push_back("\xFF\xD8\xFF\xE0" + randomBytes((2 + rng() % 5) * kMiB));
    total += files.back().size();
  }
  for (uint32_t i = 0; total < 224 * kMiB; ++i) {
    files.push_back(officeText((size_t(256) << 10) * (1 + rng() % 8), 5000 + i));
    total += files.back().size();
  }
  const std::string repeated = officeText(8 * kMiB, 9999);
  while (total < 256 * kMiB) {
    files.push_back(repeated);
    total += repeated.size();
  }
  for (size_t i = 0; i < files.size(); ++i) {
    writeFileAtomic(tree + "/" + std::to_string(i) + ".dat", files[i]);
  }
  const double mb = double(total) / 1e6;
  const auto [to, stored] = ours(dir, files, false, level);
  const Timed ta = timed(
      [&] {
        run("cat " + tree +
            "/* | zstd -q -T1 -11 -c | openssl enc -aes-256-ctr -pbkdf2 -pass pass:x > /dev/null");
        run("sha256sum " + tree + "/* > /dev/null");
      },
      RUSAGE_CHILDREN);
  const double t = to.wall;
  std::printf(
      "\nBaum von %.0f MB (%zu Dateien): chunking + PutBlobHint at %s, one calling thread, "
      "%u cores\n",
      mb, files.size(), level.c_str(), std::thread::hardware_concurrency());
  std::printf(
      "  ours                 %8.1f MB/s (%6.1f s CPU, %.1f s of them in the calling thread), "
      "stored %7.2f MB\n",
      mb / t, to.cpu, to.caller, double(stored) / 1e6);
  std::printf(
      "  (a) zstd|openssl+sha %8.1f MB/s (%6.1f s CPU), time ratio ours/(a) %.2fx (goal <= "
      "1.5x)\n",
      mb / ta.wall, ta.cpu, t / ta.wall);
  if (haveRestic()) {
    const auto [tr, rs] = restic(dir, tree);
    std::printf(
        "  (b) restic backup    %8.1f MB/s (%6.1f s CPU), stored %7.2f MB, time ratio ours/(b) "
        "%.2fx (goal <= 1x), stored ours/(b) %.2f\n",
        mb / tr.wall, tr.cpu, double(rs) / 1e6, t / tr.wall, double(stored) / double(rs));
  } else {
    std::printf("  (b) restic fehlt (Debian-Paket restic)\n");
  }
  std::filesystem::remove_all(tree);
}

void mailFigures(const std::string& dir) {
  const std::string mails = dir + "/mails";
  std::filesystem::create_directories(mails);
  run("/usr/bin/python3 " PELKAR_SOURCE_DIR "/bench/m365backup_mails.py " + mails + " 200 20");
  std::vector<std::string> files;
  uint64_t raw = 0;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/%03d.eml", i);
    files.push_back(readFile(mails + name));
    raw += files.back().size();
  }
  const auto [to, stored] = ours(dir, files, true);
  const double t = to.wall;
  run("cat " + mails + "/*.eml | zstd -q -T1 -3 -c > " + dir + "/mails.zst");
  const uint64_t z = std::filesystem::file_size(dir + "/mails.zst");
  std::printf("\n200 Nachrichten (%.1f MB) mit 20 verschiedenen PDFs in wechselnden Zeilenformen\n",
              double(raw) / 1e6);
  std::printf("  ours PutMail  stored %7.2f MB (%.1f MB/s), ours/zstd %.3f (goal <= 0.333)\n",
              double(stored) / 1e6, double(raw) / 1e6 / t, double(stored) / double(z));
  std::printf("  zstd -3       stored %7.2f MB\n", double(z) / 1e6);
  if (haveRestic()) {
    const auto [tr, rs] = restic(dir, mails);
    std::printf("  restic backup stored %7.2f MB\n", double(rs) / 1e6);
  } else {
    std::printf("  restic fehlt (Debian-Paket restic)\n");
  }
  std::filesystem::remove_all(mails);
}

}  // namespace

int main(int argc, char** argv) {
  // "baum" or "mails" runs only that figure (for profiling).
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty()) {
    const std::string dir = "/tmp/pelkar-m365b-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    if (only == "baum") treeFigures(dir, argc > 2 ? argv[2] : "best");
    if (only == "mails") mailFigures(dir);
    if (only == "graph") pelkar::bench::graphListFigures();
    if (only == "download") pelkar::bench::downloadPipelineFigures();
    if (only == "postfach") pelkar::bench::mailBackupFigures();
    if (only == "archiv") pelkar::bench::archiveFigures();
    if (only == "archivstatus") pelkar::bench::archiveStatusFigures();
    std::filesystem::remove_all(dir);
    return 0;
  }
  // 32 MiB of text in eight files, 16 MiB of gzip files (compressed already), 16 MiB of
  // noise (encrypted or packed data without a known header).
  std::vector<File> files;
  for (uint32_t i = 0; i < 8; ++i) files.push_back({officeText(4 * kMiB, i)});
  {
    std::string gz;
    for (uint32_t i = 100; gz.size() < 16 * kMiB; ++i)
      gz += gzipCompress(officeText(8 * kMiB, i), 6);
    gz.resize(16 * kMiB);
    files.push_back({gz.substr(0, 8 * kMiB)});
    files.push_back({gz.substr(8 * kMiB)});
  }
  files.push_back({randomBytes(16 * kMiB)});
  std::string all;
  for (const File& f : files) all += f.data;

  const std::string dir = "/tmp/pelkar-m365b-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  writeFileAtomic(dir + "/mixed", all);

  auto ours = [&](std::string_view level, size_t& stored) {
    stored = 0;
    for (const File& f : files) {
      const std::string_view d = f.data;
      const bool hint = mbIncompressible(d.substr(0, std::min(kChunk, d.size())));
      for (size_t at = 0; at < d.size(); at += kChunk) {
        stored += mbCompress(d.substr(at, kChunk), level, hint).size();
      }
    }
  };
  auto tool = [&](int level) {
    const auto r = testing::runTool("zstd -q -T1 --no-check -" + std::to_string(level) + " -c " +
                                    dir + "/mixed > " + dir + "/out.zst");
    if (r.status != 0) {
      std::fprintf(stderr, "zstd fehlgeschlagen: %s\n", r.out.c_str());
      std::exit(1);
    }
  };

  const double mb = double(all.size()) / 1e6;
  std::printf(
      "mbCompress over %.0f MB of mixed data (text, gzip, noise) in 4 MiB chunks, one thread\n",
      mb);
  struct Row {
    const char* level;
    int zstdLevel;
  };
  for (const Row& row : {Row{"fast", 1}, Row{"best", 11}}) {
    size_t stored = 0;
    const double t = seconds([&] { ours(row.level, stored); });
    const double tz = seconds([&] { tool(row.zstdLevel); });
    const auto zsize = std::filesystem::file_size(dir + "/out.zst");
    std::printf(
        "  %-5s %8.1f MB/s, stored %6.2f MB | zstd -%-2d %8.1f MB/s, stored %6.2f MB | time ratio "
        "%.2fx\n",
        row.level, mb / t, double(stored) / 1e6, row.zstdLevel, mb / tz, double(zsize) / 1e6,
        t / tz);
  }
  // The text alone, where both compress everything.
  {
    std::string text;
    for (size_t i = 0; i < 8; ++i) text += files[i].data;
    writeFileAtomic(dir + "/text", text);
    const double tmb = double(text.size()) / 1e6;
    std::printf("the %.0f MB of text alone\n", tmb);
    for (const Row& row : {Row{"fast", 1}, Row{"best", 11}}) {
      size_t stored = 0;
      const double t = seconds([&] {
        stored = 0;
        for (size_t at = 0; at < text.size(); at += kChunk) {
          stored += mbCompress(std::string_view(text).substr(at, kChunk), row.level).size();
        }
      });
      const double tz = seconds([&] {
        testing::runTool("zstd -q -T1 --no-check -" + std::to_string(row.zstdLevel) + " -c " + dir +
                         "/text > " + dir + "/out.zst");
      });
      const auto zsize = std::filesystem::file_size(dir + "/out.zst");
      std::printf(
          "  %-5s %8.1f MB/s, stored %6.2f MB | zstd -%-2d %8.1f MB/s, stored %6.2f MB | time "
          "ratio %.2fx\n",
          row.level, tmb / t, double(stored) / 1e6, row.zstdLevel, tmb / tz, double(zsize) / 1e6,
          t / tz);
    }
  }
  treeFigures(dir);
  mailFigures(dir);
  std::filesystem::remove_all(dir);
  pelkar::bench::graphListFigures();
  pelkar::bench::downloadPipelineFigures();
  pelkar::bench::mailBackupFigures();
  pelkar::bench::archiveFigures();
  return 0;
}
