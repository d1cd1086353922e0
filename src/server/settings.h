#pragma once
// Settings administration: the 51 keys an administrator reads and changes at run time, each
// with its kind and its own checks. The two stored secrets ("smtpPass", "m365ClientSecret")
// are write-only: every answer shows "********" for a stored value.
//
//   GET /api/settings   admin  every key of settingKeys, null when missing
//   PUT /api/settings   admin  changes the given keys, all or none; answers as GET
//
// Handlers are safe from any number of request threads; a save is one write transaction.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "server/perm.h"

namespace pelkar {

class App;
class Routes;

// "json": any value as decoded; "s": a text, trimmed; "i": a number.
enum class SettingKind { json, s, i };

// The editable keys with their kinds, in a fixed order; built once, read-only after.
const std::vector<std::pair<std::string_view, SettingKind>>& settingKeys();

inline constexpr std::string_view kSecretMask = "********";
// Whether a key is one of the write-only secrets.
bool secretSetting(std::string_view key);

// The converted value a request gives for `key`, or nothing when it is to be skipped (the
// mask sent back for a secret). Throws ApiError 400 with the key's message. `callerIP` is
// the request's client address, for the network self-test.
std::optional<Json> convertSetting(std::string_view key, SettingKind kind, const Json& value,
                                   std::string_view callerIP);

void hSettings(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hSaveSettings(App& app, ResponseWriter& w, Request& r, const Perm& p);

void addSettingsRoutes(Routes& r);

}  // namespace pelkar
