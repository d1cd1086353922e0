#include "m365backup/repository/repo.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/work_pool.h"
#include "m365backup/backend/quote.h"
#include "m365backup/repository/compress.h"

namespace pelkar {

namespace {

// The data key exists in clear only while the working keys are derived.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

mbWrap wrapOf(std::string sealed) {
  mbWrap w;
  w.Nonce = sealed.substr(0, 12);
  w.CT = sealed.substr(12);
  return w;
}

// A head read, or nothing when the store has none (or an empty one).
std::optional<std::string> readHead(const CancelCtx& ctx, mbStore& st, const std::string& key) {
  try {
    std::string data = st.Get(ctx, key);
    if (data.empty()) return std::nullopt;
    return data;
  } catch (const mbNotFoundError&) {
    return std::nullopt;
  }
}

// A missing wrap counts as an empty one, which opens with no key.
const mbWrap& wrapNamed(const mbRepoHead& head, const std::string& name) {
  static const mbWrap kNone;
  auto it = head.Wraps.find(name);
  return it == head.Wraps.end() ? kNone : it->second;
}

constexpr std::string_view kAadToc = "pack-toc";
constexpr std::string_view kAadIndex = "index";
constexpr std::string_view kAadSnapshot = "snapshot";

std::string short12(std::string_view id) {
  return std::string(id.substr(0, 12));
}

// YYYYMMDD "T" HHMMSS of the instant in UTC, for object names.
std::string utcStamp(const Time& t) {
  std::string s;
  for (char c : formatRFC3339(t.utc().truncateToSeconds())) {
    if (c != '-' && c != ':' && c != 'Z') s += c;
  }
  return s;
}

void writeEnts(JsonWriter& w, const std::vector<mbPackEnt>& ents) {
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

std::vector<mbPackEnt> readEnts(const Json& arr) {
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

// The process's compression workers, one per core: every open repository hands them its
// content chunks, so many backups at once share the cores instead of each starting its own.
WorkPool& putPool() {
  static WorkPool pool(std::clamp(std::thread::hardware_concurrency(), 1u, 32u));
  return pool;
}

// Waits until `pred` holds; a stop of the context or its deadline ends the wait with the
// context's reason.
template <typename Pred>
void waitCtx(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
             const CancelCtx& ctx, Pred pred) {
  while (!pred()) {
    ctx.check();
    if (ctx.deadline()) {
      cv.wait_until(lock, ctx.stopToken(), *ctx.deadline(), pred);
    } else {
      cv.wait(lock, ctx.stopToken(), pred);
    }
  }
}

// Room for a full pack: 16 MiB less one byte, the largest stored chunk, its table.
constexpr size_t kPackCap = kMbPackSize + (size_t(4) << 20) + (size_t(256) << 10);
// Room for the payload and the stored form of the largest chunk.
constexpr size_t kChunkCap = (size_t(4) << 20) + (size_t(64) << 10);
// The room to ask for with data of `n` bytes: chunk-sized buffers are all alike, so that the
// shelf hands any of them out again; small ones are just as large as needed.
size_t capFor(size_t n) {
  return n >= (size_t(512) << 10) ? kChunkCap : n + n / 64 + 128;
}

// Appends the stored form of a payload to `out`: a fresh nonce, the sealed type byte and body,
// the tag.
void sealPayload(const std::string& encKey, const mbPayload& p, std::string_view id, mbBuf& out) {
  const std::string nonce = randomBytes(12);
  const size_t at = out.size();
  out.resizeUninit(at + 12 + 1 + p.body.size() + 16);
  std::memcpy(out.data() + at, nonce.data(), 12);
  aesGcmSealTo(encKey, nonce, {std::string_view(&p.type, 1), p.body}, id, out.data() + at + 12);
}

// Chunks waiting for or in the workers per repository: enough to keep every worker busy
// while the oldest one finishes, few enough to bound the memory (at most 8 MiB each).
size_t queueLimit() {
  return std::clamp<size_t>(2 * putPool().workers(), 2, 16);
}

std::string entsJSON(const std::vector<mbPackEnt>& ents) {
  std::string out;
  JsonWriter w(out);
  writeEnts(w, ents);
  return out;
}

}  // namespace

std::string mbRepoStatsJSON(const mbRepoStats& s) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  const std::pair<std::string_view, int64_t> fields[] = {
      {"newBlobs", s.NewBlobs},  {"newBytes", s.NewBytes}, {"dedupBlobs", s.DedupBlobs},
      {"rawBytes", s.RawBytes},  {"newRaw", s.NewRaw},     {"packs", s.Packs},
      {"compNanos", s.CompNanos}};
  for (const auto& [k, v] : fields) {
    w.key(k);
    w.integer(v);
  }
  w.endObject();
  return out;
}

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

struct mbRepo::PutJob {
  std::string id;
  mbPooledBuf data;  // given back once sealed
  size_t raw = 0;
  bool hint = false;
  std::string level;
  mbPooledBuf stored;
  int64_t nanos = 0;
  bool done = false;    // guarded by qmu
  bool failed = false;  // the worker could not seal it: the appending thread tries again
};

// Hashing, storing and syncing a pack waits for the disk or the network most of the time, so
// the pack writers are apart from the compression workers; they are the repository's own, so
// that a customer whose target is slow holds up no other customer's backup.
struct mbRepo::Writers {
  WorkPool pool{unsigned(kMbPacksInFlight)};
};

// A pack of the repository: the open one, or one closed and on its way to the store.
struct mbRepo::Pack {
  mbPooledBuf buf{kPackCap};  // the stored blobs back to back; once closed the table behind
  std::vector<mbPackEnt> ents;
  // Closed packs: the last write failed with the store's message and code. Each caller
  // throws an error of its own made from them (writeError): an exception object handed
  // between threads would be freed by whichever lets it go last.
  bool failed = false;
  std::string err;
  std::error_code code;
  std::exception_ptr writeError() const {
    return std::make_exception_ptr(mbRepoWriteError(Error(err, code)));
  }
};

mbRepo::mbRepo() : open_(std::make_unique<Pack>()) {}

mbRepo::~mbRepo() {
  // The workers use the keys: unappended chunks are dropped like an unflushed open pack, and
  // packs being written are let finish, named by no index.
  {
    std::unique_lock q(qmu);
    qcv.wait(q, [&] { return running == 0; });
  }
  {
    std::unique_lock lock(mu);
    pcv.wait(lock, [&] { return writing_ == 0; });
  }
  writers_.reset();
  OPENSSL_cleanse(encKey.data(), encKey.size());
  OPENSSL_cleanse(idKey.data(), idKey.size());
}

mbRepoWriteError::mbRepoWriteError(const Error& cause)
    : Error(fmt::format("Schreiben ins Sicherungsziel fehlgeschlagen: {}", cause.what()),
            cause.code()) {}

namespace {

// A store write of the repository; its failure as mbRepoWriteError.
void putObject(mbStore& st, const CancelCtx& ctx, const std::string& key, std::string_view data) {
  try {
    st.Put(ctx, key, data);
  } catch (const mbRepoWriteError&) {
    throw;
  } catch (const Error& e) {
    throw mbRepoWriteError(e);
  }
}

}  // namespace

std::unique_ptr<mbRepo> mbNewRepo(std::shared_ptr<mbStore> st, std::string prefix,
                                  std::string_view dataKey, mbRepoHead head) {
  auto r = std::make_unique<mbRepo>();
  r->st = std::move(st);
  r->prefix = std::move(prefix);
  r->head = std::move(head);
  r->encKey = mbHmac(dataKey, kMbEncLabel);
  r->idKey = mbHmac(dataKey, kMbIDLabel);
  return r;
}

mbRepoInitResult mbRepoInit(const CancelCtx& ctx, std::shared_ptr<mbStore> st, std::string prefix,
                            const std::string& customer, std::string_view customerKey) {
  const std::string key = prefix + "repo.json";
  if (readHead(ctx, *st, key)) throw Error("Repository existiert bereits");

  Secret dataKey{randomBytes(32)};
  std::string code = mbRecoveryCode();
  const std::string salt = randomBytes(16);
  Secret recoveryKey{mbRecoveryKey(code, salt, kMbRecoveryIter)};

  mbRepoHead head;
  head.Format = kMbRepoFormat;
  head.ID = randHexN(16);
  head.Created = Time::now();
  head.Customer = customer;
  head.Wraps["master"] = wrapOf(mbSeal(customerKey, dataKey.bytes, kMbAadMaster));
  mbWrap rec = wrapOf(mbSeal(recoveryKey.bytes, dataKey.bytes, kMbAadRecovery));
  rec.Salt = salt;
  rec.Iter = kMbRecoveryIter;
  rec.KDF = "pbkdf2-sha256";
  head.Wraps["recovery"] = std::move(rec);
  head.Note = kMbRepoNote;

  st->Put(ctx, key, mbRepoHeadJSON(head));
  mbRepoInitResult out;
  out.repo = mbNewRepo(std::move(st), std::move(prefix), dataKey.bytes, std::move(head));
  out.recoveryCode = std::move(code);
  return out;
}

std::unique_ptr<mbRepo> mbRepoOpen(const CancelCtx& ctx, std::shared_ptr<mbStore> st,
                                   std::string prefix, std::optional<std::string_view> customerKey,
                                   std::string_view recoveryCode) {
  mbRepoHead head = mbParseRepoHead(st->Get(ctx, prefix + "repo.json"));
  if (head.Format != kMbRepoFormat) {
    throw Error(fmt::format("unbekanntes Repository-Format {}", mbQuote(head.Format)));
  }
  Secret dataKey;
  if (customerKey) {
    const mbWrap& w = wrapNamed(head, "master");
    try {
      dataKey.bytes = mbOpen(*customerKey, w.Nonce + w.CT, kMbAadMaster);
    } catch (const Error&) {
      throw Error("Hauptschlüssel passt nicht zu diesem Repository");
    }
  } else {
    const mbWrap& w = wrapNamed(head, "recovery");
    try {
      Secret key{mbRecoveryKey(recoveryCode, w.Salt, w.Iter)};
      dataKey.bytes = mbOpen(key.bytes, w.Nonce + w.CT, kMbAadRecovery);
    } catch (const Error&) {
      throw Error("Wiederherstellungsschlüssel falsch");
    }
  }
  auto repo = mbNewRepo(std::move(st), std::move(prefix), dataKey.bytes, std::move(head));
  repo->loadIndex(ctx);
  return repo;
}

std::string mbRepo::blobID(std::string_view data) const {
  return hexEncode(mbHmac(idKey, data));
}

std::string mbRepo::decodeBlob(const std::string& id, std::string_view stored) const {
  if (stored.size() < 28) throw Error("Blob beschädigt");
  std::string payload;
  try {
    payload = mbOpen(encKey, stored, id);
  } catch (const Error&) {
    throw Error(fmt::format("Blob {}: Entschlüsselung/Integrität fehlgeschlagen", short12(id)));
  }
  std::string plain;
  try {
    plain = mbDecompress(payload);
  } catch (const Error& e) {
    rethrowWith(fmt::format("Blob {}: ", short12(id)), e);
  }
  if (!constantTimeEqual(blobID(plain), id)) {
    throw Error(fmt::format("Blob {}: Prüfsumme stimmt nicht", short12(id)));
  }
  return plain;
}

std::string mbRepo::PutBlobHint(const CancelCtx& ctx, std::string_view data, bool incompressible) {
  std::string id = blobID(data);
  // The chunks put before this blob go into the pack before it.
  settle(ctx, 0);
  {
    std::lock_guard lock(mu);
    stats_.RawBytes += int64_t(data.size());
    if (idx.count(id) || pending.count(id) || queued.count(id)) {
      ++stats_.DedupBlobs;
      return id;
    }
  }
  mbPooledBuf scratch(capFor(data.size())), stored(capFor(data.size()));
  const auto t0 = std::chrono::steady_clock::now();
  const mbPayload payload = mbCompressTo(data, comp, incompressible, *scratch);
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  sealPayload(encKey, payload, id, *stored);

  std::unique_lock lock(mu);
  if (queued.count(id)) {
    ++stats_.DedupBlobs;
    return id;
  }
  appendLocked(lock, ctx, id, data.size(), stored->view(), nanos);
  afterAppendLocked(lock, ctx);
  return id;
}

void mbRepo::appendLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx,
                          const std::string& id, size_t rawSize, std::string_view stored,
                          int64_t nanos, bool patient) {
  // A pack holds 16 MiB at most before the blob that fills it: while the held packs are
  // being written a full pack waits here, closed as soon as one of them is in the store.
  roomLocked(lock, ctx, patient);
  // Only now: the wait lets the lock go, and another put of the same content may have
  // appended it meanwhile.
  if (idx.count(id) || pending.count(id)) {
    ++stats_.DedupBlobs;
    return;
  }
  Pack& p = *open_;
  pending.emplace(id, std::make_pair(&p, p.ents.size()));
  p.ents.push_back(mbPackEnt{id, int64_t(p.buf->size()), int64_t(stored.size())});
  p.buf->append(stored);
  held_ += stored.size();
  peakHeld_ = std::max(peakHeld_, held_);
  ++stats_.NewBlobs;
  stats_.NewBytes += int64_t(stored.size());
  stats_.NewRaw += int64_t(rawSize);
  stats_.CompNanos += nanos;
}

void mbRepo::afterAppendLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx,
                               bool patient) {
  roomLocked(lock, ctx, patient);
  if (patient) return;
  if (std::exception_ptr err = retryFailedLocked(ctx)) std::rethrow_exception(err);
}

