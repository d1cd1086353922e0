/*
 * Turns raw values into the stored form of an object's fields and finds out what a save would
 * change. sanitizeProps sorts the input by the field types of the class into plain properties and
 * relations; checkRels tests relations against the transaction, validateRequired looks for gaps in
 * an object, and diff compares new values with the stored ones by their text form. templateValues
 * sends a template's values through the same cleaning. A bad value ends the work with an Error
 * that names the field's label, so a partly cleaned set never reaches the caller.
 */
#include "model/sanitize.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/error.h"
#include "base/json.h"
#include "base/mail/text.h"
#include "base/text.h"
#include "model/business_hours.h"
#include "model/classes.h"
#include "model/local_time.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr size_t kMaxString = 400;    // code points
constexpr size_t kMaxText = 100'000;  // bytes

// Missing, null, empty text and false count as empty, but 0 does not. For diff, going from a
// missing flag to false is therefore no change, while going from a missing number to 0 is one.
bool isEmptyValue(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_boolean()) return !v->get<bool>();
  return false;
}

std::string joinIDs(const std::vector<std::string>* ids) {
  std::string out;
  if (!ids) return out;
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i) out += ',';
    out += (*ids)[i];
  }
  return out;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure `pos` and `out` stay as they were. The hour relies on this: for "7:30" the
  // two-digit read stops at the colon, and the one-digit read starts again at the 7.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The three zone-less forms, read in local time; nullopt when the text fits none.
std::optional<Time> parseLocalForms(std::string_view s) {
  size_t pos = 0;
  int y, mo, d;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  date::year_month_day ymd{date::year(y), date::month(unsigned(mo)), date::day(unsigned(d))};
  // Refuses days the calendar does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  int32_t nsec = 0;
  // A date on its own skips this block and stands for local midnight.
  if (pos != s.size()) {
    if (!expect(s, pos, 'T')) return std::nullopt;
    // Forms send the hour with one digit as well as with two.
    if (!digits(s, pos, 2, h)) {
      if (!digits(s, pos, 1, h)) return std::nullopt;
    }
    if (!expect(s, pos, ':') || !digits(s, pos, 2, mi)) return std::nullopt;
    if (pos != s.size()) {
      if (!expect(s, pos, ':') || !digits(s, pos, 2, sec)) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t start = pos;
        // `scale` is the worth of the last digit read, in nanoseconds: ".25" adds 2 * 100,000,000
        // and 5 * 10,000,000, which makes 250,000,000. After nine digits it has reached 1, and
        // further digits are skipped without rounding.
        int64_t frac = 0, scale = 1'000'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (scale > 1) {
            scale /= 10;
            frac += (s[pos] - '0') * scale;
          }
          ++pos;
        }
        // A point or comma needs at least one digit after it.
        if (pos == start) return std::nullopt;
        nsec = int32_t(frac);
      }
      if (pos != s.size()) return std::nullopt;
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  auto lt = date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(sec);
  // The local time counts whole seconds only, so the fraction is put in after the conversion.
  Time t = fromLocal(lt);
  t.nsec = nsec;
  return t;
}

// A plus sign may stand only in first place, and the separators do not count towards the three
// digits needed: "+49 30" has four and passes, "1-2" has two and fails.
bool isPhoneNumber(std::string_view s) {
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '+') {
      if (i != 0) return false;
    } else if (c != ' ' && c != '(' && c != ')' && c != '/' && c != '-' && c != '.') {
      return false;
    }
  }
  return digits >= 3;
}

// A value of a field with a written form must have that form: a deadline or a mail that
// rests on it would otherwise go wrong without a word. Empty values pass (a field may be
// left blank); the message names the field and the value, which the form keeps.
void checkForm(const Field& f, std::string_view value) {
  if (f.form.empty() || trimSpace(value).empty()) return;
  const std::string_view v = trimSpace(value);
  const std::string shown = escapeControls(v);
  if (f.form == "hhmm") {
    if (!readClockTime(v)) {
      throw Error(fmt::format("{}: „{}“ ist keine Uhrzeit im Format HH:MM (00:00 bis 24:00)",
                              f.label, shown));
    }
  } else if (f.form == "weekdays") {
    if (!readWeekdays(v)) {
      throw Error(
          fmt::format("{}: „{}“ – erwartet werden Wochentagsnummern von 1 (Mo) bis 7 "
                      "(So), durch Kommas getrennt, z. B. 1,2,3,4,5",
                      f.label, shown));
    }
  } else if (f.form == "dates") {
    // One date per line. Blank lines are passed over, and the message shows only the line that
    // failed.
    for (const std::string& line : split(value, "\n")) {
      const std::string_view day = trimSpace(line);
      if (!day.empty() && !isCalendarDate(day)) {
        throw Error(fmt::format("{}: „{}“ ist kein Datum im Format JJJJ-MM-TT", f.label,
                                escapeControls(day)));
      }
    }
  } else if (f.form == "email") {
    if (!validAddrSpec(v)) {
      throw Error(fmt::format("{}: „{}“ ist keine gültige E-Mail-Adresse", f.label, shown));
    }
  } else if (f.form == "emails") {
    size_t start = 0;
    // A last part that ends at v.size() puts `start` one past it, which ends the loop. In "a; b"
    // the semicolon and the space each end a part, so an empty part lies between the two and is
    // skipped.
    while (start <= v.size()) {
      size_t end = v.find_first_of(",; ", start);
      if (end == std::string_view::npos) end = v.size();
      const std::string_view part = v.substr(start, end - start);
      start = end + 1;
      if (!part.empty() && !validAddrSpec(part)) {
        throw Error(fmt::format("{}: „{}“ ist keine gültige E-Mail-Adresse", f.label,
                                escapeControls(part)));
      }
    }
  } else if (f.form == "phone") {
    if (!isPhoneNumber(v)) {
      throw Error(fmt::format(
          "{}: „{}“ ist keine Telefonnummer (erlaubt sind Ziffern, Leerzeichen und + ( ) / -)",
          f.label, shown));
    }
  }
}

