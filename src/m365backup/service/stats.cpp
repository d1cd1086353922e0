// The storage statistics: the record and its file, its computation from the repository and
// the mail archive, the refresh after jobs and in the background, and the report with its
// deep analysis.

#include "m365backup/service/stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

Error statsBadType(std::string_view key) {
  return Error(fmt::format("Speicherstatistik: \"{}\" hat den falschen Typ", key));
}

// statsWhole leaves out untouched when memberValue finds nothing, so a record written without a
// figure keeps the zero its struct starts with; a value that jsonWhole refuses ends the whole
// parse.
void statsWhole(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = memberValue(obj, key);
  if (v && !jsonWhole(*v, out)) throw statsBadType(key);
}

// The object blobs of a configuration tree, as its list of areas decodes: every object's
// "blob". A value of the wrong kind is an error, as the decoder of the list reports it.
std::vector<std::string> cfgObjectBlobs(const Json& tree) {
  std::vector<std::string> out;
  if (tree.is_null()) return out;
  if (!tree.is_array()) throw Error("Konfigurationsstand: keine Liste der Bereiche");
  for (const Json& area : tree) {
    if (area.is_null()) continue;
    if (!area.is_object()) throw Error("Konfigurationsstand: Bereich ist kein Objekt");
    const Json* objs = memberValue(area, "objects");
    if (!objs) continue;
    if (!objs->is_array()) throw Error("Konfigurationsstand: \"objects\" ist keine Liste");
    for (const Json& o : *objs) {
      if (o.is_null()) {
        // A null object still takes a place in the list, as an empty id, whereas a null area above
        // adds nothing. An empty id is harmless to a sum over the index as long as the index has
        // no entry for it.
        out.emplace_back();
        continue;
      }
      if (!o.is_object()) throw Error("Konfigurationsstand: Objekt ist kein Objekt");
      std::string blob;
      if (!readMember(o, "blob", blob)) throw Error("Konfigurationsstand: \"blob\" ist kein Text");
      out.push_back(std::move(blob));
    }
  }
  return out;
}

// The level is that of the customer's policy at the time of the computation. It says nothing about
// blobs stored earlier under another level. A text outside kMbCompLevels is reported as "best".
std::string statsLevel(const mbTenant& t) {
  const std::string& level = t.Policy.Compression;
  return std::find(kMbCompLevels.begin(), kMbCompLevels.end(), level) != kMbCompLevels.end()
             ? level
             : "best";
}

// A variable that is set but empty counts as not set. The result points into the environment or at
// the fallback, so the caller must not free it.
const char* statsEnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

std::vector<std::string> mbConfigBlobs(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& s) {
  Json tree;
  repo.GetJSON(ctx, s.Tree, tree);
  return cfgObjectBlobs(tree);
}

int64_t mbSnapshotCounter(const mbSnapshot& s, const std::string& key) {
  auto it = s.Stats.find(key);
  return it == s.Stats.end() ? 0 : it->second;
}

