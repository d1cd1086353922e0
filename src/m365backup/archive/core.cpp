// The archive's records and their JSON, the time helpers, the test setting of the lock
// periods, the lock table, creation and take-over, opening, the month shards and saving.

#include "m365backup/archive/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/endpoint.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "m365backup/archive/api.h"
#include "m365backup/archive/seal.h"
#include "m365backup/backend/s3.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/keys.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// ---- decoding ----

[[noreturn]] void arcBadType(std::string_view rec, std::string_view key) {
  // The message names the record and the member but not the offending value, so what it held does
  // not reach an error text. The readers below rely on this call not returning: after it they use
  // the value without a further check.
  throw Error(fmt::format("{}: \"{}\" hat den falschen Typ", rec, key));
}

Json arcParseObject(std::string_view json, std::string_view rec) {
  Json v = parseJson(json);
  if (!v.is_object()) throw Error(fmt::format("{}: kein JSON-Objekt", rec));
  return v;
}

// Like the other typed readers here, it fills `out` only once the value has passed its checks, and
// throws for a wrong type instead of converting. A number where text belongs therefore makes the
// whole record fail to parse.
void arcText(const Json& v, std::string_view rec, std::string_view key, std::string& out) {
  if (!v.is_string()) arcBadType(rec, key);
  out = v.get<std::string>();
}

void arcInt(const Json& v, std::string_view rec, std::string_view key, int64_t& out) {
  if (!jsonWhole(v, out)) arcBadType(rec, key);
}

void arcBool(const Json& v, std::string_view rec, std::string_view key, bool& out) {
  if (!v.is_boolean()) arcBadType(rec, key);
  out = v.get<bool>();
}

// Two things count as a wrong type here: a value that is no string, and a string that is no RFC
// 3339 time. No default time stands in for either.
void arcTime(const Json& v, std::string_view rec, std::string_view key, Time& out) {
  if (!v.is_string()) arcBadType(rec, key);
  std::optional<Time> t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) arcBadType(rec, key);
  out = *t;
}

void arcBytes(const Json& v, std::string_view rec, std::string_view key, std::string& out) {
  if (!v.is_string()) arcBadType(rec, key);
  std::optional<std::string> b = base64Decode(v.get_ref<const std::string&>());
  if (!b) arcBadType(rec, key);
  out = std::move(*b);
}

// Replaces whatever `out` held. A null element becomes an empty string rather than being dropped,
// so positions are kept: ["a", null, "b"] gives three elements, "a", "" and "b". Any other element
// that is no string fails the whole list.
void arcTexts(const Json& v, std::string_view rec, std::string_view key,
              std::vector<std::string>& out) {
  if (!v.is_array()) arcBadType(rec, key);
  out.clear();
  for (const Json& e : v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) arcBadType(rec, key);
    out.push_back(e.get<std::string>());
  }
}

// Calls `field(index, value)` for every member whose key names one of `names`; null members
// count as absent.
template <size_t N, typename F>
void arcFields(const Json& obj, const std::string_view (&names)[N], F&& field) {
  // Members with an unknown name are passed over, so a record with additional members still
  // parses. A member that is missing or null leaves its field at the struct's default, which is
  // why the writers may omit empty values.
  for (const auto& [k, v] : obj.items()) {
    if (v.is_null()) continue;
    const int i = fieldIndexFold(k, std::span<const std::string_view>(names, N));
    if (i >= 0) field(i, v);
  }
}

void arcWriteTexts(JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

}  // namespace

// ---- archiv.json ----

std::string mbArcHeadJSON(const mbArcHead& h) {
  std::string out;
  JsonWriter w(out, "  ");
  w.beginObject();
  w.key("created");
  w.time(h.Created);
  w.key("customer");
  w.string(h.Customer);
  w.key("format");
  w.string(h.Format);
  w.key("id");
  w.string(h.ID);
  w.key("iter");
  w.integer(h.Iter);
  w.key("kdf");
  w.string(h.KDF);
  w.key("note");
  w.string(h.Note);
  w.key("salt");
  w.string(base64Encode(h.Salt));
  w.key("signAlg");
  w.string(h.SignAlg);
  w.key("signPub");
  w.string(base64Encode(h.SignPub));
  w.key("wrapMaster");
  w.string(base64Encode(h.WrapMaster));
  w.key("wrapRecovery");
  w.string(base64Encode(h.WrapRecovery));
  w.key("wrapSign");
  w.string(base64Encode(h.WrapSign));
  w.endObject();
  return out;
}

mbArcHead mbParseArcHead(std::string_view json) {
  static constexpr std::string_view kRec = "archiv.json";
  static constexpr std::string_view kNames[] = {
      "created", "customer", "format",  "id",         "iter",         "kdf",     "note",
      "salt",    "signAlg",  "signPub", "wrapMaster", "wrapRecovery", "wrapSign"};
  const Json v = arcParseObject(json, kRec);
  mbArcHead h;
  // The case numbers are positions in `kNames`, here and in the larger parsers below. Inserting a
  // name in the middle shifts every later case, so a new member goes at the end of the list, or
  // all following cases are renumbered with it.
  arcFields(v, kNames, [&](int i, const Json& m) {
    const std::string_view k = kNames[i];
    switch (i) {
      case 0:
        arcTime(m, kRec, k, h.Created);
        break;
      case 1:
        arcText(m, kRec, k, h.Customer);
        break;
      case 2:
        arcText(m, kRec, k, h.Format);
        break;
      case 3:
        arcText(m, kRec, k, h.ID);
        break;
      case 4:
        arcInt(m, kRec, k, h.Iter);
        break;
      case 5:
        arcText(m, kRec, k, h.KDF);
        break;
      case 6:
        arcText(m, kRec, k, h.Note);
        break;
      case 7:
        arcBytes(m, kRec, k, h.Salt);
        break;
      case 8:
        arcText(m, kRec, k, h.SignAlg);
        break;
      case 9:
        arcBytes(m, kRec, k, h.SignPub);
        break;
      case 10:
        arcBytes(m, kRec, k, h.WrapMaster);
        break;
      case 11:
        arcBytes(m, kRec, k, h.WrapRecovery);
        break;
      case 12:
        arcBytes(m, kRec, k, h.WrapSign);
        break;
    }
  });
  return h;
}

