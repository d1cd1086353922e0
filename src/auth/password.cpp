#include "auth/password.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "store/ids.h"
#include "store/obj.h"

namespace pelkar {

namespace {

constexpr size_t kKeyLen = 32;
constexpr std::string_view kCurrentPrefix = "p2$";

// Refused as too common; looked up after lower-casing, so every entry is lower case.
constexpr std::array<std::string_view, 14> kWeakPasswords = {
    "passwort123", "password123", "1234567890",  "qwertz1234",  "qwerty1234",
    "hallo12345",  "willkommen1", "sommer2026!", "winter2026!", "passwort1!",
    "admin12345",  "changeme123", "0987654321",  "abcdefghij",
};

bool isWeak(std::string_view lowered) {
  return std::find(kWeakPasswords.begin(), kWeakPasswords.end(), lowered) != kWeakPasswords.end();
}

// What a stored hash asks for: salt text, expected hex key and iteration count.
struct Parsed {
  std::string_view salt, key;
  int iterations = 0;
};

bool parseStored(std::string_view stored, Parsed& out) {
  if (hasPrefix(stored, kCurrentPrefix)) {
    std::vector<std::string> parts = split(stored, "$");
    if (parts.size() != 4) return false;
    const std::string& count = parts[1];
    // Digits only, and within int: a stored count past that would only ever be an attack
    // on the server's time.
    if (count.empty() ||
        !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    int n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec != std::errc() || end != count.data() + count.size()) return false;
    if (n < kMinPasswordIterations) return false;
    // Views into `stored`: the parts sit after "p2$" + count + "$".
    size_t saltAt = kCurrentPrefix.size() + count.size() + 1;
    out.salt = stored.substr(saltAt, parts[2].size());
    out.key = stored.substr(saltAt + parts[2].size() + 1);
    out.iterations = n;
    return true;
  }
  size_t dollar = stored.find('$');
  if (dollar == std::string_view::npos) return false;
  out.salt = stored.substr(0, dollar);
  out.key = stored.substr(dollar + 1);
  out.iterations = kLegacyPasswordIterations;
  return true;
}

// Derives and compares; every path that reaches the derivation does the same work.
bool derivedMatches(const Parsed& p, std::string_view password, PasswordKdf kdf) {
  std::string derived;
  try {
    derived = hexEncode(kdf(password, p.salt, p.iterations, kKeyLen));
  } catch (const std::exception&) {
    return false;
  }
  return constantTimeEqual(derived, p.key);
}

}  // namespace

std::string defaultPasswordKdf(std::string_view password, std::string_view salt, int iterations,
                               size_t length) {
  return pbkdf2Sha256(password, salt, iterations, length);
}

std::string hashPassword(std::string_view password) {
  std::string salt = randToken(16);
  std::string key = pbkdf2Sha256(password, salt, kPasswordIterations, kKeyLen);
  return fmt::format("p2${}${}${}", kPasswordIterations, salt, hexEncode(key));
}

bool checkPassword(std::string_view stored, std::string_view password, PasswordKdf kdf) {
  Parsed p;
  if (!parseStored(stored, p) || p.salt.empty()) return false;
  return derivedMatches(p, password, kdf);
}

bool checkPasswordDummy(std::string_view password, PasswordKdf kdf) {
  // A real current-form hash of a secret nobody holds, so the walk through parsing,
  // derivation and comparison is the one a real account takes. Made on first use (one
  // derivation), which the first unknown-user login pays once.
  static const std::string dummy = hashPassword(randToken(32));
  Parsed p;
  parseStored(dummy, p);
  derivedMatches(p, password, kdf);
  return false;
}

bool passwordNeedsRehash(std::string_view stored) {
  return !hasPrefix(stored, fmt::format("p2${}$", kPasswordIterations));
}

std::string validatePassword(std::string_view password) {
  size_t runes = runeCount(password);
  if (runes < 10) return "Das Kennwort muss mindestens 10 Zeichen lang sein";
  if (runes > 256) return "Das Kennwort ist zu lang";
  std::string lower = toLower(password);
  if (isWeak(lower)) return "Dieses Kennwort ist zu verbreitet – bitte ein anderes wählen";
  std::string_view rest = lower;
  auto [first, firstLen] = decodeRune(rest);
  rest.remove_prefix(firstLen);
  bool same = true;
  while (!rest.empty() && same) {
    auto [r, len] = decodeRune(rest);
    same = r == first;
    rest.remove_prefix(len);
  }
  if (same) return "Das Kennwort darf nicht aus einem einzigen Zeichen bestehen";
  return "";
}

std::string validatePasswordFor(std::string_view password, const Obj& user) {
  if (std::string msg = validatePassword(password); !msg.empty()) return msg;
  const std::string userName = user.S("userName");
  const std::string email = user.S("email");
  std::string_view local = email;
  if (size_t at = local.find('@'); at != std::string_view::npos) local = local.substr(0, at);
  std::string lower = toLower(password);
  for (std::string_view name : {std::string_view(userName), local}) {
    std::string n = toLower(trimSpace(name));
    if (n.size() > 3 && lower.find(n) != std::string::npos) {
      return "Das Kennwort darf den Benutzernamen nicht enthalten";
    }
  }
  return "";
}

}  // namespace pelkar
