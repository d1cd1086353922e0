#pragma once
// "m365-backup notfall-export": a customer's backed-up data as plain files, from the store,
// the customer number and the repository's recovery code alone – for when the service, its
// master key or its data folder are gone. Every drive's files as they were, every
// configuration object as readable JSON and, through the registry's export functions, the
// mailboxes. It only reads the store and takes no lock.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/module.h"
#include "m365backup/backend/target.h"

namespace pelkar {

class CancelCtx;
class mbRepo;
struct mbRegistry;
struct mbSnapshot;

// The command's pairs. Names may carry any number of leading "-" and take the next word as
// their value; a later pair wins, unknown names and a last name without value are ignored,
// and "name=value" in one word is no pair.
struct mbArcEmergencyArgs {
  std::string kunde;
  std::string code;
  std::string ziel;
  std::string speicher;
  std::string endpoint;
  std::string bucket;
  std::string region;
};

// The storage an emergency command reads, in store area `area`: with an endpoint the S3
// bucket (keys from S3_ACCESS_KEY and S3_SECRET_KEY, path style when S3_PATHSTYLE is "1", no
// lock settings), else the local folder `speicher`. It is opened with "." as the base
// directory, so an empty folder is "./repo": the commands need no data directory.
mbStorageCfg mbEmergencyStorage(const mbArcEmergencyArgs& a, std::string area);

// An export that ended early: its error text and the files written before it, which stay.
class mbExportError : public Error {
 public:
  mbExportError(const std::string& msg, int64_t written) : Error(msg), files(written) {}
  int64_t files;
};

// Writes the newest snapshot of every kind and unit (with `snapshotID` only the snapshots of
// that id) below `target`, one folder per snapshot named by its local time and unit name,
// through the export of the kind's workload; returns the files written. Kinds no workload of
// `reg` writes are passed over. The first failing read or write throws mbExportError.
int64_t mbExportRepo(const CancelCtx& ctx, mbRepo& repo, const std::string& snapshotID,
                     const std::string& target, const mbRegistry& reg);

// The exports of the drive and the configuration snapshots (mbExportKindFn): every file whose
// content is stored, at its path with its modification time (an item whose path would leave
// the folder is not written; no folder for a drive without such files), and every
// configuration object as indented JSON in a folder per area.
void mbExportDrive(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& s, const std::string& dir,
                   int64_t& files);
void mbExportConfig(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& s, const std::string& dir,
                    int64_t& files);

// The command over the words after "notfall-export": prints "%d Dateien exportiert nach %s"
// and returns 0, or returns the flag parser's exit code (2 after the usage listing). Throws
// Error with the text the process ends with; nothing is written before the repository opened.
int mbEmergencyExport(const Words& args);

}  // namespace pelkar
