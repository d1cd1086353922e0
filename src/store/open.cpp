// Opening a store: the database file read, decrypted and parsed while it is unpacked
// (GzipMembers, GzipAhead), the fall-back to the backups with a damaged file kept aside
// (Store::load, keepDamaged), OpenStore and the store in memory alone (ScratchStore).
#include "store/store.h"

#include <libdeflate.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "store/crypt.h"

namespace pelkar {
namespace {

// The text of a gzip stream, one member at a time into the caller's buffer, so that a
// database is parsed while it is unpacked and its text never exists whole (a quarter of a
// gigabyte at 100,000 objects). Stores write members of a few MiB; a stream of one large
// member still reads, with a buffer as large as the member.
class GzipMembers {
 public:
  explicit GzipMembers(std::string_view in) : in_(in), d_(libdeflate_alloc_decompressor()) {
    if (!d_) throw Error("gzip: kein Speicher für den Dekompressor");
  }
  ~GzipMembers() { libdeflate_free_decompressor(d_); }
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;

  bool next(TextBuffer& buf) {
    if (in_.empty()) return false;
    size_t cap = cap_;
    for (;;) {
      size_t used = 0, got = 0;
      libdeflate_result r = libdeflate_gzip_decompress_ex(d_, in_.data(), in_.size(), buf.room(cap),
                                                          cap, &used, &got);
      if (r == LIBDEFLATE_SUCCESS) {
        buf.commit(got);
        in_.remove_prefix(used);
        return true;
      }
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE) throw Error("gzip: Daten beschädigt");
      if (cap >= kMaxMember) throw Error("gzip: entpackte Daten zu groß");
      // The stream's last four bytes give the size of a single member exactly.
      size_t trailer = 0;
      if (in_.size() >= 4) {
        const auto* t = reinterpret_cast<const unsigned char*>(in_.data() + in_.size() - 4);
        trailer = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
      }
      cap = std::min(std::max(cap * 2, trailer), kMaxMember);
      cap_ = cap;
    }
  }

 private:
  static constexpr size_t kMaxMember = size_t(1) << 34;
  std::string_view in_;
  libdeflate_decompressor* d_;
  size_t cap_ = size_t(8) << 20;
};

// The members of a gzip stream unpacked on a thread of their own, one or two ahead of the
// parser that takes them: an opening then costs the parsing and not the parsing plus the
// unpacking. The worker ends, having unpacked what it had, when the reader goes, whether the
// parse finished or failed; an unpacking error reaches the reader where the text stops.
class GzipAhead {
 public:
  explicit GzipAhead(std::string_view in) : members_(in), worker_([this] { run(); }) {}
  ~GzipAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  GzipAhead(const GzipAhead&) = delete;
  GzipAhead& operator=(const GzipAhead&) = delete;

  bool next(TextBuffer& buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    TextBuffer piece = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    cv_.notify_all();
    // The reader's unread rest goes before the piece, and the piece becomes its buffer.
    if (piece.prepend({buf.data(), buf.size()}))
      std::swap(buf, piece);
    else
      buf.append({piece.data(), piece.size()});
    lock.lock();
    // The buffer let go is used again for a later member rather than given back and asked for
    // anew.
    if (spare_.size() < kAhead) spare_.push_back(std::move(piece));
    return true;
  }

 private:
  static constexpr size_t kAhead = 2;
  // Room before each piece for what the reader has left unread when it takes the piece: a
  // value cut at the piece's end, at most what a reader looks ahead (a few hundred bytes).
  static constexpr size_t kHead = 4096;