void statsOut(const std::string& text) {
  // Written by length, so a zero byte in a customer's name would not cut the text. The flush makes
  // finished parts visible during a long analysis even when the output goes to a pipe or a file.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string statsMillis(std::chrono::steady_clock::duration d) {
  // Rounds to the nearest millisecond instead of cutting off: 1.2347 s becomes 1235 ms before it
  // is formatted.
  return goDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// ---- the record ----

std::string mbStatsJSON(const mbStatsRecord& r) {
  std::string s;
  JsonWriter w(s);
  w.beginObject();
  w.key("compression");
  w.string(r.Compression);
  w.key("repoBlobBytes");
  w.integer(r.RepoBlobBytes);
  w.key("time");
  w.string(r.Time);
  w.key("workloads");
  w.beginObject();
  // The map yields the workload names in ascending order, so equal records give equal text.
  for (const auto& [name, st] : r.Workloads) {
    w.key(name);
    w.beginObject();
    w.key("original");
    w.integer(st.Original);
    w.key("stored");
    w.integer(st.Stored);
    w.key("items");
    w.integer(st.Items);
    w.key("units");
    w.integer(st.Units);
    w.key("snapshots");
    w.integer(st.Snapshots);
    w.key("savedPct");
    w.number(st.SavedPct);
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return s;
}

mbStatsRecord mbParseStats(std::string_view json) {
  Json v;
  try {
    v = parseJson(json);
  } catch (const Error& e) {
    throw Error(std::string("Speicherstatistik: ") + e.what());
  }
  mbStatsRecord r;
  if (v.is_null()) return r;
  if (!v.is_object()) throw Error("Speicherstatistik: kein JSON-Objekt");
  if (!readMember(v, "time", r.Time)) throw statsBadType("time");
  if (!readMember(v, "compression", r.Compression)) throw statsBadType("compression");
  statsWhole(v, "repoBlobBytes", r.RepoBlobBytes);
  if (const Json* wl = memberValue(v, "workloads")) {
    if (!wl->is_object()) throw statsBadType("workloads");
    for (const auto& [name, sv] : wl->items()) {
      // A null workload gets no entry at all, unlike an empty object, which yields an entry with
      // zero figures.
      if (sv.is_null()) continue;
      if (!sv.is_object()) throw statsBadType("workloads");
      mbWStat st;
      statsWhole(sv, "original", st.Original);
      statsWhole(sv, "stored", st.Stored);
      statsWhole(sv, "items", st.Items);
      statsWhole(sv, "units", st.Units);
      statsWhole(sv, "snapshots", st.Snapshots);
      if (const Json* p = memberValue(sv, "savedPct")) {
        // The percentage may be a fraction, so it takes any JSON number, while the counts above go
        // through jsonWhole.
        if (!p->is_number()) throw statsBadType("savedPct");
        st.SavedPct = p->get<double>();
      }
      r.Workloads[name] = st;
    }
  }
  return r;
}

// Works in tenths of a percent: a ratio of 0.6667 gives 666.7, cut to 666, and returns 66.6. The
// range check has to come before the cast, because converting NaN or a double beyond int64_t to an
// integer is undefined.
double mbSavedRatioPct(double ratio) {
  const double scaled = ratio * 1000;
  // Outside what a count of tenths can hold the ratio is no figure of a real store anyway.
  if (!std::isfinite(scaled) || std::fabs(scaled) > 9e15) return 0;
  // Going through the integer also removes the sign of a zero: a ratio of -0.0004 gives -0.4, then
  // 0, and so 0 instead of -0.
  return double(int64_t(scaled)) / 10;
}

// With 250 bytes stored for 1000 original ones the result is 75; with 1500 stored it is -50, since
// the history takes more room than the newest versions hold. The check for 0 avoids a division by
// zero.
double mbSavedPct(int64_t stored, int64_t original) {
  if (original <= 0) return 0;
  return mbSavedRatioPct(1 - double(stored) / double(original));
}

// ---- the computation ----

mbBlobSet snapBlobs(const mbRegistry& reg, mbRepo& repo, const CancelCtx& ctx,
                    const mbSnapshot& snap) {
  // The tree's own blobs come first, as the live function adds only what the tree refers to. The
  // set removes repeats within one snapshot; repeats across snapshots are left to the callers.
  mbBlobSet set(snap.Tree.begin(), snap.Tree.end());
  if (const mbWorkloadKind* w = reg.bySnapshot(snap.Kind)) w->live(ctx, repo, snap, set);
  return set;
}

// Three passes fill the record: snapshots per workload, stored bytes over all snapshots, and
// original bytes over the newest snapshot per unit. The registry's hooks then add their part.
// Without a repository the hooks are the sole source of figures.
mbStatsRecord storageStats(mbService& svc, const CancelCtx& ctx, const mbTenant& t, mbRepo* repo) {
  mbStatsRecord rec;
  // Figures are keyed by the workload's job name, not by the snapshot kind. A kind without a
  // workload gives null and is skipped in each pass, yet its blobs still count in RepoBlobBytes.
  auto workload = [&](const std::string& kind) -> const std::string* {
    const mbWorkloadKind* w = svc.reg.bySnapshot(kind);
    return w ? &w->job : nullptr;
  };
  if (repo) {
    std::vector<mbSnapshot> snaps = repo->Snapshots(ctx).snapshots;
    std::map<std::string, size_t> newest;  // kind|unit -> index into snaps before sorting
    for (size_t i = 0; i < snaps.size(); ++i) {
      // A later snapshot overwrites an earlier one of the same kind and unit, so this finds the
      // newest only because the list runs from oldest to newest.
      newest[snaps[i].Kind + "|" + snaps[i].Unit] = i;
      if (const std::string* w = workload(snaps[i].Kind)) ++rec.Workloads[*w].Snapshots;
    }
    // Copies are taken now because the sort below moves the elements, after which the indices in
    // newest would point at other snapshots.
    std::vector<mbSnapshot> latest;
    for (const auto& [key, i] : newest) latest.push_back(snaps[i]);

    std::unordered_map<std::string, int64_t> lens;
    for (const auto& [id, loc] : repo->indexEntries()) {
      lens[id] = loc.Len;
      // Sums the whole index, including blobs that no snapshot needs any more, so the total can
      // exceed the Stored figures of the repository's workloads taken together.
      rec.RepoBlobBytes += loc.Len;
    }

    // Kinds in byte order, each oldest first: a blob shared across workloads counts for the
    // first of them.
    std::stable_sort(snaps.begin(), snaps.end(),
                     [](const mbSnapshot& a, const mbSnapshot& b) { return a.Kind < b.Kind; });
    std::unordered_set<std::string> counted;
    for (const mbSnapshot& s : snaps) {
      const std::string* w = workload(s.Kind);
      if (!w) continue;
      mbBlobSet blobs;
      try {
        blobs = snapBlobs(svc.reg, *repo, ctx, s);
      } catch (const Error& e) {
        // A snapshot that cannot be resolved ends the computation, because going on without its
        // blobs would understate Stored. The new text names the snapshot and keeps the error code
        // for the caller.
        throw Error(fmt::format("Stand {}: {}", s.ID, e.what()), e.code());
      }
      mbWStat& st = rec.Workloads[*w];
      for (const std::string& b : blobs) {
        // The set spans all snapshots and workloads. A blob of 100 bytes used by three snapshots
        // adds 100 at the first and nothing at the other two. An id missing from the index adds
        // nothing.
        if (!counted.insert(b).second) continue;
        if (auto it = lens.find(b); it != lens.end()) st.Stored += it->second;
      }
    }

    for (const mbSnapshot& s : latest) {
      const std::string* w = workload(s.Kind);
      if (!w) continue;
      mbWStat& st = rec.Workloads[*w];
      // latest holds one snapshot per kind and unit, so this counts units, and older versions
      // enter neither Original nor Items.
      ++st.Units;
      const mbUnitFigures f = svc.reg.bySnapshot(s.Kind)->figures(ctx, *repo, s);
      st.Original += f.original;
      st.Items += f.items;
    }
  }

  // The hooks must run before the percentages are worked out, so that workloads they add or change
  // get a SavedPct that matches their final bytes.
  for (const mbStatsHook& hook : svc.reg.statsHooks) hook(svc, ctx, t, rec);

  for (auto& [name, st] : rec.Workloads) st.SavedPct = mbSavedPct(st.Stored, st.Original);
  rec.Time = formatRFC3339(svc.clock().utc());
  rec.Compression = statsLevel(t);
  return rec;
}

void refreshStats(mbJob& job, const CancelCtx& ctx, bool force) {
  mbService& svc = *job.svc;
  const std::string& cid = job.Customer;
  if (!force) {
    // Whatever goes wrong while reading the old record, be it a missing file, a failed decryption
    // or an unreadable time, falls through to a new computation. Only a readable time that is
    // recent enough returns early.
    try {
      const Json old = svc.readEncJson(cid, kMbStatsFile);
      if (const std::string* at = memberString(old, "time")) {
        if (std::optional<Time> t = parseRFC3339(*at)) {
          if (since(*t, svc.clock()) < std::chrono::seconds(kMbStatsFreshSeconds)) return;
        }
      }
    } catch (const std::exception&) {
    }
  }
  mbStatsRecord rec;
  try {
    // The file is written only after this has returned, so a failed computation leaves the old
    // record with its old time, and the next unforced call judges its age by that.
    rec = storageStats(svc, ctx, *job.t, job.repo.get());
  } catch (const std::exception& e) {
    logf("Speicherstatistik {}: {}", cid, e.what());
    return;
  }
  try {
    svc.writeEnc(cid, kMbStatsFile, mbStatsJSON(rec));
  } catch (const std::exception&) {
  }
}

mbStatsRecord mbComputeStats(mbService& svc, const CancelCtx& ctx, const mbTenant& t) {
  std::unique_ptr<mbRepo> repo;
  try {
    repo = svc.openRepo(ctx, t);
  } catch (const std::exception&) {
  }
  // Errors of the computation go to the caller here, whereas refreshStats logs them and returns.
  mbStatsRecord rec = storageStats(svc, ctx, t, repo.get());
  try {
    svc.writeEnc(t.CustomerID, kMbStatsFile, mbStatsJSON(rec));
  } catch (const std::exception&) {
  }
  return rec;
}

bool mbBusySet::add(const std::string& id) {
  std::lock_guard lock(mu_);
  // Test and insertion happen under one lock, so of two threads adding the same id just one gets
  // true and may start the work.
  return ids_.insert(id).second;
}

void mbBusySet::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

bool mbBusySet::has(const std::string& id) {
  std::lock_guard lock(mu_);
  // The answer can be outdated as soon as the lock is released. To claim an id use add, not has
  // followed by add.
  return ids_.count(id) > 0;
}

mbBusySet& mbStatsBusy() {
  static mbBusySet set;
  return set;
}

void mbService::statsIfMissing(const mbTenant& t) {
  // An own copy, because the thread below outlives this call and the reference t may be gone by
  // then.
  const std::string id = t.CustomerID;
  if (t.RepoID.empty()) return;
  try {
    if (fs.exists(joinPath(tdir(id), std::string(kMbStatsFile)))) return;
  } catch (const std::exception&) {
    return;
  }
  // Claimed only after the cheap checks, since an early return after this point would leave the id
  // in the set and block later computations. The thread gives it back when it is done.
  if (!mbStatsBusy().add(id)) return;
  std::shared_ptr<const mbTenant> copy;
  {
    std::lock_guard lock(mu);
    copy = std::make_shared<const mbTenant>(t);
  }
  // Counted among the runners, so that the service waits for it before it goes away.
  std::vector<std::thread> ended;
  {
    // The lock is held until the handle is in runnerThreads_. A task that finishes at once waits
    // for the same lock, so it cannot list itself in endedRunners_ before its handle can be found
    // there.
    std::lock_guard lock(runnersMu_);
    ++runners_;
    std::thread task([this, copy, id] {
      const CancelCtx c = ctx();
      try {
        std::unique_ptr<mbRepo> repo;
        try {
          // A repository that does not open leaves repo null, and the computation goes on with the
          // figures of the hooks.
          repo = openRepo(c, *copy);
        } catch (const std::exception&) {
        }
        const mbStatsRecord rec = storageStats(*this, c, *copy, repo.get());
        try {
          writeEnc(id, kMbStatsFile, mbStatsJSON(rec));
        } catch (const std::exception&) {
        }
      } catch (const std::exception& e) {
        logf("Speicherstatistik {}: {}", id, e.what());
      }
      mbStatsBusy().remove(id);
      // Count, id and notification change under one lock, so a waiter cannot see the lower count
      // and let the service go while this thread still uses its members.
      std::lock_guard done(runnersMu_);
      --runners_;
      endedRunners_.push_back(std::this_thread::get_id());
      runnersCv_.notify_all();
    });
    // Read before the move, as a thread object that has been moved from no longer has the id.
    const std::thread::id tid = task.get_id();
    runnerThreads_.emplace(tid, std::move(task));
    ended = takeEndedRunners();
  }
  // Joined after the lock is released, so that other runners need not wait for it. The wait is
  // short, because a thread reports itself as ended in its last step.
  for (std::thread& th : ended) th.join();
}

// ---- the deep analysis ----

std::atomic<bool> mbDeepSkipFiles{false};

bool mbDeepCompares(const mbRegistry& reg, const std::string& group) {
  if (!mbDeepSkipFiles) return true;
  const mbWorkloadKind* w = reg.byJob(group);
  // A group without a workload, such as "frei", is compared even when the bulky ones are left out.
  return !(w && w->bulkyDeep);
}

void mbDeepAlgos(mbDeepStat& d, std::string_view plain) {
  using Clock = std::chrono::steady_clock;
  const int64_t n = int64_t(plain.size());
  // Adds one method's result to the running totals, so a group's figures grow blob by blob. The
  // time is elapsed time around the compression call alone. A result of 1000 bytes counts as 1028
  // with nonce and tag.
  auto measure = [&](const std::string& name, const std::function<int64_t()>& size) {
    const Clock::time_point t0 = Clock::now();
    const int64_t got = size();
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    mbAlgoStat& a = d.Algo[name];
    a.Bytes += got + kStatsSealOverhead;
    a.Nanos += nanos;
  };
  measure("deflate5 (1.0)", [&] { return int64_t(mbCompressDeflate(plain).size()); });
  for (std::string_view level : {"fast", "balanced", "better", "max"}) {
    measure("zstd " + std::string(level),
            [&] { return int64_t(mbCompress(plain, level, false).size()); });
  }
  measure("zstd max ohne Erkennung", [&] {
    std::string frame;
    mbZstdEncoder("max").encode(plain, frame);
    // One byte is added for the payload's type, and a frame larger than the plaintext counts as
    // raw: 1000 bytes with a frame of 1010 give 1001.
    return 1 + std::min(int64_t(frame.size()), n);
  });
  measure("zstd balanced nur Magic, ab 1 %", [&] {
    if (mbIncompressible(plain)) return 1 + n;
    std::string frame;
    mbZstdEncoder("balanced").encode(plain, frame);
    // The frame counts only if it saves more than about one percent, in integer arithmetic. For
    // 1000 bytes the limit is 990: a frame of 989 gives 990 with its type byte, one of 990 gives
    // 1001, the raw size.
    return int64_t(frame.size()) < n * 99 / 100 ? 1 + int64_t(frame.size()) : 1 + n;
  });
  measure("deflate9", [&] { return std::min(int64_t(mbDeflateRaw(plain, 9).size()), 1 + n); });
}

std::string mbPrintDeep(std::string_view name, const mbDeepStat* d) {
  if (!d || d->Blobs == 0) return "";
  // A group can hold blobs whose plaintexts are all empty, so Raw can be 0 although Blobs is not.
  auto pct = [&](int64_t part) { return d->Raw > 0 ? double(part) * 100 / double(d->Raw) : 0.0; };
  auto type = [&](int t) {
    auto it = d->ByType.find(t);
    return mbSize(it == d->ByType.end() ? 0 : it->second);
  };
  std::string s = fmt::sprintf(
      "  %-10s Blobs %6d  Klartext %10s  gespeichert %10s (%.1f %%)  roh/deflate/zstd %s/%s/%s  "
      "erkannt komprimiert %s\n",
      std::string(name), d->Blobs, mbSize(d->Raw), mbSize(d->Stored), pct(d->Stored), type(0),
      type(1), type(2), mbSize(d->Incompressible));
  // std::map keeps the method names in ascending byte order.
  for (const auto& [method, a] : d->Algo) {
    const double secs = double(a.Nanos) / 1e9;
    // The speed refers to plaintext: 200 MiB in 2 s show as 100 MB/s. Raw is the right input size
    // because mbDeepRepo runs the methods either on every decoded blob of a group or on none.
    const double rate = a.Nanos > 0 ? double(d->Raw) / double(1 << 20) / secs : 0.0;
    s += fmt::sprintf("      %-26s %10s (%.1f %% des Klartexts)  %7.0f MB/s  CPU %.2f s\n", method,
                      mbSize(a.Bytes), pct(a.Bytes), rate, secs);
  }
  return s;
}

void mbDeepRepo(const CancelCtx& ctx, mbService& svc, const mbTenant&, mbRepo* repo) {
  if (!repo) return;
  std::vector<mbSnapshot> snaps;
  try {
    // If the list cannot be read, snaps stays empty and the blobs are still measured, all of them
    // under "frei".
    snaps = repo->Snapshots(ctx).snapshots;
  } catch (const std::exception&) {
  }
  std::map<std::string, int64_t> logical;
  std::unordered_map<std::string, std::string> owner;
  // Holds pointers into snaps, which must therefore be neither sorted nor changed until the deep
  // functions at the end have run.
  std::map<std::string, std::map<std::string, const mbSnapshot*>> newest;
  for (const mbSnapshot& s : snaps) {
    const mbWorkloadKind* w = svc.reg.bySnapshot(s.Kind);
    if (!w) continue;
    // Adds the byte counter of every snapshot, so data kept unchanged in ten snapshots counts ten
    // times. That is the size before deduplication.
    logical[w->job] += mbSnapshotCounter(s, "bytes");
    if (w->deep) newest[s.Kind][s.Unit] = &s;
    mbBlobSet blobs;
    try {
      blobs = snapBlobs(svc.reg, *repo, ctx, s);
    } catch (const std::exception&) {
    }
    // The first snapshot in list order that needs a blob owns it. A snapshot whose blobs could not
    // be read claims none, so those not needed elsewhere end up in "frei".
    for (const std::string& b : blobs) owner.emplace(b, w->job);
  }
  statsOut("  -- Repository tief (alle Blobs entschlüsselt, Kompression neu gemessen)\n");

  std::vector<std::pair<std::string, mbLoc>> entries = repo->indexEntries();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<std::string, int64_t> lens;
  std::map<std::string, mbDeepStat> groups;
  for (const auto& [id, loc] : entries) {
    // Recorded before the blob is read, so the deep functions also get the length of blobs that
    // fail to decode.
    lens[id] = loc.Len;
    std::string stored, payload, plain;
    try {
      // Packs lie in folders named after the first two characters of their name: "ab12" is read
      // from "packs/ab/ab12". Only the blob's own range is fetched, not the whole pack.
      stored = repo->st->GetRange(
          ctx, repo->prefix + "packs/" + loc.Pack.substr(0, 2) + "/" + loc.Pack, loc.Off, loc.Len);
      if (stored.size() < 12) continue;
      payload = mbOpen(repo->encKey, stored, id);
      plain = mbDecompress(payload);
    } catch (const std::exception&) {
      // Nothing has been added to the group yet, so Blobs, Raw and Stored cover the same blobs,
      // those that could be decoded in full.
      continue;
    }
    auto o = owner.find(id);
    const std::string group = o == owner.end() ? "frei" : o->second;
    mbDeepStat& d = groups[group];
    const int64_t n = int64_t(plain.size());
    ++d.Blobs;
    d.Raw += n;
    d.Stored += int64_t(stored.size());
    // The cast keeps the key between 0 and 255, as a plain char may be signed and would turn a
    // high byte into a negative key.
    d.ByType[static_cast<unsigned char>(payload[0])] += n;
    if (mbIncompressible(plain) || mbProbeIncompressible(plain)) d.Incompressible += n;
    if (mbDeepCompares(svc.reg, group)) mbDeepAlgos(d, plain);
  }
  std::vector<std::string> order;
  for (const mbWorkloadKind& w : svc.reg.kinds) order.push_back(w.job);
  order.push_back("frei");
  for (const std::string& g : order) {
    auto it = groups.find(g);
    // "frei" has no snapshots and thus a logical size of 0, so it gets no line on deduplication,
    // just its own figures from mbPrintDeep.
    if (it != groups.end() && logical[g] > 0) {
      statsOut(fmt::sprintf(
          "  %-10s logisch über alle Stände %s → eindeutig (nach Dedup) %s → gespeichert %s\n",
          std::string(g), mbSize(logical[g]), mbSize(it->second.Raw), mbSize(it->second.Stored)));
    }
    statsOut(mbPrintDeep(g, it == groups.end() ? nullptr : &it->second));
  }

  for (const mbWorkloadKind& w : svc.reg.kinds) {
    // Runs after the blob loop because the deep functions receive lens, which is complete only
    // then.
    if (auto n = newest.find(w.snapshot); w.deep && n != newest.end()) {
      w.deep(ctx, *repo, n->second, lens);
    }
  }
}

// ---- the report ----

int mbStatsCLI(const std::vector<std::string>& args) {
  FlagSet flags("m365-backup statistik");
  std::string data, only;
  bool deep = false, skipFiles = false;
  flags.stringVar(&data, "data", statsEnvOr("M365B_DATA", "/data"), "Datenordner (nur lesend)");
  flags.stringVar(&only, "kunde", "", "Kundennummer (leer = alle)");
  flags.boolVar(&deep, "tief", false,
                "alle Blobs/Archivobjekte entschlüsseln und Verfahren vergleichen (langsam)");
  flags.boolVar(&skipFiles, "ohne-dateien", false,
                "bei --tief die Verfahrensvergleiche für Dateien auslassen (schneller)");
  if (auto code = parseCommandFlags(flags, "m365-backup statistik", args)) return *code;

  // Without this check the service would make a new master key in a folder that merely
  // looks like a data folder, and every customer would be lost behind it.
  std::error_code ec;
  // With the error code given, a path that cannot be examined yields false instead of throwing,
  // and is treated like a missing key file.
  if (!std::filesystem::exists(joinPath(data, kMbMasterFile), ec)) {
    logLine(
        "kein Datenordner des Sicherungsdienstes (hauptschluessel.key fehlt) – es wird nichts "
        "angelegt");
    return 1;
  }
  std::unique_ptr<mbService> svc;
  try {
    svc = mbNewService(data, "");
  } catch (const std::exception& e) {
    logLine(e.what());
    return 1;
  }
  std::vector<std::shared_ptr<const mbTenant>> list;
  {
    // Only the pointers are copied under the lock. The records are immutable, so the long work
    // below can go on without it and each customer's record stays consistent.
    std::lock_guard lock(svc->mu);
    for (const auto& [id, t] : svc->tenants) {
      if (only.empty() || id == only) list.push_back(t);
    }
  }
  const CancelCtx ctx = svc->ctx();
  for (const std::shared_ptr<const mbTenant>& t : list) {
    statsOut(fmt::format("== Kunde {} ({})\n", t->CustomerID, t->Name));
    std::unique_ptr<mbRepo> repo;
    try {
      repo = svc->openRepo(ctx, *t);
    } catch (const std::exception& e) {
      statsOut(std::string("  Repository: ") + e.what() + "\n");
    }
    const auto t0 = std::chrono::steady_clock::now();
    mbStatsRecord rec;
    try {
      // Calls storageStats directly instead of mbComputeStats, so the report prints the figures
      // without replacing the stored record. A failure here also skips this customer's deep part,
      // and the next customer follows.
      rec = storageStats(*svc, ctx, *t, repo.get());
    } catch (const std::exception& e) {
      statsOut(std::string("  Statistik: ") + e.what() + "\n");
      continue;
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    std::string text = jsonIndent(mbStatsJSON(rec), "  ");
    std::string shifted;
    for (char c : text) {
      shifted += c;
      // Indents the lines after the first; the first one gets its two spaces from the format
      // string below.
      if (c == '\n') shifted += "  ";
    }
    statsOut(fmt::format("  {}\n  (berechnet in {})\n", shifted, statsMillis(took)));
    if (deep) {
      // Must be set before mbDeepRepo, which asks mbDeepCompares for each blob. Without "--tief"
      // the option has no effect.
      mbDeepSkipFiles = skipFiles;
      mbDeepRepo(ctx, *svc, *t, repo.get());
      for (const mbDeepHook& hook : svc->reg.deepHooks) hook(ctx, *svc, *t);
    }
  }
  return 0;
}

}  // namespace pelkar
