// The storage move "umzug": listings, the copy phase of four workers, the final check, the
// manifest and the switch of the customer record.

#include "m365backup/archive/migrate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json_members.h"
#include "base/log.h"
#include "m365backup/archive/core.h"
#include "m365backup/backend/repo_lock.h"
#include "m365backup/backend/s3.h"
#include "m365backup/backend/store.h"
#include "m365backup/backend/target.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// Appended to an object's key this gives the key of its lock note: the note of "c1/mail/a" is
// "c1/mail/a.sperre".
constexpr std::string_view kMigLockNote = ".sperre";
// Each worker holds a whole object and, while comparing, the target's bytes beside it, so four
// workers mean up to eight object bodies in memory at once. Raising the number raises that peak.
constexpr int kMigWorkers = 4;

// A hand-over of keys without buffer: a key is given only to a worker that waits for one,
// so no more objects are in flight than there are workers.
class MigQueue {
 public:
  // False when the stop came first; the key is then not handed over.
  bool send(std::string key, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    // idle_ > 0 means a worker is inside receive(), and an empty slot_ means the previous key has
    // been picked up. The stop token ends the wait too, so the feeder does not hang when a
    // worker's error or a cancel arrives while all workers are busy.
    if (!cv_.wait(lock, stop, [&] { return idle_ > 0 && !slot_; })) return false;
    slot_ = std::move(key);
    // Sender and receivers wait on the same condition variable, so waking just one thread could
    // wake one whose condition does not hold and leave the right one asleep.
    cv_.notify_all();
    return true;
  }
  // Nothing once the queue is closed.
  std::optional<std::string> receive() {
    std::unique_lock lock(mu_);
    // Announcing the idle worker before waiting is what lets send() proceed; without this count
    // and the notify both sides would wait for each other.
    ++idle_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    --idle_;
    // A key still in the slot is handed out even after close(); only an empty slot ends the
    // worker.
    if (!slot_) return std::nullopt;
    std::optional<std::string> key = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return key;
  }
  // Has to be called before the workers are joined, since a worker waiting in receive() wakes for
  // nothing but a key or this flag.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> slot_;
  int idle_ = 0;
  bool closed_ = false;
};

// Shortens a key for the progress display: "c1/mail/a" gives "a", and a key without a slash stays
// whole.
std::string migLastElement(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// "YYYYMMDDTHHMMSS" of the time in UTC.
std::string migStamp(const Time& t) {
  std::string s;
  // Cutting to whole seconds leaves no fraction in the text, so dropping the three separators is
  // enough: "2024-05-06T07:08:09Z" becomes "20240506T070809".
  for (char c : formatRFC3339(t.utc().truncateToSeconds())) {
    if (c != '-' && c != ':' && c != 'Z') s += c;
  }
  return s;
}

Error migBadType(std::string_view key) {
  return Error(fmt::format("Umzugsprotokoll: \"{}\" hat den falschen Typ", key));
}

// Result is written under job.mu because the job is shared with other threads while it runs.
void migResult(mbJob& job, const std::string& key, Json value) {
  std::lock_guard lock(job.mu);
  job.Result[key] = std::move(value);
}

}  // namespace

// "until" and "hold" are written only when set, so an entry without a lock has just key, size and
// sha256. The entries keep the order given, which runMigrate has sorted by key.
std::string mbMigManifestJSON(const std::vector<mbMigEntry>& entries) {
  std::string s;
  JsonWriter w(s);
  w.beginArray();
  for (const mbMigEntry& e : entries) {
    w.beginObject();
    w.key("key");
    w.string(e.Key);
    w.key("size");
    w.integer(e.Size);
    w.key("sha256");
    w.string(e.SHA256);
    if (!e.Until.empty()) {
      w.key("until");
      w.string(e.Until);
    }
    if (e.Hold) {
      w.key("hold");
      w.boolean(true);
    }
    w.endObject();
  }
  w.endArray();
  return s;
}

