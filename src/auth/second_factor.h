#pragma once
// The second factor of password accounts: one-time codes of an authenticator app (time-based,
// HMAC-SHA-1, 6 digits, 30-second steps) and single-use backup codes, kept in the store's
// secrets map per user:
//
//   "totp:" + id          the active secret (base32, 32 characters); present = enrolled
//   "totp-pending:" + id  the secret of an enrolment started but not yet confirmed
//   "totpstep:" + id      the last accepted time step (decimal), the replay guard
//   "mfabackup:" + id     the digests (sha) of the unused backup codes, joined by ","
//
// The code functions are pure and safe from any thread; the functions taking a Tx read and
// change the secrets inside the caller's transaction, so a check and the record of its use
// happen under one exclusive lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class Tx;

inline constexpr std::string_view kTotpKey = "totp:";
inline constexpr std::string_view kTotpPendingKey = "totp-pending:";
inline constexpr std::string_view kTotpStepKey = "totpstep:";
inline constexpr std::string_view kBackupKey = "mfabackup:";
inline constexpr int kBackupCodes = 10;

// 20 random bytes in base32 without padding.
std::string newTOTPSecret();
// Standard base32 (RFC 4648) without padding, and back; decoding takes upper case only and
// refuses padding, other characters and a dangling partial group.
std::string base32Encode(std::string_view bytes);
std::optional<std::string> base32Decode(std::string_view text);

// The 6-digit code of time step `step`; "" when the secret cannot be decoded.
std::string totpAt(std::string_view secret, int64_t step);
// The time step of a moment: Unix seconds / 30, rounded down.
int64_t totpStep(const Time& now);
// The step (current - 1, current, current + 1, first match wins) whose code equals `code`
// after blanks are removed; nothing when none does or the code is not 6 characters.
std::optional<int64_t> totpCheck(std::string_view secret, std::string_view code, const Time& now);

// A backup code as shown ("XXXXX-XXXXX") and the form its digest is taken of: without
// "-" and blanks, upper case.
std::string newBackupCode();
std::string normalBackupCode(std::string_view code);

// Enrolled: "totp:" + id holds a non-empty secret.
bool hasSecondFactor(const Tx& tx, std::string_view userID);
// Unused backup codes of the user.
int backupCodesLeft(const Tx& tx, std::string_view userID);

// Checks an authenticator code (replay guard: its step must be later than the last one
// accepted) or, failing that, a backup code (used up on success) of an enrolled user, and
// records the use. False without an active secret. Must run in a write transaction.
bool verifySecondFactor(Tx& tx, std::string_view userID, std::string_view code, const Time& now);

// Makes the pending secret active after `step` was accepted for it and replaces the
// backup codes; answers the ten new codes as shown.
std::vector<std::string> activateSecondFactor(Tx& tx, std::string_view userID,
                                              std::string_view secret, int64_t step);
// Removes the active factor (secret, step, backup codes); `pending` also the pending one.
void removeSecondFactor(Tx& tx, std::string_view userID, bool pending);

// Removes every sign-in secret of a user (password hash and second factor), for the final
// purge of a User object.
void removeUserSecrets(Tx& tx, std::string_view userID);

}  // namespace pelkar
