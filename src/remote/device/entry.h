#pragma once
// The command word "fernwartung-agent": its first argument picks the sub-command ("run" when
// there is none or it begins with "-"). "session" runs one session worker from the request in
// the environment, "whoami" prints the running user's logon record and "user" refuses, all
// before any flag is read; "run" enrols when needed
// and holds the agent link in the foreground, "status" shows the enrolment; "install",
// "uninstall", "service" and "apply-update" are the systemd service's (service.h);
// "schnellhilfe" runs the quick-help client against "--server" (quickhelp.h).

#include <string>
#include <vector>

namespace pelkar {

// The sub-command selection; returns the process's exit code: 0 success, 1 a failed
// operation, 2 wrong use (an unknown sub-command, a flag error, "run" without enrolment data).
int runAgentRemote(const std::vector<std::string>& args);

// "session": the request from $TOLVI_RC_REQ (base64 of its JSON), else from the file named by
// $TOLVI_RC_REQFILE (its JSON, deleted after reading, also when reading failed). Exit code 2
// with "Sitzungsteil: keine Sitzungsdaten" on standard error without a request or without
// "sid"; else runs the session with "sitzung.log" as its log and returns 0.
int runSessionFromEnv();

}  // namespace pelkar
