#pragma once
// The data directory: its path, the file system its files are written through, the master
// keys that protect its key files and, once claimed, the claim that keeps every other
// process out. The names of its files are given here and nowhere else (docs/formats.md
// says what each holds).
//
// A small value: copies share the file system and the master keys' file system (both must
// outlive every copy) and the claim, which lasts as long as any copy made after claim()
// lives. The const members are safe from any thread; claim() belongs to set-up, before
// copies are handed out.

#include <memory>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "platform/keyprotect.h"

namespace pelkar {

// The holder name of the server role; offline commands pass their command word.
inline constexpr std::string_view kServerHolder = "server";

// How a failure to prepare the data directory begins: making the folder is the first step
// of obtaining the data key, whichever of OpenStore and DataDir::claim gets there first.
inline constexpr std::string_view kDataKeyContext = "Datenschlüssel: ";

class DataDir {
 public:
  static constexpr std::string_view kLock = ".sperre";
  static constexpr std::string_view kLocalToken = ".local-token";
  static constexpr std::string_view kNoDemo = ".ohne-demo";
  static constexpr std::string_view kDataKey = ".datenschluessel";
  static constexpr std::string_view kVaultKey = ".vault-key";
  static constexpr std::string_view kRightsMarker = ".rechte-gesetzt";
  static constexpr std::string_view kDb = "data.enc";
  static constexpr std::string_view kDbBackup = "data.enc.bak";
  static constexpr std::string_view kDbTemp = "data.enc.tmp";
  static constexpr std::string_view kLegacyDb = "data.json";
  static constexpr std::string_view kLegacyDbBackup = "data.json.bak";
  static constexpr std::string_view kLegacyDbTemp = "data.json.tmp";
  static constexpr std::string_view kAttachments = "anhaenge";

  // Nothing is touched on disk until something is asked of it.
  DataDir(std::string path, MasterKeys keys, FileSystem& fs = realFS());

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory (one of the names above, or below them, such
  // as an attachment under kAttachments).
  std::string file(std::string_view name) const { return joinPath(path_, name); }
  FileSystem& fs() const { return *fs_; }
  const MasterKeys& keys() const { return keys_; }

  // Claims the directory for `holder`: the server keeps its whole database in memory and
  // writes it back on every save, so anything another process wrote meanwhile would be
  // silently overwritten. The server holds the claim for its whole run, the offline
  // commands (reset-password, import-mails, the restore commands) for theirs; a second
  // claimant, in this process or another, is refused at once.
  //
  // The claim is an exclusive advisory lock (flock) on kLock, which also names the holder
  // for the refusal. The kernel drops it when the holder ends, however it ends, so a
  // crashed server never leaves the directory blocked. Creates the folder (0700) when it
  // is missing. Throws Error with a German message when another process holds it (naming
  // that process and, when it is a server, why the command must wait), or when the lock
  // file cannot be made. A folder that cannot be made fails as OpenStore would fail on
  // it: kDataKeyContext and the file system's text, its error code kept.
  void claim(std::string_view holder);
  bool claimed() const { return claim_ != nullptr; }

 private:
  class Claim;

  std::string path_;
  MasterKeys keys_;
  FileSystem* fs_;
  std::shared_ptr<const Claim> claim_;
};

}  // namespace pelkar
