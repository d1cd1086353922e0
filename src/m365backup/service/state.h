#pragma once
// The customer record "kunde.enc" with its backup policy and retention counts, and the names
// of a customer's state: its id, the safe form of ids in file names and key prefixes.
//
// A published record is immutable (held as std::shared_ptr<const mbTenant>); a change copies
// it, writes the copy and then swaps the pointer (mbService::updateTenant), so no reader ever
// sees a half-changed record and a failed write changes nothing. The encrypted files
// themselves are read and written by mbService (process.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "m365backup/backend/store.h"
#include "m365backup/service/creds.h"
#include "m365backup/service/mail_policy.h"

namespace pelkar {

// How many snapshots per kind and unit the retention keeps.
struct mbGFS {
  int64_t Last = 0;
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  int64_t Yearly = 0;
};

struct mbPolicy {
  bool Enabled = false;
  std::vector<std::string> ConfigTimes;  // "HH:MM", local time
  std::vector<std::string> FileTimes;
  bool Config = false;
  bool OneDrive = false;
  bool SharePoint = false;
  bool Teams = false;
  bool Permissions = false;
  std::vector<std::string> ExcludeUsers;
  std::vector<std::string> ExcludeSites;
  mbGFS Keep;
  int64_t TestRestoreDay = 0;
  int64_t TestRestoreFiles = 0;
  int64_t VerifyWeekday = 0;
  int64_t MaxParallel = 0;
  int64_t RUPerMinute = 0;
  int64_t MaxBytesPerRun = 0;
  bool RestoreEnabled = false;
  std::string TestRestoreTarget;
  std::string Compression;        // left out when empty
  bool HideLibraryNames = false;  // left out when false
};

// The values a new customer record starts with; a decoded record keeps what it holds, and a
// key it lacks stays at the zero value, as the decoder of the stored form leaves it.
mbPolicy mbDefaultPolicy();

struct mbTenant {
  std::string CustomerID;
  std::string Name;
  std::string TenantID;
  std::string Domain;
  std::vector<std::string> Domains;
  mbCreds Read;
  mbCreds Write;
  mbPolicy Policy;
  mbStorageCfg Storage;
  mbStorageCfg Copy;
  std::string RepoID;
  Time Created;
  Time Updated;
  std::map<std::string, std::string> Sched;  // slot -> mark of its last start; left out when empty
  // The mail add-on's policy; absent when the add-on is not booked.
  std::optional<mbMailPolicy> Mail;
  std::string Sim;  // left out when empty

  // The primary domain, then the further ones: trimmed, lower case, empty ones dropped,
  // duplicates kept.
  std::vector<std::string> domains() const;
};

// The record's JSON, fields in the order above with their omission rules.
void mbWriteTenant(JsonWriter& w, const mbTenant& t);
std::string mbTenantJSON(const mbTenant& t);
// Keys matched without regard to case, unknown and null ones ignored. Throws Error
// "Kundendatensatz: %q hat den falschen Typ" for a value of another kind.
mbTenant mbReadTenant(const Json& v);

// Every character that is not an ASCII letter, digit, ".", "_" or "-" as one "_" (a
// multi-byte character counts once, each byte of an invalid sequence once).
std::string mbSafeName(std::string_view s);

// A customer id names a folder of the data directory and the repository's key prefix, so only
// a text of 1 to 64 characters that is its own safe name and neither "." nor ".." is one:
// otherwise "a/b" and "a_b" would share a folder and ".." would be the data directory.
bool mbValidCustomerID(std::string_view id);
// Throws Error "ungültige Kundennummer (erlaubt: A–Z, a–z, 0–9, „.“, „_“, „-“)" for the others.
void mbCheckCustomerID(std::string_view id);

// A byte count as text in units of 1024: "%d B" below 1024 (also negative), "%.0f KB",
// "%.1f MB" from 1 MiB, "%.2f GB" from 1 GiB, rounded to nearest with halves to even.
std::string mbSize(int64_t bytes);

}  // namespace pelkar
