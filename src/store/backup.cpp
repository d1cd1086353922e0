#include "store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file_copy.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/executable.h"
#include "platform/restrict_dir.h"
#include "store/attachments.h"
#include "store/crypt.h"
#include "store/document.h"
#include "store/recovery.h"
#include "store/store.h"

namespace pelkar {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLogFolder = "protokoll";
// Two installations whose backups meet in one folder never collide on more than a few
// seconds; a longer run of taken names means something else fills the folder.
constexpr int kMaxNameTries = 60;

// How to put the snapshot back, with this program's own name.
std::string restoreHint() {
  return fmt::format(
      "Wiederherstellung: {0} sicherung-wiederherstellen --von <dieser Ordner>; auf neuem "
      "Rechner danach {0} schluessel-wiederherstellen --code <Wiederherstellungsschlüssel>",
      executableName());
}

struct tm localParts(const Time& t) {
  struct tm parts {};
  time_t s = time_t(t.sec);
  localtime_r(&s, &parts);
  return parts;
}

std::string snapshotName(const Time& t) {
  const struct tm p = localParts(t);
  return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                     p.tm_hour, p.tm_min, p.tm_sec);
}

std::string asideStamp(const Time& t) {
  const struct tm p = localParts(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                     p.tm_hour, p.tm_min, p.tm_sec);
}

