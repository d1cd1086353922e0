/*
 * Stores and opens attachment contents, each file encrypted under a purpose string built from its
 * folder and file name. Writers, readers and the migration all get that string from attachAAD; if
 * one of them formed it differently, its files would no longer open for the others. Reading and
 * migrating look at the data itself to tell encrypted from plain files. The functions that take an
 * object and an attachment id check both before a path is formed, while the migration and the
 * reader by path take the names from the path.
 */
#include "store/attachments.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/file_stream.h"
#include "base/fs.h"
#include "store/crypt.h"

namespace pelkar {
namespace {

namespace stdfs = std::filesystem;

void requireIDs(std::string_view objectID, std::string_view attachmentID) {
  if (!validObjectFolder(objectID) || !validAttachmentID(attachmentID)) {
    throw Error("ungültige Anhangs-ID");
  }
}

std::string openContents(std::string_view key, const std::string& data, std::string_view objectID,
                         std::string_view attachmentID) {
  if (!isEncrypted(data)) return data;
  return decryptFileBytes(key, data, attachAAD(objectID, attachmentID));
}

// The entries of a folder in name order; an unreadable folder gives none.
std::vector<stdfs::directory_entry> sortedEntries(const stdfs::path& folder) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  // An error midway ends the loop, and the entries read until then are still returned.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(*it);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

}  // namespace

bool validAttachmentID(std::string_view id) {
  if (id.size() != 20) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Without "/" the id stays a single path element. The backup applies this check to attachment ids
// too, which need not be hexadecimal there.
bool validObjectFolder(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string attachDir(const DataDir& dir, std::string_view objectID) {
  return joinPath(dir.file(DataDir::kAttachments), objectID);
}

std::string attachAAD(std::string_view objectID, std::string_view attachmentID) {
  std::string aad(kAttachLabel);
  aad += '/';
  aad += objectID;
  aad += '/';
  aad += attachmentID;
  return aad;
}

void writeAttachment(const DataDir& dir, std::string_view key, std::string_view objectID,
                     std::string_view attachmentID, std::string_view contents) {
  // Checked before createDirs, so a refused id leaves no folder behind.
  requireIDs(objectID, attachmentID);
  const std::string folder = attachDir(dir, objectID);
  dir.fs().createDirs(folder, 0700);
  // The contents are encrypted in full before the atomic write begins; if that throws, no file has
  // been touched, though the folder may be new.
  writeFileAtomic(dir.fs(), joinPath(folder, attachmentID),
                  encryptFileBytes(key, contents, attachAAD(objectID, attachmentID)));
}

void writeAttachmentFrom(const DataDir& dir, std::string_view key, std::string_view objectID,
                         std::string_view attachmentID, const ChunkSource& source) {
  requireIDs(objectID, attachmentID);
  const std::string folder = attachDir(dir, objectID);
  dir.fs().createDirs(folder, 0700);
  const std::string aad = attachAAD(objectID, attachmentID);
  writeFileAtomicWith(dir.fs(), joinPath(folder, attachmentID),
                      [&](WritableFile& f) { encryptFileStream(key, source, aad, f); });
}

std::string readAttachment(const DataDir& dir, std::string_view key, std::string_view objectID,
                           std::string_view attachmentID) {
  requireIDs(objectID, attachmentID);
  const std::string path = joinPath(attachDir(dir, objectID), attachmentID);
  return openContents(key, dir.fs().readFile(path), objectID, attachmentID);
}

// For ".../ab/0123456789abcdef0123" the object is "ab" and the attachment the last element; the
// file opens only if it was encrypted under these names.
std::string readAttachmentPath(FileSystem& fs, std::string_view key, const std::string& path) {
  const std::string name = baseName(path);
  const std::string object = baseName(dirName(path));
  return openContents(key, fs.readFile(path), object, name);
}

MigrateResult migrateAttachments(const DataDir& dir, std::string_view key) {
  MigrateResult r;
  // Folders first by name, each folder's files by name: the order of a recursive walk.
  std::vector<stdfs::path> pending{stdfs::path(dir.file(DataDir::kAttachments))};
  // Depth first: of folders a and b, b is pushed first, so a and everything below it is done
  // before b is popped.
  while (!pending.empty()) {
    const stdfs::path folder = pending.back();
    pending.pop_back();
    std::vector<stdfs::path> subfolders;
    for (const auto& e : sortedEntries(folder)) {
      std::error_code ec;
      if (e.is_directory(ec)) {
        subfolders.push_back(e.path());
        continue;
      }
      if (ec || !e.is_regular_file(ec)) continue;
      const std::string path = e.path().string();
      const std::string name = e.path().filename().string();
      // Encrypted now, it would be bound to the name with ".tmp" and would not open under its
      // final one.
      if (name.ends_with(".tmp")) continue;
      std::string data;
      // An unreadable file is skipped without being counted or reported, whereas a failed rewrite
      // ends the walk.
      try {
        data = dir.fs().readFile(path);
      } catch (const std::exception&) {
        continue;
      }
      // Makes the walk repeatable: a run after a stopped one passes over what is already done.
      if (isEncrypted(data)) continue;
      try {
        const std::string object = e.path().parent_path().filename().string();
        writeFileAtomic(dir.fs(), path, encryptFileBytes(key, data, attachAAD(object, name)));
      } catch (const std::exception& ex) {
        // Files rewritten so far stay encrypted: a failure at the third plain file returns a count
        // of 2 with the error.
        r.error = ex.what();
        return r;
      }
      ++r.encrypted;
    }
    // Visited in ascending order: the stack takes them last-first.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
  }
  return r;
}

void removeAttachments(const DataDir& dir, const std::vector<std::string>& objectIDs) {
  for (const std::string& id : objectIDs) {
    // An id of ".." would otherwise turn the removal on the folder above.
    if (!validObjectFolder(id)) continue;
    const stdfs::path folder(attachDir(dir, id));
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code fec;
      // Must come before remove_all, which only unlinks files and does not overwrite them.
      if (it->is_regular_file(fec)) wipeFile(dir.fs(), it->path().string());
    }
    stdfs::remove_all(folder, ec);
  }
}

}  // namespace pelkar
