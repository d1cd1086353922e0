// Removing the expired versions of deleted objects from a versioned bucket. Deleting on such a
// bucket only adds a delete marker; the data stays as an old version until its retention ends.
// Everything uncertain keeps data: a version whose lock state cannot be read, a refused
// deletion and a failed second listing leave the key as it is.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "m365backup/backend/s3.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// Bounds the listing so that a server that keeps answering "truncated" cannot hold the job for
// ever. Reaching it throws instead of returning, since a listing cut short must not pass for a
// complete one.
constexpr int kMaxVersionPages = 100'001;

}  // namespace

// Hands `each` one group per key, with all its versions and delete markers, even when a key's
// entries run over several pages. The last group of a page is therefore held back in `open` until
// another key or the end of the listing shows that it is complete: two entries of key b on page 1
// and a third on page 2 reach `each` as one group of three. On an error, groups already handed
// over stay handed over, so a caller must not act on them before the call returns.
void mbS3Store::listVersions(const CancelCtx& ctx, const std::string& fullPrefix,
                             const std::function<void(std::vector<mbVer>)>& each) {
  std::string keyMarker, versionMarker;
  std::string openKey;
  std::vector<mbVer> open;
  bool haveOpen = false;
  for (int page = 0;; ++page) {
    if (page >= kMaxVersionPages) throw Error("Versionsliste: zu viele Seiten");
    Values q{{"versions", {""}}, {"prefix", {fullPrefix}}};
    if (page > 0) {
      if (!keyMarker.empty()) q["key-marker"] = {keyMarker};
      if (!versionMarker.empty()) q["version-id-marker"] = {versionMarker};
    }
    const Reply r = doRequest(ctx, "GET", "", &q, nullptr, {});
    if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
    mbVersionsPage p = mbS3ParseVersions(r.body);

    // Versions and markers arrive as two lists and are joined here by key. The map sorts by bytes,
    // as S3 lists its keys, so a key carried over from the page before comes first and meets its
    // open group.
    std::map<std::string, std::vector<mbVer>> byKey;
    for (auto* list : {&p.Versions, &p.Markers}) {
      for (auto& v : *list) {
        if (!v.Key.starts_with(fullPrefix)) continue;
        // Copied before the move below, which empties the entry's own key.
        std::string k = v.Key;
        byKey[k].push_back(std::move(v));
      }
    }
    for (auto& [k, entries] : byKey) {
      if (haveOpen && k == openKey) {
        for (auto& v : entries) open.push_back(std::move(v));
        continue;
      }
      if (haveOpen) each(std::move(open));
      open = std::move(entries);
      openKey = k;
      haveOpen = true;
    }
    if (!p.Truncated) {
      if (haveOpen) each(std::move(open));
      return;
    }
    // Without a next key the following request would ask for the same page again.
    if (p.NextKey.empty()) throw Error("Versionsliste abgeschnitten, aber ohne Marker");
    if (p.NextKey == keyMarker && p.NextVersionID == versionMarker) {
      throw Error("Versionsliste: Seitenumbruch ohne Fortschritt");
    }
    keyMarker = p.NextKey;
    versionMarker = p.NextVersionID;
  }
}

// Asks for the version's retention and its legal hold separately, as either alone keeps it. Any
// answer that cannot be read throws, so that the caller counts the version as unknown and does not
// take it for unlocked.
mbVersionLock mbS3Store::versionLock(const CancelCtx& ctx, const std::string& fullKey,
                                     const std::string& versionID) {
  const std::string key = stripArea(fullKey);
  mbVersionLock out;
  for (const char* what : {"retention", "legal-hold"}) {
    const Values q{{what, {""}}, {"versionId", {versionID}}};
    const Reply r = doRequest(ctx, "GET", key, &q, nullptr, {});
    // Only this error code means that no such lock is set; another 404 is an error like the rest.
    // The loop goes on because a missing retention says nothing about a legal hold.
    if (r.status == 404 && mbS3ParseError(r.body).first == "NoSuchObjectLockConfiguration") {
      continue;
    }
    if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
    if (std::string_view(what) == "retention") {
      const auto [mode, until] = mbS3ParseRetention(r.body);
      // The mode itself is not compared: any mode that is named counts as a lock until its end.
      if (!mode.empty()) {
        const auto t = parseRFC3339(until);
        if (!t) throw Error("Fristende nicht lesbar");
        out.until = *t;
      }
    } else {
      out.hold = equalAsciiFold(mbS3ParseLegalHold(r.body), "ON");
    }
  }
  return out;
}

