// Maintenance and verification of a customer's repository. Deleting is the dangerous part:
// a pack goes only when no kept snapshot, no drive state and no state hook names any of its
// blobs, and the cleanup stops before its first deletion as soon as anything it would have to
// read for that decision cannot be read.

#include "m365backup/service/maintenance.h"

#include <date/date.h>
#include <date/iso_week.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "m365backup/backend/repo_lock.h"
#include "m365backup/backend/store.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"
#include "m365backup/service/stats.h"

namespace pelkar {

namespace {

constexpr std::string_view kPhaseGFS = "Aufbewahrung (GFS)";
constexpr std::string_view kPhaseGC = "Speicherbereinigung";
constexpr std::string_view kPhaseLock = "Object Lock verlängern";
constexpr std::string_view kPhaseCopy = "Zweitkopie";
constexpr std::string_view kPhaseVerify = "Integritätsprüfung";

// The period keys of one instant in local time, in the order of the rules.
std::array<std::string, 4> mtPeriodKeys(const Time& t) {
  const date::local_days day = date::floor<date::days>(toLocal(t));
  const date::year_month_day ymd{day};
  const iso_week::year_weeknum_weekday iso{day};
  const int y = int(ymd.year());
  const unsigned m = unsigned(ymd.month()), d = unsigned(ymd.day());
  return {fmt::format("{:04}-{:02}-{:02}", y, m, d),
          fmt::format("{}-{:02}", int(iso.year()), unsigned(iso.weeknum())),
          fmt::format("{:04}-{:02}", y, m), fmt::format("{:04}", y)};
}

std::string mtPackKey(const std::string& prefix, const std::string& pack) {
  return prefix + "packs/" + pack.substr(0, 2) + "/" + pack;
}

Time mtNow(const mbJob& job) {
  return job.svc ? job.svc->clock() : Time::now();
}

void mtSet(mbJob& job, const char* key, Json value) {
  std::lock_guard lock(job.mu);
  job.Result[key] = std::move(value);
}

// Phase 1: the snapshots the retention keeps, and those whose deletion failed.
std::vector<mbSnapshot> mtRetention(mbJob& job, const CancelCtx& ctx, std::vector<mbSnapshot> all) {
  mbRepo& repo = *job.repo;
  std::map<std::pair<std::string, std::string>, std::vector<mbSnapshot>> groups;
  for (mbSnapshot& s : all) groups[{s.Kind, s.Unit}].push_back(std::move(s));
  std::vector<mbSnapshot> live;
  int64_t removed = 0;
  for (auto& [unit, snaps] : groups) {
    const std::set<std::string> keep = mbGFSKeep(snaps, job.t->Policy.Keep);
    for (mbSnapshot& s : snaps) {
      if (keep.count(s.Key)) {
        live.push_back(std::move(s));
        continue;
      }
      ctx.check();
      try {
        repo.st->Delete(ctx, s.Key);
        ++removed;
      } catch (const std::exception& e) {
        ctx.check();
        job.warn("Stand " + s.ID + ": " + e.what());
        live.push_back(std::move(s));
      }
    }
  }
  mtSet(job, "snapshotsRemoved", removed);
  mtSet(job, "snapshotsKept", int64_t(live.size()));
  return live;
}

// Phase 2, step one: every blob something still needs. False when a live snapshot's kind has
// no way to name its blobs, so that nothing may be deleted.
bool mtLiveBlobs(mbJob& job, const CancelCtx& ctx, const std::vector<mbSnapshot>& live,
                 mbBlobSet& out) {
  mbRepo& repo = *job.repo;
  for (const mbSnapshot& s : live) {
    ctx.check();
    const mbWorkloadKind* w = job.svc ? job.svc->reg.bySnapshot(s.Kind) : nullptr;
    if (!w) return false;
    out.insert(s.Tree.begin(), s.Tree.end());
    try {
      w->live(ctx, repo, s, out);
    } catch (const std::exception& e) {
      ctx.check();
      throw Error(
          fmt::format("Stand {} nicht lesbar – Bereinigung abgebrochen: {}", s.ID, e.what()));
    }
  }
  if (!job.svc) return true;
  for (const mbStateLiveFn& fn : job.svc->reg.stateLive) fn(*job.svc, job.Customer, out);
  // The drive states count also where the files workload is not registered.
  mbDriveStatesLive(*job.svc, job.Customer, out);
  return true;
}

// How long a pack that no index names stays before maintenance removes it: longer than any
// job runs, so that a pack a running backup (of this process or another) wrote before its
// index file is never taken for a leftover.
constexpr auto kOrphanGrace = std::chrono::hours(24 * 7);
// The customer's state file of such packs, pack id -> when maintenance first saw it.
constexpr std::string_view kOrphanState = "verwaiste-packs.enc";

// The packs in the store that no index file names, by name.
std::vector<std::string> mtUnnamedPacks(mbRepo& repo, const CancelCtx& ctx) {
  std::set<std::string> named, unused;
  repo.packSets({}, named, unused);
  std::vector<std::string> out;
  for (const std::string& key : repo.st->List(ctx, repo.prefix + "packs/")) {
    const std::string pack = key.substr(key.rfind('/') + 1);
    if (!named.count(pack) && mtPackKey(repo.prefix, pack) == key) out.push_back(pack);
  }
  return out;
}

// The packs no index file names, or none with a warning on the job when the store's packs
// cannot be listed: a later maintenance looks again.
std::optional<std::vector<std::string>> mtUnnamedPacksOf(mbJob& job, const CancelCtx& ctx) {
  try {
    return mtUnnamedPacks(*job.repo, ctx);
  } catch (const std::exception& e) {
    ctx.check();
    job.warn(std::string("Pack-Liste nicht lesbar: ") + e.what());
    return std::nullopt;
  }
}

// The index rebuilt from the packs' own tables: a pack in the store that no index file names
// (an index file lost, a job killed between pack and index) and that reads whole is indexed
// again before the cleanup decides, so that the snapshots whose blobs it holds are whole again
// and what it holds that nothing needs goes with the cleanup as any dead pack.
void mtReindex(mbJob& job, const CancelCtx& ctx) {
  mbRepo& repo = *job.repo;
  const std::optional<std::vector<std::string>> listed = mtUnnamedPacksOf(job, ctx);
  if (!listed) return;
  const std::vector<std::string>& unnamed = *listed;
  if (unnamed.empty()) return;
  std::vector<std::string> unreadable;
  const int64_t blobs = repo.reindexPacks(ctx, unnamed, unreadable);
  mtSet(job, "reindexedPacks", int64_t(unnamed.size() - unreadable.size()));
  mtSet(job, "reindexedBlobs", blobs);
  if (blobs > 0) {
    job.warn(fmt::format("Index aus {} Pack-Dateien neu aufgebaut ({} Blobs)",
                         unnamed.size() - unreadable.size(), blobs));
  }
}

// Packs in the store that no index file names: what a job killed between writing a pack and
// its index leaves, or a deletion after the index was rewritten. Each is remembered when first
// seen and removed once it has stayed unnamed for the whole grace time.
void mtOrphans(mbJob& job, const CancelCtx& ctx) {
  if (!job.svc) return;
  mbRepo& repo = *job.repo;
  const std::optional<std::vector<std::string>> listed = mtUnnamedPacksOf(job, ctx);
  if (!listed) return;
  const std::vector<std::string>& unnamed = *listed;
  Json seen = Json::object();
  try {
    seen = job.svc->readEncJson(job.Customer, kOrphanState);
    if (!seen.is_object()) seen = Json::object();
  } catch (const Error& e) {
    if (!e.notFound()) throw;
  }
  const Time now = mtNow(job).utc();
  Json next = Json::object();
  int64_t removed = 0, waiting = 0;
  for (const std::string& pack : unnamed) {
    ctx.check();
    const std::string key = mtPackKey(repo.prefix, pack);
    std::optional<Time> first;
    if (auto it = seen.find(pack); it != seen.end() && it->is_string()) {
      first = parseRFC3339(it->get<std::string>());
    }
    if (!first) first = now;
    if (now < first->add(kOrphanGrace)) {
      next[pack] = formatRFC3339(*first);
      ++waiting;
      continue;
    }
    try {
      repo.st->Delete(ctx, key);
      ++removed;
    } catch (const std::exception&) {
      ctx.check();
      next[pack] = formatRFC3339(*first);
      job.warnOnce("packdel",
                   "Pack-Dateien noch gesperrt (Object Lock) – werden nach Fristende entfernt");
    }
  }
  job.svc->writeEnc(job.Customer, kOrphanState, toJson(next));
  mtSet(job, "orphanPacksRemoved", removed);
  mtSet(job, "orphanPacksWaiting", waiting);
}

// Phase 2, the deletion: one full index of the packs that stay, then the packs without a live
// blob. The index goes first, so that no index file names a pack that is gone: a blob listed
// there would count as stored, and a later backup would leave it out of its new pack. False
// when the cleanup could not decide and deleted nothing.
bool mtCollect(mbJob& job, const CancelCtx& ctx, const mbSnapshotList& list,
               const std::vector<mbSnapshot>& live) {
  job.setPhase(std::string(kPhaseGC), 0);
  if (!list.unreadable.empty()) {
    throw Error(fmt::format("Stand {} nicht lesbar – Bereinigung abgebrochen: {}",
                            list.unreadable.front(), list.reasons.front()));
  }
  mbBlobSet liveBlobs;
  if (!mtLiveBlobs(job, ctx, live, liveBlobs)) return false;

  mbRepo& repo = *job.repo;
  std::set<std::string> all, holding;
  repo.packSets(liveBlobs, all, holding);
  std::vector<std::string> dead;
  std::set_difference(all.begin(), all.end(), holding.begin(), holding.end(),
                      std::back_inserter(dead));
  job.setPhase(std::string(kPhaseGC), int64_t(dead.size()));
  if (dead.empty()) {
    mtSet(job, "packsRemoved", 0);
    return true;
  }
  if (repo.writeFullIndex(ctx, holding) > 0) {
    job.warn("Alte Index-Dateien nicht gelöscht – Pack-Dateien bleiben bis zum nächsten Lauf");
    mtSet(job, "packsRemoved", 0);
    return true;
  }
  int64_t removed = 0;
  for (size_t i = 0; i < dead.size(); ++i) {
    ctx.check();
    job.progress(int64_t(i), dead[i].substr(0, 12));
    try {
      repo.st->Delete(ctx, mtPackKey(repo.prefix, dead[i]));
      ++removed;
    } catch (const std::exception&) {
      ctx.check();
      job.warnOnce("packdel",
                   "Pack-Dateien noch gesperrt (Object Lock) – werden nach Fristende entfernt");
    }
  }
  job.progress(int64_t(dead.size()), "");
  // A pack whose deletion failed is in no index any more: the version cleanup removes it
  // once its lock ends, and later runs do not try it again.
  mtSet(job, "packsRemoved", removed);
  return true;
}

void mtExtendLocks(mbJob& job, const CancelCtx& ctx) {
  const mbStorageCfg& cfg = job.t->Storage;
  if (cfg.Kind != "s3" || cfg.LockMode.empty() || cfg.LockDays <= 0) return;
  mbRepo& repo = *job.repo;
  const Time until = mtNow(job).add(std::chrono::hours(24 * cfg.LockDays));
  std::vector<std::string> keys;
  try {
    keys = repo.st->List(ctx, repo.prefix);
  } catch (const std::exception&) {
    ctx.check();
  }
  std::erase_if(keys, [&repo](const std::string& k) { return mbIsLockKey(repo.prefix, k); });
  job.setPhase(std::string(kPhaseLock), int64_t(keys.size()));
  int64_t extended = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    ctx.check();
    if (i % 100 == 0) job.progress(int64_t(i), "");
    try {
      repo.st->Extend(ctx, keys[i], until);
      ++extended;
    } catch (const std::exception&) {
      ctx.check();
    }
  }
  job.progress(int64_t(keys.size()), "");
  mtSet(job, "lockExtended", extended);
}

void mtCleanup(mbJob& job, const CancelCtx& ctx) {
  job.cleanupVersions(ctx, *job.repo->st, {}, "sicherung");
  if (!job.svc || !job.t->Mail) return;
  const mbStorageCfg cfg = job.svc->arcStoreCfg(job.t->Mail->Storage);
  if (cfg.Kind != "s3") return;
  std::shared_ptr<mbStore> st;
  try {
    st = mbOpenStore(job.svc->dataDir, cfg);
  } catch (const std::exception&) {
    return;
  }
  job.cleanupVersions(ctx, *st, {"index/", "mail/"}, "archiv");
}

// The copy only ever gains objects: it compares keys, never content, and deletes nothing.
}  // namespace

