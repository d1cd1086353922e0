// Blob compression over 64 MiB of mixed office-like data beside the Zstandard command-line
// tool at the same levels over the same bytes, in the same run. The data is cut into chunks
// of 4 MiB, the average chunk of file content, and each file's first chunk decides the
// hint for its others, as the file backup does. The tool reads the whole file at once and
// starts a process, which is its share of the reference.
//
// Then the backup's hot path over a 256 MiB tree (office text, photos, text, a repeated
// part) read from disk: content chunking and storing at "balanced" and at "best" into a local
// repository from one calling thread (the repository's workers compress), beside restic's
// default, three times each taking turns, and beside zstd piped into openssl plus sha256sum;
// and 200 generated mails sharing 20 attachments stored with
// PutMail, beside zstd of the messages and restic. Beside each time the processor seconds
// it took: on a machine busy with other work the wall times say more about the others.
//
// Last, the Graph client's collection walk (bench/m365backup/graph_list.cpp), the file
// download's pipeline (bench/m365backup/download_pipeline.cpp), the mailbox backup
// (bench/m365backup/mail_backup.cpp), the mail archive's ingest and save
// (bench/m365backup/archive.cpp) and the journaling receiver into its spool
// (bench/m365backup/journal.cpp).
//
// Then the weekly check, VerifyPacks over 1 GiB of the same kind of tree, beside sha256sum of
// its packs and restic's check with --read-data.
//
// Run with "baum", "mails", "pruefung", "graph", "download", "postfach", "archiv",
// "archivstatus" (the archive API's status alone) or "journal" for that figure alone; "baum"
// takes a level name after it ("fast", "balanced", "better", "best"), to see that level alone
// beside restic.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "bench_support.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/chunker.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "support/run_tool.h"

namespace pelkar::bench {
void graphListFigures();
void downloadPipelineFigures();
void mailBackupFigures();
void archiveFigures();
void archiveStatusFigures();
void journalFigures();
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
std::pair<Timed, uint64_t> resticBackup(const std::string& dir, const std::string& tree) {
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
            repo->PutMail(ctx, f, item.Chunks, item.Parts);
          } else {
            repo->mbPutChunked(ctx, f);
          }
        }
        repo->Flush(ctx);
      },
      RUSAGE_SELF);
  return {t, bytesUnder(root)};
}

// The tree of the backup figure: office text, photos (JPEG header, random body), plain text
// and a repeated part, 256 MiB times `scale`, handed to `each` file by file in order.
size_t treeSet(size_t scale, const std::function<void(std::string)>& each) {
  std::mt19937 rng(5);
  size_t total = 0;
  auto give = [&](std::string f) {
    total += f.size();
    each(std::move(f));
  };
  for (uint32_t i = 0; total < scale * 96 * kMiB; ++i) {
    give(officeText((1 + rng() % 8) * kMiB, 1000 + i));
  }
  for (uint32_t i = 0; total < scale * 176 * kMiB; ++i) {
    give("\xFF\xD8\xFF\xE0" + randomBytes((2 + rng() % 5) * kMiB));
  }
  for (uint32_t i = 0; total < scale * 224 * kMiB; ++i) {
    give(officeText((size_t(256) << 10) * (1 + rng() % 8), 5000 + i));
  }
  const std::string repeated = officeText(8 * kMiB, 9999);
  while (total < scale * 256 * kMiB) give(repeated);
  return total;
}

// A file read in the pieces the chunker asks for, as the backup of a local folder reads it.
class FileReader : public mbReader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      std::fprintf(stderr, "%s nicht lesbar\n", path.c_str());
      std::exit(1);
    }
  }
  ~FileReader() override { ::close(fd_); }
  Got read(char* buf, size_t cap) override {
    const ssize_t n = ::read(fd_, buf, cap);
    if (n < 0) throw Error("Lesefehler");
    return {size_t(n), n == 0};
  }

 private:
  int fd_;
};

// Every file of the tree read from disk, chunked and stored into a fresh local repository.
std::pair<Timed, uint64_t> oursTree(const std::string& dir, const std::vector<std::string>& paths,
                                    const std::string& level) {
  const std::string root = dir + "/ours";
  std::filesystem::remove_all(root);
  const CancelCtx ctx;
  auto st = std::make_shared<mbLocalStore>(root);
  auto repo = mbRepoInit(ctx, st, "k/", "bench", randomBytes(32)).repo;
  repo->comp = level;
  const Timed t = timed(
      [&] {
        for (const std::string& p : paths) {
          FileReader r(p);
          repo->mbPutChunked(ctx, r);
        }
        repo->Flush(ctx);
      },
      RUSAGE_SELF);
  return {t, bytesUnder(root)};
}

