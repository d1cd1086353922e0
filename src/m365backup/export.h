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

namespace pelkar {

class CancelCtx;
class mbRepo;
struct mbRegistry;

// An export that ended early: its error text and the files written before it, which stay.
class mbExportError : public Error {
 public:
  mbExportError(const std::string& msg, int64_t written) : Error(msg), files(written) {}
  int64_t files;
};

// Writes the newest snapshot of every kind and unit (with `snapshotID` only the snapshots of
// that id) below `target`, one folder per snapshot named by its local time and unit name;
// returns the files written. Kinds without an export function in `reg` are passed over, and
// a drive item whose path would leave its folder is not written. The first failing read or
// write throws mbExportError.
int64_t mbExportRepo(const CancelCtx& ctx, mbRepo& repo, const std::string& snapshotID,
                     const std::string& target, const mbRegistry& reg);

// The command over the words after "notfall-export": prints "%d Dateien exportiert nach %s"
// and returns 0, or returns the flag parser's exit code (2 after the usage listing). Throws
// Error with the text the process ends with; nothing is written before the repository opened.
int mbEmergencyExport(const Words& args);

}  // namespace pelkar
