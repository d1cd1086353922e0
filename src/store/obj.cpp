#include "store/obj.h"

#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>

#include "store/json_cursor.h"

namespace pelkar {
namespace {

const Json* prop(const Props& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

// Which of the record's keys comes next, the way Go matches struct fields; -1 for none (its
// key read into `k`). Records are written in their fields' order, some left out: the fields
// after the one found last are matched in place first, and mostly one of them is the key.
template <size_t N>
int field(JsonCursor& c, std::string& k, const std::array<std::string_view, N>& names, int& next) {
  for (size_t i = size_t(next); i < N; ++i) {
    if (c.tryKey(names[i])) {
      next = int(i) + 1;
      return int(i);
    }
  }
  c.key(k);
  const int i = fieldIndexFold(k, names);
  next = i < 0 ? 0 : i + 1;
  return i;
}

// A null leaves the field at its zero value, as Go's decoder does.
void readStr(JsonCursor& c, std::string& out) {
  if (!c.tryNull()) c.string(out);
}
// Taken where it stands in the text, or else through a scratch text that keeps its buffer
// across calls, so that a short field costs no allocation on the way in either.
void readStr(JsonCursor& c, SmallText& out) {
  if (c.tryNull()) return;
  thread_local std::string scratch;
  out = c.stringView(scratch);
}
void readInt(JsonCursor& c, int64_t& out) {
  if (!c.tryNull()) out = c.integer();
}
void readBool(JsonCursor& c, bool& out) {
  if (!c.tryNull()) out = c.boolean();
}
void readTime(JsonCursor& c, Time& out) {
  if (!c.tryNull()) out = c.time();
}

// A record's lists and maps are read into a buffer of the thread's and then copied at their
// final size: one allocation each, where growing them in place takes several and leaves
// slack. The buffers are per element type, and no record holds a list of its own type.
template <typename T>
std::vector<T>& scratch() {
  thread_local std::vector<T> buf;
  buf.clear();
  return buf;
}

template <typename T, typename F>
void readList(JsonCursor& c, std::vector<T>& out, F readOne) {
  out.clear();
  if (c.tryNull() || !c.beginArray()) return;
  std::vector<T>& buf = scratch<T>();
  do {
    buf.emplace_back();
    if (!c.tryNull()) readOne(c, buf.back());
  } while (c.moreElements());
  out.reserve(buf.size());
  std::move(buf.begin(), buf.end(), std::back_inserter(out));
  buf.clear();
}

// The names met so far in one kind of map of one class (its properties, its relations), in
// ascending order. The objects of a class hold mostly the same names: a name is matched in
// place among these rather than read out, looked up among the shared names and compared
// with the one before it. Only shared plain names are kept, and only so many.
using KnownNames = std::vector<Key>;
constexpr size_t kMaxKnownNames = 64;

struct ClassNames {
  KnownNames props, rels;
};

// The known names of a class, for the reading thread; null once too many classes were met.
ClassNames* classNames(std::string_view cls) {
  constexpr size_t kMaxClasses = 256;
  thread_local std::map<std::string, ClassNames, std::less<>> byClass;
  auto it = byClass.find(cls);
  if (it != byClass.end()) return &it->second;
  if (byClass.size() >= kMaxClasses) return nullptr;
  return &byClass.emplace(std::string(cls), ClassNames{}).first->second;
}

// Reads a map of names to values: stored maps are already in order, so the names are
// appended and sorted only when they are not. `known` (may be null) gives names to match in
// place and learns the new ones.
template <typename V, typename F>
void readKeyMap(JsonCursor& c, KeyMap<V>& m, F readValue, KnownNames* known = nullptr) {
  m.clear();
  if (c.tryNull() || !c.beginObject()) return;
  using Item = typename KeyMap<V>::value_type;
  std::vector<Item>& buf = scratch<Item>();
  bool sorted = true;
  // The names in known before `from` sort before the last name read, when `inOrder`: a
  // name matched at or after it then sorts after that one without a comparison.
  size_t from = 0;
  bool inOrder = known != nullptr;
  std::string k;
  do {
    Key key;
    bool matched = false;
    if (inOrder) {
      for (size_t i = from; i < known->size(); ++i) {
        if (c.tryKey((*known)[i].view())) {
          key = (*known)[i];
          from = i + 1;
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      c.key(k);
      key = Key(k);
      if (!buf.empty() && !(buf.back().first < key)) sorted = false;
      inOrder = false;
      if (known && sorted && key.shared() && JsonCursor::plainName(key.view())) {
        auto at = std::lower_bound(known->begin(), known->end(), key.view(),
                                   [](const Key& e, std::string_view x) { return e.view() < x; });
        if (at != known->end() && *at == key) {
          inOrder = true;
        } else if (known->size() < kMaxKnownNames) {
          at = known->insert(at, key);
          inOrder = true;
        }
        from = size_t(at - known->begin()) + 1;
      }
    }
    buf.emplace_back(std::move(key), readValue(c));
  } while (c.moreMembers());
  if (sorted) {
    m.reserve(buf.size());
    for (Item& e : buf) m.put(std::move(e.first), std::move(e.second));
  } else {
    // A later duplicate replaces an earlier one, as reading into a map does.
    for (Item& e : buf) m.insert_or_assign(std::move(e.first), std::move(e.second));
    m.shrink_to_fit();
  }
  buf.clear();
}

void readChange(JsonCursor& c, Change& ch) {
  static constexpr std::array<std::string_view, 3> kKeys{"f", "o", "n"};
  if (!c.beginObject()) return;
  std::string k;
  int next = 0;
  do {
    switch (field(c, k, kKeys, next)) {
      case 0:
        readStr(c, ch.Field);
        break;
      case 1:
        ch.Old = c.value(true);
        break;
      case 2:
        ch.New = c.value(true);
        break;
      default:
        c.skip();
    }
  } while (c.moreMembers());
}

void readHist(JsonCursor& c, Hist& h) {
  static constexpr std::array<std::string_view, 4> kKeys{"at", "by", "what", "changes"};
  if (!c.beginObject()) return;
  std::string k;
  int next = 0;
  do {
    switch (field(c, k, kKeys, next)) {
      case 0:
        readTime(c, h.At);
        break;
      case 1:
        readStr(c, h.By);
        break;
      case 2:
        readStr(c, h.What);
        break;
      case 3:
        readList(c, h.Changes, readChange);
        break;
      default:
        c.skip();
    }
  } while (c.moreMembers());
}

void readLogEntry(JsonCursor& c, LogEntry& l) {
  static constexpr std::array<std::string_view, 8> kKeys{"id",   "at",   "by",      "by_id",
                                                         "kind", "text", "private", "minutes"};
  if (!c.beginObject()) return;
  std::string k;
  int next = 0;
  do {
    switch (field(c, k, kKeys, next)) {
      case 0:
        readStr(c, l.ID);
        break;
      case 1:
        readTime(c, l.At);
        break;
      case 2:
        readStr(c, l.By);
        break;
      case 3:
        readStr(c, l.ByID);
        break;
      case 4:
        readStr(c, l.Kind);
        break;
      case 5:
        readStr(c, l.Text);
        break;
      case 6:
        readBool(c, l.Private);
        break;
      case 7:
        readInt(c, l.Minutes);
        break;
      default:
        c.skip();
    }
  } while (c.moreMembers());
}

void readAttachment(JsonCursor& c, Attachment& a) {
  static constexpr std::array<std::string_view, 5> kKeys{"id", "name", "size", "at", "by"};
  if (!c.beginObject()) return;
  std::string k;
  int next = 0;
  do {
    switch (field(c, k, kKeys, next)) {
      case 0:
        readStr(c, a.ID);
        break;
      case 1:
        readStr(c, a.Name);
        break;
      case 2:
        readInt(c, a.Size);
        break;
      case 3:
        readTime(c, a.At);
        break;
      case 4:
        readStr(c, a.By);
        break;
      default:
        c.skip();
    }
  } while (c.moreMembers());
}

void readRels(JsonCursor& c, Rels& r, KnownNames* known) {
  readKeyMap(
      c, r,
      [](JsonCursor& cc) {
        std::vector<std::string> ids;
        readList(cc, ids, [](JsonCursor& c3, std::string& s) { c3.string(s); });
        return ids;
      },
      known);
}

}  // namespace

bool jsonToInt(const Json& v, int64_t& out) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      out = v.get<int64_t>();
      return true;
    case Json::value_t::number_unsigned:
      out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    case Json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      // Out of range converts to the minimum, like the machine's conversion instruction;
      // a plain cast would be undefined.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      out = (d >= -kLimit && d < kLimit) ? static_cast<int64_t>(d)
                                         : std::numeric_limits<int64_t>::min();
      return true;
    }
    default:
      return false;
  }
}

std::string Obj::S(std::string_view key) const {
  const Json* v = prop(P, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Obj::B(std::string_view key) const {
  const Json* v = prop(P, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t Obj::I(std::string_view key) const {
  const Json* v = prop(P, key);
  int64_t out = 0;
  if (v && jsonToInt(*v, out)) return out;
  return 0;
}

Time Obj::T(std::string_view key) const {
  const Json* v = prop(P, key);
  if (!v || !v->is_string()) return Time{};
  auto t = parseRFC3339(v->get_ref<const std::string&>());
  return t ? *t : Time{};
}

std::string Obj::R1(std::string_view rel) const {
  auto it = Rel.find(rel);
  return it == Rel.end() || it->second.empty() ? std::string() : it->second.front();
}

void Obj::SetT(std::string_view key, const Time& t) {
  Json v = t.isZero() ? Json(nullptr) : Json(formatRFC3339(t.utc().truncateToSeconds()));
  P.insert_or_assign(Key(key), std::move(v));
}

void writeObj(JsonWriter& w, const Obj& o) {
  w.beginObject();
  w.key("id");
  w.string(o.ID);
  w.key("class");
  w.string(o.Class);
  if (o.Num != 0) {
    w.key("num");
    w.integer(o.Num);
  }
  w.key("p");
  w.beginObject();
  for (const auto& [k, v] : o.P) {
    w.key(k);
    w.value(v);
  }
  w.endObject();
  w.key("rel");
  w.beginObject();
  for (const auto& [k, ids] : o.Rel) {
    w.key(k);
    w.beginArray();
    for (const auto& id : ids) w.string(id);
    w.endArray();
  }
  w.endObject();
  w.key("created");
  w.time(o.Created);
  w.key("modified");
  w.time(o.Modified);
  if (!o.CreatedBy.empty()) {
    w.key("created_by");
    w.string(o.CreatedBy);
  }
  if (o.Deleted) {
    w.key("deleted");
    w.boolean(true);
  }
  if (o.DeletedAt) {
    w.key("deleted_at");
    w.time(*o.DeletedAt);
  }
  if (!o.DeletedBy.empty()) {
    w.key("deleted_by");
    w.string(o.DeletedBy);
  }
  if (!o.History.empty()) {
    w.key("history");
    w.beginArray();
    for (const Hist& h : o.History) {
      w.beginObject();
      w.key("at");
      w.time(h.At);
      w.key("by");
      w.string(h.By);
      if (!h.What.empty()) {
        w.key("what");
        w.string(h.What);
      }
      if (!h.Changes.empty()) {
        w.key("changes");
        w.beginArray();
        for (const Change& c : h.Changes) {
          w.beginObject();
          w.key("f");
          w.string(c.Field);
          w.key("o");
          w.value(c.Old);
          w.key("n");
          w.value(c.New);
          w.endObject();
        }
        w.endArray();
      }
      w.endObject();
    }
    w.endArray();
  }
  if (!o.Log.empty()) {
    w.key("log");
    w.beginArray();
    for (const LogEntry& l : o.Log) {
      w.beginObject();
      w.key("id");
      w.string(l.ID);
      w.key("at");
      w.time(l.At);
      w.key("by");
      w.string(l.By);
      w.key("by_id");
      w.string(l.ByID);
      w.key("kind");
      w.string(l.Kind);
      w.key("text");
      w.string(l.Text);
      w.key("private");
      w.boolean(l.Private);
      if (l.Minutes != 0) {
        w.key("minutes");
        w.integer(l.Minutes);
      }
      w.endObject();
    }
    w.endArray();
  }
  if (!o.Attachments.empty()) {
    w.key("attachments");
    w.beginArray();
    for (const Attachment& a : o.Attachments) {
      w.beginObject();
      w.key("id");
      w.string(a.ID);
      w.key("name");
      w.string(a.Name);
      w.key("size");
      w.integer(a.Size);
      w.key("at");
      w.time(a.At);
      w.key("by");
      w.string(a.By);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

Obj readObj(JsonCursor& c) {
  static constexpr std::array<std::string_view, 14> kKeys{
      "id",         "class",   "num",        "p",          "rel",     "created", "modified",
      "created_by", "deleted", "deleted_at", "deleted_by", "history", "log",     "attachments"};
  Obj o;
  if (!c.beginObject()) return o;
  std::string k;
  int next = 0;
  ClassNames* names = nullptr;  // looked up once the class is known, or at the first map
  auto namesOfClass = [&] { return names ? names : (names = classNames(o.Class)); };
  do {
    switch (field(c, k, kKeys, next)) {
      case 0:
        readStr(c, o.ID);
        break;
      case 1:
        readStr(c, o.Class);
        names = nullptr;
        break;
      case 2:
        readInt(c, o.Num);
        break;
      case 3: {
        ClassNames* n = namesOfClass();
        readKeyMap(
            c, o.P, [](JsonCursor& cc) { return cc.value(true); }, n ? &n->props : nullptr);
        break;
      }
      case 4: {
        ClassNames* n = namesOfClass();
        readRels(c, o.Rel, n ? &n->rels : nullptr);
        break;
      }
      case 5:
        readTime(c, o.Created);
        break;
      case 6:
        readTime(c, o.Modified);
        break;
      case 7:
        readStr(c, o.CreatedBy);
        break;
      case 8:
        readBool(c, o.Deleted);
        break;
      case 9:
        if (c.tryNull())
          o.DeletedAt.reset();
        else
          o.DeletedAt = c.time();
        break;
      case 10:
        readStr(c, o.DeletedBy);
        break;
      case 11:
        readList(c, o.History, readHist);
        break;
      case 12:
        readList(c, o.Log, readLogEntry);
        break;
      case 13:
        readList(c, o.Attachments, readAttachment);
        break;
      default:
        c.skip();
    }
  } while (c.moreMembers());
  return o;
}

void readJsonMap(JsonCursor& c, Props& m, bool floats) {
  readKeyMap(c, m, [floats](JsonCursor& cc) { return cc.value(floats); });
}

void to_json(Json& j, const Props& p) {
  j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  for (const auto& [k, v] : p) o.insert_or_assign(k.str(), v);
}

void from_json(const Json& j, Props& p) {
  p = Props(j.get_ref<const Json::object_t&>());
}

}  // namespace pelkar