void mbRepo::roomLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx, bool patient) {
  auto failed = [&] {
    return std::any_of(flying_.begin(), flying_.end(),
                       [](const std::unique_ptr<Pack>& p) { return p->failed; });
  };
  if (patient && open_->buf->size() >= kMbPackSize && failed()) {
    // A flush tries the failed packs once more and fails only when that attempt fails.
    retryFailedLocked(ctx);
    waitCtx(pcv, lock, ctx, [&] { return writing_ == 0; });
    for (const std::unique_ptr<Pack>& p : flying_) {
      if (p->failed) std::rethrow_exception(p->writeError());
    }
  }
  // A failed pack counts as held, and while the last write failed no further pack is
  // closed: against a target that takes nothing, memory would otherwise fill pack by pack.
  auto room = [&] { return flying_.size() < kMbPacksInFlight && !refusing_; };
  while (open_->buf->size() >= kMbPackSize) {
    if (std::exception_ptr err = retryFailedLocked(ctx)) std::rethrow_exception(err);
    if (room()) {
      closePackLocked(ctx);
      return;
    }
    waitCtx(pcv, lock, ctx, [&] { return room() || failed(); });
  }
}

void mbRepo::closePackLocked(const CancelCtx& ctx) {
  if (open_->ents.empty()) return;
  // The pack object is the open pack with its table behind it, built in place; from here on
  // its bytes do not change, so readers and the writer share them.
  mbBuf& b = *open_->buf;
  const std::string toc = mbSeal(encKey, entsJSON(open_->ents), kAadToc);
  b.append(toc);
  const uint32_t t = uint32_t(toc.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push(char((t >> shift) & 0xff));
  held_ += toc.size() + 4;
  peakHeld_ = std::max(peakHeld_, held_);
  Pack* p = open_.get();
  flying_.push_back(std::move(open_));
  open_ = std::make_unique<Pack>();
  postWrite(p, ctx);
}

void mbRepo::postWrite(Pack* p, const CancelCtx& ctx) {
  p->failed = false;
  p->err.clear();
  ++writing_;
  if (!writers_) writers_ = std::make_unique<Writers>();
  writers_->pool.post([this, p, ctx] {
    std::string name;
    std::optional<std::string> err;
    std::error_code code;
    try {
      const std::string_view obj = p->buf->view();
      name = sha256Hex(obj);
      st->Put(ctx, prefix + "packs/" + name.substr(0, 2) + "/" + name, obj);
    } catch (const Error& e) {
      err = e.what();
      code = e.code();
    } catch (const std::exception& e) {
      err = e.what();
    } catch (...) {
      err = "unbekannter Fehler";
    }
    std::lock_guard lock(mu);
    refusing_ = err.has_value();
    if (err) {
      p->failed = true;
      p->err = std::move(*err);
      p->code = code;
    } else {
      for (const mbPackEnt& e : p->ents) {
        idx[e.ID] = mbLoc{name, e.Off, e.Len};
        pending.erase(e.ID);
      }
      auto& recs = newIdx[name];
      recs.insert(recs.end(), p->ents.begin(), p->ents.end());
      ++stats_.Packs;
      held_ -= p->buf->size();
      flying_.remove_if([p](const std::unique_ptr<Pack>& q) { return q.get() == p; });
    }
    --writing_;
    // Under `mu`: once it is let go, the repository may be gone.
    pcv.notify_all();
  });
}

std::exception_ptr mbRepo::retryFailedLocked(const CancelCtx& ctx) {
  std::exception_ptr first;
  for (const std::unique_ptr<Pack>& p : flying_) {
    if (!p->failed) continue;
    if (!first) first = p->writeError();
    postWrite(p.get(), ctx);
  }
  return first;
}

namespace {

void sealJob(const std::string& encKey, const std::string& id, std::string_view data, bool hint,
             const std::string& level, mbBuf& stored, int64_t& nanos) {
  mbPooledBuf scratch(capFor(data.size()));
  const auto t0 = std::chrono::steady_clock::now();
  const mbPayload payload = mbCompressTo(data, level, hint, *scratch);
  nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  stored.clear();
  sealPayload(encKey, payload, id, stored);
}

}  // namespace

void mbRepo::putAsync(const CancelCtx& ctx, const std::string& id, std::string_view data,
                      bool hint) {
  settle(ctx, queueLimit() - 1);
  auto job = std::make_shared<PutJob>();
  {
    std::lock_guard lock(mu);
    stats_.RawBytes += int64_t(data.size());
    if (idx.count(id) || pending.count(id) || queued.count(id)) {
      ++stats_.DedupBlobs;
      return;
    }
    queued.emplace(id, 1);
    job->id = id;
    job->raw = data.size();
    job->data = mbPooledBuf(capFor(data.size()));
    job->data->append(data);
    job->hint = hint;
    job->level = comp;
    std::lock_guard q(qmu);
    jobs.push_back(job);
    ++running;
  }
  putPool().post([this, job] {
    try {
      job->stored = mbPooledBuf(capFor(job->raw));
      sealJob(encKey, job->id, job->data->view(), job->hint, job->level, *job->stored, job->nanos);
      job->data.release();
    } catch (...) {
      job->failed = true;
    }
    std::lock_guard q(qmu);
    job->done = true;
    --running;
    qcv.notify_all();
  });
}

void mbRepo::settle(const CancelCtx& ctx, size_t keep, bool patient) {
  std::unique_lock q(qmu);
  while (!jobs.empty()) {
    if (appending || !jobs.front()->done) {
      if (jobs.size() <= keep) return;
      waitCtx(qcv, q, ctx, [&] {
        return jobs.empty() || jobs.size() <= keep || (!appending && jobs.front()->done);
      });
      continue;
    }
    const std::shared_ptr<PutJob> job = jobs.front();
    appending = true;
    q.unlock();
    // A finished job is not changed any more: readers of GetBlob use it without a lock.
    mbBuf again;
    int64_t nanos = job->nanos;
    if (job->failed) {
      try {
        sealJob(encKey, job->id, job->data->view(), job->hint, job->level, again, nanos);
      } catch (...) {
        // It stays at the head: nothing after it is appended, and Flush cannot succeed.
        q.lock();
        appending = false;
        qcv.notify_all();
        throw;
      }
    }
    std::exception_ptr err;
    {
      std::unique_lock lock(mu);
      try {
        appendLocked(lock, ctx, job->id, job->raw, job->failed ? again.view() : job->stored->view(),
                     nanos, patient);
      } catch (...) {
        q.lock();
        appending = false;
        qcv.notify_all();
        throw;
      }
      queued.erase(job->id);
      {
        std::lock_guard q2(qmu);
        jobs.pop_front();
        appending = false;
        qcv.notify_all();
      }
      try {
        afterAppendLocked(lock, ctx, patient);
      } catch (...) {
        err = std::current_exception();
      }
    }
    if (err) std::rethrow_exception(err);
    q.lock();
  }
}

bool mbRepo::Has(const std::string& id) {
  std::lock_guard lock(mu);
  return idx.count(id) || pending.count(id) || queued.count(id);
}

std::string mbRepo::GetBlob(const CancelCtx& ctx, const std::string& id) {
  // A chunk on its way is read from its job: appending it here could make a pack other
  // than a single putter's, or bring a pack write error to a reader.
  std::shared_ptr<PutJob> job;
  {
    std::lock_guard lock(mu);
    if (queued.count(id)) {
      std::lock_guard q(qmu);
      for (const auto& j : jobs) {
        if (j->id == id) job = j;
      }
    }
  }
  if (job) {
    {
      std::unique_lock q(qmu);
      waitCtx(qcv, q, ctx, [&] { return job->done; });
    }
    if (job->failed) return std::string(job->data->view());
    return decodeBlob(id, job->stored->view());
  }
  std::optional<mbLoc> loc;
  {
    std::unique_lock lock(mu);
    if (auto it = idx.find(id); it != idx.end()) {
      loc = it->second;
    } else if (auto p = pending.find(id); p != pending.end()) {
      const auto [pack, at] = p->second;
      const mbPackEnt& e = pack->ents[at];
      std::string stored(pack->buf->view().substr(size_t(e.Off), size_t(e.Len)));
      lock.unlock();
      return decodeBlob(id, stored);
    }
  }
  if (!loc) throw Error(fmt::format("Blob {} fehlt im Index", short12(id)));
  const std::string stored = st->GetRange(
      ctx, prefix + "packs/" + loc->Pack.substr(0, 2) + "/" + loc->Pack, loc->Off, loc->Len);
  return decodeBlob(id, stored);
}

void mbRepo::Flush(const CancelCtx& ctx) {
  settle(ctx, 0, true);
  std::unique_lock lock(mu);
  closePackLocked(ctx);
  retryFailedLocked(ctx);
  waitCtx(pcv, lock, ctx, [&] { return writing_ == 0; });
  // Only packs that are in the store go into an index file.
  for (const std::unique_ptr<Pack>& p : flying_) {
    if (p->failed) std::rethrow_exception(p->writeError());
  }
  if (newIdx.empty()) return;
  std::string doc;
  JsonWriter w(doc);
  w.beginObject();
  for (const auto& [pack, ents] : newIdx) {
    w.key(pack);
    writeEnts(w, ents);
  }
  w.endObject();
  putObject(*st, ctx, prefix + "index/" + utcStamp(Time::now()) + "-" + randHexN(6),
            mbSeal(encKey, doc, kAadIndex));
  newIdx.clear();
}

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
      for (mbPackEnt& e : readEnts(arr)) loaded[e.ID] = mbLoc{pack, e.Off, e.Len};
    }
  }
  std::lock_guard lock(mu);
  for (auto& [id, loc] : loaded) idx[id] = std::move(loc);
}

