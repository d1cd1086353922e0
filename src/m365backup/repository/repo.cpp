// Creating and opening a repository (mbRepoInit, mbRepoOpen: the head and its key wraps), the
// working keys' life, and the blob API: a put of one blob, Has, and GetBlob from the put queue,
// an open or flying pack or the store.
#include "m365backup/repository/repo.h"

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/repo_parts.h"

namespace pelkar {

using namespace mbrepo;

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

}  // namespace

// YYYYMMDD "T" HHMMSS of the instant in UTC, for object names.
std::string mbrepo::utcStamp(const Time& t) {
  std::string s;
  for (char c : formatRFC3339(t.utc().truncateToSeconds())) {
    if (c != '-' && c != ':' && c != 'Z') s += c;
  }
  return s;
}

// A store write of the repository; its failure as mbRepoWriteError.
void mbrepo::putObject(mbStore& st, const CancelCtx& ctx, const std::string& key,
                       std::string_view data) {
  try {
    st.Put(ctx, key, data);
  } catch (const mbRepoWriteError&) {
    throw;
  } catch (const Error& e) {
    throw mbRepoWriteError(e);
  }
}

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
    throw Error(fmt::format("unbekanntes Repository-Format {}", goQuote(head.Format)));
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

}  // namespace pelkar
