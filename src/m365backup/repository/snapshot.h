#pragma once
// A snapshot: the record of one backup run, naming the root blobs of what it stored. It is
// sealed (AAD "snapshot") and written as "snapshots/<UTC stamp>-<id>" only after a successful
// flush, so that everything it names is in the store; mbRepo::SaveSnapshot writes one and
// mbRepo::Snapshots reads them all (repository/snapshot.cpp). The codecs here are pure and
// thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

// One backup run. Key is not written: it is the object key, set by SaveSnapshot and Snapshots.
struct mbSnapshot {
  std::string ID;
  Time At;  // "time"
  std::string Kind;
  std::string Unit;
  std::string UnitName;
  std::string UnitType;
  std::string Owner;   // left out when empty
  std::string WebURL;  // left out when empty
  std::vector<std::string> Tree;
  std::map<std::string, int64_t> Stats;  // the workload's counters
  bool Partial = false;                  // left out when false
  std::string RunID;                     // left out when empty
  std::string Key;
};
// The sealed record's JSON, field by field in the order above.
std::string mbSnapshotJSON(const mbSnapshot& s);
// Field names matched without regard to case, unknown ones ignored; throws Error on bad JSON.
mbSnapshot mbParseSnapshot(std::string_view json);

// The readable snapshots, oldest first, and the keys of those that did not open or decode:
// a caller that deletes packs must not do so while a snapshot it cannot read may need them.
struct mbSnapshotList {
  std::vector<mbSnapshot> snapshots;
  std::vector<std::string> unreadable;
  std::vector<std::string> reasons;  // why each of `unreadable` failed, in its order
};

}  // namespace pelkar