void mbRepo::SaveSnapshot(const CancelCtx& ctx, mbSnapshot& snap) {
  Flush(ctx);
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
      if (isMbNotFound(got.errors[i])) continue;
      std::rethrow_exception(got.errors[i]);
    }
    try {
      mbSnapshot s = mbParseSnapshot(mbOpen(encKey, got.data[i], kAadSnapshot));
      s.Key = keys[i];
      out.snapshots.push_back(std::move(s));
    } catch (const Error& e) {
      out.unreadable.push_back(keys[i]);
      out.reasons.emplace_back(e.what());
    }
  }
  std::stable_sort(out.snapshots.begin(), out.snapshots.end(),
                   [](const mbSnapshot& a, const mbSnapshot& b) { return a.At < b.At; });
  return out;
}

mbVerifyResult mbRepo::VerifyPacks(const CancelCtx& ctx, int samplePercent) {
  mbVerifyResult out;
  std::vector<std::string> keys;
  try {
    keys = st->List(ctx, prefix + "packs/");
  } catch (const std::exception& e) {
    out.problems.push_back(e.what());
    return out;
  }
  out.listed = true;
  const bool sample = samplePercent >= 1 && samplePercent <= 99;
  std::vector<size_t> chosen;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (sample && i > 0) {
      const unsigned r = static_cast<unsigned char>(randomBytes(1)[0]);
      if (int(r * 100 / 256) >= samplePercent) continue;
    }
    chosen.push_back(i);
  }
  // A few packs at once: reading, hashing, decrypting and unpacking one pack keeps one core
  // busy, and the weekly check of a large repository should not take a night. The results
  // are put together in list order, as one reader would have found them.
  std::vector<mbVerifyResult> parts(chosen.size());
  std::vector<char> checked(chosen.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t j; (j = next.fetch_add(1)) < chosen.size();) {
      if (ctx.done()) return;
      const std::string& key = keys[chosen[j]];
      mbVerifyResult& part = parts[j];
      checked[j] = 1;
      const std::string name = key.substr(key.rfind('/') + 1);
      std::string content;
      try {
        content = st->Get(ctx, key);
      } catch (const std::exception& e) {
        part.sizes[name] = -1;
        part.problems.push_back(key + ": " + e.what());
        continue;
      }
      part.sizes[name] = int64_t(content.size());
      ++part.packs;
      if (sha256Hex(content) != name) {
        part.problems.push_back("Pack " + short12(name) + ": Prüfsumme stimmt nicht (beschädigt)");
        continue;
      }
      verifyPackContent(name, content, part);
    }
  };
  const size_t readers =
      std::min<size_t>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u), chosen.size());
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t + 1 < readers; ++t) threads.emplace_back(work);
    if (readers > 0) work();
  }
  for (size_t j = 0; j < parts.size(); ++j) {
    if (!checked[j]) continue;
    out.packs += parts[j].packs;
    out.blobs += parts[j].blobs;
    out.sizes.merge(parts[j].sizes);
    for (std::string& p : parts[j].problems) out.problems.push_back(std::move(p));
  }
  return out;
}

