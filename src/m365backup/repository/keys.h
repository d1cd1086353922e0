#pragma once
// The key hierarchy of a backup repository and the sealed form of everything it encrypts.
//
// A repository's 32-byte data key is wrapped twice: under the customer key ("master") and
// under a key derived from a recovery code that is shown once ("recovery"). Two working keys
// come from the data key by HMAC over fixed labels: the encryption key seals blobs, pack
// tables, index files and snapshots; the id key names blobs. The labels and the AAD of each
// sealed kind are part of the stored format (docs/formats.md, "Sicherungs-Repository") and
// never change. Nothing here keeps state: the state files and the mail archive use the
// same functions. All are safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace pelkar {

inline constexpr std::string_view kMbRepoFormat = "tolvi-m365-repo/1";
inline constexpr std::string_view kMbEncLabel = "tolvi-m365|enc";
inline constexpr std::string_view kMbIDLabel = "tolvi-m365|id";
inline constexpr std::string_view kMbAadMaster = "repo-key|master";
inline constexpr std::string_view kMbAadRecovery = "repo-key|recovery";
inline constexpr int kMbRecoveryIter = 600000;

// Sealed form: a fresh 12-byte nonce, then the AES-256-GCM ciphertext with its 16-byte tag.
// The AAD names the purpose of the sealed item and is not stored.
std::string mbSeal(std::string_view key, std::string_view plain, std::string_view aad);
// Throws "Chiffrat zu kurz" below 28 bytes and the cipher's own error when the key, the AAD
// or a byte is wrong.
std::string mbOpen(std::string_view key, std::string_view sealed, std::string_view aad);
// HMAC-SHA256, 32 bytes.
std::string mbHmac(std::string_view key, std::string_view data);

// 150 random bits as six groups of five characters of RFC 4648's base32 alphabet joined by
// "-" (35 characters).
std::string mbRecoveryCode();
// Blanks at both ends, every "-" and every blank removed, upper case: a code typed in lower
// case, with blanks or without separators is the same code.
std::string mbNormCode(std::string_view code);
// PBKDF2-HMAC-SHA256 of the normalised code, 32 bytes. Throws Error when the iteration
// count cannot be used (below 1 or beyond the codec's range).
std::string mbRecoveryKey(std::string_view code, std::string_view salt, int64_t iterations);

// One wrap of the data key: the sealed data key split after its nonce, and for the recovery
// wrap the parameters of the code's key.
struct mbWrap {
  std::string Nonce;
  std::string CT;
  std::string Salt;
  int64_t Iter = 0;
  std::string KDF;
};

// "repo.json", the only plain object of a repository; it holds nothing secret.
struct mbRepoHead {
  std::string Format;
  std::string ID;
  Time Created;
  std::string Customer;
  std::map<std::string, mbWrap> Wraps;
  std::string Note;
};

// Indented by two blanks, keys in the order of the record, wraps sorted by name, bytes as
// padded standard base64, empty parameters left out.
std::string mbRepoHeadJSON(const mbRepoHead& head);
// Reads the head the way it was written, names of keys matched without regard to case and
// unknown keys ignored. Throws Error on malformed JSON or a value of the wrong kind; the
// format value is the caller's to check.
mbRepoHead mbParseRepoHead(std::string_view json);

}  // namespace pelkar
