#pragma once
// The customer's agent key: the secret with which a computer of that customer enrols. It is
// kept among the store's secrets ("agentkey:" + organisation id), never as a property, because
// every reader of the organisation sees its properties. Every reader and writer of the key goes
// through these functions, on the caller's transaction.

#include <string>
#include <string_view>

namespace pelkar {

class Tx;

// The key of the organisation, "" when it has none.
std::string agentKey(const Tx& tx, std::string_view orgID);
// Stores (or replaces) the key; an empty key removes it.
void setAgentKey(Tx& tx, std::string_view orgID, std::string_view key);
void removeAgentKey(Tx& tx, std::string_view orgID);

// Moves an "agentKey" property still stored on an organisation (deleted ones included) into
// the secrets and drops the property. A non-text or empty property is dropped; a key already
// among the secrets wins over the property. Returns the number of organisations changed.
int moveAgentKeys(Tx& tx);

}  // namespace pelkar
