// The archive's records and their JSON: the head in the storage, the key file, the lock
// record beside an object, holds, entries (with their month arrays) and the state file.

#include "m365backup/archive/records.h"

#include <fmt/format.h>

#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace pelkar {

namespace {

// ---- decoding ----

[[noreturn]] void arcBadType(std::string_view rec, std::string_view key) {
  // The message names the record and the key but not the value, so key material does not end up in
  // an error text. A wrong "ak" reads: Archivschlüssel: "ak" hat den falschen Typ.
  throw Error(fmt::format("{}: \"{}\" hat den falschen Typ", rec, key));
}

// The root must be an object. A document that is just null fails here too, whereas
// mbParseArcEntries reads such a document as an empty list.
Json arcParseObject(std::string_view json, std::string_view rec) {
  Json v = parseJson(json);
  if (!v.is_object()) throw Error(fmt::format("{}: kein JSON-Objekt", rec));
  return v;
}

// Like the other field readers, it checks first and assigns last, so a refused value leaves `out`
// as it was. The parsers fill a local record and throw out of it, so a caller never sees one that
// is half read.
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

// Text that is not RFC 3339 raises the same error as a number or a boolean, so "falscher Typ" can
// also mean a string that does not parse as a time.
void arcTime(const Json& v, std::string_view rec, std::string_view key, Time& out) {
  if (!v.is_string()) arcBadType(rec, key);
  std::optional<Time> t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) arcBadType(rec, key);
  out = *t;
}

// Takes base64 text and yields the raw bytes. The length is not checked here; whoever uses the
// bytes has to do that, as arcOpen does when it insists on 32 bytes for AK.
void arcBytes(const Json& v, std::string_view rec, std::string_view key, std::string& out) {
  if (!v.is_string()) arcBadType(rec, key);
  std::optional<std::string> b = base64Decode(v.get_ref<const std::string&>());
  if (!b) arcBadType(rec, key);
  out = std::move(*b);
}

