#pragma once
// The archive's records and their JSON forms, as the storage and the local encrypted files
// hold them. Plain values without behaviour: what a record means is said where it is used
// (core.h, seal.h).
//
// Every decoder matches keys without regard to case, ignores unknown and null keys and throws
// Error for malformed JSON and values of the wrong kind; times are RFC 3339 (any offset),
// bytes standard base64. The encoders write the fields in declaration order, so the bytes of a
// record are stable from one write to the next. Pure functions, safe on any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

// Every decoder matches keys without regard to case, ignores unknown and null keys and throws
// Error for malformed JSON and values of the wrong kind; times are RFC 3339 (any offset),
// bytes standard base64.

// archiv.json, the archive's plain head in the storage; nothing in it is secret.
struct mbArcHead {
  Time Created;
  std::string Customer;
  std::string Format;
  std::string ID;
  int64_t Iter = 0;
  std::string KDF;
  std::string Note;
  std::string Salt;  // 16 bytes
  std::string SignAlg;
  std::string SignPub;       // 32 bytes
  std::string WrapMaster;    // sealed archive key
  std::string WrapRecovery;  // sealed archive key
  std::string WrapSign;      // sealed 64-byte private key
};
// Indented by two blanks, keys in the order above, no final line feed.
std::string mbArcHeadJSON(const mbArcHead& h);
mbArcHead mbParseArcHead(std::string_view json);

// "archiv/schluessel.enc".
struct mbArcKeys {
  std::string AK;    // 32 bytes
  std::string Sign;  // 64 bytes: seed, then public key
};
std::string mbArcKeysJSON(const mbArcKeys& k);
mbArcKeys mbParseArcKeys(std::string_view json);

// The lock of one object as the archive knows it: the ".sperre" record beside an object of a
// store without Object Lock.
struct mbLockInfo {
  Time Until;
  bool Hold = false;
};
// Compact: {"until":…,"hold":…}.
std::string mbLockInfoJSON(const mbLockInfo& l);
mbLockInfo mbParseLockInfo(std::string_view json);

// One legal hold; active while Released is empty.
struct mbArcHold {
  std::string ID;
  std::string Scope;               // "all", "mailbox", "range", "items"
  std::string Value;               // the mailbox of scope "mailbox"
  std::string From;                // YYYY-MM-DD, first day of scope "range"
  std::string To;                  // YYYY-MM-DD, last day
  std::vector<std::string> Items;  // SHA values of scope "items"
  std::string Reason;
  std::string Actor;
  Time Created;
  std::string Released;  // RFC 3339 time of release
  std::string RelBy;
};
void mbWriteArcHold(JsonWriter& w, const mbArcHold& h);
mbArcHold mbReadArcHold(const Json& v);

// One archived message.
struct mbArcEntry {
  int64_t No = 0;
  std::string SHA;
  std::string MsgID;
  Time Date;
  std::string From;
  std::vector<std::string> To;
  std::string Subject;
  int64_t Size = 0;
  std::vector<std::string> Mailboxes;
  std::string Folder;
  std::string Dir;     // "in", "out", "intern"
  std::string Source;  // "graph", "journal", "import"
  Time Archived;
  Time RetainUntil;
  int64_t Years = 0;
  bool Hold = false;
  bool Private = false;
  std::string PrivateNote;
  bool Late = false;
  std::vector<std::string> Atts;
  bool Journal = false;
  int64_t Stored = 0;
  std::string DEK;  // base64 of the wrapped message key; empty after crypto-deletion
  std::string Text;
  std::string Month;
  bool Deleted = false;
  std::string DeletedAt;
  std::string DeleteNote;
};
// Compact, fields in the order above with their omission rules; `meta` leaves out the
// wrapped key and the search text (the form of the ".meta" object).
void mbWriteArcEntry(JsonWriter& w, const mbArcEntry& e, bool meta = false);
std::string mbArcEntryJSON(const mbArcEntry& e, bool meta = false);
mbArcEntry mbReadArcEntry(const Json& v);
mbArcEntry mbParseArcEntry(std::string_view json);
// A month's entries as one compact JSON array (shard and index copy), and back; null reads
// as no entries.
std::string mbArcEntriesJSON(const std::vector<mbArcEntry>& entries);
std::vector<mbArcEntry> mbParseArcEntries(std::string_view json);

// "archiv/zustand.enc".
struct mbArcState {
  std::string ID;
  Time Created;
  int64_t Next = 1;
  int64_t Count = 0;
  int64_t Bytes = 0;
  int64_t Private = 0;
  int64_t Deleted = 0;
  std::vector<std::string> Months;
  std::vector<std::string> Pending;
  std::vector<int64_t> PendingNo;
  int64_t SealSeq = 0;
  std::string SealHash;
  Time SealTime;
  std::vector<mbArcHold> Holds;
  int64_t JournalIn = 0;
  int64_t JournalOK = 0;
  int64_t JournalErr = 0;
  Time JournalAt;
  int64_t Excluded = 0;
  int64_t Dups = 0;
  std::map<std::string, std::string> ShaIdx;  // SHA -> month
  // Object keys of deleted messages that the storage still refused to remove (its lock had
  // not run out); tried again until they are gone. Written only when not empty.
  std::vector<std::string> Leftover;
};
std::string mbArcStateJSON(const mbArcState& s);
mbArcState mbParseArcState(std::string_view json);

}  // namespace pelkar
