// The seal document, its signed payload and stored file, its decoder, the check of one stored
// seal, and writing the next seal of an archive.

#include "m365backup/archive_seal.h"

#include <fmt/format.h>

#include <span>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "m365backup/archive.h"
#include "m365backup/service.h"

namespace pelkar {

namespace {

// Encodes, decodes and checks seals, each of which names its predecessor by hash. One writer
// serves both the signed payload and the stored file, so the two cannot drift apart in fields or
// order. Checking goes the other way: the stored bytes are parsed, the payload is rebuilt from the
// parsed fields for the signature, and the bytes themselves are hashed for the next link. Changing
// the key order or adding a key here alters the payload and invalidates signatures already made.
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

// A signature cannot cover itself, so it is cleared on a copy and sealWrite then omits the "sig"
// key. Signer and checker must both use this compact form, never the indented file.
std::string mbSealPayload(const mbArcSealDoc& d) {
  mbArcSealDoc unsigned_ = d;
  unsigned_.Sig.clear();
  std::string out;
  JsonWriter w(out);
  sealWrite(w, unsigned_);
  return out;
}

// The indentation lies outside the signature but inside the chain, because mbSealCheck hashes the
// file's bytes as stored.
std::string mbSealFileJSON(const mbArcSealDoc& d) {
  std::string compact;
  JsonWriter w(compact);
  sealWrite(w, d);
  return jsonIndent(compact, " ");
}

mbArcSealDoc mbParseSealDoc(std::string_view json) {
  // The position in this list selects the case in the switch below, so the two must change
  // together.
  static constexpr std::string_view kNames[] = {"format", "customer", "archive", "seq",
                                                "date",   "created",  "count",   "hashes",
                                                "prev",   "root",     "alg",     "sig"};
  static constexpr std::string_view kRefNames[] = {"no", "sha"};
  const Json v = parseJson(json);
  if (!v.is_object()) throw Error(fmt::format("{}: kein JSON-Objekt", kRec));
  mbArcSealDoc d;
  for (const auto& [k, m] : v.items()) {
    // A null leaves the field at its default, and an unknown key is ignored; a known key with the
    // wrong type throws.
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
        // Two spellings of the key can map to the same index. Clearing makes the later list
        // replace the earlier one instead of extending it.
        d.Hashes.clear();
        for (const Json& e : m) {
          mbArcSealRef r;
          if (!e.is_null()) {
            if (!e.is_object()) sealBadType(name);
            for (const auto& [rk, rv] : e.items()) {
              if (rv.is_null()) continue;
              const int j = fieldIndexFold(rk, kRefNames);
              if (j == 0) sealInt(rv, "no", r.No);
              if (j == 1) sealText(rv, "sha", r.SHA);
            }
          }
          // A null element still adds an empty reference, so it keeps its place in the list and
          // its line in the root hash.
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

// Hashes the SHA values in list order, each followed by a newline, so reordering changes the root.
// The numbers are not part of it; only the signature covers them. The reserve assumes 64 hex
// digits plus the newline: two references make 130 bytes.
std::string mbSealRoot(const std::vector<mbArcSealRef>& hashes) {
  std::string all;
  all.reserve(hashes.size() * 65);
  for (const mbArcSealRef& r : hashes) {
    all += r.SHA;
    all += '\n';
  }
  return sha256Hex(all);
}

// Text that is not valid base64 counts as a bad signature instead of throwing.
bool mbSealSigOK(const mbArcSealDoc& d, std::string_view pub) {
  const std::optional<std::string> sig = base64Decode(d.Sig);
  return sig && ed25519Verify(pub, mbSealPayload(d), *sig);
}

// Six digits keep names in numeric order when sorted as text: 000009 comes before 000010, while a
// bare 10 would sort before 9. This holds up to 999999.
std::string mbSealKey(std::string_view prefix, int64_t seq, std::string_view date) {
  return fmt::format("{}siegel/{:06d}-{}.json", prefix, seq, date);
}

void mbSealCheck(mbSealWalk& w, std::string_view key, std::string_view bytes,
                 std::string_view pub) {
  mbArcSealDoc d;
  try {
    d = mbParseSealDoc(bytes);
  } catch (const std::exception&) {
    w.errors.push_back(fmt::format("{}: unlesbar", key));
    // Returning here leaves w.prev at the last readable seal, so the seal after an unreadable one
    // normally reports a broken chain as well.
    return;
  }
  if (!mbSealSigOK(d, pub)) w.errors.push_back(fmt::format("Siegel {}: Signatur ungültig", d.Seq));
  if (d.Prev != w.prev) {
    w.errors.push_back(
        fmt::format("Siegel {}: Kette unterbrochen (Vorgänger-Hash passt nicht)", d.Seq));
  }
  // Recorded even when a check fails, so one bad seal does not also report all its messages as
  // unsealed.
  for (const mbArcSealRef& r : d.Hashes) w.sealed.insert(r.SHA);
  if (mbSealRoot(d.Hashes) != d.Root) {
    w.errors.push_back(fmt::format("Siegel {}: Wurzel-Hash passt nicht", d.Seq));
  }
  // Must follow the comparison with d.Prev above. It takes the bytes as stored, so even a changed
  // space in the file breaks the next link.
  w.prev = sha256Hex(bytes);
  ++w.seals;
  w.lastDate = d.Date;
}

void mbArc::seal(const CancelCtx&, bool) {
  throw Error("GoBD-Archiv-Siegel noch nicht verfügbar");
}

void mbService::arcSeal(const CancelCtx&, const mbTenant&) {
  throw Error("GoBD-Archiv-Siegel noch nicht verfügbar");
}

}  // namespace pelkar
