#pragma once
// The Exchange Online cmdlet endpoint's own cmdlets, for the files that build them and the
// tests that drive them directly. `exo` of msSim (m365sim/module.cpp keeps the table of the area
// handlers it asks first) runs them by exact cmdlet name, with the simulator's mutex held.

#include <string>
#include <string_view>

#include "m365sim/core/sim.h"

namespace pelkar {

// One cmdlet: (simulator, writer, tenant, cmdlet name as called, parameters). Writes the
// complete answer; an error answer changes nothing.
using simExoCmdlet = void (*)(msSim&, ResponseWriter&, simTenant&, const std::string& cmdlet,
                              const Json& params);
struct simExoCmdletRow {
  std::string_view name;
  simExoCmdlet run;
};

// The mailbox an identity names: the first entry of `Mailboxes` whose "PrimarySmtpAddress"
// or "UserPrincipalName" equals it ignoring letter case, whose "ExternalDirectoryObjectId" is
// exactly it, or whose "DisplayName" equals it ignoring letter case, all four tried on one
// entry before the next. The empty identity names no mailbox. Null when none matches.
Json* simExoMailbox(simTenant& t, std::string_view identity);

// Exchange's answer for an object it cannot find: 404 "NotFound" naming `name`.
void simExoNotFound(ResponseWriter& w, std::string_view name);

// The mail-flow cmdlets (m365sim/exchange/mailflow.cpp).
void exoMessageTrace(msSim&, ResponseWriter&, simTenant&, const std::string&, const Json&);
void exoGetQuarantine(msSim&, ResponseWriter&, simTenant&, const std::string&, const Json&);
// Release- and Delete-QuarantineMessage: hide every entry named by "Identity" or, when that
// is empty, by "Identities" (a text or a list of texts). Every named identity must match an
// entry, else the not-found answer for the first that does not, and nothing is hidden.
void exoReleaseQuarantine(msSim&, ResponseWriter&, simTenant&, const std::string&, const Json&);
void exoContentFilter(msSim&, ResponseWriter&, simTenant&, const std::string&, const Json&);

}  // namespace pelkar
