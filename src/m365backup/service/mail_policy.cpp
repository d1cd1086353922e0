/*
 * Converts a customer's mail policy to JSON and back. Reading starts from a default mbMailPolicy
 * and overwrites just the members that are present with a usable type, so older or damaged records
 * still give a complete policy. Writing puts out every member, including empty lists, so that a
 * stored choice is not mistaken for a missing one. The small read and write helpers carry these
 * rules, and the two policy functions must agree on the key names.
 */
#include "m365backup/service/mail_policy.h"

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

// A missing key or a value that is not a boolean, such as 1 or "true", leaves `out` as the caller
// set it. The caller's default therefore survives.
void mbReadBool(const Json& v, std::string_view key, bool& out) {
  if (const Json* m = memberValue(v, key); m && m->is_boolean()) out = m->get<bool>();
}
void mbReadInt(const Json& v, std::string_view key, int64_t& out) {
  if (const Json* m = memberValue(v, key)) jsonWhole(*m, out);
}
void mbReadStr(const Json& v, std::string_view key, std::string& out) {
  if (const std::string* s = memberString(v, key)) out = *s;
}
// An array replaces the old list entirely, even an empty one, while a missing key or another type
// keeps it. Elements that are not strings are skipped: ["a", 3, "b"] gives "a" and "b".
void mbReadStrs(const Json& v, std::string_view key, std::vector<std::string>& out) {
  const Json* a = memberValue(v, key);
  if (!a || !a->is_array()) return;
  out.clear();
  for (const Json& e : *a) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}
// An empty list is written as [] and not left out, because mbReadStrs would otherwise bring back
// the default list.
void mbWriteStrs(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

// A new policy field needs a line here and one in mbReadMailPolicy under the same key, or its
// value is lost on the way. Keys can differ from field names: ArchiveMbx is stored as
// "archiveMailboxes".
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
  mbWriteStrs(w, "times", p.Times);
  b("userMailboxes", p.UserMailboxes);
  b("shared", p.Shared);
  b("archiveMailboxes", p.ArchiveMbx);
  b("calendar", p.Calendar);
  b("contacts", p.Contacts);
  b("fullFidelity", p.FullFidelity);
  mbWriteStrs(w, "exclude", p.Exclude);
  mbWriteStrs(w, "only", p.Only);
  i("maxItems", p.MaxItems);
  i("parallel", p.Parallel);
  b("archiving", p.Archiving);
  mbWriteStrs(w, "archiveTimes", p.ArchiveTimes);
  i("years", p.Years);
  b("internal", p.Internal);
  mbWriteStrs(w, "arcExclude", p.ArcExclude);
  mbWriteStrs(w, "excludeSenders", p.ExcludeSenders);
  mbWriteStrs(w, "privateFolders", p.PrivateFolders);
  mbWriteStrs(w, "privateSenders", p.PrivateSenders);
  mbWriteStrs(w, "privateSubjects", p.PrivateSubjects);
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
  // Anything but an object, null included, yields the plain defaults and no error.
  if (!v.is_object()) return p;
  mbReadBool(v, "backup", p.Backup);
  mbReadStrs(v, "times", p.Times);
  mbReadBool(v, "userMailboxes", p.UserMailboxes);
  mbReadBool(v, "shared", p.Shared);
  mbReadBool(v, "archiveMailboxes", p.ArchiveMbx);
  mbReadBool(v, "calendar", p.Calendar);
  mbReadBool(v, "contacts", p.Contacts);
  mbReadBool(v, "fullFidelity", p.FullFidelity);
  mbReadStrs(v, "exclude", p.Exclude);
  mbReadStrs(v, "only", p.Only);
  mbReadInt(v, "maxItems", p.MaxItems);
  mbReadInt(v, "parallel", p.Parallel);
  mbReadBool(v, "archiving", p.Archiving);
  mbReadStrs(v, "archiveTimes", p.ArchiveTimes);
  mbReadInt(v, "years", p.Years);
  mbReadBool(v, "internal", p.Internal);
  mbReadStrs(v, "arcExclude", p.ArcExclude);
  mbReadStrs(v, "excludeSenders", p.ExcludeSenders);
  mbReadStrs(v, "privateFolders", p.PrivateFolders);
  mbReadStrs(v, "privateSenders", p.PrivateSenders);
  mbReadStrs(v, "privateSubjects", p.PrivateSubjects);
  // A broken storage record must not cost the customer the rest of the policy.
  try {
    // The assignment happens only after mbReadStorageCfg has returned, so an exception leaves
    // p.Storage at its default.
    if (const Json* s = memberValue(v, "storage")) p.Storage = mbReadStorageCfg(*s);
    if (const Json* s = memberValue(v, "copy")) p.Copy = mbReadStorageCfg(*s);
  } catch (const std::exception&) {
  }
  mbReadStr(v, "journalToken", p.JournalToken);
  if (const std::string* s = memberString(v, "since")) {
    // A text that is not a valid RFC 3339 time leaves Since at its default.
    if (auto t = parseRFC3339(*s)) p.Since = *t;
  }
  mbReadInt(v, "verifyWeekday", p.VerifyWeekday);
  return p;
}

}  // namespace pelkar
