// The snapshot record's codecs and the snapshots' objects: written after a flush
// (mbRepo::SaveSnapshot), listed and decoded (mbRepo::Snapshots).
#include "m365backup/repository/snapshot.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"
#include "m365backup/repository/repo_parts.h"

namespace pelkar {

using namespace mbrepo;

// Turns a snapshot record into JSON and back, and carries its sealed form to and from the store.
// Writer and parser must agree on the field names, and sealing and opening on the AAD, or stored
// records no longer read. Saving flushes the repository before it builds the record; listing
// fetches the objects under the snapshot prefix, opens and parses them, and sets apart those that
// fail. The object key is not part of the JSON, so both paths set it themselves.
std::string mbSnapshotJSON(const mbSnapshot& s) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("id");
  w.string(s.ID);
  w.key("time");
  w.time(s.At);
  w.key("kind");
  w.string(s.Kind);
  w.key("unit");
  w.string(s.Unit);
  w.key("unitName");
  w.string(s.UnitName);
  w.key("unitType");
  w.string(s.UnitType);
  if (!s.Owner.empty()) {
    w.key("owner");
    w.string(s.Owner);
  }
  if (!s.WebURL.empty()) {
    w.key("webUrl");
    w.string(s.WebURL);
  }
  w.key("tree");
  w.beginArray();
  for (const std::string& id : s.Tree) w.string(id);
  w.endArray();
  w.key("stats");
  w.beginObject();
  for (const auto& [k, v] : s.Stats) {
    w.key(k);
    w.integer(v);
  }
  w.endObject();
  if (s.Partial) {
    w.key("partial");
    w.boolean(true);
  }
  if (!s.RunID.empty()) {
    w.key("runId");
    w.string(s.RunID);
  }
  w.endObject();
  return out;
}

mbSnapshot mbParseSnapshot(std::string_view json) {
  // A name's position here is its case number in the switch below: "tree" at position 8 is read by
  // case 8, and a name inserted in the middle would shift every case after it.
  static constexpr std::string_view kNames[] = {"id",       "time",     "kind",    "unit",
                                                "unitName", "unitType", "owner",   "webUrl",
                                                "tree",     "stats",    "partial", "runId"};
  const Json doc = parseJson(json);
  if (!doc.is_object()) throw Error("Sicherungsstand: Objekt erwartet");
  mbSnapshot s;
  auto text = [](const Json& v, std::string& out, std::string_view name) {
    if (!v.is_string()) throw Error(fmt::format("Sicherungsstand: \"{}\" ist kein Text", name));
    out = v.get<std::string>();
  };
  for (const auto& [k, v] : doc.items()) {
    // A null counts as a field left out: the member keeps its value and no type error is raised.
    if (v.is_null()) continue;
    const int f = fieldIndexFold(k, kNames);
    switch (f) {
      case 0:
        text(v, s.ID, k);
        break;
      case 1: {
        std::string t;
        text(v, t, k);
        auto parsed = parseRFC3339(t);
        if (!parsed) throw Error("Sicherungsstand: ungültige Zeit");
        s.At = *parsed;
        break;
      }
      case 2:
        text(v, s.Kind, k);
        break;
      case 3:
        text(v, s.Unit, k);
        break;
      case 4:
        text(v, s.UnitName, k);
        break;
      case 5:
        text(v, s.UnitType, k);
        break;
      case 6:
        text(v, s.Owner, k);
        break;
      case 7:
        text(v, s.WebURL, k);
        break;
      case 8:
        if (!v.is_array()) throw Error("Sicherungsstand: \"tree\" ist keine Liste");
        // Names match without regard to case, so one object can hold both "tree" and "Tree";
        // clearing makes the later one replace the list instead of adding to it.
        s.Tree.clear();
        for (const Json& id : v) {
          if (!id.is_string()) throw Error("Sicherungsstand: \"tree\" enthält keinen Text");
          s.Tree.push_back(id.get<std::string>());
        }
        break;
      case 9:
        if (!v.is_object()) throw Error("Sicherungsstand: \"stats\" ist kein Objekt");
        s.Stats.clear();
        for (const auto& [sk, sv] : v.items()) {
          int64_t n = 0;
          if (!jsonWhole(sv, n)) throw Error("Sicherungsstand: Zähler ist keine ganze Zahl");
          s.Stats[sk] = n;
        }
        break;
      case 10:
        if (!v.is_boolean()) throw Error("Sicherungsstand: \"partial\" ist kein Wahrheitswert");
        s.Partial = v.get<bool>();
        break;
      case 11:
        text(v, s.RunID, k);
        break;
      default:
        break;
    }
  }
  return s;
}

void mbRepo::SaveSnapshot(const CancelCtx& ctx, mbSnapshot& snap) {
  Flush(ctx);
  // The id is part of both the key and the record, so it is set before either is built. It stays
  // set when the store write fails, so a retry with the same time reuses the key.
  if (snap.ID.empty()) snap.ID = randHexN(8);
  const std::string key = prefix + "snapshots/" + utcStamp(snap.At) + "-" + snap.ID;
  putObject(*st, ctx, key, mbSeal(encKey, mbSnapshotJSON(snap), kAadSnapshot));
  snap.Key = key;
}

mbSnapshotList mbRepo::Snapshots(const CancelCtx& ctx) {
  const std::vector<std::string> keys = st->List(ctx, prefix + "snapshots/");
  mbGetManyResult got = mbGetMany(ctx, *st, keys);
  mbSnapshotList out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (got.errors[i]) {
      // An object deleted between listing and reading is passed over; any other read error ends
      // the listing, because a snapshot silently missing would make its blobs look unneeded.
      if (isMbNotFound(got.errors[i])) continue;
      std::rethrow_exception(got.errors[i]);
    }
    try {
      // The record is added only once it is opened and parsed, so a failure leaves no half-read
      // snapshot, just its key and reason at the same position of the two lists.
      mbSnapshot s = mbParseSnapshot(mbOpen(encKey, got.data[i], kAadSnapshot));
      s.Key = keys[i];
      out.snapshots.push_back(std::move(s));
    } catch (const Error& e) {
      out.unreadable.push_back(keys[i]);
      out.reasons.emplace_back(e.what());
    }
  }
  // Sorted by the record's own time, as the stamp in the key ends at whole seconds; equal times
  // keep the listing order.
  std::stable_sort(out.snapshots.begin(), out.snapshots.end(),
                   [](const mbSnapshot& a, const mbSnapshot& b) { return a.At < b.At; });
  return out;
}

}  // namespace pelkar
