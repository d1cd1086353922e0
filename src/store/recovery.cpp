/*
 * Seals the two keys into a file under a code and opens them again. createRecovery and restoreKeys
 * mirror each other: both derive the key through kek and pass the same associated data, so a
 * change to either makes existing files unopenable. Salt and iteration count travel in the file,
 * whereas the full code goes only to the caller. restoreKeys writes key files only after
 * everything has been decoded and checked.
 */
#include "store/recovery.h"

#include <cctype>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "store/crypt.h"
#include "store/obj.h"

namespace pelkar {
namespace {

// 32 characters, one per five bits; I, O, 0 and 1 are left out.
constexpr std::string_view kB32Alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// The associated data of the sealed key document; never stored.
constexpr std::string_view kRecoveryAAD = "wiederherstellung";
constexpr size_t kKeyLen = 32;

std::string kek(std::string_view code, std::string_view salt, int64_t iter) {
  // A changed "iter" must give a wrong key, not a crash or an endless derivation.
  if (iter <= 0 || iter > 100'000'000) return randomBytes(kKeyLen);
  // The range check above also keeps the narrowing to int lossless.
  return pbkdf2Sha256(normRecovery(code), salt, int(iter), kKeyLen);
}

}  // namespace

std::string b32(std::string_view bytes) {
  return base32EncodeWith(bytes, kB32Alphabet);
}

std::string newRecoveryCode() {
  const std::string enc = b32(randomBytes(16));
  std::string code;
  // 16 bytes are 128 bits and encode to 26 characters; five groups take 25 of them, so the last
  // one is dropped and the code carries 125 bits.
  for (size_t g = 0; g < 5; ++g) {
    if (g) code += '-';
    code += enc.substr(g * 5, 5);
  }
  return code;
}

std::string normRecovery(std::string_view code) {
  std::string out;
  for (char c : trimSpace(code)) {
    // Blanks inside the code go too, so "abcde fghjk" and "ABCDE-FGHJK" come out alike. Characters
    // outside the alphabet are not rejected here; they just lead to a different key.
    if (c == '-' || c == ' ') continue;
    out += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string createRecovery(const DataDir& dir, std::string_view dataKey,
                           std::string_view vaultKey) {
  const std::string code = newRecoveryCode();
  const std::string salt = randomBytes(16);
  const std::string key = kek(code, salt, kRecoveryIterations);
  std::string doc = R"({"data":)";
  appendJsonString(doc, base64Encode(dataKey));
  doc += R"(,"vault":)";
  appendJsonString(doc, base64Encode(vaultKey));
  doc += '}';
  const std::string sealed = gcmSeal(key, doc, kRecoveryAAD);

  // Indented by one blank per level, keys in the order of the format.
  std::string out = "{\n \"v\": 1,\n \"iter\": ";
  out += std::to_string(kRecoveryIterations);
  out += ",\n \"salt\": ";
  appendJsonString(out, base64Encode(salt));
  out += ",\n \"data\": ";
  appendJsonString(out, base64Encode(sealed));
  out += ",\n \"created\": ";
  appendJsonString(out, formatRFC3339Nano(Time::now()));
  out += ",\n \"hint\": ";
  appendJsonString(out, code.substr(code.size() - 5));
  out += "\n}";
  writeFileAtomic(dir.fs(), dir.file(kRecoveryFile), out);
  return code;
}

RecoveryBlob readRecovery(const DataDir& dir) {
  const Json j = parseJson(dir.fs().readFile(dir.file(kRecoveryFile)));
  if (!j.is_object()) throw Error("Wiederherstellungsdatei ist kein JSON-Objekt");
  RecoveryBlob b;
  // A missing member keeps its default. Without "iter" it is 0, for which kek gives a random key,
  // so restoreKeys reports a wrong code rather than a damaged file.
  if (const Json* v = memberValue(j, "v")) jsonToInt(*v, b.V);
  if (const Json* v = memberValue(j, "iter")) jsonToInt(*v, b.Iter);
  readMember(j, "salt", b.Salt);
  readMember(j, "data", b.Data);
  readMember(j, "hint", b.Hint);
  if (const std::string* c = memberString(j, "created")) {
    if (auto t = parseRFC3339(*c)) b.Created = *t;
  }
  return b;
}

RestoredKeys restoreKeys(const DataDir& dir, std::string_view code) {
  RecoveryBlob blob;
  try {
    blob = readRecovery(dir);
  } catch (const std::exception& e) {
    throw Error(
        fmt::format("{} nicht gefunden – liegt sie im Datenordner bzw. in der "
                    "Sicherung? ({})",
                    kRecoveryFile, e.what()));
  }
  const std::string salt = base64Decode(blob.Salt).value_or("");
  const std::string sealed = base64Decode(blob.Data).value_or("");
  std::string doc;
  try {
    doc = gcmOpen(kek(code, salt, blob.Iter), sealed, kRecoveryAAD);
  } catch (const std::exception&) {
    throw Error("Wiederherstellungsschlüssel falsch");
  }
  std::string dataKey, vaultKey;
  try {
    // A document that cannot be parsed leaves both keys empty, and the length check below reports
    // it as incomplete.
    const Json j = parseJson(doc);
    std::string d, v;
    readMember(j, "data", d);
    readMember(j, "vault", v);
    dataKey = base64Decode(d).value_or("");
    vaultKey = base64Decode(v).value_or("");
  } catch (const std::exception&) {
  }
  // A file made before the vault key existed holds an empty one: the data key still comes
  // back, and the caller says that the vault key did not.
  if (dataKey.size() != kKeyLen || (!vaultKey.empty() && vaultKey.size() != kKeyLen)) {
    throw Error("Wiederherstellungsdatei unvollständig");
  }
  // Both lengths are checked before the first write, so a vault key of the wrong length leaves the
  // existing key files untouched.
  writeKeyFile(dir, DataDir::kDataKey, dataKey);
  RestoredKeys r;
  if (!vaultKey.empty()) {
    writeKeyFile(dir, DataDir::kVaultKey, vaultKey);
    r.vault = true;
  }
  return r;
}

}  // namespace pelkar
