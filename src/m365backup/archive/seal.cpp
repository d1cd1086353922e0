// The seal document, its signed payload and stored file, its decoder, the check of one stored
// seal, and writing the next seal of an archive.

#include "m365backup/archive/seal.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/timeutil.h"
#include "m365backup/archive/core.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// Writes, reads, checks and chains the signed seal documents of an archive. One writer yields both
// the compact payload that is signed and the indented file that is stored, so they differ only in
// the signature and white space. The chain runs over the stored file's bytes: their SHA-256
// becomes the state's SealHash and the next document's Prev. Sealing first adopts seals the
// storage holds beyond the state's counter, then signs and stores the pending messages, and only
// afterwards advances the state.
void sealWrite(JsonWriter& w, const mbArcSealDoc& d) {
  w.beginObject();
  w.key("format");
  w.string(d.Format);
  w.key("customer");
  w.string(d.Customer);
  w.key("archive");
  w.string(d.Archive);
  w.key("seq");
  w.integer(d.Seq);
  w.key("date");
  w.string(d.Date);
  w.key("created");
  w.string(d.Created);
  w.key("count");
  w.integer(d.Count);
  w.key("hashes");
  w.beginArray();
  for (const mbArcSealRef& r : d.Hashes) {
    w.beginObject();
    w.key("no");
    w.integer(r.No);
    w.key("sha");
    w.string(r.SHA);
    w.endObject();
  }
  w.endArray();
  w.key("prev");
  w.string(d.Prev);
  w.key("root");
  w.string(d.Root);
  w.key("alg");
  w.string(d.Alg);
  if (!d.Sig.empty()) {
    w.key("sig");
    w.string(d.Sig);
  }
  w.endObject();
}

constexpr std::string_view kRec = "Siegel";

[[noreturn]] void sealBadType(std::string_view key) {
  throw Error(fmt::format("{}: \"{}\" hat den falschen Typ", kRec, key));
}

void sealText(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) sealBadType(key);
  out = v.get<std::string>();
}

void sealInt(const Json& v, std::string_view key, int64_t& out) {
  if (!jsonWhole(v, out)) sealBadType(key);
}

}  // namespace

std::string mbSealPayload(const mbArcSealDoc& d) {
  mbArcSealDoc unsigned_ = d;
  // Signing and verifying must see identical bytes, so a signature already present is dropped
  // here; the writer then omits the key entirely.
  unsigned_.Sig.clear();
  std::string out;
  JsonWriter w(out);
  sealWrite(w, unsigned_);
  return out;
}

std::string mbSealFileJSON(const mbArcSealDoc& d) {
  std::string compact;
  JsonWriter w(compact);
  sealWrite(w, d);
  return jsonIndent(compact, " ");
}

mbArcSealDoc mbParseSealDoc(std::string_view json) {
  static constexpr std::string_view kNames[] = {"format", "customer", "archive", "seq",
                                                "date",   "created",  "count",   "hashes",
                                                "prev",   "root",     "alg",     "sig"};
  static constexpr std::string_view kRefNames[] = {"no", "sha"};
  const Json v = parseJson(json);
  if (!v.is_object()) throw Error(fmt::format("{}: kein JSON-Objekt", kRec));
  mbArcSealDoc d;
  for (const auto& [k, m] : v.items()) {
    if (m.is_null()) continue;
    const int i = fieldIndexFold(k, kNames);
    if (i < 0) continue;
    const std::string_view name = kNames[i];
    switch (i) {
      case 0:
        sealText(m, name, d.Format);
        break;
      case 1:
        sealText(m, name, d.Customer);
        break;
      case 2:
        sealText(m, name, d.Archive);
        break;
      case 3:
        sealInt(m, name, d.Seq);
        break;
      case 4:
        sealText(m, name, d.Date);
        break;
      case 5:
        sealText(m, name, d.Created);
        break;
      case 6:
        sealInt(m, name, d.Count);
        break;
      case 7:
        if (!m.is_array()) sealBadType(name);
        // Keys differing only in case reach this branch twice; the list read last replaces the
        // earlier one instead of extending it.
        d.Hashes.clear();
        for (const Json& e : m) {
          mbArcSealRef r;
          // A null element still becomes an entry, with number 0 and an empty SHA, so it counts
          // towards the root as a bare line feed.
          if (!e.is_null()) {
            if (!e.is_object()) sealBadType(name);
            for (const auto& [rk, rv] : e.items()) {
              if (rv.is_null()) continue;
              const int j = fieldIndexFold(rk, kRefNames);
              if (j == 0) sealInt(rv, "no", r.No);
              if (j == 1) sealText(rv, "sha", r.SHA);
            }
          }
          d.Hashes.push_back(std::move(r));
        }
        break;
      case 8:
        sealText(m, name, d.Prev);
        break;
      case 9:
        sealText(m, name, d.Root);
        break;
      case 10:
        sealText(m, name, d.Alg);
        break;
      case 11:
        sealText(m, name, d.Sig);
        break;
      default:
        break;
    }
  }
  return d;
}

