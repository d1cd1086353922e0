#pragma once
// Encryption at rest and the key files of the data directory (layouts in docs/formats.md).
// Everything here is stateless: keys are handed in by the caller and nothing is cached, so
// every function may run on any thread. Failures throw Error with the German message the
// user reads; file-system failures keep their error code (Error::notFound()).
//
// Key files are read and written through the DataDir's file system, so that tests can make
// them fail, and protected under its master keys.

#include <string>
#include <string_view>

#include "base/file_stream.h"
#include "store/data_dir.h"

namespace pelkar {

// The 8 bytes every encrypted file begins with.
inline constexpr std::string_view kEncMagic = "PLKENC1\n";
// Purposes (associated data after the magic). A file opens only under the purpose it was
// written for. The attachment purpose is kAttachLabel + "/" + object id + "/" + attachment id.
inline constexpr std::string_view kDbPurpose = "pelkar-db";
inline constexpr std::string_view kAttachLabel = "pelkar-att";

// Creates the data directory (0700) when missing, restricts its rights once (recorded by
// DataDir::kRightsMarker; a failure is retried at the next start) and returns the 32-byte
// data key from DataDir::kDataKey, creating the key on the first start. A missing key file
// beside a database (DataDir::kDb or kDbBackup) is refused before anything is written,
// with a message that names the recovery command.
std::string prepareDataDir(const DataDir& dir);

// Why a start stops instead of creating the missing key file `name`: `lost` is the German
// clause that says what only the old key opens ("die Datenbank data.enc ist aber vorhanden –
// mit einem neuen Schlüssel ließe sie sich nicht mehr öffnen"); the message goes on with
// how to put the key back, naming the recovery command.
std::string missingKeyMessage(std::string_view name, std::string_view lost);

// Reads the key file `name` of the directory; only when it does not exist, creates a
// fresh random 32-byte key and writes it. A key file that exists but cannot be read or
// opened is never replaced.
std::string loadOrCreateKey(const DataDir& dir, std::string_view name);

// Reads a key file: "PLKKEY1:<word>:<base64 of the protected blob>", or the earlier form
// (base64 of the plain 32 bytes), which is rewritten protected on the way. Always returns
// exactly 32 bytes. A blob this computer cannot open gives the message that names the
// recovery command.
std::string readKeyFile(const DataDir& dir, std::string_view name);

// Protects the key for this computer and writes the key file atomically (0600, flushed,
// folder synced before and after the rename).
void writeKeyFile(const DataDir& dir, std::string_view name, std::string_view key);

// HKDF-SHA256 of the master key for one purpose: 32 bytes, the same for the same inputs.
std::string subKey(std::string_view master, std::string_view purpose);

// AES-256-GCM: nonce (12 random bytes), ciphertext, tag (16 bytes). gcmOpen throws
// "verschlüsselte Daten zu kurz" below 28 bytes and the primitive's error on a wrong key,
// wrong associated data or changed bytes.
std::string gcmSeal(std::string_view key, std::string_view plain, std::string_view aad);
std::string gcmOpen(std::string_view key, std::string_view sealed, std::string_view aad);

// The encrypted-file format: magic, then gcmSeal of the gzip (level 1) of the content with
// associated data = magic + purpose. Decrypting throws "nicht verschlüsselt" for input
// without the magic and "Entschlüsselung fehlgeschlagen (falscher Schlüssel oder Daten
// verändert)" for any failure to open; a damaged gzip stream keeps the decompressor's text.
std::string encryptFileBytes(std::string_view key, std::string_view plain,
                             std::string_view purpose);
std::string decryptFileBytes(std::string_view key, std::string_view data, std::string_view purpose);
// The same format for contents read piece by piece from `source` until it gives 0, written
// to `out` as they are compressed and sealed, so that memory stays small whatever the
// length of the contents. The file's bytes differ from encryptFileBytes' only by their
// nonce and the compressor's choices; decryptFileBytes reads both.
void encryptFileStream(std::string_view key, const ChunkSource& source, std::string_view purpose,
                       WritableFile& out);
// At least 8 bytes beginning with the magic; nothing else is examined.
bool isEncrypted(std::string_view data);

}  // namespace pelkar