std::string storedTime(const Time& t) {
  // Times are kept in UTC and whole seconds, so a fraction in the input does not reach the store.
  return formatRFC3339(t.utc().truncateToSeconds());
}

}  // namespace

bool parseDecimal(std::string_view s, int64_t& out) {
  // from_chars takes a minus sign but no plus sign; one sign of either kind is allowed.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Looking past the sign refuses "+-5", which would otherwise be read as -5 once the plus sign is
  // removed. It also makes sure that `s` is not empty before s[0] is read.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return false;
  if (s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "12x" gives false although `out` already holds 12, so a caller
  // must not rely on `out` after a failure.
  return ec == std::errc() && end == s.data() + s.size();
}

// Go's printed form of the value, except that a null on its own gives no text.
std::string textForm(const Json& v) {
  return v.is_null() ? std::string() : goPrint(v);
}

Cleaned sanitizeProps(std::string_view cls, const Props& input, bool allowRO) {
  const Class* c = classByName(cls);
  if (!c) throw Error(fmt::format("unbekannte Klasse {}", cls));
  Cleaned out;
  for (const auto& [key, v] : input) {
    const Field* f = c->field(key);
    // Unknown keys are dropped without an error, and so are read-only ones unless `allowRO` is
    // set.
    if (!f || (f->ro && !allowRO)) continue;
    const std::string& t = f->type;
    if (t == "string") {
      std::string s(trimSpace(textForm(v)));
      if (runeCount(s) > kMaxString) {
        throw Error(fmt::format("{} ist zu lang (max. 400 Zeichen)", f->label));
      }
      checkForm(*f, s);
      out.P[key] = std::move(s);
    } else if (t == "text") {
      // Unlike a "string", a "text" keeps its surrounding whitespace and is measured in bytes, so
      // an umlaut in UTF-8 counts twice.
      std::string s = textForm(v);
      if (s.size() > kMaxText) throw Error(fmt::format("{} ist zu lang", f->label));
      checkForm(*f, s);
      out.P[key] = std::move(s);
    } else if (t == "int") {
      // Null and the empty text both clear the number. A value of another type, such as a boolean,
      // leaves the key out of the result altogether.
      if (v.is_null()) {
        out.P[key] = nullptr;
      } else if (v.is_number()) {
        int64_t n = 0;
        jsonToInt(v, n);
        // Stored as a double, the form every number has once the document is read back,
        // so that its text form (and a diff against it) is the same before and after a save.
        out.P[key] = double(n);
      } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          out.P[key] = nullptr;
          continue;
        }
        int64_t n = 0;
        if (!parseDecimal(trimSpace(s), n)) {
          throw Error(fmt::format("{} muss eine Zahl sein", f->label));
        }
        out.P[key] = double(n);
      }
    } else if (t == "bool") {
      // Only true and the texts "true", "1" and "on", in exactly this spelling, give true; the
      // number 1 gives false.
      bool b = v.is_boolean() ? v.get<bool>() : false;
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        b = s == "true" || s == "1" || s == "on";
      }
      out.P[key] = b;
    } else if (t == "date") {
      // Anything but a non-empty text clears the date; a text that cannot be read is an error.
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
        Time tm;
        try {
          tm = parseAnyTime(v.get_ref<const std::string&>());
        } catch (const Error&) {
          throw Error(fmt::format("{}: ungültiges Datum", f->label));
        }
        out.P[key] = storedTime(tm);
      } else {
        out.P[key] = nullptr;
      }
    } else if (t == "enum") {
      out.P[key] = v.is_string() ? v.get<std::string>() : std::string();
    } else if (t == "json") {
      out.P[key] = v;
    } else if (t == "ref" || t == "user") {
      // A single reference is kept as a list of no or one id, so it shares the form of "refs". The
      // empty list is entered too, which tells a relation that was cleared from a key that was not
      // sent.
      std::vector<std::string> ids;
      if (v.is_string() && !v.get_ref<const std::string&>().empty())
        ids.push_back(v.get<std::string>());
      out.Rel[key] = std::move(ids);
    } else if (t == "refs") {
      std::vector<std::string> ids;
      if (v.is_array()) {
        // Ids keep the order of their first appearance: ["b", "a", "b", ""] gives b, a.
        for (const Json& e : v) {
          if (!e.is_string()) continue;
          const auto& id = e.get_ref<const std::string&>();
          if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
      }
      out.Rel[key] = std::move(ids);
    }
  }
  return out;
}

