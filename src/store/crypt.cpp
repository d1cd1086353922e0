#include "store/crypt.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/crypto_stream.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "platform/executable.h"
#include "platform/keyprotect.h"
#include "platform/restrict_dir.h"

namespace pelkar {
namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr std::string_view kKeyMagic = "PLKKEY1:";
// Readers ignore the word; it names the protection that was applied.
constexpr std::string_view kKeyWord = "dpapi";
constexpr std::string_view kSubKeyInfo = "pelkar-subkey:";

std::string aadFor(std::string_view purpose) {
  std::string aad(kEncMagic);
  aad += purpose;
  return aad;
}

// The key inside a protected key file; exactly 32 bytes or an error.
std::string openProtected(const MasterKeys& keys, const std::string& path,
                          const std::string& blob) {
  std::string key;
  try {
    key = keyUnprotect(keys, blob);
  } catch (const Error& e) {
    throw Error(
        fmt::format("Schlüssel {} lässt sich auf diesem Rechner nicht entschlüsseln "
                    "({}) – Wiederherstellungsschlüssel verwenden: {} "
                    "schluessel-wiederherstellen",
                    baseName(path), e.what(), executableName()));
  }
  if (key.size() != kKeyLen) throw Error("Schlüssel hat falsche Länge");
  return key;
}

// A new key beside an existing database would make the start succeed once and every later
// one fail to decrypt: only the recovery may bring the key back, so nothing is written.
void refuseLostKey(const DataDir& dir) {
  FileSystem& fs = dir.fs();
  if (fs.exists(dir.file(DataDir::kDataKey))) return;
  for (std::string_view db : {DataDir::kDb, DataDir::kDbBackup}) {
    if (!fs.exists(dir.file(db))) continue;
    throw Error(missingKeyMessage(
        DataDir::kDataKey,
        fmt::format("die Datenbank {} ist aber vorhanden – mit einem neuen Schlüssel ließe sie "
                    "sich nicht mehr öffnen",
                    db)));
  }
}

// The marker records a finished step; a half-written one would stop the next start from
// retrying on a disk that was full, so a failure takes it away again.
void writeRightsMarker(FileSystem& fs, const std::string& marker) {
  try {
    auto f = fs.create(marker, 0600);
    f->append(formatRFC3339(Time::now()));
    f->close();
  } catch (const std::exception&) {
    try {
      fs.remove(marker);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

std::string missingKeyMessage(std::string_view name, std::string_view lost) {
  return fmt::format(
      "Schlüsseldatei {} fehlt, {}. Die Schlüsseldatei aus einer Sicherung zurücklegen oder "
      "mit dem Wiederherstellungsschlüssel neu erstellen: {} schluessel-wiederherstellen",
      name, lost, executableName());
}

std::string prepareDataDir(const DataDir& dir) {
  FileSystem& fs = dir.fs();
  refuseLostKey(dir);
  fs.createDirs(dir.path(), 0700);
  std::string marker = dir.file(DataDir::kRightsMarker);
  bool marked = false;
  try {
    marked = fs.exists(marker);
  } catch (const std::exception&) {
  }
  if (!marked) {
    bool restricted = false;
    try {
      restrictDir(dir.path());
      restricted = true;
    } catch (const std::exception&) {
      // Not reported: the missing marker makes the next start try again.
    }
    if (restricted) writeRightsMarker(fs, marker);
  }
  return loadOrCreateKey(dir, DataDir::kDataKey);
}

std::string loadOrCreateKey(const DataDir& dir, std::string_view name) {
  try {
    return readKeyFile(dir, name);
  } catch (const Error& e) {
    if (!e.notFound()) throw;
  }
  std::string key = randomBytes(kKeyLen);
  writeKeyFile(dir, name, key);
  return key;
}

std::string readKeyFile(const DataDir& dir, std::string_view name) {
  const std::string path = dir.file(name);
  std::string raw = dir.fs().readFile(path);
  std::string_view text = trimSpace(raw);
  if (hasPrefix(text, kKeyMagic)) {
    std::vector<std::string> parts = split(text, ":");
    if (parts.size() < 3) throw Error("Schlüsseldatei beschädigt");
    // Only the first two colons separate; a colon further on belongs to the third part.
    size_t second = text.find(':', kKeyMagic.size());
    auto blob = base64Decode(text.substr(second + 1));
    if (!blob) throw Error("Schlüsseldatei beschädigt");
    return openProtected(dir.keys(), path, *blob);
  }
  auto plain = base64Decode(text);
  if (!plain || plain->size() != kKeyLen) throw Error("Schlüsseldatei ungültig");
  try {
    writeKeyFile(dir, name, *plain);
  } catch (const std::exception&) {
    // The key still works; the next read tries the conversion again.
  }
  return *plain;
}

void writeKeyFile(const DataDir& dir, std::string_view name, std::string_view key) {
  std::string text =
      fmt::format("{}{}:{}", kKeyMagic, kKeyWord, base64Encode(keyProtect(dir.keys(), key)));
  // A key is the one file whose loss orphans everything else: make the new name durable
  // before and after it takes the old one's place.
  writeFileAtomic(dir.fs(), dir.file(name), {text},
                  WriteOptions{.mode = 0600, .syncDirBeforeRename = true});
}

std::string subKey(std::string_view master, std::string_view purpose) {
  std::string info(kSubKeyInfo);
  info += purpose;
  try {
    return hkdfSha256(master, {}, info, kKeyLen);
  } catch (const std::exception& e) {
    logf("Schlüsselableitung fehlgeschlagen: {}", e.what());
    std::abort();
  }
}

std::string gcmSeal(std::string_view key, std::string_view plain, std::string_view aad) {
  std::string nonce = randomBytes(kNonceLen);
  std::string out = nonce;
  out += aesGcmSeal(key, nonce, plain, aad);
  return out;
}

std::string gcmOpen(std::string_view key, std::string_view sealed, std::string_view aad) {
  if (sealed.size() < kNonceLen + kTagLen) throw Error("verschlüsselte Daten zu kurz");
  return aesGcmOpen(key, sealed.substr(0, kNonceLen), sealed.substr(kNonceLen), aad);
}

std::string encryptFileBytes(std::string_view key, std::string_view plain,
                             std::string_view purpose) {
  std::string packed = gzipCompress(plain, 1);
  std::string out(kEncMagic);
  out += gcmSeal(key, packed, aadFor(purpose));
  return out;
}

void encryptFileStream(std::string_view key, const ChunkSource& source, std::string_view purpose,
                       WritableFile& out) {
  const std::string nonce = randomBytes(kNonceLen);
  out.append(kEncMagic);
  out.append(nonce);
  AesGcmSealer seal(key, nonce, aadFor(purpose));
  std::string sealed;
  GzipWriter zip([&](std::string_view packed) {
    seal.update(packed, sealed);
    out.append(sealed);
  });
  std::string piece(size_t(256) << 10, '\0');
  while (const size_t n = source(piece.data(), piece.size())) {
    zip.write(std::string_view(piece.data(), n));
  }
  zip.finish();
  out.append(seal.finish());
}

std::string decryptFileBytes(std::string_view key, std::string_view data,
                             std::string_view purpose) {
  if (!isEncrypted(data)) throw Error("nicht verschlüsselt");
  std::string packed;
  try {
    packed = gcmOpen(key, data.substr(kEncMagic.size()), aadFor(purpose));
  } catch (const Error&) {
    throw Error("Entschlüsselung fehlgeschlagen (falscher Schlüssel oder Daten verändert)");
  }
  return gzipDecompress(packed);
}

bool isEncrypted(std::string_view data) {
  return hasPrefix(data, kEncMagic);
}

}  // namespace pelkar
