#include "store/document.h"

#include <algorithm>
#include <array>
#include <span>

#include "store/json_cursor.h"

namespace pelkar {
namespace {

void readJsonMap(JsonCursor& c, TextMap<Json>& m, bool floats) {
  m.clear();
  if (c.tryNull() || !c.beginObject()) return;
  std::string k;
  do {
    c.key(k);
    m.insert_or_assign(k, c.value(floats));
  } while (c.moreMembers());
}

// The key order of a record that the store keeps as plain JSON but whose owner fixes the
// order of its fields. A Json object sorts its keys, so the order is given here: the known
// keys first, in the owner's order, then any others (written by a newer build, or by
// hand) in ascending byte order. A known key may hold a list of records of their own
// order, such as the items of a selection list.
struct RecordOrder {
  struct Field {
    std::string_view key;
    const RecordOrder* elements = nullptr;  // a list of records of this order
  };
  static constexpr size_t kMaxFields = 16;
  std::span<const Field> fields;  // at most kMaxFields
};

// Records nested deeper are written as they are (keys sorted), so that the recursion below
// stays bounded whatever is in memory. Each level of items takes two levels of JSON, so a
// document this deep is past what the reader takes back (json_cursor.cpp) anyway.
constexpr int kMaxOrderedDepth = 500;

void writeRecord(JsonWriter& w, const Json& v, const RecordOrder& order, int depth);

void writeRecords(JsonWriter& w, const Json& v, const RecordOrder& order, int depth = 0) {
  if (!v.is_array() || depth > kMaxOrderedDepth) {
    w.value(v);
    return;
  }
  w.beginArray();
  for (const Json& e : v) writeRecord(w, e, order, depth);
  w.endArray();
}

void writeRecord(JsonWriter& w, const Json& v, const RecordOrder& order, int depth = 0) {
  if (!v.is_object()) {
    w.value(v);
    return;
  }
  const auto& members = v.get_ref<const Json::object_t&>();
  // One walk over the members finds every known key (a record holds a handful), in place
  // of a tree lookup per name.
  std::array<const Json*, RecordOrder::kMaxFields> at{};
  size_t known = 0;
  for (const auto& [k, value] : members) {
    for (size_t i = 0; i < order.fields.size(); ++i) {
      if (order.fields[i].key == k) {
        at[i] = &value;
        ++known;
        break;
      }
    }
  }
  w.beginObject();
  for (size_t i = 0; i < order.fields.size(); ++i) {
    if (!at[i]) continue;
    const RecordOrder::Field& f = order.fields[i];
    w.key(f.key);
    if (f.elements)
      writeRecords(w, *at[i], *f.elements, depth + 1);
    else
      w.value(*at[i]);
  }
  // Records written by this build hold known keys only; the second walk is the exception.
  if (known < members.size()) {
    for (const auto& [k, value] : members) {
      bool isKnown = std::any_of(order.fields.begin(), order.fields.end(),
                                 [&k = k](const RecordOrder::Field& f) { return f.key == k; });
      if (isKnown) continue;
      w.key(k);
      w.value(value);
    }
  }
  w.endObject();
}

// The records' orders as their owners define them (docs/formats.md): a login session, a
// selection list and its items, which nest to any depth.
extern const RecordOrder kListItemOrder;
constexpr RecordOrder::Field kListItemFields[] = {
    {"id"}, {"label"}, {"children", &kListItemOrder}, {"system"}};
constexpr RecordOrder kListItemOrder{kListItemFields};
constexpr RecordOrder::Field kListFields[] = {
    {"id"}, {"label"}, {"desc"}, {"items", &kListItemOrder}, {"locked"}};
constexpr RecordOrder kListOrder{kListFields};
constexpr RecordOrder::Field kSessionFields[] = {{"user_id"}, {"expires"},     {"otp"},
                                                 {"created"}, {"last_seen"},   {"confirmed"},
                                                 {"mfa"},     {"must_enroll"}, {"ip"}};
constexpr RecordOrder kSessionOrder{kSessionFields};
static_assert(std::size(kListItemFields) <= RecordOrder::kMaxFields &&
              std::size(kListFields) <= RecordOrder::kMaxFields &&
              std::size(kSessionFields) <= RecordOrder::kMaxFields);
// A node of the navigation tree, with its criteria.
constexpr RecordOrder::Field kCriterionFields[] = {{"field"}, {"op"}, {"value"}};
constexpr RecordOrder kCriterionOrder{kCriterionFields};
constexpr RecordOrder::Field kNavFields[] = {{"id"},
                                             {"parent"},
                                             {"name"},
                                             {"kind"},
                                             {"icon"},
                                             {"class"},
                                             {"criteria", &kCriterionOrder},
                                             {"columns"},
                                             {"sort"},
                                             {"desc"},
                                             {"group"},
                                             {"page"},
                                             {"order"},
                                             {"system"},
                                             {"owner"},
                                             {"queue"}};
constexpr RecordOrder kNavOrder{kNavFields};
static_assert(std::size(kNavFields) <= RecordOrder::kMaxFields);

// Go matches document keys without regard to case when no exact key matches.
int topField(std::string_view key) {
  static constexpr std::array<std::string_view, 11> kKeys{"version",  "seq",  "objects", "secrets",
                                                          "sessions", "perf", "states",  "settings",
                                                          "lists",    "nav",  "outbox"};
  return fieldIndexFold(key, kKeys);
}

Data decodeFrom(JsonCursor& c) {
  Data d;
  if (c.beginObject()) {
    std::string k;
    do {
      c.key(k);
      switch (topField(k)) {
        case 0:
          if (!c.tryNull()) d.Version = c.integer();
          break;
        case 1:
          if (!c.tryNull()) d.Seq = c.integer();
          break;
        case 2:
          d.Objects.clear();
          if (!c.tryNull() && c.beginObject()) {
            std::string id;
            do {
              c.key(id);
              // Stored documents hold the ids in order: the hint makes each insertion
              // constant time instead of a walk down the tree.
              d.Objects.insert_or_assign(d.Objects.end(), id, readObj(c));
            } while (c.moreMembers());
          }
          break;
        case 3:
          d.Secrets.clear();
          if (!c.tryNull() && c.beginObject()) {
            std::string sk;
            do {
              c.key(sk);
              std::string& v = d.Secrets[sk];
              if (!c.tryNull()) c.string(v);
            } while (c.moreMembers());
          }
          break;
        case 4:
          readJsonMap(c, d.Sessions, false);
          break;
        case 5:
          d.Perf.clear();
          if (!c.tryNull() && c.beginObject()) {
            std::string id;
            do {
              c.key(id);
              d.Perf.insert_or_assign(d.Perf.end(), id, PerfList::read(c));
            } while (c.moreMembers());
          }
          break;
        case 6:
          readJsonMap(c, d.States, false);
          break;
        case 7:
          readJsonMap(c, d.Settings, true);
          break;
        case 8:
          d.Lists = c.value(false);
          break;
        case 9:
          d.Nav = c.value(false);
          break;
        case 10:
          d.Outbox = OutboxList::fromJson(c.value(false));
          break;
        default:
          c.skip();
      }
    } while (c.moreMembers());
  }
  c.finish();
  return d;
}

}  // namespace

namespace {

constexpr std::string_view kPartKeys[DataWriter::kParts] = {
    "objects", "secrets", "sessions", "perf", "states", "settings", "lists", "nav", "outbox"};

}  // namespace

DataWriter::DataWriter(std::string& out, int64_t version, int64_t seq) : w_(out) {
  w_.beginObject();
  w_.key("version");
  w_.integer(version);
  w_.key("seq");
  w_.integer(seq);
}

void DataWriter::closeMap() {
  if (inMap_) w_.endObject();
  inMap_ = false;
}

void DataWriter::open(Part p) {
  closeMap();
  open_ = p;
  w_.key(kPartKeys[p]);
  if (p <= kSettings) {
    w_.beginObject();
    inMap_ = true;
  }
}

void DataWriter::null(Part p) {
  closeMap();
  open_ = p;
  w_.key(kPartKeys[p]);
  w_.null();
}

void DataWriter::object(std::string_view id, const Obj& o) {
  w_.key(id);
  writeObj(w_, o);
}

void DataWriter::secret(std::string_view key, std::string_view value) {
  w_.key(key);
  w_.string(value);
}

void DataWriter::entry(std::string_view key, const Json& v) {
  w_.key(key);
  if (open_ == kSessions)
    writeRecord(w_, v, kSessionOrder);
  else
    w_.value(v);
}

void DataWriter::entry(std::string_view key, const PerfList& v) {
  w_.key(key);
  v.write(w_);
}

void DataWriter::value(const Json& v) {
  if (open_ == kLists)
    writeRecords(w_, v, kListOrder);
  else if (open_ == kNav)
    writeRecords(w_, v, kNavOrder);
  else
    w_.value(v);
}

void DataWriter::value(const OutboxList& v) {
  v.write(w_);
}

void DataWriter::finish() {
  closeMap();
  w_.endObject();
}

namespace {

// One writer for the stored and the exported form, so the two never drift apart.
void encodeWith(const Data& d, std::string& out,
                const std::vector<std::string_view>* dropSettings) {
  const bool exporting = dropSettings != nullptr;
  DataWriter w(out, d.Version, d.Seq);
  w.open(DataWriter::kObjects);
  for (const auto& [id, o] : d.Objects) w.object(id, o);
  if (exporting) {
    w.null(DataWriter::kSecrets);
    w.null(DataWriter::kSessions);
    w.null(DataWriter::kPerf);
  } else {
    w.open(DataWriter::kSecrets);
    for (const auto& [k, v] : d.Secrets) w.secret(k, v);
    w.open(DataWriter::kSessions);
    for (const auto& [k, v] : d.Sessions) w.entry(k, v);
    w.open(DataWriter::kPerf);
    for (const auto& [k, v] : d.Perf) w.entry(k, v);
  }
  w.open(DataWriter::kStates);
  for (const auto& [k, v] : d.States) w.entry(k, v);
  w.open(DataWriter::kSettings);
  for (const auto& [k, v] : d.Settings) {
    if (exporting &&
        std::find(dropSettings->begin(), dropSettings->end(), k) != dropSettings->end()) {
      continue;
    }
    w.entry(k, v);
  }
  w.open(DataWriter::kLists);
  w.value(d.Lists);
  w.open(DataWriter::kNav);
  w.value(d.Nav);
  w.open(DataWriter::kOutbox);
  w.value(d.Outbox);
  w.finish();
}

}  // namespace

void encodeData(const Data& d, std::string& out) {
  encodeWith(d, out, nullptr);
}

void encodeDataExport(const Data& d, std::string& out,
                      const std::vector<std::string_view>& dropSettings) {
  encodeWith(d, out, &dropSettings);
}

Data decodeData(std::string_view json) {
  JsonCursor c(json);
  return decodeFrom(c);
}

Data decodeData(const std::function<bool(TextBuffer&)>& more) {
  JsonCursor c(more);
  return decodeFrom(c);
}

}  // namespace pelkar