// Works through one sub-prefix at a time: list, pick the deleted keys, remove their expired
// versions, then their markers. Trouble with a single version or marker is only counted; what ends
// the run is thrown as mbCleanError with the figures reached so far.
mbCleanResult mbS3Store::CleanupVersions(const CancelCtx& ctx, const std::string& customerPrefix,
                                         std::vector<std::string> subs, const Time& now) {
  mbCleanResult res;
  if (cfg_.area.empty()) throw mbCleanError("Aufräumen ohne Bereich verweigert", res);
  const std::string& cp = customerPrefix;
  // The closing slash keeps customers apart: "12/" matches only that customer's keys, while "12"
  // would match those of "123/" too.
  if (cp.empty() || cp == "/" || cp.back() != '/' || cp.front() == '/' ||
      cp.find("..") != std::string::npos) {
    throw mbCleanError("Aufräumen: ungültiger Kundenpräfix", res);
  }
  // No sub-prefix means the customer's whole area, expressed as one empty entry.
  if (subs.empty()) subs.emplace_back();
  for (const auto& sub : subs) {
    if (!sub.empty() && sub.back() != '/') {
      throw mbCleanError("Aufräumen: ungültiger Unterpräfix", res);
    }
    const std::string full = cfg_.area + "/" + cp + sub;
    // The listing is completed before anything is deleted; live keys are only counted.
    std::vector<std::vector<mbVer>> candidates;
    try {
      listVersions(ctx, full, [&](std::vector<mbVer> entries) {
        // Deleted means that the newest entry is a marker. An older marker below a newer version
        // belongs to an object that was written again, which counts as current.
        const bool deleted = std::any_of(entries.begin(), entries.end(),
                                         [](const mbVer& v) { return v.Latest && v.Marker; });
        if (deleted) {
          ++res.Scanned;
          candidates.push_back(std::move(entries));
        } else {
          ++res.Current;
        }
      });
    } catch (const std::exception& e) {
      throw mbCleanError(e.what(), res);
    }

    for (const auto& entries : candidates) {
      if (ctx.done()) throw mbCleanError(std::string(ctx.reason()), res);
      // While one version stays, the markers must stay too: with the marker gone, the old version
      // would become the current one and the deleted object would reappear.
      bool stayed = false;
      for (const auto& v : entries) {
        if (v.Marker) continue;
        mbVersionLock lock;
        try {
          lock = versionLock(ctx, v.Key, v.ID);
        } catch (const std::exception&) {
          ++res.Unknown;
          stayed = true;
          continue;
        }
        // A lock that ends exactly at `now` has expired.
        if (lock.hold || now < lock.until) {
          ++res.Locked;
          stayed = true;
          continue;
        }
        const Values q{{"versionId", {v.ID}}};
        Reply r;
        try {
          r = doRequest(ctx, "DELETE", stripArea(v.Key), &q, nullptr, {});
        } catch (const std::exception&) {
          ++res.Failed;
          stayed = true;
          continue;
        }
        // A 404 falls through all three branches: the version is already gone, so it is not
        // counted and does not hold back the markers.
        if (mbS3Ok(r.status)) {
          ++res.Versions;
          res.Bytes += v.Size;
        } else if (r.status == 403) {
          ++res.Forbidden;
          stayed = true;
        } else if (r.status != 404) {
          ++res.Failed;
          stayed = true;
        }
      }
      if (stayed || entries.empty()) continue;

      // The markers go only when no version came back meanwhile.
      const std::string& key = entries.front().Key;
      std::vector<mbVer> again;
      try {
        // The key serves as a prefix here, so "a.txt" also lists "a.txt.bak"; only exact matches
        // are kept.
        listVersions(ctx, key, [&](std::vector<mbVer> list) {
          for (auto& v : list) {
            if (v.Key == key) again.push_back(std::move(v));
          }
        });
      } catch (const std::exception&) {
        ++res.Unknown;
        continue;
      }
      if (std::any_of(again.begin(), again.end(), [](const mbVer& v) { return !v.Marker; })) {
        continue;
      }
      for (const auto& m : again) {
        const Values q{{"versionId", {m.ID}}};
        try {
          const Reply r = doRequest(ctx, "DELETE", stripArea(m.Key), &q, nullptr, {});
          // Unlike a version, a marker that is already gone counts as removed.
          if (mbS3Ok(r.status) || r.status == 404) {
            ++res.Markers;
          } else {
            ++res.Failed;
          }
        } catch (const std::exception&) {
          ++res.Failed;
        }
      }
    }
  }
  return res;
}