std::string mbCopyBase(const std::string& dataDir) {
  return cleanPath(dataDir) + "-kopie";
}

namespace {

void mtCopy(mbJob& job, const CancelCtx& ctx) {
  mbStorageCfg cfg = job.t->Copy;
  cfg.area = "sicherung";
  const std::string base = mbCopyBase(job.svc ? job.svc->dataDir : ".");
  std::shared_ptr<mbStore> dst;
  try {
    dst = mbOpenStore(base, cfg);
  } catch (const Error& e) {
    rethrowWith("Zweitkopie: ", e);
  }
  mbRepo& repo = *job.repo;
  std::vector<std::string> src;
  try {
    src = repo.st->List(ctx, repo.prefix);
  } catch (const std::exception&) {
    ctx.check();
  }
  std::set<std::string> have;
  try {
    const std::vector<std::string> keys = dst->List(ctx, repo.prefix);
    have.insert(keys.begin(), keys.end());
  } catch (const Error& e) {
    rethrowWith("Zweitkopie: ", e);
  }
  std::vector<std::string> missing;
  for (std::string& k : src) {
    if (!have.count(k) && !mbIsLockKey(repo.prefix, k)) missing.push_back(std::move(k));
  }
  job.setPhase(std::string(kPhaseCopy), int64_t(missing.size()));
  int64_t copied = 0, failed = 0;
  for (size_t i = 0; i < missing.size(); ++i) {
    ctx.check();
    const std::string& key = missing[i];
    job.progress(int64_t(i), key);
    std::string data;
    try {
      data = repo.st->Get(ctx, key);
    } catch (const std::exception& e) {
      ctx.check();
      // The copy stays incomplete: the job says so instead of ending as if it were whole.
      job.warn(fmt::format("Zweitkopie {}: lesen: {}", key, e.what()));
      ++failed;
      continue;
    }
    try {
      dst->Put(ctx, key, data);
    } catch (const Error& e) {
      rethrowWith(fmt::format("Zweitkopie {}: ", key), e);
    }
    job.Bytes += int64_t(data.size());
    ++copied;
  }
  job.progress(int64_t(missing.size()), "");
  mtSet(job, "copied", copied);
  mtSet(job, "copyFailed", failed);
  mtSet(job, "copyTarget", dst->Name());
}

}  // namespace

