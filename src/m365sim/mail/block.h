#pragma once
// The Exchange cmdlets and Graph routes over a tenant's block state (m365sim/mail/junk.h): the
// allow/block list, mailbox junk-mail configurations, inbox rules, the well-known folder
// summary and the two test controls (refusing cmdlets, injecting a mail). Area handlers of
// the two dispatchers (m365sim/core/routing.h); they run with the simulator's mutex held.

#include <map>
#include <string>
#include <string_view>

#include "m365sim/core/routing.h"

namespace pelkar {

// Well-known folder id (lower case) to its German display name; built in step kSimMail.
const std::map<std::string, std::string, std::less<>>& simWellKnown();
// The German name of a well-known folder id (any case); null when the id is not one.
const std::string* simWellKnownName(std::string_view id);
void buildSimBlockTables();

bool exoBlock(msSim& sim, ResponseWriter& w, simTenant& t, const std::string& cmdlet,
              const Json& params);
bool graphBlock(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                const Json& body);

// A user segment percent-decoded and lower-cased; "" when it does not decode.
std::string simUserKey(std::string_view rawSegment);

// The domain of the message ids of injected mails.
inline constexpr std::string_view kSimInboundDomain = "inbound.sim.invalid";

}  // namespace pelkar
