/*
 * Seals and opens data with AES-GCM, turns recovery codes into keys, and writes and reads the
 * repository head as JSON. mbOpen undoes mbSeal only with the same key and AAD. mbRecoveryKey
 * passes the code through mbNormCode first, so the printed form from mbRecoveryCode and a loosely
 * typed one derive the same key. The head's writer and parser must agree on member names; the
 * parser reports wrong values through badHead.
 */
#include "m365backup/repository/keys.h"

#include <fmt/format.h>

#include <climits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkar {

namespace {

// kNonce is where mbOpen cuts the nonce from the ciphertext, so another value would make existing
// sealed data fail to open.
constexpr size_t kNonce = 12, kTag = 16;
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

[[noreturn]] void badHead(std::string_view what) {
  throw Error(fmt::format("repo.json: {}", what));
}

// A missing member gives an empty string, which matches the writer leaving out an empty salt.
std::string bytesMember(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  if (!v) return "";
  if (!v->is_string()) badHead(fmt::format("\"{}\" ist kein Text", key));
  auto bytes = base64Decode(v->get_ref<const std::string&>());
  if (!bytes) badHead(fmt::format("\"{}\" ist kein gültiges Base64", key));
  return *bytes;
}

std::string textMember(const Json& obj, std::string_view key) {
  std::string out;
  if (!readMember(obj, key, out)) badHead(fmt::format("\"{}\" ist kein Text", key));
  return out;
}

}  // namespace

std::string mbSeal(std::string_view key, std::string_view plain, std::string_view aad) {
  // Drawn anew for each call, because GCM loses its protection when a nonce repeats under one key.
  // A plain text of 100 bytes comes out as 12 + 100 + 16 = 128.
  std::string nonce = randomBytes(kNonce);
  return nonce + aesGcmSeal(key, nonce, plain, aad);
}

std::string mbOpen(std::string_view key, std::string_view sealed, std::string_view aad) {
  // Must come before the cuts below, since substr(kNonce) throws std::out_of_range on shorter
  // input. Exactly 28 bytes is a sealed empty text.
  if (sealed.size() < kNonce + kTag) throw Error("Chiffrat zu kurz");
  return aesGcmOpen(key, sealed.substr(0, kNonce), sealed.substr(kNonce), aad);
}

std::string mbHmac(std::string_view key, std::string_view data) {
  return hmacSha256(key, data);
}

std::string mbRecoveryCode() {
  // 19 bytes give 31 characters; 30 of them (150 bits) make six even groups.
  const std::string chars = base32EncodeWith(randomBytes(19), kBase32).substr(0, 30);
  std::string code;
  for (size_t g = 0; g < 6; ++g) {
    if (g > 0) code += '-';
    code += chars.substr(g * 5, 5);
  }
  return code;
}

// Tabs and line breaks are stripped only at the ends; inside, just "-" and the space are dropped.
// "ab2-c d" with a trailing newline becomes "AB2CD".
std::string mbNormCode(std::string_view code) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!code.empty() && isSpace(code.front())) code.remove_prefix(1);
  while (!code.empty() && isSpace(code.back())) code.remove_suffix(1);
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  return out;
}

std::string mbRecoveryKey(std::string_view code, std::string_view salt, int64_t iterations) {
  // The count may come from the head as 64 bits; this range keeps the cast to int below from
  // changing it.
  if (iterations < 1 || iterations > INT_MAX) {
    throw Error("PBKDF2: Iterationszahl außerhalb des Bereichs");
  }
  return pbkdf2Sha256(mbNormCode(code), salt, int(iterations), 32);
}

std::string mbRepoHeadJSON(const mbRepoHead& head) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("format");
  w.string(head.Format);
  w.key("id");
  w.string(head.ID);
  w.key("created");
  w.time(head.Created);
  w.key("customer");
  w.string(head.Customer);
  w.key("wraps");
  w.beginObject();
  for (const auto& [name, wrap] : head.Wraps) {
    w.key(name);
    w.beginObject();
    w.key("nonce");
    w.string(base64Encode(wrap.Nonce));
    w.key("ct");
    w.string(base64Encode(wrap.CT));
    // The optional members are left out when empty or 0, and the parser returns those same values
    // when they are missing, so a wrap survives writing and reading unchanged.
    if (!wrap.Salt.empty()) {
      w.key("salt");
      w.string(base64Encode(wrap.Salt));
    }
    if (wrap.Iter != 0) {
      w.key("iter");
      w.integer(wrap.Iter);
    }
    if (!wrap.KDF.empty()) {
      w.key("kdf");
      w.string(wrap.KDF);
    }
    w.endObject();
  }
  w.endObject();
  w.key("note");
  w.string(head.Note);
  w.endObject();
  return jsonIndent(out, "  ");
}

mbRepoHead mbParseRepoHead(std::string_view json) {
  const Json doc = parseJson(json);
  if (!doc.is_object()) badHead("kein JSON-Objekt");
  mbRepoHead h;
  h.Format = textMember(doc, "format");
  h.ID = textMember(doc, "id");
  if (const Json* c = memberValue(doc, "created")) {
    if (!c->is_string()) badHead("\"created\" ist kein Text");
    auto t = parseRFC3339(c->get_ref<const std::string&>());
    if (!t) badHead("\"created\" ist keine gültige Zeit");
    h.Created = *t;
  }
  h.Customer = textMember(doc, "customer");
  if (const Json* wraps = memberValue(doc, "wraps")) {
    if (!wraps->is_object()) badHead("\"wraps\" ist kein Objekt");
    for (const auto& [name, v] : wraps->items()) {
      // A null wrap counts as absent and does not become an empty entry in Wraps.
      if (v.is_null()) continue;
      if (!v.is_object()) badHead(fmt::format("Schlüsselhülle \"{}\" ist kein Objekt", name));
      mbWrap w;
      w.Nonce = bytesMember(v, "nonce");
      w.CT = bytesMember(v, "ct");
      w.Salt = bytesMember(v, "salt");
      // Without "iter" the count stays 0, which mbRecoveryKey refuses.
      if (const Json* it = memberValue(v, "iter"); it && !jsonWhole(*it, w.Iter)) {
        badHead("\"iter\" ist keine ganze Zahl");
      }
      w.KDF = textMember(v, "kdf");
      h.Wraps[name] = std::move(w);
    }
  }
  h.Note = textMember(doc, "note");
  return h;
}

}  // namespace pelkar
