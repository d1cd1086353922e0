#pragma once
// What reaches an object from outside passes through here first: cleaning of a loosely
// typed input map into properties and relations by the field types of the class, the date
// forms that forms send, relation and required-field checks, template values and the list
// of changes an update would make. Nothing here writes to the store.
//
// Failures throw Error with the German message the user reads, naming the field's label.
// Reading the class registry needs initTables to have run (base/tables.h).

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "store/obj.h"

namespace pelkar {

struct Class;
class Tx;

// The two maps an object holds. An empty relation list means "remove the relation" to
// createObject and updateObject.
struct Cleaned {
  Props P;
  Rels Rel;
};

// The general text form of a value: texts unchanged, booleans "true"/"false", integers in
// decimal, floating-point numbers in their shortest form with an exponent below 1e-4 and
// from 1e6 on ("1e+06"), lists "[a b]", objects "map[k:v]" with sorted keys; null is the
// empty text (and "<nil>" inside a list or object).
std::string textForm(const Json& v);

// A whole decimal number with one optional sign ("+3", "-3"; not "+-3") and nothing else
// (no blanks), within 64 bits.
bool parseDecimal(std::string_view s, int64_t& out);

// Cleans `input` for class `cls` by field type. Keys that are no field of the class are
// dropped, and so are read-only fields unless `allowRO`. Throws "unbekannte Klasse <cls>"
// or the first field error met ("Titel ist zu lang (max. 400 Zeichen)", "… ist zu lang",
// "… muss eine Zahl sein", "…: ungültiges Datum"); nothing is returned partially.
Cleaned sanitizeProps(std::string_view cls, const Props& input, bool allowRO);

// Reads RFC 3339, "2006-01-02T15:04", "2006-01-02T15:04:05" or "2006-01-02"; the forms
// without a zone are local time (model/local_time.h). Throws Error("ungültig").
Time parseAnyTime(std::string_view text);

// Every id of every relation that is a field of the class must name a live object of the
// field's target class (pseudo classes allowed). Throws "<Label>: Objekt nicht gefunden" or
// "<Label>: falscher Objekttyp". Relations that are no field pass untested.
void checkRels(const Tx& tx, std::string_view cls, const Rels& rels);

// The required, writable fields must be filled: relations with at least one id, properties
// with a non-blank text form (false and 0 count as filled). Throws "Pflichtfeld fehlt: <Label>".
void validateRequired(const Class& cls, const Obj& o);

// The preset values of a Template, cleaned for its target class: only non-empty values and
// relations. A template whose values do not clean (one bad value, an unknown class) gives
// nothing at all.
Cleaned templateValues(const Obj& tpl);

// The changes that writing `props` and `rels` into `o` would make: properties in ascending
// key order, then relations. Values are compared by text form; two empty values (absent,
// null, "", false) are no change. Keys the maps lack are not looked at.
std::vector<Change> diff(const Obj& o, const Props& props, const Rels& rels);

}  // namespace pelkar