// ---- keys and locks ----

std::string mbArcKeysJSON(const mbArcKeys& k) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("ak");
  w.string(base64Encode(k.AK));
  w.key("sign");
  w.string(base64Encode(k.Sign));
  w.endObject();
  return out;
}

// Lengths are not checked here, and a missing member gives an empty key. `arcOpen` makes the
// checks that matter: it refuses an AK that is not 32 bytes long and derives the public key only
// from a 64-byte signing key.
mbArcKeys mbParseArcKeys(std::string_view json) {
  static constexpr std::string_view kRec = "Archivschlüssel";
  static constexpr std::string_view kNames[] = {"ak", "sign"};
  const Json v = arcParseObject(json, kRec);
  mbArcKeys k;
  arcFields(v, kNames,
            [&](int i, const Json& m) { arcBytes(m, kRec, kNames[i], i == 0 ? k.AK : k.Sign); });
  return k;
}

std::string mbLockInfoJSON(const mbLockInfo& l) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("until");
  w.time(l.Until);
  w.key("hold");
  w.boolean(l.Hold);
  w.endObject();
  return out;
}

mbLockInfo mbParseLockInfo(std::string_view json) {
  static constexpr std::string_view kRec = "Sperrvermerk";
  static constexpr std::string_view kNames[] = {"until", "hold"};
  const Json v = arcParseObject(json, kRec);
  mbLockInfo l;
  arcFields(v, kNames, [&](int i, const Json& m) {
    if (i == 0) {
      arcTime(m, kRec, kNames[i], l.Until);
    } else {
      arcBool(m, kRec, kNames[i], l.Hold);
    }
  });
  return l;
}

// ---- holds ----

void mbWriteArcHold(JsonWriter& w, const mbArcHold& h) {
  w.beginObject();
  w.key("id");
  w.string(h.ID);
  w.key("scope");
  w.string(h.Scope);
  if (!h.Value.empty()) {
    w.key("value");
    w.string(h.Value);
  }
  if (!h.From.empty()) {
    w.key("from");
    w.string(h.From);
  }
  if (!h.To.empty()) {
    w.key("to");
    w.string(h.To);
  }
  if (!h.Items.empty()) {
    w.key("items");
    arcWriteTexts(w, h.Items);
  }
  w.key("reason");
  w.string(h.Reason);
  w.key("actor");
  w.string(h.Actor);
  w.key("created");
  w.time(h.Created);
  if (!h.Released.empty()) {
    w.key("released");
    w.string(h.Released);
  }
  if (!h.RelBy.empty()) {
    w.key("releasedBy");
    w.string(h.RelBy);
  }
  w.endObject();
}

// Takes a parsed value rather than text because holds are stored inside the state's "holds" array;
// `mbParseArcState` calls it once per element. One malformed hold makes the whole state unreadable
// instead of being left out silently.
mbArcHold mbReadArcHold(const Json& v) {
  static constexpr std::string_view kRec = "Löschsperre";
  static constexpr std::string_view kNames[] = {"id",      "scope",    "value",     "from",
                                                "to",      "items",    "reason",    "actor",
                                                "created", "released", "releasedBy"};
  if (!v.is_object()) throw Error("Löschsperre: kein JSON-Objekt");
  mbArcHold h;
  arcFields(v, kNames, [&](int i, const Json& m) {
    const std::string_view k = kNames[i];
    switch (i) {
      case 0:
        arcText(m, kRec, k, h.ID);
        break;
      case 1:
        arcText(m, kRec, k, h.Scope);
        break;
      case 2:
        arcText(m, kRec, k, h.Value);
        break;
      case 3:
        arcText(m, kRec, k, h.From);
        break;
      case 4:
        arcText(m, kRec, k, h.To);
        break;
      case 5:
        arcTexts(m, kRec, k, h.Items);
        break;
      case 6:
        arcText(m, kRec, k, h.Reason);
        break;
      case 7:
        arcText(m, kRec, k, h.Actor);
        break;
      case 8:
        arcTime(m, kRec, k, h.Created);
        break;
      case 9:
        arcText(m, kRec, k, h.Released);
        break;
      case 10:
        arcText(m, kRec, k, h.RelBy);
        break;
    }
  });
  return h;
}

// ---- entries ----

void mbWriteArcEntry(JsonWriter& w, const mbArcEntry& e, bool meta) {
  const auto text = [&w](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.key(k);
    w.string(v);
  };
  const auto flag = [&w](std::string_view k, bool v) {
    if (!v) return;
    w.key(k);
    w.boolean(true);
  };
  const auto texts = [&w](std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.key(k);
    arcWriteTexts(w, v);
  };
  w.beginObject();
  w.key("no");
  w.integer(e.No);
  w.key("sha");
  w.string(e.SHA);
  text("mid", e.MsgID);
  w.key("date");
  w.time(e.Date);
  text("from", e.From);
  texts("to", e.To);
  text("subject", e.Subject);
  w.key("size");
  w.integer(e.Size);
  texts("mailboxes", e.Mailboxes);
  text("folder", e.Folder);
  text("dir", e.Dir);
  w.key("source");
  w.string(e.Source);
  w.key("archived");
  w.time(e.Archived);
  w.key("retainUntil");
  w.time(e.RetainUntil);
  w.key("years");
  w.integer(e.Years);
  flag("hold", e.Hold);
  flag("private", e.Private);
  text("privateNote", e.PrivateNote);
  flag("late", e.Late);
  texts("atts", e.Atts);
  flag("journal", e.Journal);
  // Zero is treated as not recorded and left out, unlike "size", which is written even when it is
  // 0.
  if (e.Stored != 0) {
    w.key("stored");
    w.integer(e.Stored);
  }
  // With `meta` true the entry goes out without its DEK and its Text. Such output cannot replace a
  // stored entry, since reading it back would leave both fields empty.
  if (!meta) {
    text("dek", e.DEK);
    text("text", e.Text);
  }
  w.key("month");
  w.string(e.Month);
  flag("deleted", e.Deleted);
  text("deletedAt", e.DeletedAt);
  text("deleteNote", e.DeleteNote);
  w.endObject();
}

