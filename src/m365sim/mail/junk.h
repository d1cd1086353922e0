#pragma once
// The junk decision of the simulated tenants and the state it reads: per-mailbox junk-mail
// configurations, inbox rules and the tenant allow/block list's sender blocks. The block
// routes change the state; delivery and the control route's injection ask `simJunk`. Runs
// with the simulator's mutex held.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "m365sim/core/sim.h"

namespace pelkar {

struct simBlock {
  std::map<std::string, Json, std::less<>> junk;      // lower-case identity → configuration
  std::map<std::string, simList, std::less<>> rules;  // lower-case mailbox key → message rules
  simList tabl;                                       // tenant block-list entries
  std::set<std::string, std::less<>> deny;            // refused cmdlets and "messageRules"
  int64_t seq = 0;  // block-list entry and message-rule ids share it

  // The configuration under `identity` (lower-cased), created with its defaults when missing.
  Json& junkCfg(std::string_view identity);
};

// The tenant's block state, created when missing.
simBlock& simBlockOf(simTenant& t);

// A condition or list value as lower-case texts: a list's non-blank texts, or one non-blank
// text, each trimmed; nothing for other values. A blank-only text is skipped, since as an
// empty text it would occur in every address.
std::vector<std::string> simStrList(const Json* v);

// Whether one blocked-senders entry (an address, or a domain with or without "@") covers
// `sender`; a domain covers only itself, not its subdomains.
bool simBlockMatch(std::string_view entry, std::string_view sender);

// Whether mail from `sender` to mailbox `key` belongs in the junk folder, at time `now`.
// Changes nothing.
bool simJunk(const simTenant& t, std::string_view key, std::string_view sender, const Time& now);

}  // namespace pelkar