// Reads what mbMigManifestJSON writes, but more leniently: JSON null is an empty list, a null item
// becomes an entry with default values, and a missing size keeps its default. A value of the wrong
// type throws and names the member.
std::vector<mbMigEntry> mbParseMigManifest(std::string_view json) {
  Json v;
  try {
    v = parseJson(json);
  } catch (const Error& e) {
    throw Error(std::string("Umzugsprotokoll: ") + e.what());
  }
  std::vector<mbMigEntry> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw Error("Umzugsprotokoll: keine Liste");
  for (const Json& item : v) {
    mbMigEntry e;
    if (!item.is_null()) {
      if (!item.is_object()) throw Error("Umzugsprotokoll: Eintrag ist kein Objekt");
      if (!readMember(item, "key", e.Key)) throw migBadType("key");
      if (const Json* size = memberValue(item, "size"); size && !jsonWhole(*size, e.Size))
        throw migBadType("size");
      if (!readMember(item, "sha256", e.SHA256)) throw migBadType("sha256");
      if (!readMember(item, "until", e.Until)) throw migBadType("until");
      if (!readMember(item, "hold", e.Hold)) throw migBadType("hold");
    }
    out.push_back(std::move(e));
  }
  return out;
}

// One line per entry, key, size and hash split by the unit separator, goes into a single SHA-256.
// The order of the entries changes the result, so sort them first. Until and Hold do not enter it.
std::string mbMigDigest(const std::vector<mbMigEntry>& entries) {
  std::string lines;
  for (const mbMigEntry& e : entries) {
    lines += e.Key;
    lines += '\x1F';
    lines += std::to_string(e.Size);
    lines += '\x1F';
    lines += e.SHA256;
    lines += '\n';
  }
  return sha256Hex(lines);
}

// Judges the key after its first element, the customer's folder: "c1/index/x" gives "index/x" and
// needs no lock, while "c1/mail/x" does. A key without a slash is judged whole.
bool mbArcNeedsLock(std::string_view key) {
  const size_t slash = key.find('/');
  const std::string_view rest = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return !rest.starts_with("index/");
}

// Moves one object and returns its manifest entry; any failure throws, with a prefix telling which
// step failed. `exists` comes from the caller's listing of the target, and wrote stays false when
// the object was already there.
mbMigOne migrateOne(mbService& svc, const CancelCtx& ctx, mbStore& source, mbStore& target,
                    const std::string& key, const std::string& area, bool exists, bool sizeOnly) {
  std::string data;
  try {
    data = source.Get(ctx, key);
  } catch (const Error& e) {
    rethrowWith("lesen: ", e);
  }
  mbMigOne r;
  r.entry.Key = key;
  r.entry.Size = int64_t(data.size());
  r.entry.SHA256 = sha256Hex(data);

  if (exists) {
    std::string there;
    try {
      there = target.Get(ctx, key);
    } catch (const Error& e) {
      rethrowWith("Ziel lesen: ", e);
    }
    // Equal content counts as moved, so a run repeated after an abort passes over what it copied
    // before. Different content is never overwritten; it ends the move.
    if (sha256Hex(there) == r.entry.SHA256) return r;
    throw Error("Objekt liegt im Ziel mit anderem Inhalt");
  }

  if (area == "archiv" && mbArcNeedsLock(key)) {
    // An S3 source keeps the lock on the object itself; the ".sperre" notes exist only
    // where the store has no Object Lock.
    mbLockInfo lock;
    if (auto* s3 = dynamic_cast<mbS3Store*>(&source)) {
      mbObjectRetention ret;
      try {
        ret = s3->objectRetention(ctx, key);
      } catch (const Error& e) {
        rethrowWith("lesen: ", e);
      }
      lock = {ret.until, ret.hold};
    }
    if (lock.Until.isZero()) {
      try {
        lock = mbParseLockInfo(source.Get(ctx, key + std::string(kMigLockNote)));
      } catch (const std::exception&) {
        // An unreadable or missing note is not reported here: it leaves Until at zero, and the
        // check below refuses the object rather than copying it without a known end.
        lock = {};
      }
    }
    if (lock.Until.isZero())
      throw Error("Sperrvermerk (.sperre) fehlt – Frist unbekannt, nicht kopiert");
    const Time now = svc.clock().utc();
    const Time until = mbArcEffectiveUntil(lock.Until, now, mbArcTestLockDays());
    // The manifest records this end, not the possibly later one passed to PutLocked below.
    r.entry.Until = formatRFC3339(until);
    r.entry.Hold = lock.Hold;
    // PutLocked belongs to the S3 store alone, so a locked object cannot go to any other kind of
    // target.
    auto* s3 = dynamic_cast<mbS3Store*>(&target);
    if (!s3) throw Error("schreiben: Ziel ist kein S3-Speicher");
    try {
      // A store refuses a lock that has already ended; such an object moves with the
      // shortest lock the archive writes, and its record keeps the end its rules gave.
      s3->PutLocked(ctx, key, data, lock.Hold, std::max(until, now.add(kMbArcMinLock)));
    } catch (const Error& e) {
      rethrowWith("schreiben: ", e);
    }
  } else {
    try {
      target.Put(ctx, key, data);
    } catch (const Error& e) {
      rethrowWith("schreiben: ", e);
    }
  }

  // Reads the object back from the target and compares it with the bytes read from the source, so
  // a damaged write stops the move while the customer still uses the old store. sizeOnly skips
  // this second transfer.
  if (!sizeOnly) {
    std::string back;
    try {
      back = target.Get(ctx, key);
    } catch (const Error& e) {
      rethrowWith("Prüflesen: ", e);
    }
    if (back.size() != data.size() || sha256Hex(back) != r.entry.SHA256)
      throw Error("Prüfung: Größe/Hash weicht ab");
  }
  r.wrote = true;
  return r;
}

