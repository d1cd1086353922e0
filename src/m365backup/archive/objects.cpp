// The archive's objects in the storage: keys, writes with their locks, lock records, holds,
// extensions, deletion, and reading a message back.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "m365backup/archive/core.h"
#include "m365backup/backend/s3.h"
#include "m365backup/backend/store.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/keys.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

constexpr std::string_view kSidecar = ".sperre";

// The file of a lock record on the local store, refused as the store refuses a key.
std::string objSidecarPath(const mbStorageCfg& cfg, const std::string& key) {
  mbCheckLocalKey(key);
  return joinPath(cfg.Path, key + std::string(kSidecar));
}

bool objIsLocal(const mbStorageCfg& cfg) {
  return cfg.Kind.empty() || cfg.Kind == "local";
}

}  // namespace

std::string mbArc::objKey(const mbArcEntry& e, std::string_view ext) const {
  const std::string month = mbArcMonth(e.Date);
  return prefix + "mail/" + month.substr(0, 4) + "/" + month.substr(5, 2) + "/" + e.SHA +
         std::string(ext);
}

void mbArc::put(const CancelCtx& ctx, const std::string& key, std::string_view data, bool hold,
                const Time& until) {
  if (beforePut) beforePut(key);
  const Time now = svc->clock().utc();
  const Time end = mbArcEffectiveUntil(until, now, testDays);
  if (s3) {
    // A message whose retention ended already (old mail, a short rule) is still archived: a
    // locked store takes no past date, so it gets the shortest lock from now. Its entry keeps
    // the retention end the rules gave.
    s3->PutLocked(ctx, key, data, hold, std::max(end, now.add(kMbArcMinLock)));
    return;
  }
  st->Put(ctx, key, data);
  putSidecar(ctx, key, mbLockInfoJSON(mbLockInfo{end, hold}));
}

void mbArc::putSidecar(const CancelCtx& ctx, const std::string& key, std::string_view record) {
  if (!objIsLocal(cfg)) {
    st->Put(ctx, key + std::string(kSidecar), record);
    return;
  }
  const std::string path = objSidecarPath(cfg, key);
  svc->fs.createDirs(dirName(path), 0700);
  // The store leaves its files read-only; the record is the one file here that changes.
  (void)::chmod(path.c_str(), 0600);
  writeFileAtomic(svc->fs, path, record, 0600);
}

mbLockInfo mbArc::lockInfo(const CancelCtx& ctx, const std::string& key) {
  if (s3) return {};
  try {
    if (objIsLocal(cfg)) return mbParseLockInfo(svc->fs.readFile(objSidecarPath(cfg, key)));
    return mbParseLockInfo(st->Get(ctx, key + std::string(kSidecar)));
  } catch (const std::exception&) {
    return {};
  }
}

void mbArc::setHold(const CancelCtx& ctx, const std::string& key, bool on) {
  if (s3) {
    s3->SetLegalHold(ctx, key, on);
    return;
  }
  mbLockInfo l = lockInfo(ctx, key);
  l.Hold = on;
  putSidecar(ctx, key, mbLockInfoJSON(l));
}

void mbArc::extend(const CancelCtx& ctx, const std::string& key, const Time& until) {
  if (s3) {
    // A retention in governance mode could be shortened by this call; the archive's never is.
    if (s3->objectRetention(ctx, key).until >= until) return;
    s3->Extend(ctx, key, until);
    return;
  }
  mbLockInfo l = lockInfo(ctx, key);
  if (until > l.Until) l.Until = until;
  putSidecar(ctx, key, mbLockInfoJSON(l));
}

void mbArc::del(const CancelCtx& ctx, const std::string& key) {
  const Time now = svc->clock().utc();
  Time until;
  bool hold = false;
  if (s3) {
    try {
      const mbObjectRetention r = s3->objectRetention(ctx, key);
      until = r.until;
      hold = r.hold;
    } catch (const Error& e) {
      throw Error(std::string("Sperrstatus nicht lesbar: ") + e.what(), e.code());
    }
  } else {
    const mbLockInfo l = lockInfo(ctx, key);
    until = l.Until;
    hold = l.Hold;
  }
  if (hold) throw Error("Löschsperre (Legal Hold) aktiv");
  if (until > now) throw Error("gesperrt bis " + mbArcDayDE(until));
  if (!s3) {
    try {
      if (objIsLocal(cfg)) {
        svc->fs.remove(objSidecarPath(cfg, key));
      } else {
        st->Delete(ctx, key + std::string(kSidecar));
      }
    } catch (const std::exception&) {
    }
  }
  st->Delete(ctx, key);
}

std::string mbArc::dekOf(const mbArcEntry& e) const {
  if (e.DEK.empty()) throw Error("Schlüssel der Nachricht vernichtet (Kryptolöschung)");
  std::optional<std::string> wrapped = base64Decode(e.DEK);
  if (!wrapped) throw Error("Schlüssel der Nachricht nicht lesbar");
  return mbOpen(ak, *wrapped, "dek|" + e.SHA);
}

std::string mbArc::raw(const CancelCtx& ctx, const mbArcEntry& e) {
  const std::string dek = dekOf(e);
  const std::string sealed = st->Get(ctx, objKey(e, ".eml"));
  std::string plain = mbArcOpenObj(dek, sealed, "eml", e.SHA);
  if (sha256Hex(plain) != e.SHA) throw Error("Prüfsumme stimmt nicht (Nachricht verändert)");
  return plain;
}

std::string mbArcSealObj(std::string_view dek, std::string_view data, std::string_view kind,
                         std::string_view sha, std::string_view level) {
  return mbSeal(dek, mbCompress(data, level), fmt::format("{}2|{}", kind, sha));
}

std::string mbArcOpenObj(std::string_view dek, std::string_view sealed, std::string_view kind,
                         std::string_view sha) {
  std::string payload;
  try {
    payload = mbOpen(dek, sealed, fmt::format("{}2|{}", kind, sha));
  } catch (const std::exception&) {
    try {
      return mbOpen(dek, sealed, fmt::format("{}|{}", kind, sha));
    } catch (const std::exception&) {
      throw Error("Entschlüsselung fehlgeschlagen");
    }
  }
  return mbDecompress(payload);
}

}  // namespace pelkar
