/*
 * Two function-local statics hold the sync's lookup data, the label map and the compiled pattern,
 * and buildSyncNames fills both. It has to run before any lookup: spaceCamel dereferences the
 * pattern pointer, which is null until then, while mfaName would merely find an empty map and
 * answer "" for each type.
 */
#include "m365/sync/tables.h"

#include <re2/re2.h>

#include <map>
#include <memory>

#include "base/tables.h"

namespace pelkar {

namespace {

constexpr std::pair<std::string_view, std::string_view> kMfaRows[] = {
    {"microsoftAuthenticatorPush", "Authenticator-App"},
    {"microsoftAuthenticatorPasswordless", "Authenticator (kennwortlos)"},
    {"mobilePhone", "Telefon (SMS/Anruf)"},
    {"alternateMobilePhone", "Zweites Telefon"},
    {"officePhone", "Bürotelefon"},
    {"fido2SecurityKey", "FIDO2-Sicherheitsschlüssel"},
    {"windowsHelloForBusiness", "Windows Hello"},
    {"softwareOneTimePasscode", "Software-OTP"},
    {"hardwareOneTimePasscode", "Hardware-OTP"},
    {"email", "E-Mail"},
    {"temporaryAccessPass", "Befristeter Zugriffspass"},
};

std::map<std::string_view, std::string_view, std::less<>>& mfaNames() {
  static std::map<std::string_view, std::string_view, std::less<>> table;
  return table;
}

std::unique_ptr<const re2::RE2>& reCamel() {
  static std::unique_ptr<const re2::RE2> re;
  return re;
}

}  // namespace

void buildSyncNames() {
  for (const auto& [type, label] : kMfaRows) mfaNames().emplace(type, label);
  reCamel() = mustCompile("([a-z0-9])([A-Z])");
}

// The view returned points at a string literal of kMfaRows, so it stays valid without a copy.
std::string_view mfaName(std::string_view methodType) {
  const auto& t = mfaNames();
  auto it = t.find(methodType);
  return it == t.end() ? std::string_view() : it->second;
}

// Runs of capitals stay together, since the pattern wants a lower-case letter or digit first:
// "MFAState" is left as it is.
std::string spaceCamel(std::string_view key) {
  std::string s(key);
  RE2::GlobalReplace(&s, *reCamel(), "\\1 \\2");
  return s;
}

}  // namespace pelkar