void mbRepo::verifyPackContent(const std::string& name, std::string_view content,
                               mbVerifyResult& out) const {
  const std::string head = "Pack " + short12(name);
  if (content.size() <= 3) {
    out.problems.push_back(head + ": zu kurz");
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(content.data() + content.size() - 4);
  const uint64_t t = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
  if (t > content.size() - 4) {
    out.problems.push_back(head + ": Inhaltsverzeichnis fehlt");
    return;
  }
  const size_t tocStart = content.size() - 4 - size_t(t);
  std::string toc;
  try {
    toc = mbOpen(encKey, content.substr(tocStart, size_t(t)), kAadToc);
  } catch (const Error&) {
    out.problems.push_back(head + ": Inhaltsverzeichnis nicht entschlüsselbar");
    return;
  }
  std::vector<mbPackEnt> ents;
  try {
    ents = readEnts(parseJson(toc));
  } catch (const Error& e) {
    out.problems.push_back(head + ": Inhaltsverzeichnis nicht lesbar: " + e.what());
    return;
  }
  for (const mbPackEnt& e : ents) {
    ++out.blobs;
    if (e.Off < 0 || e.Len < 0 || uint64_t(e.Off) > tocStart ||
        uint64_t(e.Len) > tocStart - uint64_t(e.Off)) {
      out.problems.push_back(
          fmt::format("Pack {}: Eintrag {} außerhalb des Packs", short12(name), short12(e.ID)));
      continue;
    }
    try {
      decodeBlob(e.ID, content.substr(size_t(e.Off), size_t(e.Len)));
    } catch (const std::exception& ex) {
      out.problems.push_back(ex.what());
    }
  }
}

int64_t mbRepo::reindexPacks(const CancelCtx& ctx, const std::vector<std::string>& packs,
                             std::vector<std::string>& unreadable) {
  std::map<std::string, std::vector<mbPackEnt>> found;
  for (const std::string& name : packs) {
    ctx.check();
    std::string content;
    try {
      content = st->Get(ctx, prefix + "packs/" + name.substr(0, 2) + "/" + name);
    } catch (const std::exception&) {
      ctx.check();
      unreadable.push_back(name);
      continue;
    }
    mbVerifyResult check;
    verifyPackContent(name, content, check);
    if (!check.problems.empty() || sha256Hex(content) != name) {
      unreadable.push_back(name);
      continue;
    }
    // The checks above read the same table; it opens and parses.
    const auto* b = reinterpret_cast<const unsigned char*>(content.data() + content.size() - 4);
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
  st->Put(ctx, prefix + "index/" + utcStamp(Time::now()) + "-" + randHexN(6),
          mbSeal(encKey, doc, kAadIndex));
  std::lock_guard lock(mu);
  for (const auto& [pack, ents] : found) {
    for (const mbPackEnt& e : ents) idx[e.ID] = mbLoc{pack, e.Off, e.Len};
  }
  return blobs;
}

void mbRepo::packSets(const std::set<std::string>& live, std::set<std::string>& all,
                      std::set<std::string>& holding) {
  std::lock_guard lock(mu);
  for (const auto& [id, loc] : idx) {
    all.insert(loc.Pack);
    if (live.count(id)) holding.insert(loc.Pack);
  }
}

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

mbRepoStats mbRepo::stats() {
  std::lock_guard lock(mu);
  mbRepoStats s = stats_;
  // With `mu` held no job is appended meanwhile, so each counts once, here or in stats_.
  std::unique_lock q(qmu);
  qcv.wait(q, [&] { return running == 0; });
  for (const auto& j : jobs) {
    ++s.NewBlobs;
    s.NewBytes += int64_t(j->stored->size());
    s.NewRaw += int64_t(j->raw);
    s.CompNanos += j->nanos;
  }
  return s;
}

size_t mbRepo::peakPackBytes() {
  std::lock_guard lock(mu);
  return peakHeld_;
}

std::vector<std::pair<std::string, mbLoc>> mbRepo::indexEntries() {
  std::lock_guard lock(mu);
  return {idx.begin(), idx.end()};
}

}  // namespace pelkar