std::string mbSealRoot(const std::vector<mbArcSealRef>& hashes) {
  std::string all;
  // Room for 64 hex digits and the line feed per message.
  all.reserve(hashes.size() * 65);
  for (const mbArcSealRef& r : hashes) {
    all += r.SHA;
    all += '\n';
  }
  return sha256Hex(all);
}

// The payload is rebuilt from the parsed fields, so indentation and ignored keys don't affect the
// result; the file hash named by the following seal covers those bytes. A signature that isn't
// base64 yields false.
bool mbSealSigOK(const mbArcSealDoc& d, std::string_view pub) {
  const std::optional<std::string> sig = base64Decode(d.Sig);
  return sig && ed25519Verify(pub, mbSealPayload(d), *sig);
}

std::string mbSealKey(std::string_view prefix, int64_t seq, std::string_view date) {
  // Padding to six digits keeps text order equal to number order up to 999999, which a walk in key
  // order relies on.
  return fmt::format("{}siegel/{:06d}-{}.json", prefix, seq, date);
}

void mbSealCheck(mbSealWalk& w, std::string_view key, std::string_view bytes,
                 std::string_view pub) {
  mbArcSealDoc d;
  try {
    d = mbParseSealDoc(bytes);
  } catch (const std::exception&) {
    w.errors.push_back(fmt::format("{}: unlesbar", key));
    // The walk doesn't advance here: if seal 3 is unreadable, prev stays the hash of seal 2 and
    // seal 4 is reported as a broken chain too.
    return;
  }
  if (!mbSealSigOK(d, pub)) w.errors.push_back(fmt::format("Siegel {}: Signatur ungültig", d.Seq));
  if (d.Prev != w.prev) {
    w.errors.push_back(
        fmt::format("Siegel {}: Kette unterbrochen (Vorgänger-Hash passt nicht)", d.Seq));
  }
  for (const mbArcSealRef& r : d.Hashes) w.sealed.insert(r.SHA);
  if (mbSealRoot(d.Hashes) != d.Root) {
    w.errors.push_back(fmt::format("Siegel {}: Wurzel-Hash passt nicht", d.Seq));
  }
  // Taken from the file as read, even after a mismatch, so one break in the chain doesn't make
  // every later seal a finding.
  w.prev = sha256Hex(bytes);
  ++w.seals;
  w.lastDate = d.Date;
}