std::set<std::string> mbGFSKeep(const std::vector<mbSnapshot>& snaps, const mbGFS& keep) {
  std::vector<const mbSnapshot*> order;
  order.reserve(snaps.size());
  for (const mbSnapshot& s : snaps) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(),
                   [](const mbSnapshot* a, const mbSnapshot* b) { return b->At < a->At; });
  std::set<std::string> out;
  if (order.empty()) return out;
  for (int64_t i = 0; i < keep.Last && size_t(i) < order.size(); ++i) out.insert(order[i]->Key);
  std::vector<std::array<std::string, 4>> periods;
  periods.reserve(order.size());
  for (const mbSnapshot* s : order) periods.push_back(mtPeriodKeys(s->At));
  const int64_t counts[4] = {keep.Daily, keep.Weekly, keep.Monthly, keep.Yearly};
  for (size_t rule = 0; rule < 4; ++rule) {
    std::set<std::string> taken;
    for (size_t i = 0; i < order.size(); ++i) {
      if (int64_t(taken.size()) >= counts[rule]) break;
      if (taken.insert(periods[i][rule]).second) out.insert(order[i]->Key);
    }
  }
  out.insert(order.front()->Key);
  return out;
}

void runMaintenance(mbJob& job, const CancelCtx& ctx) {
  job.setPhase(std::string(kPhaseGFS), 0);
  mbSnapshotList list = job.repo->Snapshots(ctx);
  // A kind this program cannot read may need any blob, and its expiry may be another
  // program's to decide: nothing is deleted, and the run says so instead of ending "ok".
  for (const mbSnapshot& s : list.snapshots) {
    if (job.svc && job.svc->reg.bySnapshot(s.Kind)) continue;
    throw Error(
        fmt::format("Stand {} hat die unbekannte Art {} – Wartung abgebrochen, nichts gelöscht",
                    s.ID, goQuote(s.Kind)));
  }
  const std::vector<mbSnapshot> live = mtRetention(job, ctx, std::move(list.snapshots));
  mtReindex(job, ctx);
  if (!mtCollect(job, ctx, list, live)) return;
  mtOrphans(job, ctx);
  mtExtendLocks(job, ctx);
  mtCleanup(job, ctx);
  if (job.t->Copy.Kind.empty()) return;
  mtCopy(job, ctx);
}