std::string mbArcEntryJSON(const mbArcEntry& e, bool meta) {
  std::string out;
  JsonWriter w(out);
  mbWriteArcEntry(w, e, meta);
  return out;
}

mbArcEntry mbReadArcEntry(const Json& v) {
  static constexpr std::string_view kRec = "Archiveintrag";
  static constexpr std::string_view kNames[] = {
      "no",     "sha",       "mid",     "date",        "from",    "to",        "subject",
      "size",   "mailboxes", "folder",  "dir",         "source",  "archived",  "retainUntil",
      "years",  "hold",      "private", "privateNote", "late",    "atts",      "journal",
      "stored", "dek",       "text",    "month",       "deleted", "deletedAt", "deleteNote"};
  if (!v.is_object()) throw Error("Archiveintrag: kein JSON-Objekt");
  mbArcEntry e;
  arcFields(v, kNames, [&](int i, const Json& m) {
    const std::string_view k = kNames[i];
    switch (i) {
      case 0:
        arcInt(m, kRec, k, e.No);
        break;
      case 1:
        arcText(m, kRec, k, e.SHA);
        break;
      case 2:
        arcText(m, kRec, k, e.MsgID);
        break;
      case 3:
        arcTime(m, kRec, k, e.Date);
        break;
      case 4:
        arcText(m, kRec, k, e.From);
        break;
      case 5:
        arcTexts(m, kRec, k, e.To);
        break;
      case 6:
        arcText(m, kRec, k, e.Subject);
        break;
      case 7:
        arcInt(m, kRec, k, e.Size);
        break;
      case 8:
        arcTexts(m, kRec, k, e.Mailboxes);
        break;
      case 9:
        arcText(m, kRec, k, e.Folder);
        break;
      case 10:
        arcText(m, kRec, k, e.Dir);
        break;
      case 11:
        arcText(m, kRec, k, e.Source);
        break;
      case 12:
        arcTime(m, kRec, k, e.Archived);
        break;
      case 13:
        arcTime(m, kRec, k, e.RetainUntil);
        break;
      case 14:
        arcInt(m, kRec, k, e.Years);
        break;
      case 15:
        arcBool(m, kRec, k, e.Hold);
        break;
      case 16:
        arcBool(m, kRec, k, e.Private);
        break;
      case 17:
        arcText(m, kRec, k, e.PrivateNote);
        break;
      case 18:
        arcBool(m, kRec, k, e.Late);
        break;
      case 19:
        arcTexts(m, kRec, k, e.Atts);
        break;
      case 20:
        arcBool(m, kRec, k, e.Journal);
        break;
      case 21:
        arcInt(m, kRec, k, e.Stored);
        break;
      case 22:
        arcText(m, kRec, k, e.DEK);
        break;
      case 23:
        arcText(m, kRec, k, e.Text);
        break;
      case 24:
        arcText(m, kRec, k, e.Month);
        break;
      case 25:
        arcBool(m, kRec, k, e.Deleted);
        break;
      case 26:
        arcText(m, kRec, k, e.DeletedAt);
        break;
      case 27:
        arcText(m, kRec, k, e.DeleteNote);
        break;
    }
  });
  return e;
}

mbArcEntry mbParseArcEntry(std::string_view json) {
  return mbReadArcEntry(parseJson(json));
}

// The plaintext of one month's shard, the same for both places it is kept: `save` writes it
// locally through `writeEnc` and seals the identical text for the storage copy.
std::string mbArcEntriesJSON(const std::vector<mbArcEntry>& entries) {
  std::string out;
  // An estimate of 512 bytes per entry, so 1000 entries reserve 512000 bytes at once. It saves
  // regrowing the string and is no limit; longer entries simply make it grow.
  out.reserve(entries.size() * 512);
  JsonWriter w(out);
  w.beginArray();
  for (const mbArcEntry& e : entries) mbWriteArcEntry(w, e);
  w.endArray();
  return out;
}

// JSON null is accepted as an empty month. Anything else that is no array throws, and so does a
// single bad entry, so the caller gets either the full month or none of it.
std::vector<mbArcEntry> mbParseArcEntries(std::string_view json) {
  const Json v = parseJson(json);
  std::vector<mbArcEntry> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw Error("Monatsindex: Liste erwartet");
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(mbReadArcEntry(e));
  return out;
}

// ---- state ----

std::string mbArcStateJSON(const mbArcState& s) {
  std::string out;
  JsonWriter w(out);
  const auto num = [&w](std::string_view k, int64_t v) {
    w.key(k);
    w.integer(v);
  };
  w.beginObject();
  w.key("id");
  w.string(s.ID);
  w.key("created");
  w.time(s.Created);
  num("next", s.Next);
  num("count", s.Count);
  num("bytes", s.Bytes);
  num("private", s.Private);
  num("deleted", s.Deleted);
  w.key("months");
  arcWriteTexts(w, s.Months);
  // "pending" and "pendingNo" are parallel lists: the hash at position i belongs to the number at
  // position i. Code that adds to or removes from one must do the same to the other, because the
  // parser does not compare their lengths.
  w.key("pending");
  arcWriteTexts(w, s.Pending);
  w.key("pendingNo");
  w.beginArray();
  for (int64_t n : s.PendingNo) w.integer(n);
  w.endArray();
  num("sealSeq", s.SealSeq);
  w.key("sealHash");
  w.string(s.SealHash);
  w.key("sealTime");
  w.time(s.SealTime);
  w.key("holds");
  w.beginArray();
  for (const mbArcHold& h : s.Holds) mbWriteArcHold(w, h);
  w.endArray();
  num("journalIn", s.JournalIn);
  num("journalOk", s.JournalOK);
  num("journalErr", s.JournalErr);
  w.key("journalAt");
  w.time(s.JournalAt);
  num("excluded", s.Excluded);
  num("dups", s.Dups);
  // Maps each message hash to the month whose shard holds its entry. `find` depends on it to load
  // a single shard instead of searching all months, so an entry without its pair here cannot be
  // found.
  w.key("shaIdx");
  w.beginObject();
  for (const auto& [sha, month] : s.ShaIdx) {
    w.key(sha);
    w.string(month);
  }
  w.endObject();
  if (!s.Leftover.empty()) {
    w.key("leftover");
    arcWriteTexts(w, s.Leftover);
  }
  w.endObject();
  return out;
}

