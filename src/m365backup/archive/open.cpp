// Opening a customer's archive: the lock table, its store, the opened archive's month shards
// and its saving.

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/fs.h"
#include "m365backup/archive/core.h"
#include "m365backup/backend/s3.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/keys.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

// ---- the lock table ----

mbArcLockEntry& mbArcLock(mbService& svc, const std::string& customer) {
  std::lock_guard lock(svc.arcLocksMu);
  std::unique_ptr<mbArcLockEntry>& e = svc.arcLocks[customer];
  if (!e) e = std::make_unique<mbArcLockEntry>();
  return *e;
}

bool mbArc::changedSinceOpen() const {
  return mbArcLock(*svc, cid).gen.load() != gen;
}

// ---- the service's entries ----

mbStorageCfg mbService::arcStoreCfg(const mbStorageCfg& mailStorage) const {
  mbStorageCfg cfg = mailStorage;
  if (cfg.Kind.empty() || cfg.Kind == "local") {
    cfg.Kind = "local";
    // Apart from the repository's root, so that neither side's listing sees the other.
    if (cfg.Path.empty()) cfg.Path = joinPath(dataDir, "archiv-speicher");
  } else if (cfg.Kind == "s3" && !cfg.LockMode.empty()) {
    if (cfg.LockDays <= 0) cfg.LockDays = 35;
    if (const int64_t days = mbArcTestDaysFor(cfg); days > 0) cfg.LockDays = days;
  }
  cfg.area = "archiv";
  return cfg;
}

bool mbService::arcExists(const std::string& customer) {
  return fs.exists(joinPath(tdir(customer), std::string(kMbArcKeysFile)));
}

// The archive over the store of `cfg`, for writing objects before the archive can be opened.
std::unique_ptr<mbArc> mbArcBare(mbService& svc, const std::string& cid, const mbStorageCfg& cfg) {
  auto a = std::make_unique<mbArc>();
  a->svc = &svc;
  a->cid = cid;
  a->cfg = cfg;
  a->st = mbOpenStore(svc.dataDir, cfg);
  a->s3 = std::dynamic_pointer_cast<mbS3Store>(a->st);
  a->prefix = mbSafeName(cid) + "/";
  a->testDays = mbArcTestDaysFor(cfg);
  return a;
}

void mbArcWriteState(mbService& svc, const std::string& cid, const mbArcState& st) {
  svc.writeEnc(cid, kMbArcStateFile, mbArcStateJSON(st));
  ++mbArcLock(svc, cid).gen;
}

std::unique_ptr<mbArc> mbService::arcOpen(const CancelCtx&, const mbTenant& t) {
  if (!t.Mail) throw Error("Zusatzmodul nicht gebucht");
  const std::string& cid = t.CustomerID;
  mbArcKeys keys;
  try {
    keys = mbParseArcKeys(readEnc(cid, kMbArcKeysFile));
  } catch (const std::exception&) {
    throw Error("GoBD-Archiv für diesen Kunden nicht angelegt");
  }
  if (keys.AK.size() != 32) throw Error("GoBD-Archiv für diesen Kunden nicht angelegt");
  const int64_t gen = mbArcLock(*this, cid).gen.load();
  std::unique_ptr<mbArc> a = mbArcBare(*this, cid, arcStoreCfg(t.Mail->Storage));
  // The archive is set up: its folder vanishing is an unmounted disk, and the spool keeps its
  // messages rather than hand them to a new, empty archive.
  mbRequireRoot(*a->st);
  try {
    a->state = mbParseArcState(readEnc(cid, kMbArcStateFile));
  } catch (const Error& e) {
    throw Error(std::string("Archivzustand: ") + e.what(), e.code());
  }
  a->gen = gen;
  a->ak = keys.AK;
  a->sign = keys.Sign;
  if (keys.Sign.size() == 64) a->pub = keys.Sign.substr(32);
  const std::string& level = t.Policy.Compression;
  a->comp = std::find(kMbCompLevels.begin(), kMbCompLevels.end(), level) != kMbCompLevels.end()
                ? level
                : "best";
  a->years = t.Mail->Years == 0 ? 10 : t.Mail->Years;
  return a;
}

std::map<std::string, std::string> mbArcIndexKeys(const CancelCtx& ctx, mbStore& st,
                                                  const std::string& prefix) {
  const std::string base = prefix + "index/";
  std::map<std::string, std::string> out;
  for (const std::string& key : st.List(ctx, base)) {
    if (!key.starts_with(base) || key.ends_with(".sperre")) continue;
    const std::string rest = key.substr(base.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) continue;
    std::string& best = out[rest.substr(0, slash)];
    if (key > best) best = key;
  }
  return out;
}

std::vector<mbArcEntry>& mbArc::shard(const std::string& month) {
  auto it = shards.find(month);
  if (it != shards.end()) return it->second;
  std::vector<mbArcEntry> entries;
  if (beforeShardRead) beforeShardRead(month);
  try {
    entries = mbParseArcEntries(svc->readEnc(cid, "archiv/index/" + month + ".enc"));
  } catch (const std::exception&) {
    // A missing or unreadable shard counts as empty; its index copy still holds the month.
  }
  return shards.emplace(month, std::move(entries)).first->second;
}

mbArcEntry* mbArc::find(const std::string& sha) {
  auto it = state.ShaIdx.find(sha);
  if (it == state.ShaIdx.end()) return nullptr;
  for (mbArcEntry& e : shard(it->second)) {
    if (e.SHA == sha) return &e;
  }
  return nullptr;
}

void mbArc::save(const CancelCtx& ctx) {
  const std::vector<std::string> months(dirty.begin(), dirty.end());
  for (const std::string& month : months) {
    const std::vector<mbArcEntry>& entries = shard(month);
    const std::string json = mbArcEntriesJSON(entries);
    svc->writeEnc(cid, "archiv/index/" + month + ".enc", json);
    const std::string base = prefix + "index/" + month + "/";
    std::vector<std::string> older;
    try {
      older = st->List(ctx, base);
    } catch (const std::exception&) {
    }
    // A clock that stands still (or goes back) must not name an existing copy: the store
    // would keep that copy's bytes.
    Time at = svc->clock().utc();
    std::string key = base + mbArcStamp(at);
    while (!older.empty() && key <= older.back()) {
      at = at.add(std::chrono::nanoseconds(1));
      key = base + mbArcStamp(at);
    }
    try {
      if (beforePut) beforePut(key);
      st->Put(ctx, key, mbSeal(ak, json, "index|" + month));
    } catch (const Error& e) {
      throw Error(fmt::format("Index {} im Speicher: {}", month, e.what()), e.code());
    }
    for (const std::string& k : older) {
      if (k >= key) continue;
      try {
        st->Delete(ctx, k);
      } catch (const std::exception&) {
      }
    }
    dirty.erase(month);
  }
  writeState();
  for (const std::string& sha : fresh) {
    try {
      svc->fs.remove(joinPath(svc->tdir(cid), "archiv/offen/" + sha + ".enc"));
    } catch (const std::exception&) {
    }
  }
  fresh.clear();
}

void mbArc::writeState() {
  mbArcWriteState(*svc, cid, state);
  gen = mbArcLock(*svc, cid).gen.load();
}

}  // namespace pelkar
