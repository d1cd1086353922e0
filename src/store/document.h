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
#include "store/obj.h"

namespace pelkar {

template <typename V>
using TextMap = std::map<std::string, V, std::less<>>;

struct Data {
  int64_t Version = 0;           // reserved; a value read is written back unchanged
  int64_t Seq = 0;               // the last number handed out by Tx::NextNum
  TextMap<Obj> Objects;          // by id, deleted objects included
  TextMap<std::string> Secrets;  // prefixed keys ("pw:" + user id, ...)
  // The values below belong to other subsystems; the store treats them as opaque JSON,
  // except that sessions and lists are written with their keys in their owners' order.
  TextMap<Json> Sessions;  // by sha of the cookie token
  TextMap<Json> Perf;      // computer id -> list of samples
  TextMap<Json> States;    // computer id -> list of monitor state changes
  TextMap<Json> Settings;  // numbers read from a file are floating-point numbers
  Json Lists;              // list of selection lists; null while none was ever stored
  Json Nav;                // list of navigation nodes; null likewise
  Json Outbox;             // list of mails; null likewise
};

// Compact JSON with the keys in the stored order; appends to `out`. With `drain`, the
// text is handed over in slices: whenever `out` has reached `sliceSize` after an object,
// drain(out) is called and must take the text out (leaving `out` empty); the last slice
// stays in `out` for the caller.
void encodeData(const Data& d, std::string& out,
                const std::function<void(std::string&)>& drain = {}, size_t sliceSize = 0);
// The same document as a full export: "secrets", "sessions" and "perf" written as null and
// the settings named in `dropSettings` left out; everything else as encodeData writes it.
void encodeDataExport(const Data& d, std::string& out,
                      const std::vector<std::string_view>& dropSettings);
// Reads a document in any key order, ignoring unknown keys. Throws Error on malformed
// input or a value of the wrong kind. The six maps exist afterwards (possibly empty).
Data decodeData(std::string_view json);
// The same for a text that arrives in pieces; `more` appends the next piece to its
// argument and returns false at the end.
Data decodeData(const std::function<bool(std::string&)>& more);

}  // namespace pelkar