mbArcState mbParseArcState(std::string_view json) {
  static constexpr std::string_view kRec = "Archivzustand";
  static constexpr std::string_view kNames[] = {
      "id",       "created", "next",      "count",     "bytes",      "private",
      "deleted",  "months",  "pending",   "pendingNo", "sealSeq",    "sealHash",
      "sealTime", "holds",   "journalIn", "journalOk", "journalErr", "journalAt",
      "excluded", "dups",    "shaIdx",    "leftover"};
  const Json v = arcParseObject(json, kRec);
  mbArcState s;
  arcFields(v, kNames, [&](int i, const Json& m) {
    const std::string_view k = kNames[i];
    switch (i) {
      case 0:
        arcText(m, kRec, k, s.ID);
        break;
      case 1:
        arcTime(m, kRec, k, s.Created);
        break;
      case 2:
        arcInt(m, kRec, k, s.Next);
        break;
      case 3:
        arcInt(m, kRec, k, s.Count);
        break;
      case 4:
        arcInt(m, kRec, k, s.Bytes);
        break;
      case 5:
        arcInt(m, kRec, k, s.Private);
        break;
      case 6:
        arcInt(m, kRec, k, s.Deleted);
        break;
      case 7:
        arcTexts(m, kRec, k, s.Months);
        break;
      case 8:
        arcTexts(m, kRec, k, s.Pending);
        break;
      case 9:
        if (!m.is_array()) arcBadType(kRec, k);
        s.PendingNo.clear();
        // Each number passes through `arcInt`, so one element that is no whole number rejects the
        // state.
        for (const Json& n : m) {
          int64_t x = 0;
          arcInt(n, kRec, k, x);
          s.PendingNo.push_back(x);
        }
        break;
      case 10:
        arcInt(m, kRec, k, s.SealSeq);
        break;
      case 11:
        arcText(m, kRec, k, s.SealHash);
        break;
      case 12:
        arcTime(m, kRec, k, s.SealTime);
        break;
      case 13:
        if (!m.is_array()) arcBadType(kRec, k);
        s.Holds.clear();
        for (const Json& h : m) s.Holds.push_back(mbReadArcHold(h));
        break;
      case 14:
        arcInt(m, kRec, k, s.JournalIn);
        break;
      case 15:
        arcInt(m, kRec, k, s.JournalOK);
        break;
      case 16:
        arcInt(m, kRec, k, s.JournalErr);
        break;
      case 17:
        arcTime(m, kRec, k, s.JournalAt);
        break;
      case 18:
        arcInt(m, kRec, k, s.Excluded);
        break;
      case 19:
        arcInt(m, kRec, k, s.Dups);
        break;
      case 20:
        if (!m.is_object()) arcBadType(kRec, k);
        s.ShaIdx.clear();
        // The member names are data here, message hashes, so they are taken exactly as written and
        // not matched against a list of names as in `arcFields`.
        for (const auto& [sha, month] : m.items()) {
          if (!month.is_string()) arcBadType(kRec, k);
          s.ShaIdx[sha] = month.get<std::string>();
        }
        break;
      case 21:
        arcTexts(m, kRec, k, s.Leftover);
        break;
    }
  });
  return s;
}

// ---- time helpers ----

Time mbArcUntil(const Time& date, int64_t years) {
  const std::string day = formatRFC3339(date.utc());
  // The search for the dash starts at position 1, so that a minus sign in front of a negative year
  // is not taken for the separator between year and month.
  int64_t year = std::strtoll(day.substr(0, day.find('-', 1)).c_str(), nullptr, 10) + years;
  // The bounds keep the year at four digits, the form RFC 3339 demands. The next line dereferences
  // the parse result without a check and depends on this.
  year = std::clamp<int64_t>(year, 1, 9999);
  return *parseRFC3339(fmt::format("{:04d}-12-31T23:59:59Z", year));
}

// The first seven characters of the UTC time, for example "2024-03". Using UTC matters at month
// boundaries: a message sent on 1 April at 00:30 in UTC+2 belongs to "2024-03".
std::string mbArcMonth(const Time& t) {
  return formatRFC3339(t.utc()).substr(0, 7);
}

