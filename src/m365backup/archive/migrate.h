#pragma once
// The move of a customer's repository (area "sicherung") or mail archive (area "archiv") to
// a new S3 target, the job "umzug": every object under the customer's prefix is copied with
// the archive's retention and legal hold carried over, checked, listed in a manifest, and
// only once every object is confirmed in the target is the customer switched to it. The old
// store is never changed; a failed or cancelled move leaves the customer on it and can be
// started again, continuing where it stopped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"

namespace pelkar {

class mbJob;
class mbService;
class mbStore;
struct mbRegistry;

// One manifest entry. JSON keys "key", "size", "sha256", "until" (left out when empty),
// "hold" (left out when false), in this order.
struct mbMigEntry {
  std::string Key;  // full store key, customer prefix included
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits of the object bytes
  std::string Until;   // RFC 3339 retain-until given to an archive object's copy
  bool Hold = false;
};
// The manifest: the JSON array of the entries in the given order.
std::string mbMigManifestJSON(const std::vector<mbMigEntry>& entries);
// Keys matched without regard to case, unknown and null ones ignored; null reads as no
// entries. Throws Error "Umzugsprotokoll: …" for malformed JSON or a value of the wrong kind.
std::vector<mbMigEntry> mbParseMigManifest(std::string_view json);
// SHA-256 (64 lower-case hex) over one line per entry: key, 0x1F, size in decimal, 0x1F,
// sha256, 0x0A, in the entries' order.
std::string mbMigDigest(const std::vector<mbMigEntry>& entries);

// Whether an archive object is copied with a retention of its own: all but the archive's
// index objects (the part of the key after its first "/" begins with "index/").
bool mbArcNeedsLock(std::string_view key);

struct mbMigOne {
  mbMigEntry entry;
  bool wrote = false;  // false: found in the target with equal content
};
// Moves and checks one object. An object already in the target (`exists`) must have equal
// content and is left as it is; otherwise it is written (an archive object that needs a lock
// with PutLocked of the S3 target) and, unless `sizeOnly`, read back and compared. Throws
// "lesen: …", "Ziel lesen: …", "Objekt liegt im Ziel mit anderem Inhalt", "Sperrvermerk
// (.sperre) fehlt – Frist unbekannt, nicht kopiert", "schreiben: …", "Prüflesen: …" or
// "Prüfung: Größe/Hash weicht ab".
mbMigOne migrateOne(mbService& svc, const CancelCtx& ctx, mbStore& source, mbStore& target,
                    const std::string& key, const std::string& area, bool exists, bool sizeOnly);

// The workload "umzug" with the job options "area", "target", "dryRun" and "verify".
void runMigrate(mbJob& job, const CancelCtx& ctx);
// Registers "umzug" and has its finished runs written to the audit chain.
void mbRegisterMigrate(mbRegistry& r);

}  // namespace pelkar
