/*
 * Turns the raw JSON value of one setting into the form to be stored, or refuses it with a message
 * for the administrator. convertSetting is the entry: the kind listed in settingKeys sends a value
 * to the matrix check, to textSetting or to numberSetting, and each refusal leaves as an ApiError
 * 400. Nothing is stored here, so a refused value changes nothing. The rules hang on the key's
 * name, so a key without a rule of its own gets only the general treatment of its kind.
 */
#include "server/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "auth/netguard.h"
#include "auth/seclog.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/mail/text.h"
#include "base/text.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "store/backup.h"
#include "store/store.h"

namespace pelkar {
namespace {

using K = SettingKind;

// The noreturn mark lets callers go on without an else: numberSetting reads its optional right
// after a refusing line.
[[noreturn]] void refuse(std::string message) {
  throw ApiError(400, message);
}

// A text setting's value from any JSON value: texts as they are, null as "", booleans as
// "true"/"false", numbers in their shortest form, lists and objects as compact JSON.
std::string asText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A null therefore clears a text setting instead of storing the word "null".
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return goFormatFloat(v.get<double>());
  return toJson(v);
}

// Exactly three rows of three numbers, with 1 and 9 both allowed. The type is tested before the
// value is read, since reading a text as a number would throw a different error from the 400 meant
// here.
void checkMatrix(const Json& v) {
  if (!v.is_array() || v.size() != 3) refuse("Prioritätsmatrix ungültig");
  for (const Json& row : v) {
    if (!row.is_array() || row.size() != 3) refuse("Prioritätsmatrix ungültig");
    for (const Json& p : row) {
      if (!p.is_number() || p.get<double>() < 1 || p.get<double>() > 9)
        refuse("Prioritäten müssen zwischen 1 und 9 liegen");
    }
  }
}

// A whole decimal number with an optional sign and nothing else.
std::optional<double> wholeNumber(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  // std::from_chars takes a minus but no plus, so "+5" is read from its second character. Reading
  // s[0] is fine because an empty text has already returned.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  // A number beyond 64 bits, such as "99999999999999999999", consists of digits only but fails
  // here with a range error, and the caller reports it as no number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

// The address in an address setting: the sender may carry a name ("Pelkar <a@b.de>"), as
// the mail subsystem reads it – from the first "<" on, without "<", ">" and blanks.
std::string_view settingAddress(std::string_view key, std::string_view v) {
  if (key != "smtpFrom") return v;
  const size_t lt = v.find('<');
  return lt == std::string_view::npos ? v : trim(v.substr(lt), "<> ");
}

// Returns the text to store, which may differ from the input: it is trimmed, an empty network list
// becomes "privat" and a backup folder is cleaned. Keys without a branch are only trimmed.
std::string textSetting(std::string_view key, const Json& value, std::string_view callerIP) {
  std::string v(trimSpace(asText(value)));
  if (key == "m365Mode") {
    if (v != "off" && v != "sim" && v != "live") refuse("ungültiger Modus");
  } else if (key == "webhookUrl") {
    if (!v.empty() && !hasPrefix(v, "http://") && !hasPrefix(v, "https://"))
      refuse("Webhook muss mit http:// oder https:// beginnen");
  } else if (key == "agentApproval") {
    if (v != "auto" && v != "review" && v != "reject") refuse("ungültiger Wert");
  } else if (key == "mfaRequired") {
    // A JSON true arrives here as "true" through asText. Empty is accepted too, unlike for
    // "m365Mode" and "agentApproval", where clearing the value is refused.
    if (v != "true" && v != "false" && !v.empty()) refuse("ungültiger Wert");
  } else if (key == "allowedNetworks") {
    if (std::string bad = validNetSpec(v); !bad.empty()) refuse(bad);
    // Filled in before the self-test, so that the test judges the list that will really be stored.
    if (v.empty()) v = "privat";
    if (parseIP(callerIP) && toLower(v).find("alle") == std::string::npos) {
      // The new list is compiled into a guard of its own, so the test leaves the one in force
      // alone. It keeps administrators from locking themselves out, and is skipped when the
      // caller's address cannot be parsed or the list contains "alle" in any case.
      NetGuard guard;
      guard.compile(v);
      if (!guard.allowed(callerIP))
        refuse(
            fmt::format("Ihre eigene Adresse {} wäre danach gesperrt – Netz ergänzen", callerIP));
    }
  } else if ((key == "smtpFrom" || key == "supportMailbox" || key == "sellerEmail") && !v.empty() &&
             !validAddrSpec(settingAddress(key, v))) {
    // Mails go out from these addresses: one without the form of an address would fail each
    // sending later, without a word to whoever typed it.
    const std::string_view label = key == "smtpFrom"         ? "Absenderadresse"
                                   : key == "supportMailbox" ? "Support-Postfach"
                                                             : "E-Mail (Absender der Rechnung)";
    refuse(fmt::format("{}: „{}“ ist keine gültige E-Mail-Adresse", label, escapeControls(v)));
  } else if (key == "backupDir" && !v.empty()) {
    if (v[0] != '/')
      refuse("Sicherungsordner: vollständigen Pfad angeben (z. B. /mnt/nas/sicherung/pelkar)");
    // Cleaned before the folder test, so the path that is tested is also the one that is stored.
    v = cleanPath(v);
    if (isSystemFolder(v))
      refuse(fmt::format("Sicherungsordner nicht zulässig: {} ist ein Systemordner", v));
  }
  return v;
}

// An upload is held whole while it is checked and encrypted: beyond a gibibyte a limit no
// longer protects anything.
constexpr double kMaxAttachmentKB = 1024 * 1024;

// Takes a JSON number or a text holding a whole number, so 30 and "30" give the same result while
// "30 min" is refused. Negative values are refused for each key; the limits below come on top.
double numberSetting(std::string_view key, const Json& value) {
  std::optional<double> n;
  if (value.is_number())
    n = value.get<double>();
  else if (value.is_string())
    n = wholeNumber(value.get_ref<const std::string&>());
  if (!n) refuse(fmt::format("{}: Zahl erwartet", key));
  const double v = *n;
  if (v < 0) refuse(fmt::format("{}: negativer Wert", key));
  // The bounds themselves are allowed: 5 and 1440 idle minutes pass, 4 and 1441 do not.
  // "secLogMonths" has a gap: 0 and 12 are accepted, 6 is refused.
  const bool outside = (key == "sessionIdleMinutes" && (v < 5 || v > 1440)) ||
                       (key == "backupKeep" && v < 3) || (key == "backupHour" && v > 23) ||
                       (key == "secLogMonths" && v > 0 && v < 12) ||
                       (key == "attachmentMaxKB" && v > kMaxAttachmentKB);
  if (outside) refuse(fmt::format("{}: Wert außerhalb des zulässigen Bereichs", key));
  // The two heartbeat limits work as a pair: at most 86400 seconds times 1000 gives 86,400,000
  // seconds, or 1000 days.
  if (key == "heartbeatInterval" && v > double(kHeartbeatIntervalMax)) {
    refuse(fmt::format("{}: höchstens {} Sekunden (ein Tag)", key, kHeartbeatIntervalMax));
  }
  if (key == "heartbeatMissed" && v > double(kHeartbeatMissedMax)) {
    refuse(fmt::format("{}: höchstens {}", key, kHeartbeatMissedMax));
  }
  return v;
}

}  // namespace

// The kind decides which checks a key can reach: a key with a rule in textSetting must be K::s
// here and one with a rule in numberSetting K::i, or its rule never runs. The names are views of
// string literals, so they stay valid.
const std::vector<std::pair<std::string_view, SettingKind>>& settingKeys() {
  static const std::vector<std::pair<std::string_view, SettingKind>> keys = {
      {"incidentPriorityMatrix", K::json},
      {"problemPriorityMatrix", K::json},
      {"incidentResolutionTimes", K::json},
      {"smtpHost", K::s},
      {"smtpPort", K::i},
      {"smtpUser", K::s},
      {"smtpPass", K::s},
      {"smtpFrom", K::s},
      {"webhookUrl", K::s},
      {"portalUrl", K::s},
      {"companyName", K::s},
      {"agentApproval", K::s},
      {"heartbeatInterval", K::i},
      {"heartbeatMissed", K::i},
      {"attachmentMaxKB", K::i},
      {"defaultHourlyRate", K::i},
      {"alertCloseDays", K::i},
      {"incidentCloseDays", K::i},
      {"m365Mode", K::s},
      {"m365ClientId", K::s},
      {"m365ClientSecret", K::s},
      {"m365SyncMinutes", K::i},
      {"supportMailbox", K::s},
      {"mailHomeTenant", K::s},
      {"mailPollMinutes", K::i},
      {"csatMode", K::s},
      {"expiryTickets", K::s},
      {"sellerStreet", K::s},
      {"sellerZip", K::s},
      {"sellerCity", K::s},
      {"sellerCountry", K::s},
      {"sellerVatId", K::s},
      {"sellerTaxNo", K::s},
      {"sellerRegister", K::s},
      {"sellerEmail", K::s},
      {"sellerPhone", K::s},
      {"sellerContact", K::s},
      {"sellerIban", K::s},
      {"sellerBic", K::s},
      {"invoicePrefix", K::s},
      {"invoiceNextNo", K::i},
      {"paymentDays", K::i},
      {"vatRate", K::i},
      {"mfaRequired", K::s},
      {"sessionIdleMinutes", K::i},
      {"purgeDeletedDays", K::i},
      {"backupDir", K::s},
      {"backupKeep", K::i},
      {"backupHour", K::i},
      {"secLogMonths", K::i},
      {"allowedNetworks", K::s},
  };
  return keys;
}

// The mask is recognised only in the K::s branch of convertSetting, so a key added here must have
// that kind.
bool secretSetting(std::string_view key) {
  return key == "smtpPass" || key == "m365ClientSecret";
}

std::optional<Json> convertSetting(std::string_view key, SettingKind kind, const Json& value,
                                   std::string_view callerIP) {
  switch (kind) {
    case K::json:
      if (key == "incidentPriorityMatrix" || key == "problemPriorityMatrix") checkMatrix(value);
      return value;
    // The form sends the mask back when the secret was left alone; skipping it keeps the asterisks
    // from replacing the stored secret. The comparison is exact, so an empty text is not skipped
    // and converts to "".
    case K::s:
      if (secretSetting(key) && value.is_string() && value.get<std::string>() == kSecretMask)
        return std::nullopt;
      return Json(textSetting(key, value, callerIP));
    case K::i:
      return Json(numberSetting(key, value));
  }
  // Reached only by a value outside the three enumerators.
  return std::nullopt;
}

}  // namespace pelkar