void arcTexts(const Json& v, std::string_view rec, std::string_view key,
              std::vector<std::string>& out) {
  if (!v.is_array()) arcBadType(rec, key);
  // Should two members of one object match the same name, the later one replaces the list instead
  // of adding to it.
  out.clear();
  for (const Json& e : v) {
    // A null element becomes an empty string, which keeps the count and the positions: ["a", null,
    // "b"] is read as three texts with the middle one empty. Any other element that is not a
    // string fails the whole list.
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
  // Names that no member matches are not reported: the field keeps its default from the struct. A
  // caller that depends on a value has to check it after parsing.
  for (const auto& [k, v] : obj.items()) {
    if (v.is_null()) continue;
    const int i = fieldIndexFold(k, std::span<const std::string_view>(names, N));
    // Keys without a match are skipped, so a record carrying additional keys still parses. They
    // are not kept anywhere, and writing the record again drops them.
    if (i >= 0) field(i, v);
  }
}

// An empty list is written as []. Leaving the key out is up to the caller, which has to decide
// that before it writes the key.
void arcWriteTexts(JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

}  // namespace

// ---- archiv.json ----

std::string mbArcHeadJSON(const mbArcHead& h) {
  std::string out;
  // The head is written with an indent of two spaces, unlike the other records here. The keys
  // follow in alphabetical order, and the binary fields (salt, public key, wrapped keys) go out as
  // base64 because JSON strings cannot hold arbitrary bytes.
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

// Checks only that the fields present have the right type. Whether the format, the KDF or the
// iteration count is acceptable, or whether a field is missing altogether, is not decided here.
mbArcHead mbParseArcHead(std::string_view json) {
  static constexpr std::string_view kRec = "archiv.json";
  static constexpr std::string_view kNames[] = {
      "created", "customer", "format",  "id",         "iter",         "kdf",     "note",
      "salt",    "signAlg",  "signPub", "wrapMaster", "wrapRecovery", "wrapSign"};
  const Json v = arcParseObject(json, kRec);
  mbArcHead h;
  arcFields(v, kNames, [&](int i, const Json& m) {
    const std::string_view k = kNames[i];
    // The case numbers are positions in kNames: "salt" is at 7 and so is read by arcBytes. A name
    // inserted in the middle shifts every later case, so new names belong at the end, together
    // with a new case.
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
  // The keys appear here as plain base64 with no encryption of their own. arcOpen reads the record
  // back through readEnc, so the text must not be stored or logged as it is.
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

mbArcKeys mbParseArcKeys(std::string_view json) {
  static constexpr std::string_view kRec = "Archivschlüssel";
  static constexpr std::string_view kNames[] = {"ak", "sign"};
  const Json v = arcParseObject(json, kRec);
  mbArcKeys k;
  // Index 0 goes to AK and every other index to Sign, so a third name would overwrite Sign unless
  // this choice is extended. An object without "ak" parses without an error; arcOpen then refuses
  // it for its length.
  arcFields(v, kNames,
            [&](int i, const Json& m) { arcBytes(m, kRec, kNames[i], i == 0 ? k.AK : k.Sign); });
  return k;
}

// Both fields are written even at their defaults. mbArc::setHold and mbArc::extend read the
// record, change one field and write the whole of it back, so a field missing here would be lost
// with the next change of the other.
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
    // The two names have different types, so a further name needs its own branch; otherwise it
    // would be read as the hold flag.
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
  // Optional fields are left out when empty, and mbReadArcHold then leaves them at their default.
  // Scope, reason, actor and creation time are written even when empty.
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
  // The release is held as text, not as a Time, so an empty string can stand for a hold that has
  // not been released.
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

mbArcHold mbReadArcHold(const Json& v) {
  static constexpr std::string_view kRec = "Löschsperre";
  static constexpr std::string_view kNames[] = {"id",      "scope",    "value",     "from",
                                                "to",      "items",    "reason",    "actor",
                                                "created", "released", "releasedBy"};
  // A hold read from the state's list arrives without passing arcParseObject, so the check is made
  // here. A null in that list fails, unlike a null in a list of texts.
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
        // Taken over as plain text: a value that is not a valid time passes here, while "created"
        // just above is parsed and refused.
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
    // A flag is written only when true, so "hold": false never appears in the output. The reader
    // still accepts an explicit false.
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
  // Zero is left out and reads back as the default, so the JSON does not tell an unknown stored
  // size from a real zero.
  if (e.Stored != 0) {
    w.key("stored");
    w.integer(e.Stored);
  }
  // With `meta` set, the wrapped message key and the text stay out. An entry parsed back from such
  // JSON has no DEK, so mbArc::dekOf refuses to open its message; it must not replace the full
  // entry in a month shard.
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

// Reads both a single entry and the elements of a month array. Flags and texts the writer left out
// stay at their defaults, so full output reads back to the same entry. Case numbers again follow
// the positions in kNames.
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

std::string mbArcEntriesJSON(const std::vector<mbArcEntry>& entries) {
  std::string out;
  // A starting capacity of 512 bytes per entry, so 1,000 entries reserve 512,000 bytes up front.
  // It is no limit: longer entries just make the string grow.
  out.reserve(entries.size() * 512);
  JsonWriter w(out);
  w.beginArray();
  for (const mbArcEntry& e : entries) mbWriteArcEntry(w, e);
  w.endArray();
  return out;
}

std::vector<mbArcEntry> mbParseArcEntries(std::string_view json) {
  const Json v = parseJson(json);
  std::vector<mbArcEntry> out;
  // A null document stands for a month without entries. Anything else that is not an array throws,
  // and one bad entry fails the whole month, so no shortened list is returned.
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
  w.key("pending");
  arcWriteTexts(w, s.Pending);
  w.key("pendingNo");
  // The numbers are written as an array of their own beside "pending". The reader does not compare
  // the two lengths, so code that changes one list has to keep the other in step if it relies on
  // that.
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
  // Maps a message's SHA to its month. mbArc::find looks here first to learn which shard to load,
  // so an entry missing from this map is not found even if its shard contains it.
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

// One field of the wrong type fails the whole state, and arcOpen then does not open the archive.
// Missing fields, counters included, pass silently with their defaults.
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
        for (const Json& n : m) {
          // Each number is read into a fresh variable and appended only after arcInt accepted it.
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
        // An error inside a hold names "Löschsperre" as its record, not "Archivzustand", because
        // mbReadArcHold reports under its own name.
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
        // These keys are data, not field names, so they are taken exactly as written and not
        // matched against a list. A null month throws here, because the skipping of nulls in
        // arcFields covers only the members of the state itself.
        for (const auto& [sha, month] : m.items()) {
          if (!month.is_string()) arcBadType(kRec, k);
          // With "ab12": "2024-03", a later find("ab12") loads the shard archiv/index/2024-03.enc
          // and searches it for that SHA.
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

}  // namespace pelkar
