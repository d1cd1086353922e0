#pragma once
// The recovery code and the recovery file ".wiederherstellung" (layout in docs/formats.md):
// both keys of the data directory sealed under a key derived from a 25-character code that
// an administrator keeps on paper, so that the keys can be made again on another computer.
// The code itself is never stored. Stateless; every function may run on any thread.
// Failures throw Error with the German message the user reads.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "store/data_dir.h"

namespace pelkar {

inline constexpr std::string_view kRecoveryFile = ".wiederherstellung";
inline constexpr int kRecoveryIterations = 600000;

// Base32 (RFC 4648 mechanics) with the alphabet "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" and no
// padding; also the form of the second factor's backup codes.
std::string b32(std::string_view bytes);

// 16 random bytes in b32, the first 25 characters in five groups joined by "-".
std::string newRecoveryCode();
// White space trimmed, every "-" and blank removed, letters upper-cased.
std::string normRecovery(std::string_view code);

struct RecoveryBlob {
  int64_t V = 0;
  int64_t Iter = 0;
  std::string Salt;  // standard base64
  std::string Data;  // standard base64 of the sealed key document
  Time Created;
  std::string Hint;  // the code's last group
};

// Writes a new recovery file for the two keys and returns its code; the file replaces any
// earlier one, whose code then no longer opens this directory. `vaultKey` may be empty
// while no vault key exists: the file then restores the data key alone.
std::string createRecovery(const DataDir& dir, std::string_view dataKey, std::string_view vaultKey);
// The file decoded; the read's or the decoder's failure unchanged.
RecoveryBlob readRecovery(const DataDir& dir);

// Re-creates the key files from the recovery file and a code as typed, protected for this
// computer. Throws "… nicht gefunden – …" for a missing or unreadable file,
// "Wiederherstellungsschlüssel falsch" when the code does not open it and
// "Wiederherstellungsdatei unvollständig" when the data key (or a vault key that is
// present) is not 32 bytes. A file sealed without a vault key restores the data key alone
// and says so in the result; an existing ".vault-key" is then left as it is.
struct RestoredKeys {
  bool vault = false;  // ".vault-key" was written too
};
RestoredKeys restoreKeys(const DataDir& dir, std::string_view code);

}  // namespace pelkar