void runVerify(mbJob& job, const CancelCtx& ctx) {
  job.setPhase(std::string(kPhaseVerify), 0);
  mbRepo& repo = *job.repo;
  mbVerifyResult packs = repo.VerifyPacks(ctx, 100);
  ctx.check();
  mtSet(job, "packs", packs.packs);
  mtSet(job, "blobs", packs.blobs);
  std::vector<std::string> problems = std::move(packs.problems);

  const mbSnapshotList list = repo.Snapshots(ctx);
  // A snapshot that does not open is lost for every restore: the check says so.
  for (size_t i = 0; i < list.unreadable.size(); ++i) {
    problems.push_back(
        fmt::format("Stand {} nicht lesbar: {}", list.unreadable[i], list.reasons[i]));
  }

  // The index against the store, without reading data: every pack it names must be there,
  // at least as long as its blobs reach (the table and its length follow them).
  std::unordered_map<std::string, mbLoc> where;
  std::map<std::string, int64_t> reach;
  for (auto& [id, loc] : repo.indexEntries()) {
    int64_t& r = reach[loc.Pack];
    r = std::max(r, loc.Off + loc.Len + 4);
    where.emplace(id, std::move(loc));
  }
  std::map<std::string, std::string> lostPacks;  // pack -> what is wrong with it
  if (packs.listed) {
    for (const auto& [pack, need] : reach) {
      const auto have = packs.sizes.find(pack);
      if (have == packs.sizes.end()) {
        lostPacks[pack] = "fehlt im Speicher";
      } else if (have->second >= 0 && have->second < need) {
        lostPacks[pack] = fmt::format("zu kurz ({} statt mindestens {} Bytes)", have->second, need);
      }
    }
  }

  // Every snapshot the retention keeps, oldest first: each of its blobs in the index and in
  // a pack that is there. An older snapshot needs blobs the newest may not.
  static const mbRegistry kNoHooks;
  const mbRegistry& reg = job.svc ? job.svc->reg : kNoHooks;
  std::map<std::pair<std::string, std::string>, std::vector<mbSnapshot>> groups;
  for (const mbSnapshot& s : list.snapshots) groups[{s.Kind, s.Unit}].push_back(s);
  std::set<std::string> kept;
  for (const auto& [unit, snaps] : groups) kept.merge(mbGFSKeep(snaps, job.t->Policy.Keep));
  std::set<std::string> missingBlobs;
  std::map<std::string, std::vector<std::string>> packSnaps;  // lost pack -> snapshots
  for (const mbSnapshot& s : list.snapshots) {
    if (!kept.count(s.Key)) continue;
    ctx.check();
    const std::string label = s.UnitName.empty() ? s.Unit : s.UnitName;
    mbBlobSet blobs(s.Tree.begin(), s.Tree.end());
    const bool treeThere = std::all_of(s.Tree.begin(), s.Tree.end(),
                                       [&](const std::string& id) { return where.count(id); });
    if (treeThere) {
      try {
        blobs = snapBlobs(reg, repo, ctx, s);
      } catch (const std::exception& e) {
        ctx.check();
        problems.push_back(fmt::format("Stand {} ({}): {}", s.ID, label, e.what()));
      }
    }
    int64_t notIndexed = 0;
    std::set<std::string> hit;
    for (const std::string& id : blobs) {
      const auto w = where.find(id);
      if (w == where.end()) {
        ++notIndexed;
        missingBlobs.insert(id);
      } else if (lostPacks.count(w->second.Pack)) {
        missingBlobs.insert(id);
        hit.insert(w->second.Pack);
      }
    }
    if (notIndexed > 0) {
      problems.push_back(
          fmt::format("Stand {} ({}): {} Blobs fehlen im Index", s.ID, label, notIndexed));
    }
    for (const std::string& p : hit) packSnaps[p].push_back(s.ID);
  }
  for (const auto& [pack, what] : lostPacks) {
    const auto a = packSnaps.find(pack);
    problems.push_back(fmt::format("Pack {} {} – {}", pack.substr(0, 12), what,
                                   a == packSnaps.end()
                                       ? std::string("betrifft keinen aufbewahrten Stand")
                                       : "betrifft Stand " + join(a->second, ", ")));
  }
  const int64_t missing = int64_t(missingBlobs.size());
  mtSet(job, "snapshots", int64_t(list.snapshots.size()));
  mtSet(job, "missingBlobs", missing);
  mtSet(job, "errors", problems);
  if (!problems.empty() || missing > 0) {
    throw Error(fmt::format("{} Fehler, {} fehlende Blobs", problems.size(), missing));
  }
}

void mbRegisterMaintenance(mbRegistry& r) {
  r.workloads["maintenance"] = runMaintenance;
  r.workloads["verify"] = runVerify;
}

}  // namespace pelkar
