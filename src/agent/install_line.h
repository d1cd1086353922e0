#pragma once
// The shell line the console's install dialog shows for a customer's Linux computer. It
// downloads the agent into a fresh temp folder, runs nothing unless the download has the
// digest the server computed of the program it serves, and hands the key over standard input
// so that it shows in no process list.

#include <string>

namespace pelkar {

// `server` is the address the agent reports to, without trailing "/"; `sha256` the program's
// digest in lower-case hex.
std::string agentInstallLine(const std::string& server, const std::string& key,
                             const std::string& sha256);

// The digest of the program "/download/agent" serves; "" when it cannot be read.
std::string agentProgramDigest();

}  // namespace pelkar