Time parseAnyTime(std::string_view text) {
  // The local forms accept nothing after the time, so a text with a zone can only be read by the
  // first attempt.
  if (auto t = parseRFC3339(text)) return *t;
  if (auto t = parseLocalForms(text)) return *t;
  throw Error("ungültig");
}

void checkRels(const Tx& tx, std::string_view cls, const Rels& rels) {
  const Class* c = classByName(cls);
  // An unknown class is no error here, unlike in sanitizeProps.
  if (!c) return;
  for (const auto& [key, ids] : rels) {
    const Field* f = c->field(key);
    if (!f) continue;
    for (const std::string& id : ids) {
      const Obj* o = tx.Get(id);
      // A missing object and a deleted one give the same message.
      if (!o || o->Deleted) throw Error(fmt::format("{}: Objekt nicht gefunden", f->label));
      // An empty `ref` puts no limit on the class of the target.
      if (!f->ref.empty() && !classMatches(o->Class, f->ref)) {
        throw Error(fmt::format("{}: falscher Objekttyp", f->label));
      }
    }
  }
}

void validateRequired(const Class& cls, const Obj& o) {
  for (const Field& f : cls.fields) {
    // Read-only fields are exempt, since sanitizeProps takes no value for them unless told to.
    if (!f.req || f.ro) continue;
    bool filled;
    if (f.type == "ref" || f.type == "refs" || f.type == "user") {
      auto r = o.Rel.find(f.key);
      filled = r != o.Rel.end() && !r->second.empty();
    } else {
      auto p = o.P.find(f.key);
      // Spaces alone count as missing, while false and 0 have a text form and count as filled.
      filled = p != o.P.end() && !trimSpace(textForm(p->second)).empty();
    }
    if (!filled) throw Error(fmt::format("Pflichtfeld fehlt: {}", f.label));
  }
}

Cleaned templateValues(const Obj& tpl) {
  Cleaned out;
  auto vals = tpl.P.find("values");
  if (vals == tpl.P.end() || !vals->second.is_object()) return out;
  Cleaned all;
  try {
    all = sanitizeProps(tpl.S("targetClass"), vals->second.get_ref<const Json::object_t&>(), false);
  } catch (const Error&) {
    // One bad value or an unknown target class discards all values of the template, not just the
    // one at fault.
    return out;
  }
  for (auto& [k, v] : all.P) {
    // Blank values are left out, so a template cannot blank a field; false and 0 are kept.
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
    out.P.emplace(k, std::move(v));
  }
  for (auto& [k, ids] : all.Rel) {
    if (!ids.empty()) out.Rel.emplace(k, std::move(ids));
  }
  return out;
}

std::vector<Change> diff(const Obj& o, const Props& props, const Rels& rels) {
  std::vector<Change> out;
  for (const auto& [key, nv] : props) {
    auto cur = o.P.find(key);
    const Json* ov = cur == o.P.end() ? nullptr : &cur->second;
    // Comparing text makes the number 5 equal to the text "5", and a missing value equal to an
    // empty text or null.
    if ((ov ? textForm(*ov) : std::string()) == textForm(nv)) continue;
    // Catches the pairs whose text differs although both are empty, such as a missing value and
    // false.
    if (isEmptyValue(ov) && isEmptyValue(&nv)) continue;
    out.push_back(Change{key.str(), ov ? *ov : Json(), nv});
  }
  for (const auto& [key, ids] : rels) {
    auto cur = o.Rel.find(key);
    const std::vector<std::string>* ov = cur == o.Rel.end() ? nullptr : &cur->second;
    // Order counts: a,b against b,a is a change. A missing relation and an empty one both join to
    // nothing and are equal.
    if (joinIDs(ov) == joinIDs(&ids)) continue;
    out.push_back(Change{key.str(), ov ? Json(*ov) : Json(), Json(ids)});
  }
  return out;
}

}  // namespace pelkar
