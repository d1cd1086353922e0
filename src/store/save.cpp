// The piecewise save (Store::Save, FlushIfDirty): the document encoded in key order a piece at a
// time under the shared lock, the copies writers keep of what the save has not written yet
// (Store::keepObject and its siblings), and the compression, encryption and file steps outside
// every lock.
#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "store/crypt.h"

namespace pelkar {
namespace {

// A save compresses its text in slices of this size, each a gzip member of its own, so that
// the text never exists whole: at 100,000 objects that would be a quarter of a gigabyte of
// fresh memory per save. A stream of members is still one gzip stream.
constexpr size_t kSliceSize = size_t(4) << 20;
// The text a save encodes under one hold of the shared lock: a fraction of a millisecond, so
// that a writer (and the readers queued behind it) waits no longer than that.
constexpr size_t kPieceBytes = size_t(256) << 10;
// And the longest the encoding goes on under one hold. Records of some kinds (computers with
// their monitor states) take several times as long per byte as others; and on a busy machine
// a save preempted while it holds the lock ends its piece at the next record, instead of
// being preempted again and again through the rest of the piece while writers wait.
constexpr auto kPieceTime = std::chrono::microseconds(500);

}  // namespace

// A save under way. It writes the document in key order; a writer about to change what the
// save has not written yet first keeps a copy of it as it was when the save began, and the
// save writes that copy in its place. So the file holds exactly the state at the start,
// while transactions go on between the pieces.
struct Store::Saving {
  // How far the text has got: the part being written, whether its opening is written, and
  // in a map part the last key written.
  int part = DataWriter::kObjects;
  bool opened = false;
  std::optional<std::string> last;
  // What changed since the start before it was written, as it was then; an empty optional
  // for a key that did not exist at the start.
  TextMap<std::optional<Obj>> objects;
  TextMap<std::optional<std::string>> secrets;
  TextMap<std::optional<Json>> maps[4];  // sessions, (unused: perf), states, settings
  TextMap<std::optional<PerfList>> perf;
  std::optional<Json> values[2];  // lists, nav
  std::optional<OutboxList> outbox;
  // Histories copied under the lock and not yet written as text, and their samples' room.
  std::vector<std::pair<std::string, PerfList>> pendingPerf;
  size_t pendingBytes = 0;

