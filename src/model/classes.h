#pragma once
// The class registry: the 50 fixed object classes with their fields. It is the data model of
// the whole server; nothing of it is configurable or stored. initTables (base/tables.h) builds
// it once before any role runs; afterwards every thread reads it without a lock, and nothing
// may change it. Reading it before initTables finds an empty registry.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

class JsonWriter;

// One field of a class. At most one of `list` (enum fields only) and `ref` (ref, refs and
// user fields) is set; `req` and `ro` never come together.
struct Field {
  std::string key;      // property or relation name, unique within its class
  std::string label;    // German label
  std::string type;     // string, text, int, bool, date, enum, ref, refs, user, json
  std::string list;     // enum: id of the selection list whose item ids it takes
  std::string ref;      // ref, refs, user: target class or pseudo class
  bool req = false;     // required on create and update
  bool ro = false;      // never taken from a client
  bool hidden = false;  // kept out of the console's generic forms
  // string, text: the written form a non-empty value must have, checked by sanitizeProps
  // (model/sanitize.h): "hhmm", "weekdays", "dates", "email", "emails" or "phone"; empty
  // for free text. Kept out of the JSON form.
  std::string form;

  // {"key","label","type"} and then "list", "ref", "req", "ro", "hidden", each only when set.
  void writeJson(JsonWriter& w) const;
};

// One class. `prefix` is set only for numbered classes; `kind` is "workitem", "activity",
// "ci", "config" or "ops".
struct Class {
  std::string name;
  std::string label;
  std::string plural;
  std::string icon;
  std::string prefix;
  std::string kind;
  std::vector<Field> fields;  // in display order

  // The first field with this key, or null.
  const Field* field(std::string_view key) const;

  // {"name","label","plural","icon"[,"prefix"],"kind","fields"}; "prefix" only when set.
  void writeJson(JsonWriter& w) const;
};

// The field constructor every registry field is made with. Options, in order: "req", "ro",
// "hidden" set their flag (exact words only); "list:X" sets `list` and "ref:X" sets `ref`
// (a later one replaces an earlier one; bare "list:" and "ref:" are ignored), "form:X" sets
// `form`; anything else
// is ignored silently. A "user" field without "ref:" refers to "User".
Field f(std::string key, std::string label, std::string type,
        std::span<const std::string_view> options);
template <class... Options>
Field f(std::string key, std::string label, std::string type, Options... options) {
  const std::array<std::string_view, sizeof...(Options)> opts{std::string_view(options)...};
  return f(std::move(key), std::move(label), std::move(type),
           std::span<const std::string_view>(opts));
}

// The 12 common work-item fields that the seven work-item and activity classes start with.
const std::vector<Field>& wiCommon();
// A copy of wiCommon followed by `own`.
std::vector<Field> withCommon(std::vector<Field> own);

// All 50 classes in their fixed order (the order of the session answer).
const std::vector<Class>& classes();
// The class with exactly this name; null for pseudo, empty or unknown names.
const Class* classByName(std::string_view name);

// kind "workitem" or "activity".
bool isWorkItem(std::string_view cls);
// kind "ci".
bool isCI(std::string_view cls);
// "ManualActivity" or "ReviewActivity", by name alone.
bool isActivity(std::string_view cls);
// Whether class `cls` is selected by `wanted`: the empty name selects every class, "CI",
// "WorkItem" and "Activity" their members (compared exactly), any other name itself.
bool classMatches(std::string_view cls, std::string_view wanted);

// Builds the registry: wiCommon, the field lists of all classes, then classByName. Called
// once by initTables and by nothing else.
void buildClassRegistry();

}  // namespace pelkar
