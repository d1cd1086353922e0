#include "m365backup/service/mail_policy.h"

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

namespace {

void readBool(const Json& v, std::string_view key, bool& out) {
  if (const Json* m = memberValue(v, key); m && m->is_boolean()) out = m->get<bool>();
}
void readInt(const Json& v, std::string_view key, int64_t& out) {
  if (const Json* m = memberValue(v, key)) jsonWhole(*m, out);
}
void readStr(const Json& v, std::string_view key, std::string& out) {
  if (const std::string* s = memberString(v, key)) out = *s;
}
void readStrs(const Json& v, std::string_view key, std::vector<std::string>& out) {
  const Json* a = memberValue(v, key);
  if (!a || !a->is_array()) return;
  out.clear();
  for (const Json& e : *a) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}
void writeStrs(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

}  // namespace

void mbWriteMailPolicy(JsonWriter& w, const mbMailPolicy& p) {
  w.beginObject();
  auto b = [&w](std::string_view k, bool v) {
    w.key(k);
    w.boolean(v);
  };
  auto i = [&w](std::string_view k, int64_t v) {
    w.key(k);
    w.integer(v);
  };
  b("backup", p.Backup);
  writeStrs(w, "times", p.Times);
  b("userMailboxes", p.UserMailboxes);
  b("shared", p.Shared);
  b("archiveMailboxes", p.ArchiveMbx);
  b("calendar", p.Calendar);
  b("contacts", p.Contacts);
  b("fullFidelity", p.FullFidelity);
  writeStrs(w, "exclude", p.Exclude);
  writeStrs(w, "only", p.Only);
  i("maxItems", p.MaxItems);
  i("parallel", p.Parallel);
  b("archiving", p.Archiving);
  writeStrs(w, "archiveTimes", p.ArchiveTimes);
  i("years", p.Years);
  b("internal", p.Internal);
  writeStrs(w, "arcExclude", p.ArcExclude);
  writeStrs(w, "excludeSenders", p.ExcludeSenders);
  writeStrs(w, "privateFolders", p.PrivateFolders);
  writeStrs(w, "privateSenders", p.PrivateSenders);
  writeStrs(w, "privateSubjects", p.PrivateSubjects);
  w.key("storage");
  mbWriteStorageCfg(w, p.Storage);
  w.key("copy");
  mbWriteStorageCfg(w, p.Copy);
  w.key("journalToken");
  w.string(p.JournalToken);
  w.key("since");
  w.time(p.Since);
  i("verifyWeekday", p.VerifyWeekday);
  w.endObject();
}

std::string mbMailPolicyJSON(const mbMailPolicy& p) {
  std::string out;
  JsonWriter w(out);
  mbWriteMailPolicy(w, p);
  return out;
}

mbMailPolicy mbReadMailPolicy(const Json& v) {
  mbMailPolicy p;
  if (!v.is_object()) return p;
  readBool(v, "backup", p.Backup);
  readStrs(v, "times", p.Times);
  readBool(v, "userMailboxes", p.UserMailboxes);
  readBool(v, "shared", p.Shared);
  readBool(v, "archiveMailboxes", p.ArchiveMbx);
  readBool(v, "calendar", p.Calendar);
  readBool(v, "contacts", p.Contacts);
  readBool(v, "fullFidelity", p.FullFidelity);
  readStrs(v, "exclude", p.Exclude);
  readStrs(v, "only", p.Only);
  readInt(v, "maxItems", p.MaxItems);
  readInt(v, "parallel", p.Parallel);
  readBool(v, "archiving", p.Archiving);
  readStrs(v, "archiveTimes", p.ArchiveTimes);
  readInt(v, "years", p.Years);
  readBool(v, "internal", p.Internal);
  readStrs(v, "arcExclude", p.ArcExclude);
  readStrs(v, "excludeSenders", p.ExcludeSenders);
  readStrs(v, "privateFolders", p.PrivateFolders);
  readStrs(v, "privateSenders", p.PrivateSenders);
  readStrs(v, "privateSubjects", p.PrivateSubjects);
  // A broken storage record must not cost the customer the rest of the policy.
  try {
    if (const Json* s = memberValue(v, "storage")) p.Storage = mbReadStorageCfg(*s);
    if (const Json* s = memberValue(v, "copy")) p.Copy = mbReadStorageCfg(*s);
  } catch (const std::exception&) {
  }
  readStr(v, "journalToken", p.JournalToken);
  if (const std::string* s = memberString(v, "since")) {
    if (auto t = parseRFC3339(*s)) p.Since = *t;
  }
  readInt(v, "verifyWeekday", p.VerifyWeekday);
  return p;
}

}  // namespace pelkar
