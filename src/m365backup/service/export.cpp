// The emergency export of a repository. It needs nothing of the service's data folder: the
// store is opened with "." as base directory, the repository with the recovery code, and the
// export functions of the workloads come from a registry of its own.

#include "m365backup/service/export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/cancel.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/local_time.h"
#include "m365backup/backend/store.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// An unset variable comes back as the empty string, because building a std::string from the null
// pointer getenv returns would be undefined.
std::string emEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr std::string_view kExUsage = "--kunde, --code und --ziel angeben";

// "2025-03-03_0215_<unit name>" in safe form.
std::string exFolderName(const mbSnapshot& s) {
  // Flooring the local time to days gives its midnight, and the rest is the time of day: 02:15:40
  // on 3 March 2025 becomes the date 2025-03-03 and the clock 02:15:40, of which the name keeps
  // "0215".
  const date::local_seconds lt = toLocal(s.At);
  const date::local_days day = date::floor<date::days>(lt);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> hms{lt - day};
  // The safe form is taken of the whole name, because the unit name is free text and may hold
  // characters that don't belong in a folder name.
  return mbSafeName(fmt::format("{:04}-{:02}-{:02}_{:02}{:02}_{}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), s.UnitName));
}

// The item's path below the drive root, or nothing when an element ".." would lead out of
// the snapshot's folder (or the path names no file at all).
std::optional<std::string> exItemPath(const mbItemMap& items, const std::string& id) {
  // The path is built from the item map, so the id must be one of its keys. Leading slashes are
  // dropped to keep the result relative to the export folder.
  std::string path = mbItemPath(items, id);
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) return std::nullopt;
  size_t from = 0;
  for (;;) {
    // Elements are compared whole: "a/../b" yields "a", then ".." and is refused, while "a..b" is
    // one ordinary element. The last element has no slash after it, so its length is npos, which
    // substr takes as "to the end".
    const size_t end = path.find('/', from);
    if (std::string_view(path).substr(from, end == std::string::npos ? end : end - from) == "..")
      return std::nullopt;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return path;
}

// The backed-up modification time, also as access time; a file keeps its times when this
// fails.
void exSetTimes(const std::string& path, const std::string& mod) {
  // A modification time that is missing or doesn't parse leaves the file with the times of its
  // writing; the export doesn't fail over it.
  const std::optional<Time> t = parseRFC3339(mod);
  if (!t) return;
  // utimensat expects the access time first and the modification time second; both get the same
  // value.
  const timespec ts[2] = {{time_t(t->sec), long(t->nsec)}, {time_t(t->sec), long(t->nsec)}};
  (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace

void mbExportDrive(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& s, const std::string& dir,
                   int64_t& files) {
  FileSystem& fs = realFS();
  // The whole map is needed, not just the files, since an item's path is worked out from the map
  // by its id.
  const mbItemMap items = DriveItems(repo, ctx, s);
  for (const auto& [id, it] : items) {
    // Folders are not created for their own sake. They appear through the paths of the files in
    // them, so an empty folder leaves no trace in the export.
    if (it.Folder) continue;
    // A file whose content was never stored is left out; an empty one is written empty.
    if (it.Chunks.empty() && it.Size > 0) continue;
    const std::optional<std::string> rel = exItemPath(items, id);
    if (!rel) continue;
    // Cancellation is looked at before the file is created, so a cancelled export doesn't leave an
    // empty file for the next item.
    ctx.check();
    const std::string path = joinPath(dir, *rel);
    fs.createDirs(dirName(path), 0700);
    // A document for its reader: the caller's umask narrows 0666.
    std::unique_ptr<WritableFile> f = fs.create(path, 0666);
    // Chunks go to the file as they are read, so a large file is never held in memory as a whole.
    ReadFile(repo, ctx, it, [&f](std::string_view chunk) { f->append(chunk); });
    f->close();
    // This has to follow close(): data written out later would set the modification time to the
    // present again.
    exSetTimes(path, it.Mod);
    // Counted only once the file is closed. The counter is the caller's variable, so its value
    // survives an exception thrown by a later item.
    ++files;
  }
}

void mbExportConfig(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& s, const std::string& dir,
                    int64_t& files) {
  FileSystem& fs = realFS();
  // Unlike the drive export, this one creates its folder up front, so a configuration snapshot
  // without objects still leaves an empty folder.
  fs.createDirs(dir, 0700);
  Json areas;
  repo.GetJSON(ctx, s.Tree, areas);
  if (!areas.is_array()) return;
  for (const Json& a : areas) {
    if (!a.is_object()) continue;
    std::string key;
    readMember(a, "key", key);
    const Json* objs = findKeyFold(a, "objects");
    if (!objs || !objs->is_array()) continue;
    const std::string areaDir = joinPath(dir, mbSafeName(key));
    for (const Json& o : *objs) {
      if (!o.is_object()) continue;
      std::string id, name, blob;
      readMember(o, "id", id);
      readMember(o, "name", name);
      readMember(o, "blob", blob);
      ctx.check();
      const std::string raw = repo.GetBlob(ctx, blob);
      Json value;
      // Content that doesn't parse as JSON is written as null and the export goes on. The read of
      // the blob stands outside this try, so a blob that can't be read ends the export.
      try {
        value = parseJson(raw);
      } catch (const Error&) {
        value = nullptr;
      }
      try {
        fs.createDirs(areaDir, 0700);
      } catch (const Error&) {
        // Shows at the file's own write.
      }
      // The id is the tenant's: an Exchange identity may hold "/" or "\".
      std::unique_ptr<WritableFile> f =
          fs.create(joinPath(areaDir, mbSafeName(name + "_" + id + ".json")), 0600);
      f->append(jsonIndent(toJson(value), "  "));
      f->close();
      ++files;
    }
  }
}

int64_t mbExportRepo(const CancelCtx& ctx, mbRepo& repo, const std::string& snapshotID,
                     const std::string& target, const mbRegistry& reg) {
  // Declared outside the try so that the handler below can report how many files were finished
  // before the failure.
  int64_t files = 0;
  try {
    const mbSnapshotList list = repo.Snapshots(ctx);
    // The pointers refer into `list`, which must stay alive and unchanged until the export loop is
    // done.
    std::map<std::pair<std::string, std::string>, const mbSnapshot*> chosen;
    for (const mbSnapshot& s : list.snapshots) {
      if (!snapshotID.empty() && s.ID != snapshotID) continue;
      // A later entry replaces an earlier one of the same kind and unit, so the list's order
      // decides which snapshot is exported: the last one listed wins.
      chosen[{s.Kind, s.Unit}] = &s;
    }
    for (const auto& [unit, s] : chosen) {
      if (const mbWorkloadKind* w = reg.bySnapshot(s->Kind)) {
        w->exportTo(ctx, repo, *s, joinPath(target, exFolderName(*s)), files);
      }
    }
  } catch (const mbExportError&) {
    // This handler must come first. An mbExportError is also a std::exception, and the handler
    // below would wrap it again and replace its own count.
    throw;
  } catch (const std::exception& e) {
    throw mbExportError(e.what(), files);
  }
  return files;
}

mbStorageCfg mbEmergencyStorage(const mbArcEmergencyArgs& a, std::string area) {
  mbStorageCfg cfg;
  // The endpoint alone decides: once it is set, `speicher` is ignored. Only the exact value "1"
  // turns path style on.
  if (!a.endpoint.empty()) {
    cfg.Kind = "s3";
    cfg.Endpoint = a.endpoint;
    cfg.Bucket = a.bucket;
    cfg.Region = a.region;
    cfg.AccessKey = emEnv("S3_ACCESS_KEY");
    cfg.SecretKey = emEnv("S3_SECRET_KEY");
    cfg.PathStyle = emEnv("S3_PATHSTYLE") == "1";
  } else {
    cfg.Kind = "local";
    cfg.Path = a.speicher;
  }
  cfg.area = std::move(area);
  return cfg;
}

int mbEmergencyExport(const Words& args) {
  FlagSet flags("m365-backup notfall-export");
  mbArcEmergencyArgs a;
  std::string stand;
  flags.stringVar(&a.speicher, "speicher", "",
                  "lokales Repository-Verzeichnis (Wurzel, enthält <Kunde>/repo.json)");
  flags.stringVar(&a.endpoint, "s3-endpunkt", "", "S3-Endpunkt (statt --speicher)");
  flags.stringVar(&a.bucket, "s3-bucket", "", "S3-Bucket");
  flags.stringVar(&a.region, "s3-region", "eu-central-2", "S3-Region");
  flags.stringVar(&a.kunde, "kunde", "", "Kundennummer");
  flags.stringVar(&a.code, "code", "", "Wiederherstellungsschlüssel (XXXXX-XXXXX-…)");
  flags.stringVar(&a.ziel, "ziel", "", "Zielordner");
  flags.stringVar(&stand, "stand", "",
                  "Stand-ID (leer = jeweils letzter Stand je Laufwerk + Konfiguration)");
  // A value here means the command is already over, and it is the exit code.
  if (auto code = parseCommandFlags(flags, "m365-backup notfall-export", args)) return *code;

  const mbStorageCfg cfg = mbEmergencyStorage(a, "sicherung");
  // Checked before the store is opened. The storage options are not part of this check.
  if (a.kunde.empty() || a.code.empty() || a.ziel.empty()) throw Error(std::string(kExUsage));
  const CancelCtx ctx;
  // The customer number in safe form plus "/" is the prefix of the repository in the store, which
  // matches the layout <Kunde>/repo.json named in the option's help.
  std::unique_ptr<mbRepo> repo =
      mbRepoOpen(ctx, mbOpenStore(".", cfg), mbSafeName(a.kunde) + "/", std::nullopt, a.code);
  mbRegistry reg;
  // The registry starts empty, and mbExportRepo passes over kinds it can't find there. Without
  // these registrations the command would report 0 files.
  for (mbRegistration r : mbDefaultRegistrations()) r(reg);
  const int64_t files = mbExportRepo(ctx, *repo, stand, a.ziel, reg);
  std::printf("%s\n", fmt::format("{} Dateien exportiert nach {}", files, a.ziel).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace pelkar