  void run() {
    try {
      for (;;) {
        TextBuffer piece;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return ready_.size() < kAhead || stop_; });
          if (stop_) break;
          if (!spare_.empty()) {
            piece = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        piece.clear(kHead);
        const bool more = members_.next(piece);
        std::lock_guard lock(mu_);
        if (!more) break;
        ready_.push_back(std::move(piece));
        cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  GzipMembers members_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TextBuffer> ready_;   // guarded by mu_
  std::vector<TextBuffer> spare_;  // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::exception_ptr error_;       // guarded by mu_
  std::thread worker_;             // last: it runs on the members above
};

}  // namespace

Data Store::readDbFile(std::string_view name) {
  std::string bytes = fs_.readFile(dataDir_.file(name));
  if (isEncrypted(bytes)) {
    diskSize_ = bytes.size();
    std::string aad(kEncMagic);
    aad += kDbPurpose;
    std::string packed;
    try {
      packed = gcmOpen(key_, std::string_view(bytes).substr(kEncMagic.size()), aad);
    } catch (const Error&) {
      throw Error("Entschlüsselung fehlgeschlagen (falscher Schlüssel oder Daten verändert)");
    }
    std::string().swap(bytes);
    GzipAhead members(packed);
    return decodeData([&](TextBuffer& buf) { return members.next(buf); });
  }
  legacy_ = true;
  return decodeData(bytes);
}

void Store::load() {
  std::optional<Error> primary;
  std::string_view primaryName = DataDir::kDb;
  bool found = true;
  try {
    D_ = readDbFile(DataDir::kDb);
    diskGood_ = true;
  } catch (const Error& e) {
    if (!e.notFound()) {
      primary = e;
    } else {
      primaryName = DataDir::kLegacyDb;
      try {
        D_ = readDbFile(DataDir::kLegacyDb);
      } catch (const Error& e2) {
        if (e2.notFound())
          found = false;
        else
          primary = e2;
      }
    }
  }
  const std::string_view backups[] = {DataDir::kDbBackup, DataDir::kLegacyDbBackup};
  if (primary) {
    std::string_view used;
    for (const auto& name : backups) {
      try {
        D_ = readDbFile(name);
        used = name;
        break;
      } catch (const Error&) {
        D_ = Data{};
      }
    }
    if (used.empty())
      throw Error("Datenbank nicht lesbar: " + std::string(primary->what()), primary->code());
    // A plain damaged file is wiped by the first save like every plain file; an encrypted
    // one would be overwritten by it, and with it whatever a closer look could still save.
    std::string kept;
    if (primaryName == DataDir::kDb) kept = keepDamaged(primaryName);
    logf("Datenbank {} ist beschädigt ({}); geöffnet aus der Sicherung {}{}", primaryName,
         primary->what(), used,
         kept.empty() ? std::string() : fmt::format(", die beschädigte Datei liegt als {}", kept));
  } else if (!found) {
    // No database, but maybe a backup: an interrupted copy or a lost file. Starting empty
    // would let the next save overwrite the one good copy, so open from the backup.
    std::optional<Error> first;
    for (const auto& name : backups) {
      try {
        D_ = readDbFile(name);
        first.reset();
        break;
      } catch (const Error& e) {
        D_ = Data{};
        if (!e.notFound() && !first) first = e;
      }
    }
    if (first) throw Error("Datenbank nicht lesbar: " + std::string(first->what()), first->code());
  }
  byId_.clear();
  byId_.reserve(D_.Objects.size());
  for (auto& [id, o] : D_.Objects) index(id, &o);
  publishSettings();
  packedHint_ = diskSize_ + diskSize_ / 8;
}

std::string Store::keepDamaged(std::string_view name) {
  // UTC, so that names sort as the damage happened whatever the zone of the machine.
  const std::string t = formatRFC3339(Time::now());  // 2024-05-01T10:00:00Z
  const std::string stamp = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" +
                            t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2);
  const std::string from = dataDir_.file(name);
  try {
    for (int n = 1; n <= 100; ++n) {
      std::string aside = fmt::format("{}.defekt-{}", name, stamp);
      if (n > 1) aside += fmt::format("-{}", n);
      if (!fs_.renameNoReplace(from, dataDir_.file(aside))) continue;
      try {
        fs_.syncDir(dataDir_.path());
      } catch (const std::exception&) {
        // Should the rename not last, the next start finds the damaged file and does this again.
      }
      return aside;
    }
    throw Error("zu viele beschädigte Dateien dieses Namens");
  } catch (const Error& e) {
    // Going on would let the next save overwrite the file after all.
    throw Error(
        fmt::format("Beschädigte Datenbank {} lässt sich nicht beiseitelegen: {}", name, e.what()),
        e.code());
  }
}

std::unique_ptr<Store> OpenStore(const DataDir& dir) {
  std::string key;
  try {
    key = prepareDataDir(dir);
  } catch (const Error& e) {
    rethrowWith(std::string(kDataKeyContext), e);
  } catch (const std::exception& e) {
    throw Error(std::string(kDataKeyContext) + e.what());
  }
  try {
    dir.fs().createDirs(dir.file(DataDir::kAttachments), 0700);
  } catch (const Error& e) {
    rethrowWith(fmt::format("Ordner {} nicht angelegt: ", DataDir::kAttachments), e);
  }
  std::unique_ptr<Store> s(new Store(dir, std::move(key)));
  s->load();
  return s;
}

std::unique_ptr<Store> ScratchStore(const Store& like, Data seed) {
  std::unique_ptr<Store> s(new Store(like.dataDir_, std::string()));
  s->scratch_ = true;
  s->clock_ = like.clock_;
  s->D_ = std::move(seed);
  s->byId_.reserve(s->D_.Objects.size());
  for (auto& [id, o] : s->D_.Objects) s->index(id, &o);
  s->publishSettings();
  return s;
}

}  // namespace pelkar
