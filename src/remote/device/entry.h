#pragma once
// The command word "fernwartung-agent": its first argument picks the sub-command. "session"
// runs one session worker from the request in the environment, before any flag is read.

#include <string>
#include <vector>

namespace pelkar {

// The sub-command selection; returns the process's exit code (2 for an unknown sub-command).
int runAgentRemote(const std::vector<std::string>& args);

// "session": the request from $TOLVI_RC_REQ (base64 of its JSON), else from the file named by
// $TOLVI_RC_REQFILE (its JSON, deleted after reading, also when reading failed). Exit code 2
// with "Sitzungsteil: keine Sitzungsdaten" on standard error without a request or without
// "sid"; else runs the session with "sitzung.log" as its log and returns 0.
int runSessionFromEnv();

}  // namespace pelkar