// Runs the cleanup as a side task of a job: an error in it becomes a warning and an entry in the
// job's result, and the job goes on. Stores other than S3 are passed over.
void mbJob::cleanupVersions(const CancelCtx& ctx, mbStore& store,
                            const std::vector<std::string>& subs, const std::string& area) {
  auto* s3 = dynamic_cast<mbS3Store*>(&store);
  if (!s3) return;
  setPhase("Abgelaufene Versionen aufräumen (" + area + ")", 0);
  // Read once, so that all versions of the run are measured against the same moment.
  const Time now = svc ? svc->clock() : Time::now();
  mbCleanResult r;
  std::string err;
  try {
    r = s3->CleanupVersions(ctx, mbSafeName(Customer) + "/", subs, now);
  } catch (const mbCleanError& e) {
    // Takes over the figures reached before the break, so that the result and the audit entry show
    // what was already removed.
    r = e.result;
    err = e.what();
  } catch (const std::exception& e) {
    err = e.what();
  }
  Json m = {{"scanned", r.Scanned}, {"current", r.Current},        {"versionsRemoved", r.Versions},
            {"bytes", r.Bytes},     {"markersRemoved", r.Markers}, {"locked", r.Locked},
            {"unknown", r.Unknown}, {"forbidden", r.Forbidden},    {"failed", r.Failed}};
  if (!err.empty()) m["error"] = mbScrub(err);
  {
    std::lock_guard lock(mu);
    // Only "archiv" has an entry of its own; any other area writes to "cleanup" and replaces what
    // stood there.
    Result[area == "archiv" ? "archiveCleanup" : "cleanup"] = std::move(m);
  }
  if (!err.empty()) warn("Aufräumen (" + area + "): " + err);
  if (r.Forbidden > 0) {
    warnOnce("cleanforbidden" + area,
             "Aufräumen (" + area +
                 "): Der Speicheranbieter verweigert das Entfernen einzelner Versionen (403) – "
                 "sie bleiben erhalten");
  }
  if (r.Unknown > 0) {
    warnOnce("cleanunknown" + area, "Aufräumen (" + area +
                                        "): Sperrstatus einzelner Versionen nicht lesbar – sie "
                                        "bleiben erhalten");
  }
  if (svc) {
    try {
      svc->audit(Customer, "cleanup.versions", "",
                 fmt::format("{}: {} Versionen ({} Bytes) und {} Löschmarken entfernt, {} noch "
                             "gesperrt, {} unlesbar, {} verweigert, {} Fehler",
                             area, r.Versions, r.Bytes, r.Markers, r.Locked, r.Unknown, r.Forbidden,
                             r.Failed));
    } catch (const std::exception&) {
      // audit has logged the failure; the maintenance job goes on.
    }
  }
}

}  // namespace pelkar
