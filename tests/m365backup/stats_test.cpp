/*
 * Checks the storage statistics of a customer: the saving percentages, the stored JSON record, its
 * computation over a repository, its refresh and the command-line report. StatsRepo builds
 * customer 4711 with a few blobs and snapshots of known content, so expected figures can be summed
 * by hand from the lengths in the index. The tests follow the record from storageStats through
 * refreshStats or statsIfMissing into the file kMbStatsFile, and then to the text that mbStatsCLI
 * prints. Where the code under test opens the repository by itself, the test first lets go of its
 * own handle.
 */
#include "m365backup/service/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/process.h"
#include "mb_service_fixture.h"

namespace pelkar {
namespace {

using testing::ServiceFixture;
using testing::TempDir;

// 300 stored of 1000 original is 70 percent saved, and 1100 of 1000 gives -10 because storing cost
// more than it saved. An original size of zero or less gives 0 instead of a division.
TEST(MbStats, SavedPercentageTruncatesTowardZero) {
  struct Case {
    int64_t stored, original;
    double want;
  } cases[] = {{300, 1000, 70}, {1100, 1000, -10}, {5, 0, 0}, {5, -3, 0}, {0, 1000, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(mbSavedPct(c.stored, c.original), c.want) << c.stored << "/" << c.original;
  }
  // The ratio becomes a percentage cut to one decimal: 0.12345 is 12.345 and gives 12.3, and
  // 0.9999 is 99.99 and gives 99.9, not 100. -0.0005 is -0.05 and is cut to 0.
  struct Ratio {
    double ratio, want;
  } ratios[] = {{0.12345, 12.3}, {-0.0005, 0}, {-0.12345, -12.3}, {0.9999, 99.9}};
  for (const Ratio& r : ratios) {
    const double got = mbSavedRatioPct(r.ratio);
    EXPECT_DOUBLE_EQ(got, r.want) << r.ratio;
    // A -0 would be written as "-0" into the record.
    EXPECT_FALSE(got == 0 && std::signbit(got)) << r.ratio;
  }
}

TEST(MbStats, RecordKeepsItsKeyOrderAndReadsBack) {
  mbStatsRecord r;
  r.Time = "2026-12-19T10:00:00Z";
  r.RepoBlobBytes = 42;
  r.Compression = "best";
  // The six values are original, stored, items, units, snapshots and savedPct, in the order of the
  // JSON below. "files" is put in before "config" but must be written after it, as the workloads
  // come out sorted by name.
  r.Workloads["files"] = {1000, 300, 4, 1, 2, 70};
  r.Workloads["config"] = {10, 20, 1, 1, 1, -100};
  const std::string json = mbStatsJSON(r);
  EXPECT_EQ(
      json,
      R"({"compression":"best","repoBlobBytes":42,"time":"2026-12-19T10:00:00Z","workloads":)"
      R"({"config":{"original":10,"stored":20,"items":1,"units":1,"snapshots":1,"savedPct":-100},)"
      R"("files":{"original":1000,"stored":300,"items":4,"units":1,"snapshots":2,"savedPct":70}}})");
  const mbStatsRecord back = mbParseStats(json);
  EXPECT_EQ(mbStatsJSON(back), json);
  // In turn: not an object, a wrong type for the time, a fraction where an integer belongs, an
  // array for the workloads, and text that breaks off. Each has to end in an Error, not in a
  // record with defaults.
  for (const char* bad : {"[1]", R"({"time":5})", R"({"workloads":{"x":{"stored":1.5}}})",
                          R"({"workloads":[]})", "{"}) {
    EXPECT_THROW(mbParseStats(bad), Error) << bad;
  }
}

// A repository with two configuration snapshots, one mailbox snapshot that shares a blob
// with them, an unreferenced blob and a snapshot of a kind the statistics do not know.
struct StatsRepo {
  // Declared before repo, so on destruction the repository goes first, while the service it came
  // from still exists.
  ServiceFixture f;
  std::unique_ptr<mbRepo> repo;
  // Stored length of each blob by its id, filled from the index at the end of the constructor.
  // Tests take their expected sums from here, as the stored size depends on compression.
  std::map<std::string, int64_t> lens;
  std::string a, b, c, m, loose;
  // Tree blobs of the configuration snapshots in the order they were written. An id may appear
  // twice, so sums go through a set first.
  std::vector<std::string> cfgTrees;
  // Snapshots of one second would be ordered by their random ids: each gets a second of its own.
  Time at = Time::fromUnix(1'780'000'000);
  Time next() {
    at = at.add(std::chrono::seconds(1));
    return at;
  }

  // Without `withMail` the mailbox snapshot is left out: the service of the report has the
  // mail hooks, which read a mailbox snapshot's tree as a real one.
  explicit StatsRepo(const std::string& compression = "", bool withMail = true) {
    mbPolicy p = mbDefaultPolicy();
    p.Compression = compression;
    // The repository id marks the customer as one that has a repository; without it statsIfMissing
    // computes nothing.
    f.addCustomer("4711", p, [](mbTenant& t) { t.RepoID = "r1"; });
    const CancelCtx ctx;
    repo = f.svc->openRepo(ctx, *f.svc->tenant("4711"));
    a = repo->PutBlobHint(ctx, std::string(5000, 'a'), false);
    b = repo->PutBlobHint(ctx, "objekt b mit etwas Inhalt", false);
    c = repo->PutBlobHint(ctx, std::string(700, 'c'), false);
    m = repo->PutBlobHint(ctx, "postfach-baum", false);
    loose = repo->PutBlobHint(ctx, "von keinem Stand genannt", false);
    // The two snapshots share blob a, and the later one names c in place of b. So b is still
    // stored but no longer part of the newest state, which keeps the stored and the original
    // figures apart.
    config({a, b});
    config({a, c});
    if (withMail) {
      // A mailbox workload whose snapshots need their tree alone.
      f.svc->reg.add(
          {.job = "mailbox",
           .snapshot = "mailbox",
           .backup = [](mbJob&, const CancelCtx&) {},
           .live = [](const CancelCtx&, mbRepo&, const mbSnapshot&, mbBlobSet&) {},
           .figures =
               [](const CancelCtx&, mbRepo&, const mbSnapshot& s) {
                 // The figures come from the snapshot's own counters and not from its blobs, so
                 // the 1000 bytes and 3 items set below are exactly what the statistics must show.
                 return mbUnitFigures{mbSnapshotCounter(s, "bytes"), mbSnapshotCounter(s, "items")};
               },
           .exportTo = [](const CancelCtx&, mbRepo&, const mbSnapshot&, const std::string&,
                          int64_t&) {}});
      mbSnapshot mail;
      mail.Kind = "mailbox";
      mail.At = next();
      mail.Unit = "anna";
      // Blob m belongs to the mailbox alone, while a is already counted for the configuration.
      mail.Tree = {m, a};
      mail.Stats = {{"bytes", 1000}, {"items", 3}};
      repo->SaveSnapshot(ctx, mail);
    }
    mbSnapshot other;
    other.Kind = "sonstwas";
    other.At = next();
    other.Unit = "x";
    // This gives the loose blob a snapshot, but one of a kind without a registered workload, so it
    // counts in the repository total and in no workload.
    other.Tree = {loose};
    repo->SaveSnapshot(ctx, other);
    repo->Flush(ctx);
    // Read after the flush and over the whole index, so the sum of these lengths is what
    // RepoBlobBytes has to be.
    for (const auto& [id, loc] : repo->indexEntries()) lens[id] = loc.Len;
  }
  // Stores a configuration snapshot of the unit "tenant" with one area, "users", holding one
  // object per given blob. The object id is the first six characters of the blob id. The tree is
  // kept as JSON in blobs of its own, which also count as stored.
  void config(const std::vector<std::string>& blobs) {
    Json objs = Json::array();
    for (const std::string& id : blobs) objs.push_back({{"id", id.substr(0, 6)}, {"blob", id}});
    const CancelCtx ctx;
    mbSnapshot s;
    s.Kind = "config";
    s.Unit = "tenant";
    s.At = next();
    s.Tree = repo->PutJSON(ctx, Json::array({{{"key", "users"}, {"objects", objs}}}));
    for (const std::string& t : s.Tree) cfgTrees.push_back(t);
    repo->SaveSnapshot(ctx, s);
  }
};

TEST(MbStats, EachBlobCountsOnceForTheFirstWorkloadAndTheNewestSnapshotGivesTheItems) {
  StatsRepo r;
  const mbStatsRecord rec =
      storageStats(*r.f.svc, CancelCtx(), *r.f.svc->tenant("4711"), r.repo.get());
  // Configuration and mailbox; the kind "sonstwas" must not appear.
  ASSERT_EQ(rec.Workloads.size(), 2u) << mbStatsJSON(rec);
  const mbWStat& cfg = rec.Workloads.at("config");
  EXPECT_EQ(cfg.Snapshots, 2);
  EXPECT_EQ(cfg.Units, 1);
  // Items and original size describe the newest snapshot, which holds a and c: 2 objects and 5700
  // bytes. Adding up both snapshots would give 4 objects.
  EXPECT_EQ(cfg.Items, 2);
  EXPECT_EQ(cfg.Original, 5000 + 700);
  // Stored size covers all snapshots instead: a, b and c once each, plus the tree blobs.
  int64_t cfgStored = r.lens[r.a] + r.lens[r.b] + r.lens[r.c];
  std::set<std::string> trees(r.cfgTrees.begin(), r.cfgTrees.end());
  for (const std::string& t : trees) cfgStored += r.lens[t];
  EXPECT_EQ(cfg.Stored, cfgStored);
  EXPECT_EQ(cfg.SavedPct, mbSavedPct(cfgStored, 5700));

  const mbWStat& mail = rec.Workloads.at("mailbox");
  EXPECT_EQ(mail.Snapshots, 1);
  EXPECT_EQ(mail.Units, 1);
  EXPECT_EQ(mail.Items, 3);
  EXPECT_EQ(mail.Original, 1000);
  EXPECT_EQ(mail.Stored, r.lens[r.m]) << "the shared blob belongs to the configuration";

  int64_t all = 0;
  for (const auto& [id, n] : r.lens) all += n;
  // The total also holds the loose blob, which belongs to neither workload.
  EXPECT_EQ(rec.RepoBlobBytes, all);
  EXPECT_EQ(rec.Compression, "best");
  EXPECT_TRUE(rec.Time.ends_with("Z")) << rec.Time;

  // Without a repository nothing but the policy's level is left.
  const mbStatsRecord none = storageStats(*r.f.svc, CancelCtx(), *r.f.svc->tenant("4711"), nullptr);
  EXPECT_TRUE(none.Workloads.empty());
  EXPECT_EQ(none.RepoBlobBytes, 0);
}

TEST(MbStats, LevelNamesAndASnapshotWhoseBlobsCannotBeRead) {
  // No repository is passed in this loop, so the name is derived from the policy alone. An unknown
  // level such as "turbo" is reported as "best", the level that is really used.
  for (const auto& [level, want] : std::vector<std::pair<std::string, std::string>>{
           {"max", "max"}, {"fast", "fast"}, {"", "best"}, {"turbo", "best"}}) {
    StatsRepo r(level);
    EXPECT_EQ(storageStats(*r.f.svc, CancelCtx(), *r.f.svc->tenant("4711"), nullptr).Compression,
              want);
  }
  StatsRepo r;
  mbSnapshot broken;
  broken.Kind = "config";
  broken.At = r.next();
  broken.Unit = "tenant";
  // An id that no blob in the repository has, so reading this snapshot's tree fails.
  broken.Tree = {std::string(64, 'f')};
  r.repo->SaveSnapshot(CancelCtx(), broken);
  try {
    storageStats(*r.f.svc, CancelCtx(), *r.f.svc->tenant("4711"), r.repo.get());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The message starts with the id of the snapshot. One unreadable snapshot fails the whole
    // computation; it is not skipped with figures that would then be too low.
    EXPECT_TRUE(std::string(e.what()).starts_with("Stand " + broken.ID + ": ")) << e.what();
  }
}

TEST(MbStats, RefreshKeepsAFreshRecordAndRecomputesOnForceAnOldOrUnreadableTime) {
  StatsRepo r;
  // The job is put together by hand with the service, customer, tenant record and repository,
  // without starting it through the service.
  mbJob job;
  job.svc = r.f.svc.get();
  job.Customer = "4711";
  job.t = r.f.svc->tenant("4711");
  job.repo = std::move(r.repo);
  const Time now = Time::now();
  // The service clock is held at this moment, so the ages in the table are exact and the 6-hour
  // limit can be tested at its edge.
  r.f.setNow(now);
  // Writes a record whose compression is "merker", a name the computation does not produce. If it
  // is still there after a refresh, the record was kept; otherwise it was computed anew.
  auto marked = [&](const std::string& time) {
    r.f.svc->writeEnc("4711", kMbStatsFile, R"({"compression":"merker","time":")" + time + R"("})");
  };
  auto stored = [&] { return mbParseStats(r.f.svc->readEnc("4711", kMbStatsFile)); };
  struct Case {
    std::string name, time;
    // At 5 hours the record is kept, at exactly 6 hours it is replaced. A time in the future has a
    // negative age and counts as fresh.
    bool force, recomputed;
  } cases[] = {
      {"fresh", formatRFC3339(now.add(-std::chrono::hours(5))), false, false},
      {"in the future", formatRFC3339(now.add(std::chrono::hours(2))), false, false},
      {"fresh but forced", formatRFC3339(now), true, true},
      {"older than 6 hours", formatRFC3339(now.add(-std::chrono::hours(6))), false, true},
      {"time unreadable", "gestern", false, true},
  };
  for (const Case& c : cases) {
    marked(c.time);
    refreshStats(job, CancelCtx(), c.force);
    EXPECT_EQ(stored().Compression != "merker", c.recomputed) << c.name;
  }
  // A missing record is computed even without force.
  std::filesystem::remove(r.f.svc->tdir("4711") + "/" + std::string(kMbStatsFile));
  refreshStats(job, CancelCtx(), false);
  EXPECT_EQ(stored().Workloads.at("config").Snapshots, 2);
}

TEST(MbStats, BackgroundComputationOnlyWhenMissingWithARepositoryAndNotRunning) {
  StatsRepo r;
  // statsIfMissing receives just the tenant record, so the computation has to get at the
  // repository without this handle.
  r.repo.reset();
  const std::string file = r.f.svc->tdir("4711") + "/" + std::string(kMbStatsFile);
  mbTenant noRepo = *r.f.svc->tenant("4711");
  noRepo.RepoID.clear();
  r.f.svc->statsIfMissing(noRepo);
  // Marks a computation for this customer as running, so the next call must not start a second
  // one. add gives true because the customer was not marked before.
  ASSERT_TRUE(mbStatsBusy().add("4711"));
  r.f.svc->statsIfMissing(*r.f.svc->tenant("4711"));
  // Waiting first makes the missing file mean something: a computation started by mistake would
  // have finished by now.
  r.f.svc->waitJobs();
  EXPECT_FALSE(std::filesystem::exists(file));
  // The mark was set by hand and has to be taken away by hand, or the call below would be turned
  // away too.
  mbStatsBusy().remove("4711");

  r.f.svc->statsIfMissing(*r.f.svc->tenant("4711"));
  r.f.svc->waitJobs();
  ASSERT_TRUE(std::filesystem::exists(file));
  // The computation has to clear its own mark when it ends, or this customer would count as busy
  // from then on.
  EXPECT_FALSE(mbStatsBusy().has("4711"));
  EXPECT_EQ(mbParseStats(r.f.svc->readEnc("4711", kMbStatsFile)).Workloads.at("mailbox").Items, 3);
}

// Runs the report in this process and returns what it wrote to standard output. Messages on
// standard error are not captured, so an empty result says nothing about them.
std::string report(const std::vector<std::string>& args, int* code) {
  ::testing::internal::CaptureStdout();
  *code = mbStatsCLI(args);
  return ::testing::internal::GetCapturedStdout();
}

TEST(MbStatsReport, PrintsTheIndentedRecordAndTheDeepMethodsSortedByName) {
  // The report builds a service of its own, without the mailbox workload that StatsRepo registers.
  // The mailbox snapshot is therefore left out and the repository handle released before the run.
  StatsRepo r("", false);
  r.repo.reset();
  const std::string data = r.f.dir.path();
  // Starts at -1 so that an exit code that was not set cannot pass for 0.
  int code = -1;
  std::string out = report({"--data", data, "--kunde", "4711"}, &code);
  EXPECT_EQ(code, 0);
  // The record is indented by two more columns than plain JSON, so it sits below the heading of
  // its customer.
  EXPECT_TRUE(out.starts_with("== Kunde 4711 (Kunde 4711)\n  {\n    \"compression\": \"best\",\n"))
      << out;
  EXPECT_NE(out.find("\n      \"config\": {\n        \"original\": 5700,\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  }\n  (berechnet in "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("ms)\n") || out.ends_with("s)\n")) << out;

  // An unknown customer prints nothing and is not treated as a failure.
  EXPECT_EQ(report({"--data", data, "--kunde", "0815"}, &code), "");
  EXPECT_EQ(code, 0);

  out = report({"--data", data, "--kunde", "4711", "--tief"}, &code);
  EXPECT_EQ(code, 0);
  std::istringstream lines(out);
  std::vector<std::string> methods;
  bool inConfig = false;
  // Walks to the heading of the config workload and then collects the lines indented by six
  // spaces, each cut to its 31-column name field. The first line with less indentation ends the
  // block, so the methods listed for other workloads are not mixed in.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  config     Blobs")) {
      inConfig = true;
      continue;
    }
    if (inConfig && line.starts_with("      ")) {
      methods.push_back(line.substr(6, 31));
    } else if (inConfig) {
      break;
    }
  }
  ASSERT_EQ(methods.size(), 8u) << out;
  EXPECT_EQ(methods.front().substr(0, 14), "deflate5 (1.0)");
  EXPECT_EQ(methods[1].substr(0, 8), "deflate9");
  EXPECT_EQ(methods.back().substr(0, 23), "zstd max ohne Erkennung");
  // The names are compared with their padding, as they stand in the output.
  EXPECT_TRUE(std::is_sorted(methods.begin(), methods.end())) << out;
  EXPECT_NE(out.find("  -- Repository tief (alle Blobs entschlüsselt, Kompression neu gemessen)\n"),
            std::string::npos);
  // The blob of no snapshot and the one of a kind the statistics do not know.
  EXPECT_NE(out.find("  frei       Blobs      2 "), std::string::npos) << out;
}

// Two messages with the same attachment in the newest snapshot of a mailbox: both split, the
// attachment counted once as unique.
TEST(MbStatsReport, DeepMailboxEstimateSplitsAndDeduplicatesAttachments) {
  StatsRepo r("", false);
  const CancelCtx ctx;
  std::string bytes;
  // A small generator with a fixed start value fills 6000 bytes that hardly compress and are the
  // same in each run. The product wraps around at 32 bits, which is well defined for an unsigned
  // type.
  for (uint32_t x = 1; bytes.size() < 6000; x = x * 1103515245 + 12345) bytes += char(x >> 16);
  mbMailTree tree;
  for (const char* subject : {"eins", "zwei"}) {
    // The two messages differ in their subject alone; the attachment is identical down to its
    // base64 lines.
    const std::string raw =
        std::string("From: a@firma.de\r\nSubject: ") + subject +
        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
        "Content-Type: text/plain\r\n\r\nHallo\r\n--B\r\nContent-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        mbB64Wrap(bytes, 76, false) + "\r\n--B--\r\n";
    mbMailItem it;
    it.ID = subject;
    r.repo->PutMail(ctx, raw, it.Chunks, it.Parts);
    // If a message were stored whole, the figures for split messages further down would have
    // nothing to measure.
    ASSERT_FALSE(it.Parts.empty()) << "the message must split";
    tree.Items.push_back(it);
  }
  mbSnapshot s;
  s.Kind = "mailbox";
  s.Unit = "anna";
  s.At = r.next();
  s.Tree = r.repo->PutJSON(ctx, mbMailTreeJSON(tree));
  // 20000 bytes are 19.5 KB, which the report prints as "20 KB".
  s.Stats = {{"bytes", 20000}, {"items", 2}};
  r.repo->SaveSnapshot(ctx, s);
  r.repo.reset();
  int code = -1;
  const std::string out = report({"--data", r.f.dir.path(), "--tief", "--ohne-dateien"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("  mailbox    logisch über alle Stände 20 KB → eindeutig (nach Dedup) "),
            std::string::npos)
      << out;
  // Both messages together decode to 12000 bytes, printed as "12 KB", of which one attachment of
  // 6000 bytes, "6 KB", is unique.
  const std::string att = mbSize(int64_t(bytes.size()));
  EXPECT_NE(out.find("  -- Postfächer (jüngste Stände): 2 Nachrichten "), std::string::npos) << out;
  EXPECT_NE(out.find(", zerlegbar 2; Gerüst "), std::string::npos) << out;
  EXPECT_NE(out.find(", Anhänge dekodiert " + mbSize(2 * int64_t(bytes.size())) +
                     ", davon eindeutig " + att + "; Zerlegen "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("     tatsächlich gespeichert (1.0): "), std::string::npos) << out;
}

TEST(MbStatsReport, AFolderWithoutMasterKeyStaysEmpty) {
  TempDir empty;
  int code = -1;
  EXPECT_EQ(report({"--data", empty.path()}, &code), "");
  EXPECT_EQ(code, 1);
  // Loading the master key would create one in an empty folder. The report must notice the missing
  // key before that and leave the folder as it was.
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  // An unknown option ends with 2, apart from the 1 for a folder without a key.
  EXPECT_EQ(report({"--gibt-es-nicht"}, &code), "");
  EXPECT_EQ(code, 2);
}

TEST(MbStatsDeep, EveryMethodAddsItsSizeWithSealOverhead) {
  mbDeepStat d;
  d.Blobs = 1;
  d.Raw = 4000;
  const std::string text(4000, 'x');
  mbDeepAlgos(d, text);
  ASSERT_EQ(d.Algo.size(), 8u);
  for (const auto& [name, a] : d.Algo) {
    // Each size includes the 28 bytes that sealing adds, so a result must be above 28. The upper
    // bound is the text stored raw: 4000 bytes, 1 byte in front and the 28. All methods have to
    // stay below it for a text of one repeated letter.
    EXPECT_GT(a.Bytes, 28) << name;
    EXPECT_LT(a.Bytes, 4000 + 1 + 28) << name;
  }
  // Recognised as compressed already: the magic-only method stores it raw.
  mbDeepStat z;
  // The PNG signature in front makes the data look compressed, although 4000 equal letters follow.
  std::string png = "\x89PNG\r\n\x1A\n" + text;
  mbDeepAlgos(z, png);
  // Stored raw, the size is 4008 + 1 + 28 = 4037. The method without recognition ignores the
  // signature and packs the same data below 200 bytes.
  EXPECT_EQ(z.Algo["zstd balanced nur Magic, ab 1 %"].Bytes, int64_t(png.size()) + 1 + 28);
  EXPECT_LT(z.Algo["zstd max ohne Erkennung"].Bytes, 200);
  EXPECT_EQ(mbPrintDeep("leer", nullptr), "");
  // mbDeepAlgos filled the sizes per method, but Blobs is still 0 here, and that is what decides.
  EXPECT_EQ(mbPrintDeep("leer", &z), "") << "a record without blobs prints nothing";
}

}  // namespace
}  // namespace pelkar