void mbArc::seal(const CancelCtx& ctx, bool evenEmpty) {
  if (state.Pending.empty() && !evenEmpty) return;
  adoptStoredSeals(ctx);
  // Adoption may have covered everything that was pending; the adopted position still has to be
  // saved, but no further seal is due.
  if (state.Pending.empty() && !evenEmpty) {
    save(ctx);
    return;
  }
  save(ctx);

  // One clock reading serves the date, the creation time, the retention end and SealTime, so they
  // can't disagree.
  const Time now = svc->clock().utc().truncateToSeconds();
  mbArcSealDoc d;
  d.Format = std::string(kMbSealFormat);
  d.Customer = cid;
  d.Archive = state.ID;
  d.Seq = state.SealSeq + 1;
  d.Date = localDateISO(now);
  d.Created = formatRFC3339(now);
  d.Count = static_cast<int64_t>(state.Pending.size());
  d.Prev = state.SealHash;
  d.Alg = std::string(kMbSealAlg);
  d.Hashes.reserve(state.Pending.size());
  for (size_t i = 0; i < state.Pending.size(); ++i) {
    // The two lists pair by position; with three pending messages and two numbers, the third is
    // sealed with number 0.
    d.Hashes.push_back({i < state.PendingNo.size() ? state.PendingNo[i] : 0, state.Pending[i]});
  }
  d.Root = mbSealRoot(d.Hashes);
  // Must come after all other fields are set, the root included, because the signature covers
  // them.
  d.Sig = base64Encode(ed25519Sign(sign, mbSealPayload(d)));
  const std::string file = mbSealFileJSON(d);
  put(ctx, mbSealKey(prefix, d.Seq, d.Date), file, false, mbArcUntil(now, years + 1));

  // Reached only once the seal is stored. If put throws, the messages stay pending and the number
  // unused in the state; had the object arrived nonetheless, the next run adopts it.
  state.SealHash = sha256Hex(file);
  state.SealSeq = d.Seq;
  state.SealTime = now;
  state.Pending.clear();
  state.PendingNo.clear();
  try {
    svc->writeEnc(cid, fmt::format("archiv/siegel/{:06d}.json", d.Seq), file);
  } catch (const std::exception&) {
    // The storage holds the seal; the copy only spares a look into it.
  }
  writeState();
}

// Repeats until a number has no object: with SealSeq 4 and seals 5 and 6 stored, both are adopted
// and the search for 7 ends the loop. Only the state in memory changes, so the caller has to save
// it.
void mbArc::adoptStoredSeals(const CancelCtx& ctx) {
  // A seal stored by an attempt whose state write failed: the storage keeps it for years and
  // refuses a second object of that number, so it is taken as written instead of sealing its
  // messages again under a number that already exists.
  for (;;) {
    const int64_t seq = state.SealSeq + 1;
    // The date is left out because the earlier attempt may have run on another day.
    const std::string base = fmt::format("{}siegel/{:06d}-", prefix, seq);
    std::vector<std::string> found;
    for (const std::string& key : st->List(ctx, base)) {
      if (key.starts_with(base) && key.ends_with(".json")) found.push_back(key);
    }
    if (found.empty()) return;
    std::sort(found.begin(), found.end());
    const std::string bytes = st->Get(ctx, found.front());
    mbArcSealDoc d;
    bool ours = false;
    try {
      d = mbParseSealDoc(bytes);
      // Number, predecessor hash and signature must all fit. A file that can't be parsed leaves
      // this false and ends in the same error, which stops sealing before anything is written.
      ours = d.Seq == seq && d.Prev == state.SealHash && mbSealSigOK(d, pub);
    } catch (const std::exception&) {
    }
    if (!ours) {
      throw Error(fmt::format(
          "Siegel {} liegt bereits im Speicher und gehört nicht zu diesem Archiv", seq));
    }
    std::set<std::string> sealed;
    for (const mbArcSealRef& r : d.Hashes) sealed.insert(r.SHA);
    std::vector<std::string> pending;
    std::vector<int64_t> pendingNo;
    // Messages that joined the list after the failed attempt aren't in the stored seal and remain
    // pending for the next one.
    for (size_t i = 0; i < state.Pending.size(); ++i) {
      if (sealed.contains(state.Pending[i])) continue;
      pending.push_back(state.Pending[i]);
      // Numbers can be missing only at the tail, so the filtered lists still pair by position.
      if (i < state.PendingNo.size()) pendingNo.push_back(state.PendingNo[i]);
    }
    state.Pending = std::move(pending);
    state.PendingNo = std::move(pendingNo);
    state.SealSeq = seq;
    state.SealHash = sha256Hex(bytes);
    // An unreadable creation time keeps the previous SealTime and doesn't prevent adoption.
    if (std::optional<Time> t = parseRFC3339(d.Created)) state.SealTime = t->utc();
  }
}

void mbService::arcSeal(const CancelCtx& ctx, const mbTenant& t) {
  // Held across opening and sealing, so two runs under this lock can't claim the same seal number.
  std::lock_guard lock(mbArcLock(*this, t.CustomerID).mu);
  // Passing true writes a seal even with nothing pending; its count is 0 and its root the SHA-256
  // of empty text.
  arcOpen(ctx, t)->seal(ctx, true);
}

}  // namespace pelkar
