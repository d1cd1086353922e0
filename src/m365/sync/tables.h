#pragma once
// The fixed tables of the tenant sync, built once at start (base/tables.h).

#include <string>
#include <string_view>

namespace pelkar {

// The start-up step that builds the sync's names and the camel-case pattern.
inline constexpr int kSyncNames = 17;
void buildSyncNames();

// The German label of an authentication method type ("mobilePhone" → "Telefon (SMS/Anruf)");
// "" for an unlisted type.
std::string_view mfaName(std::string_view methodType);

// A camel-case key with a blank between each lower-case letter or digit and the capital that
// follows it ("passwordMinimumLength" → "password Minimum Length").
std::string spaceCamel(std::string_view key);

}  // namespace pelkar