// Runs in a fixed order: options, archive lock, both stores, listings, copy, completeness check,
// manifest, and only then the switch of the customer record. Everything that throws before
// updateTenant leaves the customer on the old store, and nothing here deletes from the source, so
// the job can be started again.
void runMigrate(mbJob& job, const CancelCtx& ctx) {
  mbService& svc = *job.svc;
  const mbTenant& t = *job.t;
  const std::string& cid = job.Customer;

  std::string area;
  if (const Json* a = exactMember(job.opts, "area"); a && !a->is_null()) {
    area = a->is_string() ? a->get<std::string>() : goPrint(*a);
  }
  // Settles the spellings on two names: "archive" becomes "archiv", while "backup" or no area
  // becomes "sicherung". These names go on into the store settings, the manifest's file name and
  // the audit entry.
  if (area == "archive") area = "archiv";
  if (area.empty() || area == "backup") area = "sicherung";
  if (area != "sicherung" && area != "archiv") throw Error("area: sicherung oder archiv");

  mbStorageCfg target;
  if (const Json* tv = exactMember(job.opts, "target"); tv && !tv->is_null()) {
    try {
      target = mbReadStorageCfg(*tv);
    } catch (const std::exception&) {
      throw Error("Zielangabe ungültig");
    }
  }
  const bool dryRun = exactTrue(job.opts, "dryRun");
  const Json* verifyOpt = exactMember(job.opts, "verify");
  const bool sizeOnly = verifyOpt && verifyOpt->is_string() && *verifyOpt == "size";
  if (target.Kind != "s3") throw Error("Zielart muss s3 sein");

  // The archive's seal and journal spool write into its store: while the objects move,
  // nothing new may land in the old store that the listing has passed.
  std::unique_lock<std::mutex> arcLock;
  mbStorageCfg current, sourceCfg, targetCfg;
  if (area == "archiv") {
    if (!t.Mail) throw Error("Zusatzmodul nicht gebucht");
    // A dry run changes nothing, so it leaves the archive's writers alone.
    if (!dryRun) arcLock = std::unique_lock(mbArcLock(svc, cid).mu);
    current = t.Mail->Storage;
    sourceCfg = svc.arcStoreCfg(current);
    targetCfg = svc.arcStoreCfg(target);
  } else {
    current = t.Storage;
    sourceCfg = current;
    targetCfg = target;
    sourceCfg.area = targetCfg.area = "sicherung";
  }
  std::shared_ptr<mbStore> src = mbOpenStore(svc.dataDir, sourceCfg);
  std::shared_ptr<mbStore> dst = mbOpenStore(svc.dataDir, targetCfg);
  // Only endpoint and bucket are compared, so a request that changes other settings within the
  // same bucket is refused as well.
  if (current.Kind == "s3" && current.Endpoint == target.Endpoint &&
      current.Bucket == target.Bucket) {
    throw Error("Quelle und Ziel sind identisch");
  }
  if (area == "sicherung" && (target.LockMode.empty() || target.LockDays < 1)) {
    if (auto* s3 = dynamic_cast<mbS3Store*>(dst.get())) s3->lockDefault(ctx);
  }

  // The closing slash keeps customers apart: "c1/" does not match the keys of "c10/".
  const std::string prefix = mbSafeName(cid) + "/";
  std::vector<std::string> keys;
  for (std::string& k : src->List(ctx, prefix)) {
    // Notes and repository lock keys are not moved as objects and do not count in the total. For
    // the archive, migrateOne turns a note into the lock on the copied object itself.
    if (!std::string_view(k).ends_with(kMigLockNote) && !mbIsLockKey(prefix, k))
      keys.push_back(std::move(k));
  }
  // Taken once before the copying and not changed afterwards, so the workers may look keys up in
  // it without a mutex.
  std::set<std::string> there;
  try {
    for (std::string& k : dst->List(ctx, prefix)) there.insert(std::move(k));
  } catch (const Error& e) {
    rethrowWith("Ziel nicht lesbar: ", e);
  }

  job.setPhase("Umzug " + area, int64_t(keys.size()));
  migResult(job, "area", area);
  migResult(job, "objects", int64_t(keys.size()));
  migResult(job, "alreadyInTarget", int64_t(there.size()));
  migResult(job, "source", src->Name());
  migResult(job, "target", dst->Name());

  if (dryRun) {
    // Measuring means fetching every object in full, so a dry run reads as much as the move would.
    // Objects that cannot be read are left out of the sum.
    int64_t bytes = 0;
    for (const std::string& k : keys) {
      ctx.check();
      try {
        bytes += int64_t(src->Get(ctx, k).size());
      } catch (const std::exception&) {
      }
    }
    migResult(job, "bytes", bytes);
    migResult(job, "dryRun", true);
    return;
  }

  // The copy phase: the first error stops the feeding; objects already taken finish.
  std::stop_source child;
  // Passes a cancel of the job on to the copy phase. The reverse does not happen: a worker's error
  // stops only `child`, so ctx stays usable and the two cases can be told apart below.
  std::stop_callback link(ctx.stopToken(), [&child] { child.request_stop(); });
  const CancelCtx copyCtx(child.get_token());
  MigQueue queue;
  std::mutex mu;  // the first error and the manifest
  std::string firstError;
  std::vector<mbMigEntry> manifest;
  std::atomic<int64_t> copied{0}, skipped{0}, finished{0};
  {
    // The threads are joined when this block ends, so the queue must be closed inside it. After
    // the block the manifest and firstError are read without the mutex.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kMigWorkers; ++i) {
      workers.emplace_back([&] {
        while (std::optional<std::string> key = queue.receive()) {
          // After a stop a worker keeps receiving but drops the keys; it leaves the loop only when
          // the queue is closed.
          if (copyCtx.done()) continue;
          try {
            mbMigOne one =
                migrateOne(svc, copyCtx, *src, *dst, *key, area, there.count(*key) > 0, sizeOnly);
            const int64_t size = one.entry.Size;
            {
              std::lock_guard lock(mu);
              manifest.push_back(std::move(one.entry));
            }
            ++(one.wrote ? copied : skipped);
            job.Bytes += size;
            job.progress(++finished, migLastElement(*key));
          } catch (const std::exception& e) {
            {
              std::lock_guard lock(mu);
              // Only the first message is kept, since later ones may merely follow from the stop
              // it caused.
              if (firstError.empty()) firstError = *key + ": " + e.what();
            }
            child.request_stop();
          }
        }
      });
    }
    for (const std::string& k : keys) {
      if (copyCtx.done() || !queue.send(k, child.get_token())) break;
    }
    queue.close();
  }
  if (!firstError.empty())
    throw Error("Umzug abgebrochen, Ziel des Kunden NICHT umgestellt: " + firstError);
  // A cancel without a worker error leaves the manifest short; the job ends here as cancelled
  // instead of failing the completeness check.
  ctx.check();

  // The workers append in the order they finish. Sorting makes the manifest and its digest
  // independent of that order.
  std::sort(manifest.begin(), manifest.end(),
            [](const mbMigEntry& a, const mbMigEntry& b) { return a.Key < b.Key; });
  int64_t total = 0;
  for (const mbMigEntry& e : manifest) total += e.Size;

  // A fresh listing, because the one taken before the copying cannot show the new objects.
  std::set<std::string> after;
  for (std::string& k : dst->List(ctx, prefix)) after.insert(std::move(k));
  int64_t missing = 0;
  for (const mbMigEntry& e : manifest) missing += after.count(e.Key) ? 0 : 1;
  migResult(job, "copied", copied.load());
  migResult(job, "skippedExisting", skipped.load());
  migResult(job, "bytes", total);
  migResult(job, "missingInTarget", missing);
  // Both conditions are needed: with 10 keys and 9 entries, all nine may be in the target and
  // missing is 0, yet one object was never confirmed.
  if (missing > 0 || manifest.size() != keys.size()) {
    throw Error(fmt::format(
        "Vollständigkeitsprüfung fehlgeschlagen ({} fehlen) – Ziel NICHT umgestellt", missing));
  }

  const std::string digest = mbMigDigest(manifest);
  migResult(job, "manifestSha256", digest);
  migResult(job, "verified", int64_t(manifest.size()));
  try {
    // The area and the time in the name, as in "umzug-archiv-20240506T070809.enc", keep the
    // records of separate moves apart.
    svc.writeEnc(cid, "umzug-" + area + "-" + migStamp(svc.clock()) + ".enc",
                 mbMigManifestJSON(manifest));
  } catch (const std::exception& e) {
    // Every object is confirmed in the target, so the move stands without its record; the
    // operator learns that the proof is missing.
    job.warn(std::string("Umzug: Manifest nicht geschrieben: ") + e.what());
  }

  // updateTenant returns false both when the customer is gone and when the callback declines; this
  // flag tells the two apart and is therefore tested first.
  bool booked = true;
  const bool switched = svc.updateTenant(cid, [&](mbTenant& copy) {
    if (area == "archiv") {
      // Checked again because the copy phase can take long and the module may have been removed
      // since `t` was read.
      if (!copy.Mail) {
        booked = false;
        return false;
      }
      copy.Mail->Storage = target;
    } else {
      copy.Storage = target;
    }
    copy.Updated = svc.clock().utc();
    return true;
  });
  if (!booked) throw Error("Zusatzmodul nicht gebucht");
  if (!switched) throw Error("Kunde nicht mehr vorhanden");
  // The archive lock also covers the switch, so no holder of it can write between the last copy
  // and the new record. When something throws earlier, the destructor releases it.
  if (arcLock.owns_lock()) arcLock.unlock();

  try {
    svc.audit(cid, "storage.migrate", job.Actor,
              fmt::format("Speicherumzug {}: {} Objekte, {}, geprüft (SHA-256); neues Ziel {}; "
                          "bisheriges Ziel unverändert",
                          area, manifest.size(), mbSize(total), dst->Name()));
  } catch (const std::exception&) {
    // Logged by audit; the switch has happened and is what the job reports.
  }
  migResult(job, "switched", true);
}

// Job kind and audit kind share the name "umzug"; without the workload entry the registry has no
// function to run for it.
void mbRegisterMigrate(mbRegistry& r) {
  r.workloads["umzug"] = runMigrate;
  r.auditKinds.insert("umzug");
}

}  // namespace pelkar