// The tree at "balanced" and at "best" beside restic's default (compression "auto"), each
// three times, taking turns, so that a burst of other work on the machine hits all of them
// alike; the best wall and processor time of each. `only` limits ours to one level.
void treeFigures(const std::string& dir, const std::string& only = "") {
  const std::string tree = dir + "/baum";
  std::filesystem::create_directories(tree);
  std::vector<std::string> paths;
  const size_t total = treeSet(1, [&](std::string f) {
    paths.push_back(tree + "/" + std::to_string(paths.size()) + ".dat");
    writeFileAtomic(paths.back(), f);
  });
  const double mb = double(total) / 1e6;
  std::vector<std::string> levels = {"balanced", "best"};
  if (!only.empty()) levels = {only};
  struct Best {
    double wall = 1e30, cpu = 1e30, caller = 1e30;
    uint64_t stored = 0;
    void take(const Timed& t, uint64_t s) {
      wall = std::min(wall, t.wall);
      cpu = std::min(cpu, t.cpu);
      caller = std::min(caller, t.caller);
      stored = s;
    }
  };
  std::vector<Best> mine(levels.size());
  Best theirs;
  const bool restic = haveRestic();
  for (int round = 0; round < 3; ++round) {
    for (size_t l = 0; l < levels.size(); ++l) {
      const auto [t, stored] = oursTree(dir, paths, levels[l]);
      mine[l].take(t, stored);
    }
    if (restic) {
      const auto [t, stored] = resticBackup(dir, tree);
      theirs.take(t, stored);
    }
  }
  const Timed ta = timed(
      [&] {
        run("cat " + tree +
            "/* | zstd -q -T1 -11 -c | openssl enc -aes-256-ctr -pbkdf2 -pass pass:x > /dev/null");
        run("sha256sum " + tree + "/* > /dev/null");
      },
      RUSAGE_CHILDREN);
  std::printf(
      "\nBaum von %.0f MB (%zu Dateien) von der Platte: chunking + storing, one calling thread, "
      "%u cores, best of 3 taking turns\n",
      mb, paths.size(), std::thread::hardware_concurrency());
  for (size_t l = 0; l < levels.size(); ++l) {
    const Best& o = mine[l];
    std::printf(
        "  ours %-8s        %8.1f MB/s, %6.2f s, %6.2f s CPU (%.2f s in the calling thread), "
        "stored %7.2f MB\n",
        levels[l].c_str(), mb / o.wall, o.wall, o.cpu, o.caller, double(o.stored) / 1e6);
  }
  if (restic) {
    std::printf("  (b) restic (auto)    %8.1f MB/s, %6.2f s, %6.2f s CPU, stored %7.2f MB\n",
                mb / theirs.wall, theirs.wall, theirs.cpu, double(theirs.stored) / 1e6);
    for (size_t l = 0; l < levels.size(); ++l) {
      const Best& o = mine[l];
      const bool best = levels[l] == "best";
      std::printf(
          "  ours %-8s / (b): wall %.2fx (goal <= %s), CPU %.2fx%s, stored %.3f (goal <= 1.0)\n",
          levels[l].c_str(), o.wall / theirs.wall, best ? "1.5x" : "1x", o.cpu / theirs.cpu,
          best ? "" : " (goal <= 1.5x)", double(o.stored) / double(theirs.stored));
    }
  } else {
    std::printf("  (b) restic fehlt (Debian-Paket restic)\n");
  }
  std::printf(
      "  (a) zstd -11|openssl+sha %6.1f MB/s (%6.1f s CPU), time ratio ours %s/(a) %.2fx (goal "
      "<= 1.5x)\n",
      mb / ta.wall, ta.cpu, levels.back().c_str(), mine.back().wall / ta.wall);
  std::filesystem::remove_all(tree);
  std::filesystem::remove_all(dir + "/ours");
  std::filesystem::remove_all(dir + "/restic");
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
    const auto [tr, rs] = resticBackup(dir, mails);
    std::printf("  restic backup stored %7.2f MB\n", double(rs) / 1e6);
  } else {
    std::printf("  restic fehlt (Debian-Paket restic)\n");
  }
  std::filesystem::remove_all(mails);
}

