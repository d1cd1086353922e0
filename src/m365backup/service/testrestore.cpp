/*
 * Draws a random sample from the backup, reads it back and compares hashes, in one pass through
 * runTestRestore. The last snapshot of each drive supplies the candidates; a shuffle and two
 * limits, count and bytes, make the selection, and the same random generator then draws the
 * configuration objects. Matching library files may also be uploaded to the test target, which
 * does not affect the verdict. The figures are stored in the job's result under its mutex before
 * any mismatch is thrown as an error, so a failed run still shows them. Registration ties the job
 * to the kind "testrestore".
 */
#include "m365backup/service/testrestore.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/json_members.h"
#include "base/local_time.h"
#include "base/quickxor.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"

namespace pelkar {

namespace {

constexpr int64_t kTrDefaultFiles = 25;
constexpr int64_t kTrBudget = int64_t(500) << 20;
constexpr int kTrUploads = 5;
constexpr size_t kTrConfigObjects = 20;

// Borrows from the snapshot vector and the item maps of runTestRestore, so neither may be changed
// or released while candidates are in use.
struct TrCandidate {
  const mbSnapshot* snap;
  const mbItem* item;
  std::string path;
};

double trSeconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

void runTestRestore(mbJob& job, const CancelCtx& ctx, std::optional<uint64_t> seed) {
  mbRepo& repo = *job.repo;
  const mbTenant& t = *job.t;
  const std::vector<mbSnapshot> all = repo.Snapshots(ctx).snapshots;
  std::map<std::string, const mbSnapshot*> drives;
  const mbSnapshot* config = nullptr;
  for (const mbSnapshot& s : all) {
    // The last entry per drive wins, which is the newest only as long as the repository lists
    // snapshots from old to new.
    if (s.Kind == "drive") drives[s.Unit] = &s;
    if (s.Kind == "config") config = &s;
  }

  std::map<std::string, mbItemMap> itemMaps;
  std::vector<TrCandidate> candidates;
  for (const auto& [unit, s] : drives) {
    try {
      // Pointers into this map's items are kept in the candidates. They survive the insertion of
      // further units, because std::map does not move its nodes.
      itemMaps[unit] = DriveItems(repo, ctx, *s);
    } catch (const std::exception& e) {
      // Comes first so that a cancelled job ends here instead of being logged as an unreadable
      // snapshot; only other errors become a warning and skip the drive.
      ctx.check();
      job.warn(s->UnitName + ": Stand nicht lesbar: " + e.what());
      continue;
    }
    const mbItemMap& items = itemMaps[unit];
    for (const auto& [id, it] : items) {
      if (it.Folder || it.Chunks.empty()) continue;
      candidates.push_back({s, &it, mbItemPath(items, id)});
    }
  }

  const int64_t want = t.Policy.TestRestoreFiles > 0 ? t.Policy.TestRestoreFiles : kTrDefaultFiles;
  std::mt19937_64 rng(seed ? *seed : uint64_t(Time::now().sys().time_since_epoch().count()));
  std::shuffle(candidates.begin(), candidates.end(), rng);
  std::vector<const TrCandidate*> picked;
  int64_t budget = kTrBudget;
  for (const TrCandidate& c : candidates) {
    if (int64_t(picked.size()) >= want) break;
    // Skips instead of stopping, so smaller files further on can still fit. With 500 MiB and files
    // of 300, 250 and 150 MiB, the first leaves 200, the second is passed over and the third
    // leaves 50.
    if (c.item->Size > budget) continue;
    budget -= c.item->Size;
    picked.push_back(&c);
  }

  job.setPhase("Prüf-Rücksicherung", int64_t(picked.size()));
  const auto started = std::chrono::steady_clock::now();

  std::unique_ptr<mbUploader> up;
  std::string testFolder;
  // If one of these conditions fails, `up` stays null and the files are checked without being
  // uploaded. Trouble with the target is only a warning, too.
  if (job.gw && t.Policy.RestoreEnabled && !t.Policy.TestRestoreTarget.empty()) {
    try {
      Json d;
      job.gw->GetJSON(ctx, "/users/" + pathEscape(t.Policy.TestRestoreTarget) + "/drive?$select=id",
                      1, nullptr, d);
      const std::string drive = exactText(d, "id");
      if (drive.empty()) throw Error("kein OneDrive gefunden");
      up = std::make_unique<mbUploader>(*job.gw, drive);
      const Time now = job.svc ? job.svc->clock() : Time::now();
      testFolder = "Pelkar-Wiederherstellungstest/" + date::format("%Y-%m-%d %H%M", toLocal(now));
    } catch (const std::exception& e) {
      ctx.check();
      job.warn("Testziel " + t.Policy.TestRestoreTarget + ": " + e.what());
    }
  }

  Json files = Json::array();
  int64_t filesOK = 0, bytes = 0, uploads = 0;
  for (size_t i = 0; i < picked.size(); ++i) {
    const TrCandidate& c = *picked[i];
    const mbItem& it = *c.item;
    job.progress(int64_t(i), c.path);
    const auto fileStart = std::chrono::steady_clock::now();
    Sha256Stream sha;
    mbQuickXor qx;
    int64_t size = 0;
    std::string err;
    try {
      // One read feeds both hashes piece by piece, so the file need not fit into memory.
      size = ReadFile(repo, ctx, it, [&](std::string_view d) {
        sha.update(d);
        qx.Write(d);
      });
    } catch (const std::exception& e) {
      err = e.what();
    }
    Json entry = {{"unit", c.snap->UnitName}, {"path", c.path}};
    if (!c.snap->UnitType.empty()) entry["unitType"] = c.snap->UnitType;
    bool ok = false;
    if (err.empty()) {
      ok = sha.finishHex() == it.SHA;
      if (!ok) err = "SHA-256 stimmt nicht mit dem Sicherungszeitpunkt überein";
    }
    entry["size"] = size;
    entry["ok"] = ok;
    // Only informative: SHA-256 alone decides `ok`, and a differing or missing Microsoft hash does
    // not fail the file.
    entry["msHash"] = it.QXH.empty() ? "fehlt" : qx.Sum() == it.QXH ? "gleich" : "abweichend";
    if (!err.empty()) entry["error"] = err;
    // Only library files go into the target: a OneDrive's would land in another user's.
    const bool personal = c.snap->UnitType == "onedrive" || t.Policy.HideLibraryNames;
    if (ok && up && !personal && uploads < kTrUploads) {
      // Counted before the attempt, so failed uploads also use up the limit of five.
      ++uploads;
      try {
        // Drops the leading slash, then the file name: "/A/b.txt" goes to the folder "A" below the
        // test folder, "/b.txt" directly into the test folder.
        const std::string dir = dirName(c.path.substr(1));
        const std::string folder = dir.empty() || dir == "." ? testFolder : testFolder + "/" + dir;
        const std::string folderID = up->ensureFolder(ctx, folder);
        // Read once more rather than held: the sample may be 500 MiB.
        mbContentReader content(repo, ctx, it);
        const mbUploader::Uploaded got = up->upload(
            ctx, folderID, it.Name, size,
            [&content](std::string& out, size_t n) { return content.read(out, n); }, it.Mod,
            it.Created);
        // An upload that returns no hash counts as not confirmed. Neither this nor an upload error
        // changes `ok`, which speaks about the backup alone.
        entry["tenant"] = std::string("zurückgesichert") + (!got.qxh.empty() && got.qxh == it.OurQXH
                                                                ? ", Prüfsumme gleich"
                                                                : ", Prüfsumme nicht bestätigt");
      } catch (const std::exception& e) {
        entry["tenant"] = std::string("Fehler: ") + e.what();
      }
    }
    entry["seconds"] = trSeconds(fileStart);
    if (ok) {
      ++filesOK;
      bytes += size;
      job.Bytes += size;
    }
    files.push_back(std::move(entry));
  }
  job.progress(int64_t(picked.size()), "");

  int64_t configOK = 0, configTotal = 0;
  if (config) {
    try {
      Json tree;
      repo.GetJSON(ctx, config->Tree, tree);
      std::vector<std::pair<std::string, std::string>> objs;  // blob, hash
      if (tree.is_array()) {
        for (const Json& a : tree) {
          const Json* list = exactMember(a, "objects");
          if (!list || !list->is_array()) continue;
          for (const Json& o : *list) objs.emplace_back(exactText(o, "blob"), exactText(o, "hash"));
        }
      }
      std::shuffle(objs.begin(), objs.end(), rng);
      if (objs.size() > kTrConfigObjects) objs.resize(kTrConfigObjects);
      for (const auto& [blob, hash] : objs) {
        // Counted before the read, so an unreadable object is missing from configOK and fails the
        // run below.
        ++configTotal;
        try {
          if (sha256Hex(repo.GetBlob(ctx, blob)) == hash) ++configOK;
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
      ctx.check();
      configOK = configTotal = 0;
    }
  }

  const double seconds = trSeconds(started);
  // Has to be taken before `files` is moved into the result.
  const int64_t total = int64_t(files.size());
  {
    std::lock_guard lock(job.mu);
    job.Result["files"] = std::move(files);
    job.Result["filesOK"] = filesOK;
    job.Result["filesTotal"] = total;
    job.Result["bytes"] = bytes;
    job.Result["seconds"] = seconds;
    // Only files that matched add to `bytes`, while the time covers the uploads as well: 100 MiB
    // in 20 s gives 5. Zero seconds would divide by zero.
    if (seconds > 0) job.Result["mbPerSecond"] = double(bytes) / 1048576.0 / seconds;
    job.Result["configOK"] = configOK;
    job.Result["configTotal"] = configTotal;
    job.Result["candidates"] = int64_t(candidates.size());
    job.Result["tenantTarget"] = uploads > 0 ? testFolder : "";
  }
  // Having checked nothing must not pass as proof, so an empty sample is an error as well.
  if (total == 0 && configTotal == 0) {
    throw Error("keine gesicherten Daten für eine Prüf-Rücksicherung vorhanden");
  }
  if (filesOK < total || configOK < configTotal) {
    // Names the failures, not the successes: 23 of 25 files and 20 of 20 objects in order read "2
    // von 25" and "0 von 20".
    throw Error(fmt::format("{} von {} Dateien und {} von {} Konfigurationsobjekten fehlerhaft",
                            total - filesOK, total, configTotal - configOK, configTotal));
  }
}

void mbRegisterTestRestore(mbRegistry& r) {
  r.workloads["testrestore"] = [](mbJob& job, const CancelCtx& ctx) { runTestRestore(job, ctx); };
  r.writeKinds.insert("testrestore");
  r.auditKinds.insert("testrestore");
  // status() passes these kinds to mbMaskJob when it returns the last run of each kind.
  r.maskedKinds.insert("testrestore");
}

}  // namespace pelkar
