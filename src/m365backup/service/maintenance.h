#pragma once
// The two workloads that keep a customer's repository in shape: "maintenance" every night
// (retention, deletion of packs nothing needs any more, one full index, the Object Lock
// extension, the version cleanup and the second copy) and "verify" every week (every pack
// read and decoded, every pack the index names found in the store at its size, and every
// snapshot the retention keeps checked for its blobs in the index).
//
// Both run in the customer's one job on the repository the runner opened, so no backup
// writes to it meanwhile; API reads of the same repository may fail for snapshots that
// maintenance deletes.

#include <set>
#include <string>
#include <vector>

#include "base/cancel.h"

namespace pelkar {

class mbJob;
struct mbGFS;
struct mbRegistry;
struct mbSnapshot;

// The store keys of the snapshots of one kind and unit that the retention counts keep: the
// `Last` newest, then per rule (daily, weekly, monthly, yearly) the newest snapshot of each of
// its N most recent periods that have snapshots, the periods taken in the process's local
// time (the week is the ISO 8601 week, "2025-01"); the newest always. A count of 0 or less
// switches its rule off.
std::set<std::string> mbGFSKeep(const std::vector<mbSnapshot>& snaps, const mbGFS& keep);

// The base folder of the second copy (the data folder's name + "-kopie"): a local copy target
// without a path lies in "repo" below it, apart from the main repository.
std::string mbCopyBase(const std::string& dataDir);

// "maintenance". Throws the snapshot list's error, "Stand %s nicht lesbar – Bereinigung
// abgebrochen: %s" before any pack is deleted, a store error of the full index (the old
// index files stay) and "Zweitkopie: %s" / "Zweitkopie %s: %s" for the copy store and its
// writes; problems that leave data in place are warnings.
void runMaintenance(mbJob& job, const CancelCtx& ctx);
// "verify". Throws the snapshot list's error and, when anything is wrong, "%d Fehler, %d
// fehlende Blobs" with the details under "errors" of the result: a lost pack or blobs
// missing from the index name the snapshots they take from.
void runVerify(mbJob& job, const CancelCtx& ctx);
// Registers "maintenance" and "verify".
void mbRegisterMaintenance(mbRegistry& r);

}  // namespace pelkar
