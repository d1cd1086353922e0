#pragma once
// What the identity module's route files share.

#include <string>
#include <string_view>

#include "base/json.h"

namespace pelkar {

class Request;
class Routes;
class Tx;

// The request body as an object; a body that cannot be read counts as one without fields.
Json bodyOrEmpty(const Request& r);
// A text member matched without regard to case; "" when absent or no text.
std::string field(const Json& body, std::string_view key);
// Deletes every session of the user except the one filed under `keep` (may be empty).
void dropUserSessions(Tx& tx, const std::string& userID, const std::string& keep);

void addSecondFactorRoutes(Routes& r);
void addVaultRoutes(Routes& r);

}  // namespace pelkar
