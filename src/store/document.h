#pragma once
// The whole database as one document, and its stored JSON form (docs/formats.md).
// The store owns the one document of a process; code reaches it only through a
// transaction (store/store.h), read-only as `const Data&`.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "store/json_cursor.h"
#include "store/obj.h"
#include "store/outbox.h"
#include "store/perf.h"

namespace pelkar {

template <typename V>
using TextMap = std::map<std::string, V, std::less<>>;

struct Data {
  int64_t Version = 0;           // reserved; a value read is written back unchanged
  int64_t Seq = 0;               // the last number handed out by Tx::NextNum
  TextMap<Obj> Objects;          // by id, deleted objects included
  TextMap<std::string> Secrets;  // prefixed keys ("pw:" + user id, ...)
  // The values below belong to other subsystems; the store treats them as opaque JSON,
  // except that sessions and lists are written with their keys in their owners' order, and
  // that the performance history, by far the largest, and the outbox are kept in forms of
  // their own.
  TextMap<Json> Sessions;  // by sha of the cookie token
  TextMap<PerfList> Perf;  // computer id -> list of samples (store/perf.h)
  TextMap<Json> States;    // computer id -> list of monitor state changes
  TextMap<Json> Settings;  // numbers read from a file are floating-point numbers
  Json Lists;              // list of selection lists; null while none was ever stored
  Json Nav;                // list of navigation nodes; null likewise
  OutboxList Outbox;       // list of mails; null likewise (store/outbox.h)
};

// The stored form written part by part, for a save that reads the document in pieces and
// lets transactions run between them; encodeData drives it over a whole document. The text
// is appended to `out`, which the caller may empty between two calls (the writer only ever
// appends).
class DataWriter {
 public:
  // The parts after "version" and "seq", in the order they are written.
  enum Part { kObjects, kSecrets, kSessions, kPerf, kStates, kSettings, kLists, kNav, kOutbox };
  static constexpr int kParts = kOutbox + 1;

  // Writes the document's head: everything before the first part.
  DataWriter(std::string& out, int64_t version, int64_t seq);
  // Starts the part `p` (closing the one before). Each part comes once, in the order above;
  // the objects up to the settings are maps, whose entries follow in ascending key order.
  void open(Part p);
  // The part `p` as null, in place of open and entries (the export's secrets).
  void null(Part p);
  void object(std::string_view id, const Obj& o);
  void secret(std::string_view key, std::string_view value);
  // An entry of the sessions, states or settings.
  void entry(std::string_view key, const Json& v);
  // An entry of the perf.
  void entry(std::string_view key, const PerfList& v);
  // The whole of the lists or nav part, right after its open.
  void value(const Json& v);
  // The whole of the outbox part, right after its open.
  void value(const OutboxList& v);
  // Closes the last part and the document.
  void finish();

 private:
  void closeMap();
  JsonWriter w_;
  int open_ = -1;  // the part written last
  bool inMap_ = false;
};

// Compact JSON with the keys in the stored order; appends to `out`.
void encodeData(const Data& d, std::string& out);
// The same document as a full export: "secrets", "sessions" and "perf" written as null and
// the settings named in `dropSettings` left out; everything else as encodeData writes it.
void encodeDataExport(const Data& d, std::string& out,
                      const std::vector<std::string_view>& dropSettings);
// Reads a document in any key order, ignoring unknown keys. Throws Error on malformed
// input or a value of the wrong kind. The six maps exist afterwards (possibly empty).
Data decodeData(std::string_view json);
// The same for a text that arrives in pieces; `more` appends the next piece to its
// argument and returns false at the end.
Data decodeData(const std::function<bool(TextBuffer&)>& more);

}  // namespace pelkar