std::error_code sysCode(int err) {
  return std::error_code(err, std::generic_category());
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

bool isFile(const std::string& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// The regular files below `root` as paths relative to it ("<object>/<attachment>").
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    out.push_back(stdfs::relative(it->path(), root, fec).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The attachment files a snapshot's manifest names; nothing when it names none readable.
std::optional<std::set<std::string>> manifestFiles(const std::string& snapshot) {
  try {
    const Json j = parseJson(readFile(joinPath(snapshot, kManifest)));
    const Json* list = memberArray(j, "attachments");
    if (!list) return std::nullopt;
    std::set<std::string> out;
    for (const Json& v : *list) {
      if (v.is_string()) out.insert(v.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool complete(const std::string& snapshot) {
  return isFile(joinPath(snapshot, kManifest));
}

// The installation a snapshot folder names: its manifest's, else (a snapshot still being
// made, or cut short) its owner file's; "" when neither names one, as every snapshot of an
// earlier version.
std::string ownerOf(const std::string& snapshot) {
  try {
    const Json j = parseJson(readFile(joinPath(snapshot, kManifest)));
    const std::string* id = memberString(j, kManifestInstallation);
    return id ? *id : std::string();
  } catch (const std::exception&) {
  }
  try {
    return std::string(trimSpace(readFile(joinPath(snapshot, kSnapshotOwner))));
  } catch (const std::exception&) {
    return "";
  }
}

// The pool path "<object>/<attachment>" of an attachment entry, or "" when its ids could
// not name a file there.
std::string poolPath(const std::string& objectID, const std::string& attachmentID) {
  if (!validObjectFolder(objectID) || !validObjectFolder(attachmentID)) return "";
  return objectID + "/" + attachmentID;
}

void removeEmptyFolders(const std::string& root) {
  std::error_code ec;
  std::vector<stdfs::path> folders;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_directory(fec)) folders.push_back(it->path());
  }
  std::sort(folders.rbegin(), folders.rend());  // deepest first
  for (const auto& f : folders) {
    std::error_code fec;
    if (stdfs::is_empty(f, fec)) stdfs::remove(f, fec);
  }
}

}  // namespace

struct Backups::Checked {
  BackupResult result;
  std::vector<std::string> files;  // pool paths of the snapshot's attachment entries
};

Json backupResultJson(const BackupResult& r) {
  Json j = Json::object();
  j["snapshot"] = r.Snapshot;
  j["at"] = formatRFC3339Nano(r.At);
  j["objects"] = r.Objects;
  j["attachments"] = r.Attachments;
  j["newFiles"] = r.NewFiles;
  j["bytes"] = r.Bytes;
  j["verified"] = r.Verified;
  if (!r.Problem.empty()) j["problem"] = r.Problem;
  return j;
}

std::string installationID(std::string_view dataKey) {
  return hexEncode(subKey(dataKey, "installation").substr(0, 8));
}

std::vector<std::string> listSnapshots(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_directory(fec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() == 17 && name[4] == '-' && name[10] == '_') out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool isSystemFolder(const std::string& path) {
  std::error_code ec;
  stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
  const std::string s = cleanPath(p.string());
  static const char* const kSystem[] = {"/",     "/bin",   "/boot",  "/dev",      "/etc",   "/home",
                                        "/lib",  "/lib32", "/lib64", "/mnt",      "/media", "/opt",
                                        "/proc", "/root",  "/run",   "/sbin",     "/srv",   "/sys",
                                        "/tmp",  "/usr",   "/var",   "/usr/local"};
  for (const char* sys : kSystem) {
    if (s == sys) return true;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    if (s == cleanPath(home)) return true;
  }
  return false;
}

Backups::Backups(Store& store) : store_(store), installation_(installationID(store.key())) {}

bool Backups::owns(const std::string& snapshot) const {
  const std::string owner = ownerOf(snapshot);
  return owner.empty() || owner == installation_;
}

std::vector<std::string> Backups::snapshots(const std::string& dir) const {
  std::vector<std::string> own;
  for (std::string& name : listSnapshots(dir)) {
    if (owns(joinPath(dir, name))) own.push_back(std::move(name));
  }
  return own;
}

std::string Backups::backupDir(const Tx& tx) const {
  std::string dir(trimSpace(tx.SettingStr("backupDir", "")));
  if (dir.empty()) dir = joinPath(dirName(cleanPath(store_.dir())), kBackupFolder);
  return dir;
}

std::string Backups::backupDir() const {
  return store_.Read([&](const Tx& tx) { return backupDir(tx); });
}

Backups::Checked Backups::check(const std::string& snapshot) const {
  Checked c;
  BackupResult& r = c.result;
  r.Snapshot = snapshot;
  std::string bytes;
  try {
    bytes = readFile(joinPath(snapshot, DataDir::kDb));
  } catch (const std::exception&) {
    r.Problem = "Datenbankdatei fehlt";
    return c;
  }
  std::string plain;
  try {
    plain = decryptFileBytes(store_.key(), bytes, kDbPurpose);
  } catch (const std::exception& e) {
    r.Problem = e.what();
    return c;
  }
  Data d;
  try {
    d = decodeData(plain);
  } catch (const std::exception& e) {
    r.Problem = std::string("Datenbank nicht lesbar: ") + e.what();
    return c;
  }
  r.Objects = int64_t(d.Objects.size());
  const std::string pool = joinPath(dirName(cleanPath(snapshot)), DataDir::kAttachments);
  int64_t missing = 0;
  std::string example;
  for (const auto& [id, o] : d.Objects) {
    for (const Attachment& a : o.Attachments) {
      ++r.Attachments;
      const std::string rel = poolPath(id, a.ID);
      if (!rel.empty()) c.files.push_back(rel);
      if (rel.empty() || !isFile(joinPath(pool, rel))) {
        if (missing++ == 0) example = a.Name;
      }
    }
  }
  if (missing > 0) {
    r.Problem = fmt::format("{} Anhänge fehlen in der Sicherung (z. B. {})", missing, example);
  } else {
    r.Verified = true;
  }
  return c;
}

BackupResult Backups::verify(const std::string& snapshot) const {
  return check(snapshot).result;
}

bool Backups::tryStartDaily() {
  bool expected = false;
  return daily_.compare_exchange_strong(expected, true);
}

void Backups::endDaily() {
  daily_.store(false);
}

bool Backups::dailyDue(const Tx& tx, const Time& now) {
  const int64_t hour = tx.SettingInt("backupHour", 2);
  if (hour < 0 || hour > 23) return false;
  const struct tm today = localParts(now);
  if (today.tm_hour < hour) return false;
  const auto it = tx.D().Settings.find(std::string_view("backupLast"));
  if (it != tx.D().Settings.end() && it->second.is_object()) {
    if (const std::string* at = memberString(it->second, "at")) {
      if (auto t = parseRFC3339(*at)) {
        const struct tm last = localParts(*t);
        if (last.tm_year == today.tm_year && last.tm_yday == today.tm_yday) return false;
      }
    }
  }
  return true;
}

BackupResult Backups::create(std::string_view reason) {
  std::lock_guard lock(mu_);
  running_ = true;
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{running_};

  store_.Save();
  const std::string dir = backupDir();
  if (isSystemFolder(dir)) {
    throw Error(fmt::format("Sicherungsordner nicht zulässig: {} ist ein Systemordner", dir));
  }
  const Time start = store_.Read([](const Tx& tx) { return tx.now(); });
  const bool dirExisted = isDir(dir);
  std::string snapshot;
  try {
    snapshot = makeSnapshotFolder(dir, start);
  } catch (const Error& e) {
    throw Error(std::string("Sicherungsordner nicht beschreibbar: ") + e.what(), e.code());
  }
  // Only what this program made is restricted: a folder the administrator named keeps the
  // rights it was given.
  for (const std::string& own : {dirExisted ? std::string() : dir, snapshot}) {
    if (own.empty()) continue;
    try {
      restrictDir(own);
    } catch (const std::exception&) {
    }
  }

  const DataDir& data = store_.dataDir();
  copyFile(data.file(DataDir::kDb), joinPath(snapshot, DataDir::kDb));
  try {
    copyFile(data.file(kRecoveryFile), joinPath(snapshot, kRecoveryFile));
  } catch (const std::exception&) {
  }
  {
    std::vector<std::string> months;
    std::error_code ec;
    for (stdfs::directory_iterator it(data.file(kLogFolder), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code fec;
      if (it->is_regular_file(fec)) months.push_back(it->path().filename().string());
    }
    std::sort(months.begin(), months.end());
    for (const std::string& m : months) {
      try {
        copyFile(joinPath(data.file(kLogFolder), m), joinPath(joinPath(snapshot, kLogFolder), m));
      } catch (const std::exception&) {
      }
    }
  }

  BackupResult r;
  const std::string pool = joinPath(dir, DataDir::kAttachments);
  const bool poolExisted = isDir(pool);
  const std::string source = data.file(DataDir::kAttachments);
  for (const std::string& rel : filesBelow(source)) {
    if (rel.ends_with(".tmp")) continue;  // still being written; the next backup takes it
    const std::string from = joinPath(source, rel), to = joinPath(pool, rel);
    std::error_code e1, e2;
    const auto have = stdfs::file_size(to, e1), want = stdfs::file_size(from, e2);
    if (!e1 && !e2 && have == want) continue;
    try {
      copyFile(from, to);
      ++r.NewFiles;
    } catch (const std::exception&) {
    }
  }
  if (!poolExisted && isDir(pool)) {
    try {
      restrictDir(pool);
    } catch (const std::exception&) {
    }
  }

  std::string db;
  try {
    db = readFile(joinPath(snapshot, DataDir::kDb));
  } catch (const std::exception&) {
  }
  Checked c = check(snapshot);
  r.Snapshot = snapshot;
  r.At = start;
  r.Bytes = int64_t(db.size());
  r.Objects = c.result.Objects;
  r.Attachments = c.result.Attachments;
  r.Verified = c.result.Verified;
  r.Problem = c.result.Problem;

  // The manifest comes last: a snapshot folder without one was cut short, and does not
  // count as a kept snapshot.
  {
    Json m = Json::object();
    m["app"] = fmt::format("{} {}", kProductName, kVersion);
    std::sort(c.files.begin(), c.files.end());
    m["attachments"] = c.files;
    m["created"] = formatRFC3339Nano(start);
    m["hinweis"] = restoreHint();
    m[std::string(kManifestInstallation)] = installation_;
    m["reason"] = std::string(reason);
    m["sha256"] = sha256Hex(db);
    m["size"] = r.Bytes;
    try {
      writeFileAtomic(joinPath(snapshot, kManifest), m.dump(2));
    } catch (const std::exception&) {
    }
  }

  // A failed check never pushes out a good snapshot.
  if (r.Verified) prune(dir, baseName(snapshot));

  store_.Write([&](Tx& tx) {
    Json last = Json::object();
    last["at"] = formatRFC3339Nano(start);
    last["snapshot"] = snapshot;
    last["objects"] = r.Objects;
    last["attachments"] = r.Attachments;
    last["verified"] = r.Verified;
    last["problem"] = r.Problem;
    last["bytes"] = r.Bytes;
    tx.Settings()["backupLast"] = std::move(last);
  });
  return r;
}

std::string Backups::makeSnapshotFolder(const std::string& dir, const Time& start) const {
  realFS().createDirs(dir, 0700);
  for (int i = 0; i < kMaxNameTries; ++i) {
    const std::string path = joinPath(dir, snapshotName(start.add(std::chrono::seconds(i))));
    if (::mkdir(path.c_str(), 0700) != 0) {
      const int err = errno;
      if (err != EEXIST) {
        throw Error(fmt::format("Anlegen des Ordners {}: {}", path, std::strerror(err)),
                    sysCode(err));
      }
      // A backup of this installation in the same second is replaced, as always; a folder
      // of another installation, or one whose owner it does not tell yet, is left to it.
      if (!isDir(path) || ownerOf(path) != installation_) continue;
    }
    // Named before anything else goes in, so that another installation's pruning never
    // takes this folder for one of its own that was cut short.
    try {
      writeFileAtomic(joinPath(path, kSnapshotOwner), installation_);
    } catch (const std::exception&) {
    }
    return path;
  }
  throw Error(fmt::format("kein freier Name für einen Sicherungsstand in {}", dir));
}

void Backups::prune(const std::string& dir, const std::string& current) {
  int64_t keep = store_.Read([](const Tx& tx) { return tx.SettingInt("backupKeep", 14); });
  if (keep < 3) keep = 3;
  std::vector<std::string> done;    // this installation's complete snapshots
  std::vector<std::string> others;  // every other installation's complete ones
  bool othersUnfinished = false;
  for (const std::string& name : listSnapshots(dir)) {
    const std::string path = joinPath(dir, name);
    const bool own = owns(path);
    std::error_code ec;
    if (complete(path)) {
      (own ? done : others).push_back(name);
    } else if (!own) {
      othersUnfinished = true;  // perhaps being filled right now
    } else if (name < current) {
      // Cut short by an earlier failure or a stop; this installation's backups run one at
      // a time, so none is still being filled.
      stdfs::remove_all(path, ec);
    }
  }
  while (int64_t(done.size()) > keep) {
    std::error_code ec;
    stdfs::remove_all(joinPath(dir, done.front()), ec);
    done.erase(done.begin());
  }

  // Pool files that no kept snapshot references would come back with a restore. The pool
  // is shared with every installation that backs up into this folder: what their snapshots
  // reference stays, and while one of them may be copying files in, everything does; so
  // does everything when a kept snapshot does not say what it references.
  if (othersUnfinished) return;
  done.insert(done.end(), others.begin(), others.end());
  std::set<std::string> used;
  for (const std::string& name : done) {
    auto files = manifestFiles(joinPath(dir, name));
    if (!files) return;
    used.insert(files->begin(), files->end());
  }
  const std::string pool = joinPath(dir, DataDir::kAttachments);
  for (const std::string& rel : filesBelow(pool)) {
    if (used.count(rel)) continue;
    std::error_code ec;
    stdfs::remove(joinPath(pool, rel), ec);
  }
  removeEmptyFolders(pool);
}

void restoreBackup(const std::string& snapshot, const std::string& dataDir,
                   const MasterKeys& keys) {
  const std::string snapDb = joinPath(snapshot, DataDir::kDb);
  if (!isFile(snapDb)) throw Error("kein gültiger Sicherungsstand (data.enc fehlt)");
  DataDir dir(dataDir, keys);
  dir.claim("sicherung-wiederherstellen");

  // Which attachments the snapshot references: from its database when this directory's
  // key opens it, else from its manifest; a snapshot that tells neither gets the pool.
  std::optional<std::set<std::string>> refs;
  if (dir.fs().exists(dir.file(DataDir::kDataKey))) {
    const std::string key = readKeyFile(dir, DataDir::kDataKey);
    try {
      const Data d = decodeData(decryptFileBytes(key, readFile(snapDb), kDbPurpose));
      refs.emplace();
      for (const auto& [id, o] : d.Objects) {
        for (const Attachment& a : o.Attachments) {
          if (std::string rel = poolPath(id, a.ID); !rel.empty()) refs->insert(rel);
        }
      }
    } catch (const std::exception& e) {
      throw Error(
          fmt::format("Sicherungsstand passt nicht zum Datenschlüssel dieses "
                      "Datenordners ({}) – nichts geändert",
                      e.what()));
    }
  } else {
    refs = manifestFiles(snapshot);
  }

  const std::string stamp = std::string(kRestoredAside) + asideStamp(Time::now());
  for (std::string_view name : {DataDir::kDb, DataDir::kDbBackup}) {
    const std::string path = dir.file(name);
    if (!isFile(path)) continue;
    // The old backup goes aside with the old database: left in place, it would be what the
    // server falls back to whenever the restored file cannot be read.
    if (::rename(path.c_str(), (path + stamp).c_str()) != 0) {
      throw Error(fmt::format("{} nicht beiseitegelegt: {}", name, std::strerror(errno)),
                  sysCode(errno));
    }
  }
  copyFile(snapDb, dir.file(DataDir::kDb));
  if (!isFile(dir.file(kRecoveryFile))) {
    try {
      copyFile(joinPath(snapshot, kRecoveryFile), dir.file(kRecoveryFile));
    } catch (const std::exception&) {
    }
  }
  for (const std::string& m : filesBelow(joinPath(snapshot, kLogFolder))) {
    const std::string target = joinPath(dir.file(kLogFolder), m);
    if (isFile(target)) continue;
    try {
      copyFile(joinPath(joinPath(snapshot, kLogFolder), m), target);
    } catch (const std::exception&) {
    }
  }
  const std::string pool = joinPath(dirName(cleanPath(snapshot)), DataDir::kAttachments);
  for (const std::string& rel : filesBelow(pool)) {
    if (rel.ends_with(".tmp")) continue;
    if (refs && !refs->count(rel)) continue;
    const std::string target = joinPath(dir.file(DataDir::kAttachments), rel);
    if (isFile(target)) continue;
    copyFile(joinPath(pool, rel), target);
  }
}

}  // namespace pelkar