  bool written(int p, std::string_view key) const {
    return part > p || (part == p && last && key <= *last);
  }
};

void Store::setSaveSeams(SaveSeams seams) {
  seams_ = std::move(seams);
}

void Store::keepObject(std::string_view key, const Obj* now) {
  Saving* sv = saving_;
  if (!sv || sv->written(DataWriter::kObjects, key)) return;
  if (sv->objects.find(key) != sv->objects.end()) return;
  sv->objects.emplace(std::string(key), now ? std::optional<Obj>(*now) : std::nullopt);
}

void Store::keepSecret(std::string_view key, const std::string* now) {
  Saving* sv = saving_;
  if (!sv || sv->written(DataWriter::kSecrets, key)) return;
  if (sv->secrets.find(key) != sv->secrets.end()) return;
  sv->secrets.emplace(std::string(key), now ? std::optional<std::string>(*now) : std::nullopt);
}

void Store::keepEntry(const TextMap<Json>& map, std::string_view key, const Json* now) {
  Saving* sv = saving_;
  if (!sv) return;
  const TextMap<Json>* maps[] = {&D_.Sessions, nullptr, &D_.States, &D_.Settings};
  const auto at = std::find(std::begin(maps), std::end(maps), &map);
  const int i = int(at - std::begin(maps));
  if (at == std::end(maps) || sv->written(DataWriter::kSessions + i, key)) return;
  auto& kept = sv->maps[i];
  if (kept.find(key) != kept.end()) return;
  kept.emplace(std::string(key), now ? std::optional<Json>(*now) : std::nullopt);
}

void Store::keepPerf(std::string_view key, const PerfList* now) {
  Saving* sv = saving_;
  if (!sv || sv->written(DataWriter::kPerf, key)) return;
  if (sv->perf.find(key) != sv->perf.end()) return;
  sv->perf.emplace(std::string(key), now ? std::optional<PerfList>(*now) : std::nullopt);
}

void Store::keepValue(const Json& v) {
  Saving* sv = saving_;
  if (!sv) return;
  const Json* values[] = {&D_.Lists, &D_.Nav};
  const auto at = std::find(std::begin(values), std::end(values), &v);
  const int i = int(at - std::begin(values));
  if (at == std::end(values) || sv->part > DataWriter::kLists + i || sv->values[i]) return;
  sv->values[i] = v;
}

void Store::keepOutbox() {
  Saving* sv = saving_;
  if (!sv || sv->part > DataWriter::kOutbox || sv->outbox) return;
  sv->outbox = D_.Outbox;
}

namespace {

// Writes the entries of a map part from where the save stands: the live entries, except where
// the save kept an entry as it was at the start (an empty one stands for "absent then"). True
// when the part is done, false when `full` said stop after an entry.
template <typename V, typename Emit, typename Full>
bool writeMerged(const TextMap<V>& live, const TextMap<std::optional<V>>& kept,
                 std::optional<std::string>& last, Emit&& emit, Full&& full) {
  auto a = last ? live.upper_bound(*last) : live.begin();
  auto b = last ? kept.upper_bound(*last) : kept.begin();
  while (a != live.end() || b != kept.end()) {
    const std::string* key;
    const V* v;
    if (b != kept.end() && (a == live.end() || b->first <= a->first)) {
      if (a != live.end() && a->first == b->first) ++a;
      key = &b->first;
      v = b->second ? &*b->second : nullptr;
      ++b;
    } else {
      key = &a->first;
      v = &a->second;
      ++a;
    }
    if (v) emit(*key, *v);
    last = *key;
    if (full()) return false;
  }
  return true;
}

}  // namespace

bool Store::encodePiece(Saving& sv, DataWriter& w, std::string& text, size_t budget) {
  const size_t start = text.size();
  const auto until = std::chrono::steady_clock::now() + kPieceTime;
  auto late = [&] { return std::chrono::steady_clock::now() >= until; };
  auto full = [&] { return text.size() - start >= budget || text.size() >= kSliceSize || late(); };
  while (sv.part < DataWriter::kParts) {
    const auto part = DataWriter::Part(sv.part);
    if (!sv.opened) {
      w.open(part);
      sv.opened = true;
    }
    bool done = true;
    if (part == DataWriter::kObjects) {
      done = writeMerged(
          D_.Objects, sv.objects, sv.last,
          [&](const std::string& k, const Obj& o) { w.object(k, o); }, full);
    } else if (part == DataWriter::kSecrets) {
      done = writeMerged(
          D_.Secrets, sv.secrets, sv.last,
          [&](const std::string& k, const std::string& v) { w.secret(k, v); }, full);
    } else if (part == DataWriter::kPerf) {
      // A computer's history is copied under the lock and written as text once it is
      // released (writePending): the copy takes a fraction of the time the text does, so the
      // hold stays short even on a machine that preempts the save while it holds the lock.
      const auto copiedFull = [&] {
        return sv.pendingBytes >= budget || text.size() + sv.pendingBytes >= kSliceSize || late();
      };
      done = writeMerged(
          D_.Perf, sv.perf, sv.last,
          [&](const std::string& k, const PerfList& v) {
            sv.pendingPerf.emplace_back(k, v);
            sv.pendingBytes += v.size() * sizeof(PerfSample) + k.size();
          },
          copiedFull);
      if (done && !sv.pendingPerf.empty()) {
        // The copies are written before the next part opens.
        ++sv.part;
        sv.opened = false;
        sv.last.reset();
        return true;
      }
    } else if (part <= DataWriter::kSettings) {
      const TextMap<Json>* maps[] = {&D_.Sessions, nullptr, &D_.States, &D_.Settings};
      const int i = part - DataWriter::kSessions;
      done = writeMerged(
          *maps[i], sv.maps[i], sv.last,
          [&](const std::string& k, const Json& v) { w.entry(k, v); }, full);
    } else if (part == DataWriter::kOutbox) {
      w.value(sv.outbox ? *sv.outbox : D_.Outbox);
    } else {
      const Json* values[] = {&D_.Lists, &D_.Nav};
      const int i = part - DataWriter::kLists;
      w.value(sv.values[i] ? *sv.values[i] : *values[i]);
    }
    if (!done) return true;
    ++sv.part;
    sv.opened = false;
    sv.last.reset();
    if (sv.part < DataWriter::kParts && full()) return true;
  }
  w.finish();
  return false;
}

void Store::Save() {
  if (scratch_) throw Error("Eine Arbeitskopie wird nicht gespeichert");
  // The save's buffers (slices, the packed and sealed file, the previous one) are large
  // blocks, which go back to the system as they are freed (base/memory.cpp). No trim follows
  // a save: on a large store it holds the arenas' locks for a tenth of a second and more,
  // which stalls every request each time the store is saved.
  // One save at a time, from encoding to the last rename: a save that encoded an older
  // state can never overwrite the file of a newer one.
  std::lock_guard saving(saveMu_);

  std::string packed;
  packed.reserve(packedHint_);
  {
    std::string text;
    text.reserve(kSliceSize + kSliceSize / 4);
    const size_t budget = seams_.pieceBytes ? seams_.pieceBytes : kPieceBytes;
    Saving sv;
    // However the encoding ends, writers stop keeping copies for it before `sv` goes.
    struct Ending {
      explicit Ending(Store& s) : s(s) {}
      ~Ending() { end(); }
      void end() {
        if (ended) return;
        ended = true;
        std::shared_lock lock(s.mu_);
        s.saving_ = nullptr;
      }
      Store& s;
      bool ended = false;
    };
    std::optional<DataWriter> w;
    {
      std::shared_lock lock(mu_);
      w.emplace(text, D_.Version, D_.Seq);
      saving_ = &sv;
    }
    Ending ending(*this);
    for (bool more = true; more;) {
      {
        std::shared_lock lock(mu_);
        more = encodePiece(sv, *w, text, budget);
      }
      for (const auto& [k, v] : sv.pendingPerf) w->entry(k, v);
      sv.pendingPerf.clear();
      sv.pendingBytes = 0;
      if (!more) ending.end();
      if (text.size() >= kSliceSize || (!more && !text.empty())) {
        packed += gzipCompress(text, 1);
        text.clear();
      }
      if (more && seams_.betweenPieces) seams_.betweenPieces();
    }
  }
  packedHint_ = packed.size() + packed.size() / 8;

  std::string aad(kEncMagic);
  aad += kDbPurpose;
  std::string nonce = randomBytes(12);
  std::string sealed = aesGcmSeal(key_, nonce, packed, aad);
  std::string().swap(packed);
  const size_t fileSize = kEncMagic.size() + nonce.size() + sealed.size();

  const std::string path = dataDir_.file(DataDir::kDb);
  if (diskGood_) {
    // Only a file known to be whole may become the backup: after the store fell back to
    // the backup because the database file was damaged, copying that file would destroy
    // the good one.
    try {
      std::string previous = fs_.readFile(path);
      if (previous.size() == diskSize_) {
        writeFileAtomic(fs_, dataDir_.file(DataDir::kDbBackup), previous);
      }
    } catch (const std::exception&) {
      // The previous file itself is still in place; the backup stays as it was.
    }
  }
  try {
    writeFileAtomic(fs_, path, {kEncMagic, nonce, sealed},
                    WriteOptions{.mode = 0600, .temp = dataDir_.file(DataDir::kDbTemp)});
  } catch (const Error& e) {
    rethrowWith("Datenbank nicht gespeichert: ", e);
  }
  diskGood_ = true;
  diskSize_ = fileSize;

  if (legacy_) {
    for (std::string_view name :
         {DataDir::kLegacyDb, DataDir::kLegacyDbBackup, DataDir::kLegacyDbTemp}) {
      wipeFile(fs_, dataDir_.file(name));
    }
    legacy_ = false;
  }
}

void Store::FlushIfDirty() {
  {
    std::unique_lock lock(mu_);
    if (!dirty_) return;
    dirty_ = false;
  }
  try {
    Save();
  } catch (const std::exception& e) {
    {
      std::unique_lock lock(mu_);
      dirty_ = true;
    }
    logf("Speichern fehlgeschlagen: {}", e.what());
    throw;
  }
}

}  // namespace pelkar