// The weekly check: VerifyPacks over a repository of the tree set at four times its size
// (1 GiB), beside sha256sum of the same pack files (the least a check of every pack's name
// reads) and restic's check with --read-data of a restic repository of the same tree, in the
// same run. Ours also decrypts and decompresses every blob and checks its id.
void verifyFigures(const std::string& dir) {
  const std::string tree = dir + "/pruefbaum", root = dir + "/ours";
  std::filesystem::remove_all(tree);
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(tree);
  const CancelCtx ctx;
  const std::string key = randomBytes(32);
  size_t total = 0;
  {
    auto repo = mbRepoInit(ctx, std::make_shared<mbLocalStore>(root), "k/", "bench", key).repo;
    size_t n = 0;
    total = treeSet(4, [&](std::string f) {
      writeFileAtomic(tree + "/" + std::to_string(n++) + ".dat", f);
      repo->mbPutChunked(ctx, f);
    });
    repo->Flush(ctx);
  }
  auto repo = mbRepoOpen(ctx, std::make_shared<mbLocalStore>(root), "k/", key, "");
  const std::string packs = root + "/k/packs";
  const double packMB = double(bytesUnder(packs)) / 1e6;
  mbVerifyResult r;
  const double to = bench::bestSeconds([&] { r = repo->VerifyPacks(ctx, 100); }, 2);
  if (!r.problems.empty()) {
    std::fprintf(stderr, "VerifyPacks: %s\n", r.problems.front().c_str());
    std::exit(1);
  }
  const double ts = bench::bestSeconds(
      [&] { run("find " + packs + " -type f -print0 | xargs -0 sha256sum > /dev/null"); }, 2);
  std::printf("\nIntegritätsprüfung: %.0f MB Baum, %.0f MB in %lld Packs (%lld Blobs), %u cores\n",
              double(total) / 1e6, packMB, static_cast<long long>(r.packs),
              static_cast<long long>(r.blobs), std::thread::hardware_concurrency());
  std::printf("  ours VerifyPacks     %8.1f MB/s of packs\n", packMB / to);
  std::printf(
      "  (a) sha256sum        %8.1f MB/s of the same packs, time ratio ours/(a) %.2fx (goal <= "
      "2x)\n",
      packMB / ts, to / ts);
  if (haveRestic()) {
    const auto [backup, stored] = resticBackup(dir, tree);
    (void)backup;
    const std::string env = "RESTIC_PASSWORD=x RESTIC_REPOSITORY=" + dir + "/restic ";
    const double tr = bench::bestSeconds([&] { run(env + "restic check -q --read-data"); }, 2);
    std::printf(
        "  (b) restic check --read-data %8.1f MB/s of its %.0f MB, time ratio ours/(b) %.2fx\n",
        double(stored) / 1e6 / tr, double(stored) / 1e6, to / tr);
  } else {
    std::printf("  (b) restic fehlt (Debian-Paket restic)\n");
  }
  std::filesystem::remove_all(tree);
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(dir + "/restic");
}

}  // namespace

int main(int argc, char** argv) {
  // "baum" or "mails" runs only that figure (for profiling).
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty()) {
    const std::string dir = "/tmp/pelkar-m365b-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    if (only == "baum") treeFigures(dir, argc > 2 ? argv[2] : "");
    if (only == "mails") mailFigures(dir);
    if (only == "pruefung") verifyFigures(dir);
    if (only == "graph") pelkar::bench::graphListFigures();
    if (only == "download") pelkar::bench::downloadPipelineFigures();
    if (only == "postfach") pelkar::bench::mailBackupFigures();
    if (only == "archiv") pelkar::bench::archiveFigures();
    if (only == "archivstatus") pelkar::bench::archiveStatusFigures();
    if (only == "journal") pelkar::bench::journalFigures();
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
  verifyFigures(dir);
  std::filesystem::remove_all(dir);
  pelkar::bench::graphListFigures();
  pelkar::bench::downloadPipelineFigures();
  pelkar::bench::mailBackupFigures();
  pelkar::bench::archiveFigures();
  pelkar::bench::journalFigures();
  return 0;
}
