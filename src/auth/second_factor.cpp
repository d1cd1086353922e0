/*
 * Computes and checks time-based one-time codes and single-use backup codes, and keeps their
 * per-user state in the transaction's secrets. A sign-in goes through verifySecondFactor, which
 * tries the code with totpCheck and turns to the backup digests only when no time step matches.
 * Enrolment takes a secret from newTOTPSecret and hands it, with the step whose code was accepted,
 * to activateSecondFactor. Both paths write the same step record, so a code that confirmed an
 * enrolment cannot sign in afterwards.
 */
#include "auth/second_factor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Backup codes avoid the look-alikes I, O, 0 and 1; 32 letters, so a random byte's low five
// bits pick one without bias.
constexpr std::string_view kBackupAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int64_t kStepSeconds = 30;

// Answers the raw digest, 20 bytes and not hex; totpAt indexes straight into it.
std::string hmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    throw Error("HMAC-SHA-1 fehlgeschlagen");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string withoutBlanks(std::string_view s) {
  std::string out;
  for (char c : trimSpace(s)) {
    if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

// A missing record reads as an empty string, so callers treat absent and empty alike.
std::string secretOf(const Tx& tx, std::string_view key) {
  auto it = tx.D().Secrets.find(key);
  return it == tx.D().Secrets.end() ? std::string() : it->second;
}

std::string key(std::string_view prefix, std::string_view userID) {
  std::string k(prefix);
  k += userID;
  return k;
}

// The non-empty entries of a stored backup list, in order.
std::vector<std::string> backupList(const Tx& tx, std::string_view userID) {
  std::vector<std::string> out;
  for (std::string& d : split(secretOf(tx, key(kBackupKey, userID)), ",")) {
    if (!d.empty()) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  return base32EncodeWith(bytes, kBase32);
}

std::optional<std::string> base32Decode(std::string_view text) {
  // Lengths 1, 3 and 6 modulo 8 cannot end a whole byte.
  const size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kBase32.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // The buffer is not masked: at most 12 of its bits are pending, and older ones shift out of
    // the unsigned value harmlessly. Up to four bits left at the end are dropped.
    buffer = (buffer << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      out += char((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

std::string newTOTPSecret() {
  return base32Encode(randomBytes(20));
}

std::string totpAt(std::string_view secret, int64_t step) {
  const std::optional<std::string> key = base32Decode(toUpper(secret));
  if (!key) return {};
  std::string msg(8, '\0');
  // The counter goes in as eight bytes, most significant first: step 1 becomes seven zero bytes
  // and a 1.
  for (int i = 7; i >= 0; --i) {
    msg[size_t(i)] = char(uint64_t(step) >> (8 * (7 - i)) & 0xFF);
  }
  const std::string mac = hmacSha1(*key, msg);
  // The low four bits of the last byte choose an offset of 0 to 15, so the four bytes read end at
  // index 18 at the latest, inside the 20-byte digest.
  const size_t off = size_t(mac.back() & 0x0F);
  const uint32_t bin = (uint32_t(uint8_t(mac[off]) & 0x7F) << 24) |
                       (uint32_t(uint8_t(mac[off + 1])) << 16) |
                       (uint32_t(uint8_t(mac[off + 2])) << 8) | uint32_t(uint8_t(mac[off + 3]));
  // Padding keeps leading zeros: a remainder of 42 gives "000042", which must match as six
  // characters.
  return fmt::format("{:06}", bin % 1000000);
}

int64_t totpStep(const Time& now) {
  // Floor division: a moment before the epoch still falls into the step that contains it.
  int64_t s = now.sec / kStepSeconds;
  if (now.sec % kStepSeconds < 0) --s;
  return s;
}

std::optional<int64_t> totpCheck(std::string_view secret, std::string_view code, const Time& now) {
  const std::string c = withoutBlanks(code);
  // A backup code has ten characters without its dash, so it leaves here and verifySecondFactor
  // goes on to the backup list.
  if (c.size() != 6) return std::nullopt;
  const int64_t current = totpStep(now);
  // One step either way tolerates clock drift and slow typing: at second 59 the current step is 1,
  // and the codes of steps 0, 1 and 2 pass.
  for (int64_t s = current - 1; s <= current + 1; ++s) {
    const std::string want = totpAt(secret, s);
    if (!want.empty() && constantTimeEqual(want, c)) return s;
  }
  return std::nullopt;
}

std::string newBackupCode() {
  const std::string raw = randomBytes(10);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 5) out += '-';
    out += kBackupAlphabet[uint8_t(raw[i]) & 31];
  }
  return out;
}

std::string normalBackupCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c != '-' && c != ' ' && c != '\t') out += c;
  }
  return toUpper(out);
}

bool hasSecondFactor(const Tx& tx, std::string_view userID) {
  return !secretOf(tx, key(kTotpKey, userID)).empty();
}

int backupCodesLeft(const Tx& tx, std::string_view userID) {
  return int(backupList(tx, userID).size());
}

bool verifySecondFactor(Tx& tx, std::string_view userID, std::string_view code, const Time& now) {
  const std::string secret = secretOf(tx, key(kTotpKey, userID));
  if (secret.empty()) return false;

  if (std::optional<int64_t> step = totpCheck(secret, code, now)) {
    int64_t last = 0;
    const std::string stored = secretOf(tx, key(kTotpStepKey, userID));
    auto [p, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), last);
    // A missing or malformed record counts as step 0; from_chars may already have stored the
    // leading digits of something like "12x".
    if (ec != std::errc() || p != stored.data() + stored.size()) last = 0;
    // With 100 stored, codes of steps 99 and 100 are refused and 101 passes. A refused repeat ends
    // here without trying the backup codes.
    if (*step <= last) return false;
    tx.Secrets()[key(kTotpStepKey, userID)] = std::to_string(*step);
    return true;
  }

  const std::string backup = normalBackupCode(code);
  if (backup.size() != 10) return false;
  const std::string digest = sha(backup);
  std::vector<std::string> list = backupList(tx, userID);
  for (size_t i = 0; i < list.size(); ++i) {
    if (constantTimeEqual(list[i], digest)) {
      // Dropping the digest makes the code single-use; after the last one an empty string is
      // stored, which backupList reads as no codes.
      list.erase(list.begin() + std::ptrdiff_t(i));
      tx.Secrets()[key(kBackupKey, userID)] = join(list, ",");
      return true;
    }
  }
  return false;
}

std::vector<std::string> activateSecondFactor(Tx& tx, std::string_view userID,
                                              std::string_view secret, int64_t step) {
  std::vector<std::string> codes, digests;
  for (int i = 0; i < kBackupCodes; ++i) {
    codes.push_back(newBackupCode());
    // The digest must be taken of the normalised form, as verifySecondFactor does; hashing the
    // dash too would make no code match.
    digests.push_back(sha(normalBackupCode(codes.back())));
  }
  tx.Secrets()[key(kTotpKey, userID)] = std::string(secret);
  tx.Secrets()[key(kTotpStepKey, userID)] = std::to_string(step);
  tx.Secrets().erase(key(kTotpPendingKey, userID));
  tx.Secrets()[key(kBackupKey, userID)] = join(digests, ",");
  return codes;
}

void removeSecondFactor(Tx& tx, std::string_view userID, bool pending) {
  tx.Secrets().erase(key(kTotpKey, userID));
  tx.Secrets().erase(key(kTotpStepKey, userID));
  tx.Secrets().erase(key(kBackupKey, userID));
  if (pending) tx.Secrets().erase(key(kTotpPendingKey, userID));
}

void removeUserSecrets(Tx& tx, std::string_view userID) {
  removeSecondFactor(tx, userID, true);
  tx.Secrets().erase(key("pw:", userID));
}

}  // namespace pelkar
