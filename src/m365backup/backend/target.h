#pragma once
// The stored form of a storage target (mbStorageCfg) inside the records that hold one: an
// object with "kind" always and every other key only when its value is not empty, false or
// 0; the store area is never stored.

#include "base/json.h"
#include "m365backup/backend/store.h"

namespace pelkar {

// Writes the target as one JSON object value (after the caller's key, if any).
void mbWriteStorageCfg(JsonWriter& w, const mbStorageCfg& cfg);
// Reads a target as encoding/json fills the record: keys matched without regard to case,
// unknown and null ones ignored. Throws Error "Speicherziel: %q hat den falschen Typ" for a
// value of the wrong kind, and "Speicherziel: kein JSON-Objekt" for anything but an object.
mbStorageCfg mbReadStorageCfg(const Json& v);

}  // namespace pelkar
