#pragma once
// Attachment files: the contents of an object's attachments, one file each below
// "anhaenge/<object id>/<attachment id>" in the data directory, in the encrypted-file format
// under a purpose that binds the file to its folder and name (a file moved elsewhere no
// longer opens). The Attachment record inside the object is written by the caller in a
// transaction; these functions only touch files, take no store lock and may run on any
// thread. Failures throw Error (file-system failures keep their code, notFound() for a
// missing file).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stream.h"
#include "store/data_dir.h"

namespace pelkar {

// Whether an id may name an attachment file: exactly 20 lower-case hexadecimal characters,
// the form newID gives. Everything else ("", ".", "..", folder parts) is refused before
// any path is formed.
bool validAttachmentID(std::string_view id);
// Whether an object id may be used as one folder name: not empty, not "." or "..", no "/"
// and no NUL.
bool validObjectFolder(std::string_view id);

// "anhaenge/<object id>" inside the directory.
std::string attachDir(const DataDir& dir, std::string_view objectID);
// kAttachLabel + "/" + object id + "/" + attachment id.
std::string attachAAD(std::string_view objectID, std::string_view attachmentID);

// Encrypts `contents` under the data key and writes the file atomically (0600; the folder
// 0700 when new). An earlier file of the same name stays untouched on failure. Throws
// Error "ungültige Anhangs-ID" for ids refused above.
void writeAttachment(const DataDir& dir, std::string_view key, std::string_view objectID,
                     std::string_view attachmentID, std::string_view contents);
// The same for contents read piece by piece from `source` (until it gives 0), encrypted and
// written as they are read: memory stays small however large the file.
void writeAttachmentFrom(const DataDir& dir, std::string_view key, std::string_view objectID,
                         std::string_view attachmentID, const ChunkSource& source);
// The contents: decrypted, or as they lie for a plain file of an earlier version.
std::string readAttachment(const DataDir& dir, std::string_view key, std::string_view objectID,
                           std::string_view attachmentID);
// The same for a path "…/<object id>/<attachment id>" (the purpose comes from its last two
// elements).
std::string readAttachmentPath(FileSystem& fs, std::string_view key, const std::string& path);

// Encrypts every plain attachment file of an earlier version in place (names ending in
// ".tmp" are passed over). Returns how many it encrypted; `error` is set, and the walk
// stopped, when one could not be encrypted or rewritten. A missing "anhaenge" gives 0.
struct MigrateResult {
  size_t encrypted = 0;
  std::string error;
};
MigrateResult migrateAttachments(const DataDir& dir, std::string_view key);

// Destroys the attachment folders of these objects: each file overwritten with zeros and
// deleted (wipeFile), then the folder removed with whatever is left. Ids that are no valid
// folder name are passed over; every failure is ignored.
void removeAttachments(const DataDir& dir, const std::vector<std::string>& objectIDs);

}  // namespace pelkar
