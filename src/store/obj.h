#pragma once
// The object record of the database and the records embedded in it. Field names follow
// the stored JSON keys (docs/formats.md gives the keys, their order and what is left out).
// Records are plain values; the store owns the objects of its document, and code changes
// a stored object only through Tx::Mut inside a write transaction (store/store.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "store/key_map.h"
#include "store/small_text.h"

namespace pelkar {

class JsonCursor;

// Properties: free-form JSON values in ascending byte order of their keys. After a
// document is read every number in them is a floating-point number; code may store
// integers, and every reader accepts both.
using Props = KeyMap<Json>;
// Relations: relation name to the ids of the related objects, in the order stored.
using Rels = KeyMap<std::vector<std::string>>;

// Properties to and from a JSON object, for code that hands them on as JSON.
void to_json(Json& j, const Props& p);
void from_json(const Json& j, Props& p);

// One field change inside a history entry; also handed to workflows and notifications.
struct Change {
  std::string Field;  // "f"
  Json Old;           // "o", null when there was none
  Json New;           // "n", null when removed
  friend bool operator==(const Change&, const Change&) = default;
};

// The short texts of history and log entries are SmallTexts: an object carries dozens of
// them, and most are ids and names that fit in place.
struct Hist {
  Time At;
  SmallText By;                 // the actor's display name
  SmallText What;               // left out when empty
  std::vector<Change> Changes;  // left out when empty
  friend bool operator==(const Hist&, const Hist&) = default;
};

struct LogEntry {
  SmallText ID;
  Time At;
  SmallText By;
  SmallText ByID;  // "by_id"; empty for automatic entries
  SmallText Kind;
  std::string Text;
  bool Private = false;  // always written
  int64_t Minutes = 0;   // left out when 0
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct Attachment {
  std::string ID;  // also the file name of the contents
  std::string Name;
  int64_t Size = 0;
  Time At;
  std::string By;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Obj {
  std::string ID;
  std::string Class;
  int64_t Num = 0;  // left out when 0
  Props P;
  Rels Rel;
  Time Created;
  Time Modified;
  std::string CreatedBy;          // "created_by", left out when empty
  bool Deleted = false;           // left out when false
  std::optional<Time> DeletedAt;  // "deleted_at", left out when absent
  std::string DeletedBy;          // "deleted_by", left out when empty
  std::vector<Hist> History;
  std::vector<LogEntry> Log;
  std::vector<Attachment> Attachments;

  // Readers of P and Rel; they never fail.
  // The property when it is text, else "" (numbers, booleans, null and absent keys alike).
  std::string S(std::string_view key) const;
  // The property when it is a boolean, else false.
  bool B(std::string_view key) const;
  // A number as an integer (a fraction is cut off toward zero), anything else 0.
  int64_t I(std::string_view key) const;
  // A text parsed as RFC 3339 (any fraction, any offset); anything else the zero time.
  Time T(std::string_view key) const;
  // The first id of the relation, "" when it is absent or empty.
  std::string R1(std::string_view rel) const;
  // Stores the time as UTC RFC 3339 with whole seconds (a fraction is cut off); the zero
  // time is stored as null, so the key stays present.
  void SetT(std::string_view key, const Time& t);

  // Equal in every field; numbers compare by value, as Json compares them.
  friend bool operator==(const Obj&, const Obj&) = default;
};

// A JSON number as Go's int conversion gives it: fraction cut toward zero. Values outside
// the 64-bit range give the minimum, as the machine's conversion does. False for non-numbers.
bool jsonToInt(const Json& v, int64_t& out);

// Record (de)serialisation in the stored form.
void writeObj(JsonWriter& w, const Obj& o);
Obj readObj(JsonCursor& c);
// A JSON object of free values (properties, settings, sessions …); `floats` turns every
// number into a floating-point number, as reading a document into Go values does.
void readJsonMap(JsonCursor& c, Props& m, bool floats);

}  // namespace pelkar
