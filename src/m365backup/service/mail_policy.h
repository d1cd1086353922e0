#pragma once
// The mail add-on's policy, the value of the customer record's key "mail". It lives with the
// service, since the customer record holds it; the mail workload and the archive read it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "m365backup/backend/target.h"

namespace pelkar {

// The value of the customer record's key "mail". Defaults are those of mbDefaultMailPolicy.
// The lenient readers of the backup's records, shared with the workloads that build on them:
// a key that is missing or of another kind leaves `out` as it was.
void mbReadBool(const Json& v, std::string_view key, bool& out);
void mbReadInt(const Json& v, std::string_view key, int64_t& out);
void mbReadStr(const Json& v, std::string_view key, std::string& out);
void mbReadStrs(const Json& v, std::string_view key, std::vector<std::string>& out);
void mbWriteStrs(JsonWriter& w, std::string_view key, const std::vector<std::string>& list);

struct mbMailPolicy {
  bool Backup = true;
  std::vector<std::string> Times{"03:00"};
  bool UserMailboxes = true;
  bool Shared = true;
  bool ArchiveMbx = true;
  bool Calendar = true;
  bool Contacts = true;
  bool FullFidelity = false;
  std::vector<std::string> Exclude;
  std::vector<std::string> Only;
  int64_t MaxItems = 0;
  int64_t Parallel = 4;
  bool Archiving = false;
  std::vector<std::string> ArchiveTimes{"00:30", "12:30"};
  int64_t Years = 10;
  bool Internal = false;
  std::vector<std::string> ArcExclude;
  std::vector<std::string> ExcludeSenders;
  std::vector<std::string> PrivateFolders{"Privat", "Private"};
  std::vector<std::string> PrivateSenders;
  std::vector<std::string> PrivateSubjects{"[privat]"};
  mbStorageCfg Storage;
  mbStorageCfg Copy;
  std::string JournalToken;
  Time Since;
  int64_t VerifyWeekday = 6;
};
inline mbMailPolicy mbDefaultMailPolicy() {
  return {};
}
// Every key always written, in field order.
void mbWriteMailPolicy(JsonWriter& w, const mbMailPolicy& p);
std::string mbMailPolicyJSON(const mbMailPolicy& p);
// Keys matched without regard to case; absent, null and wrongly typed keys keep the default.
mbMailPolicy mbReadMailPolicy(const Json& v);

}  // namespace pelkar
