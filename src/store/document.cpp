#include "store/document.h"

#include <array>

#include "store/json_cursor.h"

namespace pelkar {
namespace {

void writeJsonMap(JsonWriter& w, const TextMap<Json>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.value(v);
  }
  w.endObject();
}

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
              d.Objects.insert_or_assign(id, readObj(c));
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
          readJsonMap(c, d.Perf, false);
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
          d.Outbox = c.value(false);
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

void encodeData(const Data& d, std::string& out, const std::function<void(std::string&)>& drain,
                size_t sliceSize) {
  JsonWriter w(out);
  w.beginObject();
  w.key("version");
  w.integer(d.Version);
  w.key("seq");
  w.integer(d.Seq);
  w.key("objects");
  w.beginObject();
  for (const auto& [id, o] : d.Objects) {
    w.key(id);
    writeObj(w, o);
    // The writer only ever appends, so taking the text out between objects is safe.
    if (drain && out.size() >= sliceSize) drain(out);
  }
  w.endObject();
  w.key("secrets");
  w.beginObject();
  for (const auto& [k, v] : d.Secrets) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
  w.key("sessions");
  writeJsonMap(w, d.Sessions);
  w.key("perf");
  writeJsonMap(w, d.Perf);
  w.key("states");
  writeJsonMap(w, d.States);
  w.key("settings");
  writeJsonMap(w, d.Settings);
  w.key("lists");
  w.value(d.Lists);
  w.key("nav");
  w.value(d.Nav);
  w.key("outbox");
  w.value(d.Outbox);
  w.endObject();
}

Data decodeData(std::string_view json) {
  JsonCursor c(json);
  return decodeFrom(c);
}

Data decodeData(const std::function<bool(std::string&)>& more) {
  JsonCursor c(more);
  return decodeFrom(c);
}

}  // namespace pelkar
