#pragma once
// The session worker: one call of runSessionWorker is one remote-control session on the
// device. It dials the gateway's session link with the request's session id and worker token,
// asks the device user for consent (or takes the unattended or test answer), shows the notice
// with the user's switches, streams picture frames, applies the technician's input, clipboard
// text, chat, monitor and quality choices and the screen lock, moves files both ways, redials
// for up to 60 s after a break without asking again, and cleans up.
//
// Threads: the caller's thread runs consent and the frame loop; the reader, keep-alive,
// clipboard watch, chat window, file pick and (in the worker process) exit watchdog run as
// tasks of their own, all ended and joined before the call returns.

#include <atomic>
#include <string>

#include "remote/device/file_log.h"
#include "remote/device/request.h"

namespace pelkar {

// Set by the worker process's entry before it runs the session: the worker then also guards
// against a clean-up that hangs by ending the process 20 s after the session's end.
extern std::atomic<bool> rcWorkerProcess;

// Runs the session of `req`; returns when it is over. `log` gets the session's log lines.
void runSessionWorker(const rcRequest& req, const deviceLog& log);

// Whether a dial error means the gateway no longer serves the session: it refused the link
// with 403, 404 or 429.
bool sessionGone(std::string_view dialError);

}  // namespace pelkar