// A name of fixed width, so that comparing two stamps as text also compares them in time.
// 2024-03-05 10:20:30 UTC with 7 nanoseconds gives "20240305T102030.000000007": 15 characters, the
// dot and nine padded digits. `save` and `mbArcIndexKeys` both rely on that order.
std::string mbArcStamp(const Time& t) {
  const std::string s = formatRFC3339(t.utc());  // YYYY-MM-DDTHH:MM:SSZ
  std::string out;
  out.reserve(25);
  for (char c : s.substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  out += fmt::format(".{:09d}", t.nsec);
  return out;
}

// Returns 0 for "no test value", which is also the answer for any text that is not purely digits
// after trimming. The second variable counts only while M365B_ALLOW_SIM is exactly "1", so setting
// the number of days alone has no effect.
int64_t mbArcTestLockDays() {
  const char* allow = std::getenv("M365B_ALLOW_SIM");
  if (!allow || std::string_view(allow) != "1") return 0;
  const char* raw = std::getenv("M365B_TEST_ARCHIV_SPERRTAGE");
  if (!raw) return 0;
  const std::string_view v = trimSpace(raw);
  // Nine digits are at most 999999999, so the sum below cannot overflow.
  if (v.empty() || v.size() > 9) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Narrows the test value to storage on this machine: the local kind, or S3 behind a loopback
// endpoint. For any other storage it yields 0, so the real lock periods stay in force even when
// the test variables are set.
int64_t mbArcTestDaysFor(const mbStorageCfg& cfg) {
  const int64_t days = mbArcTestLockDays();
  if (days <= 0) return 0;
  if (cfg.Kind.empty() || cfg.Kind == "local") return days;
  if (cfg.Kind == "s3") {
    try {
      checkLoopbackEndpoint(cfg.Endpoint, "endpoint");
      return days;
    } catch (const Error&) {
    }
  }
  // The function runs each time an archive is opened; the flag limits the notice to one line per
  // process.
  static std::once_flag logged;
  std::call_once(logged, [] {
    logLine("Testwert M365B_TEST_ARCHIV_SPERRTAGE ignoriert: nur für lokale Testspeicher");
  });
  return 0;
}

// A positive test value replaces the real end completely, even one that lies earlier. With 2 test
// days and now at 5 March 12:00 UTC the result is 7 March 12:00 UTC, whatever `until` says.
Time mbArcEffectiveUntil(const Time& until, const Time& now, int64_t testDays) {
  if (testDays <= 0) return until;
  return now.utc().add(std::chrono::hours(24) * testDays);
}

// ---- the lock table ----

mbArcLockEntry& mbArcLock(mbService& svc, const std::string& customer) {
  std::lock_guard lock(svc.arcLocksMu);
  std::unique_ptr<mbArcLockEntry>& e = svc.arcLocks[customer];
  if (!e) e = std::make_unique<mbArcLockEntry>();
  return *e;
}

// True once anyone has written the customer's state since this archive was opened or last wrote it
// itself. Its cached shards and state may then be out of date.
bool mbArc::changedSinceOpen() const {
  return mbArcLock(*svc, cid).gen.load() != gen;
}

// ---- the service's entries ----

mbStorageCfg mbService::arcStoreCfg(const mbStorageCfg& mailStorage) const {
  mbStorageCfg cfg = mailStorage;
  if (cfg.Kind.empty() || cfg.Kind == "local") {
    cfg.Kind = "local";
    // Apart from the repository's root, so that neither side's listing sees the other.
    if (cfg.Path.empty()) cfg.Path = joinPath(dataDir, "archiv-speicher");
  } else if (cfg.Kind == "s3" && !cfg.LockMode.empty()) {
    // A lock mode without a number of days gets 35. The test value comes afterwards and so
    // overrides the default as well as a configured number: LockDays 0 with 3 test days ends at 3.
    if (cfg.LockDays <= 0) cfg.LockDays = 35;
    if (const int64_t days = mbArcTestDaysFor(cfg); days > 0) cfg.LockDays = days;
  }
  cfg.area = "archiv";
  return cfg;
}

// Only the local key file decides. Creation and take-over both write it last, so an archive whose
// setup stopped earlier does not exist by this test, even when its head is already in the storage.
bool mbService::arcExists(const std::string& customer) {
  return fs.exists(joinPath(tdir(customer), std::string(kMbArcKeysFile)));
}

namespace {

// The archive over the store of `cfg`, for writing objects before the archive can be opened.
std::unique_ptr<mbArc> arcBare(mbService& svc, const std::string& cid, const mbStorageCfg& cfg) {
  auto a = std::make_unique<mbArc>();
  a->svc = &svc;
  a->cid = cid;
  a->cfg = cfg;
  a->st = mbOpenStore(svc.dataDir, cfg);
  // Null when the store is not S3, so code using this pointer has to test it first.
  a->s3 = std::dynamic_pointer_cast<mbS3Store>(a->st);
  a->prefix = mbSafeName(cid) + "/";
  a->testDays = mbArcTestDaysFor(cfg);
  return a;
}

// Derived from the service's master key and the customer's id, so each customer gets a different
// wrapping key and nothing has to be stored for it. A changed master key or customer id can no
// longer open the "wrapMaster" of an existing head.
std::string arcWrapKey(const mbService& svc, const std::string& cid) {
  return mbHmac(svc.master, std::string(kMbArcWrapLabel) + cid);
}

struct arcNewCode {
  std::string id;
  std::string code;
};

// Finding no usable file is the normal case, because a finished creation removes it. A missing,
// unreadable or incomplete one therefore gives no value instead of an error.
std::optional<arcNewCode> arcReadNew(mbService& svc, const std::string& cid) {
  try {
    const Json v = parseJson(svc.readEnc(cid, kMbArcNewFile));
    const std::string* id = memberString(v, "id");
    const std::string* code = memberString(v, "code");
    if (id && code) return arcNewCode{*id, *code};
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void arcRemoveLocal(mbService& svc, const std::string& cid, std::string_view rel) {
  try {
    svc.fs.remove(joinPath(svc.tdir(cid), std::string(rel)));
  } catch (const std::exception&) {
  }
}

void arcWriteState(mbService& svc, const std::string& cid, const mbArcState& st) {
  svc.writeEnc(cid, kMbArcStateFile, mbArcStateJSON(st));
  // Raised only after the state is written, so a write that throws does not make other open
  // archives look outdated.
  ++mbArcLock(svc, cid).gen;
}

// Adopts an archive that already lies in the storage. Archive key and signing key come from its
// head, the index is rebuilt from the storage, and the local key file is written at the end. The
// result is empty unless an interrupted creation left its recovery code behind.
std::string arcTakeOver(mbService& svc, const CancelCtx& ctx, mbArc& a, const std::string& head) {
  Json doc;
  std::string ak;
  try {
    doc = parseJson(head);
    const std::string* wm = memberString(doc, "wrapMaster");
    std::optional<std::string> sealed = wm ? base64Decode(*wm) : std::nullopt;
    if (!sealed) throw Error("wrapMaster");
    ak = mbOpen(arcWrapKey(svc, a.cid), *sealed, kMbArcAadMaster);
  } catch (const std::exception&) {
    // Broken JSON, a missing "wrapMaster" and a key that does not fit all end in the same message:
    // this service cannot open the archive with its own key, so it does not take it over.
    throw Error(std::string(kMbArcForeign));
  }
  const std::string* ws = memberString(doc, "wrapSign");
  std::optional<std::string> sealedSign = ws ? base64Decode(*ws) : std::nullopt;
  if (!sealedSign) throw Error("archiv.json: Signaturschlüssel fehlt");
  const std::string sign = mbOpen(ak, *sealedSign, kMbArcAadSign);
  const std::string* id = memberString(doc, "id");

  // The code of a creation that stopped after archiv.json: shown now, once.
  std::string code;
  if (std::optional<arcNewCode> pending = arcReadNew(svc, a.cid)) {
    // The ids must match, because the leftover file may belong to a different creation, and its
    // code would then not open this archive.
    if (id && pending->id == *id) code = pending->code;
  }
  // The keys last: until they are written the archive does not exist for the service.
  svc.arcRebuildIndex(ctx, a.cid, *a.st, a.prefix, ak);
  svc.writeEnc(a.cid, kMbArcKeysFile, mbArcKeysJSON({ak, sign}));
  arcRemoveLocal(svc, a.cid, kMbArcNewFile);
  return code;
}

}  // namespace

// Returns the recovery code of a new archive. When the storage already has a head, the archive
// there is taken over instead. Calling it again after a creation stopped between head and keys
// follows that second path and still returns the code, which `arcTakeOver` reads from the file
// written below.
std::string mbService::arcInit(const CancelCtx& ctx, const std::string& customer,
                               const Json& mailPolicy) {
  const mbMailPolicy policy = mbReadMailPolicy(mailPolicy);
  std::unique_ptr<mbArc> a = arcBare(*this, customer, arcStoreCfg(policy.Storage));
  std::string head;
  try {
    head = a->st->Get(ctx, a->prefix + "archiv.json");
  } catch (const std::exception&) {
  }
  if (!head.empty()) return arcTakeOver(*this, ctx, *a, head);

  const std::string ak = randomBytes(32);
  const Ed25519Keys signKeys = ed25519Generate();
  const std::string code = mbRecoveryCode();
  const Time now = clock().utc();
  mbArcHead h;
  h.Created = now;
  h.Customer = customer;
  h.Format = std::string(kMbArcFormat);
  h.ID = randHexN(16);
  h.Iter = kMbRecoveryIter;
  h.KDF = std::string(kMbArcKDF);
  h.Note = std::string(kMbArcNote);
  h.Salt = randomBytes(16);
  h.SignAlg = std::string(kMbArcSignAlg);
  h.SignPub = signKeys.pub;
  // The archive key is wrapped twice, once under the service's key and once under a key derived
  // from the recovery code, so either alone can open the archive. The signing key is wrapped under
  // the archive key and thus becomes available through both.
  h.WrapMaster = mbSeal(arcWrapKey(*this, customer), ak, kMbArcAadMaster);
  h.WrapRecovery = mbSeal(mbRecoveryKey(code, h.Salt, kMbRecoveryIter), ak, kMbArcAadRecovery);
  h.WrapSign = mbSeal(ak, signKeys.priv, kMbArcAadSign);

  // Before anything reaches the storage: a creation that stops half-way keeps its code here.
  {
    std::string doc;
    JsonWriter w(doc);
    w.beginObject();
    w.key("id");
    w.string(h.ID);
    w.key("code");
    w.string(code);
    w.endObject();
    writeEnc(customer, kMbArcNewFile, doc);
  }
  const Time lockEnd = addMonths(now, 12 * kMbArcHeadYears);
  try {
    a->put(ctx, a->prefix + "archiv.json", mbArcHeadJSON(h), false, lockEnd);
  } catch (const std::exception& e) {
    // The code travels with the error, here and in the last step below, so that the caller can
    // still hand it out although creation did not finish.
    throw mbArcInitError(std::string("Speicher: ") + e.what(), code);
  }
  try {
    a->put(ctx, a->prefix + "siegel/schluessel.pub", base64Encode(signKeys.pub) + "\n", false,
           lockEnd);
  } catch (const std::exception&) {
    // The key is in archiv.json too; the copy only spares a reader the JSON.
  }
  try {
    mbArcState st;
    st.ID = h.ID;
    st.Created = now;
    // Message numbers start at 1; `arcRebuildIndex` begins with the same value.
    st.Next = 1;
    // The state first and the keys last: the archive exists once its key file does.
    arcWriteState(*this, customer, st);
    writeEnc(customer, kMbArcKeysFile, mbArcKeysJSON({ak, signKeys.priv}));
  } catch (const std::exception& e) {
    throw mbArcInitError(e.what(), code);
  }
  arcRemoveLocal(*this, customer, kMbArcNewFile);
  try {
    audit(customer, "archive.init", "",
          "GoBD-Archiv " + h.ID + " angelegt (" + a->st->Name() + ")");
  } catch (const std::exception&) {
    // audit has logged it; the archive exists and its code must reach the caller.
  }
  return code;
}

// Builds the local state again from what the storage holds: seals give the chain position, index
// copies give entries, counters and months. What neither contains, such as the journal counters,
// keeps its default. The state is written last, so a failure on the way throws before it is
// replaced.
void mbService::arcRebuildIndex(const CancelCtx& ctx, const std::string& customer, mbStore& st,
                                const std::string& prefix, const std::string& ak) {
  mbArcState s;
  s.Created = clock().utc();
  s.Next = 1;
  std::string pub;
  try {
    const Json head = parseJson(st.Get(ctx, prefix + "archiv.json"));
    if (const std::string* id = memberString(head, "id")) s.ID = *id;
    // The key from the sealed copy, not from the plain member beside it.
    const std::string* ws = memberString(head, "wrapSign");
    if (std::optional<std::string> wrapped = ws ? base64Decode(*ws) : std::nullopt) {
      const std::string sign = mbOpen(ak, *wrapped, kMbArcAadSign);
      // A 64-byte Ed25519 private key carries its public key in the second half. Without it `pub`
      // stays empty, no seal is accepted below and every message found in the index becomes
      // pending.
      if (sign.size() == 64) pub = sign.substr(32);
    }
  } catch (const std::exception&) {
  }
  // The seal position: the newest seal that this archive's key signed; what any such seal
  // lists is sealed. A seal that does not verify is no part of the chain and seals nothing.
  std::set<std::string> inSeal;
  {
    const std::string base = prefix + "siegel/";
    std::vector<std::string> keys = st.List(ctx, base);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      if (!key.starts_with(base) || !key.ends_with(".json")) continue;
      const std::string bytes = st.Get(ctx, key);
      mbArcSealDoc d;
      try {
        d = mbParseSealDoc(bytes);
      } catch (const std::exception&) {
        continue;
      }
      if (pub.empty() || !mbSealSigOK(d, pub)) continue;
      for (const mbArcSealRef& r : d.Hashes) inSeal.insert(r.SHA);
      // The highest sequence number wins independently of the listing order; with seals 1, 3 and 2
      // the position ends at 3. The hash is taken over the stored bytes, not over a re-encoded
      // document, which could differ in form.
      if (d.Seq >= s.SealSeq) {
        s.SealSeq = d.Seq;
        s.SealHash = sha256Hex(bytes);
        if (std::optional<Time> t = parseRFC3339(d.Created)) s.SealTime = t->utc();
      }
    }
  }
  std::vector<std::pair<int64_t, std::string>> pending;
  std::vector<std::string> held;
  for (const auto& [month, key] : mbArcIndexKeys(ctx, st, prefix)) {
    const std::string sealed = st.Get(ctx, key);
    std::string plain;
    try {
      plain = mbOpen(ak, sealed, "index|" + month);
    } catch (const Error& e) {
      // Unlike a seal, an index copy that cannot be opened stops the rebuild: passing over it
      // would drop a whole month from the counters and the hash table. The month is added to the
      // text and the error code is kept.
      throw Error(fmt::format("Index {}: {}", month, e.what()), e.code());
    }
    const std::vector<mbArcEntry> entries = mbParseArcEntries(plain);
    for (const mbArcEntry& e : entries) {
      // One above the highest number seen, deleted entries included, so a number is not handed out
      // twice. Entries 4, 9 and 7 give 10.
      s.Next = std::max(s.Next, e.No + 1);
      s.ShaIdx[e.SHA] = month;
      // A deleted entry leaves the count and the byte total but stays in the hash table, so `find`
      // still reaches its record. It also becomes pending when no verified seal lists it.
      if (e.Deleted) {
        ++s.Deleted;
      } else {
        ++s.Count;
        s.Bytes += e.Size;
        if (e.Private) ++s.Private;
      }
      if (!inSeal.contains(e.SHA)) pending.emplace_back(e.No, e.SHA);
      if (e.Hold) held.push_back(e.SHA);
    }
    s.Months.push_back(month);
    writeEnc(customer, "archiv/index/" + month + ".enc", mbArcEntriesJSON(entries));
  }
  std::sort(s.Months.begin(), s.Months.end());
  // What the index cannot tell: why a message was held, so every held one stays held.
  std::sort(pending.begin(), pending.end());
  for (auto& [no, sha] : pending) {
    s.PendingNo.push_back(no);
    s.Pending.push_back(std::move(sha));
  }
  if (!held.empty()) {
    mbArcHold h;
    h.ID = randHexN(8);
    h.Scope = "items";
    h.Items = std::move(held);
    h.Reason = "Bei Übernahme aus dem Index übernommen";
    h.Actor = "System";
    h.Created = s.Created;
    s.Holds.push_back(std::move(h));
  }
  arcWriteState(*this, customer, s);
}

// Needs both the local key file and a readable state, and throws when either is missing. Shards
// are not loaded here; `shard` fetches each month when it is first needed.
std::unique_ptr<mbArc> mbService::arcOpen(const CancelCtx&, const mbTenant& t) {
  if (!t.Mail) throw Error("Zusatzmodul nicht gebucht");
  const std::string& cid = t.CustomerID;
  mbArcKeys keys;
  try {
    keys = mbParseArcKeys(readEnc(cid, kMbArcKeysFile));
  } catch (const std::exception&) {
    throw Error("GoBD-Archiv für diesen Kunden nicht angelegt");
  }
  if (keys.AK.size() != 32) throw Error("GoBD-Archiv für diesen Kunden nicht angelegt");
  // Read before the state. A write that falls between the two reads then makes `changedSinceOpen`
  // report a change, whereas the reverse order would pair an old state with the new generation and
  // hide it.
  const int64_t gen = mbArcLock(*this, cid).gen.load();
  std::unique_ptr<mbArc> a = arcBare(*this, cid, arcStoreCfg(t.Mail->Storage));
  // The archive is set up: its folder vanishing is an unmounted disk, and the spool keeps its
  // messages rather than hand them to a new, empty archive.
  mbRequireRoot(*a->st);
  try {
    a->state = mbParseArcState(readEnc(cid, kMbArcStateFile));
  } catch (const Error& e) {
    throw Error(std::string("Archivzustand: ") + e.what(), e.code());
  }
  a->gen = gen;
  a->ak = keys.AK;
  a->sign = keys.Sign;
  if (keys.Sign.size() == 64) a->pub = keys.Sign.substr(32);
  const std::string& level = t.Policy.Compression;
  // An unknown or empty level falls back to "best" rather than failing the open.
  a->comp = std::find(kMbCompLevels.begin(), kMbCompLevels.end(), level) != kMbCompLevels.end()
                ? level
                : "best";
  // A setting of 0 years means not configured and gives 10.
  a->years = t.Mail->Years == 0 ? 10 : t.Mail->Years;
  return a;
}

// Finds the newest index copy of each month. A month can have several, because `save` adds a new
// one before removing the old ones and tolerates a failed removal.
std::map<std::string, std::string> mbArcIndexKeys(const CancelCtx& ctx, mbStore& st,
                                                  const std::string& prefix) {
  const std::string base = prefix + "index/";
  std::map<std::string, std::string> out;
  for (const std::string& key : st.List(ctx, base)) {
    // Keys ending in ".sperre" are no index copies. Without this test such a key could sort after
    // the copy it belongs to and be taken for the newest.
    if (!key.starts_with(base) || key.ends_with(".sperre")) continue;
    const std::string rest = key.substr(base.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) continue;
    std::string& best = out[rest.substr(0, slash)];
    // The month is the same within a group, so the comparison decides by time stamp:
    // ".../20240305T102030.000000007" beats ".../20240304T235959.000000000". The entry starts as
    // an empty string, so the first key is taken in any case.
    if (key > best) best = key;
  }
  return out;
}

// Loads a month once and then serves it from memory, so changes made through the reference are
// seen by later calls. They reach disk and storage only when the month is also in `dirty`, as
// `save` writes no others.
std::vector<mbArcEntry>& mbArc::shard(const std::string& month) {
  auto it = shards.find(month);
  if (it != shards.end()) return it->second;
  std::vector<mbArcEntry> entries;
  if (beforeShardRead) beforeShardRead(month);
  try {
    entries = mbParseArcEntries(svc->readEnc(cid, "archiv/index/" + month + ".enc"));
  } catch (const std::exception&) {
    // A missing or unreadable shard counts as empty; its index copy still holds the month.
  }
  return shards.emplace(month, std::move(entries)).first->second;
}

// Returns null for an unknown hash and also when the table names a month whose shard lacks the
// entry. The pointer leads into the shard's vector, so adding entries to that month can invalidate
// it. A deleted entry is returned like any other.
mbArcEntry* mbArc::find(const std::string& sha) {
  auto it = state.ShaIdx.find(sha);
  if (it == state.ShaIdx.end()) return nullptr;
  for (mbArcEntry& e : shard(it->second)) {
    if (e.SHA == sha) return &e;
  }
  return nullptr;
}

void mbArc::save(const CancelCtx& ctx) {
  // A copy of the set, because the loop removes each finished month from `dirty`. After a failure
  // the months not yet stored are still marked, and the next call resumes with them.
  const std::vector<std::string> months(dirty.begin(), dirty.end());
  for (const std::string& month : months) {
    const std::vector<mbArcEntry>& entries = shard(month);
    const std::string json = mbArcEntriesJSON(entries);
    svc->writeEnc(cid, "archiv/index/" + month + ".enc", json);
    const std::string base = prefix + "index/" + month + "/";
    std::vector<std::string> older;
    try {
      older = st->List(ctx, base);
    } catch (const std::exception&) {
    }
    // A clock that stands still (or goes back) must not name an existing copy: the store
    // would keep that copy's bytes.
    Time at = svc->clock().utc();
    std::string key = base + mbArcStamp(at);
    // Moves the new stamp on by single nanoseconds until it sorts after the last listed copy. If
    // that copy ends in ".000000005" and the clock gives the same instant, the new key ends in
    // ".000000006".
    while (!older.empty() && key <= older.back()) {
      at = at.add(std::chrono::nanoseconds(1));
      key = base + mbArcStamp(at);
    }
    try {
      if (beforePut) beforePut(key);
      // The month is part of the additional data, so a copy opens only as the index of that month;
      // `arcRebuildIndex` passes the same text.
      st->Put(ctx, key, mbSeal(ak, json, "index|" + month));
    } catch (const Error& e) {
      throw Error(fmt::format("Index {} im Speicher: {}", month, e.what()), e.code());
    }
    for (const std::string& k : older) {
      // Old copies go only after the new one is stored, so the month has a copy in the storage
      // throughout. A failed delete does no harm, since readers pick the greatest key.
      if (k >= key) continue;
      try {
        st->Delete(ctx, k);
      } catch (const std::exception&) {
      }
    }
    dirty.erase(month);
  }
  // Comes after all months, so the state is not written when a storage copy failed. It runs even
  // when no month was dirty, which saves changes that touch only the state.
  writeState();
  // The local files of newly archived messages are removed only now, with index and state written.
  // An error further up leaves them in place, and `fresh` still lists them for the next call.
  for (const std::string& sha : fresh) {
    try {
      svc->fs.remove(joinPath(svc->tdir(cid), "archiv/offen/" + sha + ".enc"));
    } catch (const std::exception&) {
    }
  }
  fresh.clear();
}

void mbArc::writeState() {
  arcWriteState(*svc, cid, state);
  // Takes over the generation its own write has just raised; otherwise this archive would regard
  // itself as outdated.
  gen = mbArcLock(*svc, cid).gen.load();
}

// Hooks the archive into the service's tables, which reach it by the names given here; the API
// finds `apiArchive` under "archive". Assigning to an existing name replaces the earlier entry,
// but the two hook lists grow, so a second call would run those hooks twice.
void mbRegisterArchive(mbRegistry& r) {
  r.workloads["archive"] = runArchive;
  r.workloads["archiveverify"] = runArchiveVerify;
  r.auditKinds.insert("archiveverify");
  r.apiExt["archive"] = apiArchive;
  r.statsHooks.push_back(mbArcStats);
  r.deepHooks.push_back(mbDeepArchive);
  // Announced at registration, before any storage is known. Whether the value applies to a given
  // storage is decided later in `mbArcTestDaysFor`.
  if (const int64_t days = mbArcTestLockDays(); days > 0) {
    logf(
        "Testwert M365B_TEST_ARCHIV_SPERRTAGE={}: Sperren des GoBD-Archivs enden nach {} "
        "Tagen (nur lokale Testspeicher)",
        days, days);
  }
}

}  // namespace pelkar
