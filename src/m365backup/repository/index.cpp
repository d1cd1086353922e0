// The repository's index: the pack table's records, the index files read at opening
// (mbRepo::loadIndex), the repair from the packs themselves (reindexPacks), the pack sets and
// the full index that a cleanup writes in place of the index files (packSets, writeFullIndex).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"
#include "m365backup/repository/repo_parts.h"

namespace pelkar {

using namespace mbrepo;

// Needs `w` where a value is expected, so callers write the pack's key first. A blob "ab" at
// offset 0 with length 120 becomes {"id":"ab","o":0,"l":120}, the names readEnts looks for.
void mbrepo::writeEnts(JsonWriter& w, const std::vector<mbPackEnt>& ents) {
  w.beginArray();
  for (const mbPackEnt& e : ents) {
    w.beginObject();
    w.key("id");
    w.string(e.ID);
    w.key("o");
    w.integer(e.Off);
    w.key("l");
    w.integer(e.Len);
    w.endObject();
  }
  w.endArray();
}

// Reads the lists of index files and of a pack's own table alike. Null gives an empty list, and a
// null, absent or unknown member leaves the entry's default in place. A value of the wrong kind
// throws, so a damaged list is never taken over in part.
std::vector<mbPackEnt> mbrepo::readEnts(const Json& arr) {
  static constexpr std::string_view kNames[] = {"id", "o", "l"};
  std::vector<mbPackEnt> out;
  if (arr.is_null()) return out;
  if (!arr.is_array()) throw Error("Inhaltsverzeichnis: Liste erwartet");
  out.reserve(arr.size());
  for (const Json& rec : arr) {
    if (!rec.is_object()) throw Error("Inhaltsverzeichnis: Eintrag ist kein Objekt");
    mbPackEnt e;
    for (const auto& [k, v] : rec.items()) {
      if (v.is_null()) continue;
      // The case numbers are positions in kNames, so the two must change together.
      switch (fieldIndexFold(k, kNames)) {
        case 0:
          if (!v.is_string()) throw Error("Inhaltsverzeichnis: \"id\" ist kein Text");
          e.ID = v.get<std::string>();
          break;
        case 1:
          if (!jsonWhole(v, e.Off)) throw Error("Inhaltsverzeichnis: \"o\" ist keine Zahl");
          break;
        case 2:
          if (!jsonWhole(v, e.Len)) throw Error("Inhaltsverzeichnis: \"l\" ist keine Zahl");
          break;
        default:
          break;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Collects everything in `loaded` and takes `mu` only for the merge at the end. A file that cannot
// be fetched, opened or parsed therefore throws before `idx` is touched.
void mbRepo::loadIndex(const CancelCtx& ctx) {
  const std::vector<std::string> keys = st->List(ctx, prefix + "index/");
  mbGetManyResult got = mbGetMany(ctx, *st, keys);
  std::unordered_map<std::string, mbLoc> loaded;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (got.errors[i]) std::rethrow_exception(got.errors[i]);
    std::string plain;
    try {
      plain = mbOpen(encKey, got.data[i], kAadIndex);
    } catch (const Error& e) {
      throw Error(fmt::format("Index {} nicht lesbar: {}", keys[i], e.what()), e.code());
    }
    const Json doc = parseJson(plain);
    if (!doc.is_object()) throw Error(fmt::format("Index {}: Objekt erwartet", keys[i]));
    for (const auto& [pack, arr] : doc.items()) {
      // Files are applied in the order of `keys`, so an id named by two files keeps the location
      // from the later one.
      for (mbPackEnt& e : readEnts(arr)) loaded[e.ID] = mbLoc{pack, e.Off, e.Len};
    }
  }
  std::lock_guard lock(mu);
  // A merge, not a replacement: ids already in `idx` that no file names stay.
  for (auto& [id, loc] : loaded) idx[id] = std::move(loc);
}

// Rebuilds index entries from the packs' own tables and returns how many entries were written, 0
// when no pack was usable. A pack that fails is appended to `unreadable` and the run goes on with
// the next.
int64_t mbRepo::reindexPacks(const CancelCtx& ctx, const std::vector<std::string>& packs,
                             std::vector<std::string>& unreadable) {
  std::map<std::string, std::vector<mbPackEnt>> found;
  for (const std::string& name : packs) {
    ctx.check();
    std::string content;
    try {
      content = st->Get(ctx, prefix + "packs/" + name.substr(0, 2) + "/" + name);
    } catch (const std::exception&) {
      // Tells a cancelled run apart from a failed fetch, so that cancelling does not mark the pack
      // unreadable.
      ctx.check();
      unreadable.push_back(name);
      continue;
    }
    mbVerifyResult check;
    verifyPackContent(name, content, check);
    // A pack is named by the hex SHA-256 of its content, so this catches a changed byte anywhere
    // in it.
    if (!check.problems.empty() || sha256Hex(content) != name) {
      unreadable.push_back(name);
      continue;
    }
    // The checks above read the same table; it opens and parses.
    const auto* b = reinterpret_cast<const unsigned char*>(content.data() + content.size() - 4);
    // The last four bytes hold the length of the sealed table, highest byte first: 00 00 01 2C is
    // 300, so the table is the 300 bytes just before them.
    const size_t t =
        (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
    found[name] =
        readEnts(parseJson(mbOpen(encKey, content.substr(content.size() - 4 - t, t), kAadToc)));
  }
  if (found.empty()) return 0;
  std::string doc;
  JsonWriter w(doc);
  w.beginObject();
  int64_t blobs = 0;
  for (const auto& [pack, ents] : found) {
    w.key(pack);
    writeEnts(w, ents);
    blobs += int64_t(ents.size());
  }
  w.endObject();
  // Stored before `idx` changes, so a failed Put leaves the index in memory as it was.
  st->Put(ctx, prefix + "index/" + utcStamp(Time::now()) + "-" + randHexN(6),
          mbSeal(encKey, doc, kAadIndex));
  std::lock_guard lock(mu);
  for (const auto& [pack, ents] : found) {
    for (const mbPackEnt& e : ents) idx[e.ID] = mbLoc{pack, e.Off, e.Len};
  }
  return blobs;
}

// Adds to both sets without clearing them. A pack in `all` but not in `holding` has no live blob
// among its index entries; a pack without entries appears in neither.
void mbRepo::packSets(const std::set<std::string>& live, std::set<std::string>& all,
                      std::set<std::string>& holding) {
  std::lock_guard lock(mu);
  for (const auto& [id, loc] : idx) {
    all.insert(loc.Pack);
    if (live.count(id)) holding.insert(loc.Pack);
  }
}

// Drops the entries of packs outside `keep` from `idx`, writes the rest as one index file and
// returns how many older index files could not be deleted.
size_t mbRepo::writeFullIndex(const CancelCtx& ctx, const std::set<std::string>& keep) {
  std::map<std::string, std::vector<mbPackEnt>> full;
  {
    std::lock_guard lock(mu);
    for (auto it = idx.begin(); it != idx.end();) {
      if (keep.count(it->second.Pack)) {
        full[it->second.Pack].push_back(mbPackEnt{it->first, it->second.Off, it->second.Len});
        ++it;
      } else {
        it = idx.erase(it);
      }
    }
  }
  std::string doc;
  JsonWriter w(doc);
  w.beginObject();
  for (auto& [pack, ents] : full) {
    // In pack order, as the pack's own table lists them.
    std::sort(ents.begin(), ents.end(),
              [](const mbPackEnt& a, const mbPackEnt& b) { return a.Off < b.Off; });
    w.key(pack);
    writeEnts(w, ents);
  }
  w.endObject();
  const std::vector<std::string> old = st->List(ctx, prefix + "index/");
  const std::string key = prefix + "index/" + utcStamp(Time::now()) + "-voll-" + randHexN(4);
  // The new file must be stored before the old ones go: if Put throws, they are all still there.
  st->Put(ctx, key, mbSeal(encKey, doc, kAadIndex));
  size_t left = 0;
  for (const std::string& k : old) {
    if (k == key) continue;
    try {
      st->Delete(ctx, k);
    } catch (const std::exception&) {
      // Read again at the next opening: the full index sorts after it and wins for every
      // blob it names, and the next full index tries the deletion again.
      ctx.check();
      ++left;
    }
  }
  return left;
}

// A copy taken under `mu`, so the caller can walk it without the lock; later changes to `idx` do
// not show in it.
std::vector<std::pair<std::string, mbLoc>> mbRepo::indexEntries() {
  std::lock_guard lock(mu);
  return {idx.begin(), idx.end()};
}

}  // namespace pelkar
