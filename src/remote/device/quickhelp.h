#pragma once
// The quick-help client: a copy of the program handed out by the gateway registers the
// computer there as a temporary device, shows the six-digit code the user reads out and serves
// sessions through the device service's gateway loop inside this process until the user
// closes the code window. Nothing is installed: a temporary folder holds the log and goes at
// the end, and the device key lives only in this process's memory.
//
// Threads: the code window on the caller's thread (its browser on a thread of the popup
// host), the gateway loop and the sessions it starts on threads of their own.

#include <functional>
#include <stop_token>
#include <string>

#include "remote/device/config.h"
#include "remote/device/helper_msg.h"

namespace pelkar {

// The whole client for the gateway at `server`; ends the process when it is done (exit code
// 0, also after a refusal shown to the user).
[[noreturn]] void runQuickHelp(const std::string& server);

// POST "/api/quick" with the device's name, system, user, version and the Ed25519 public key
// (32 bytes). Throws Error: the transport's reason, the gateway's "error", or "Antwort N des
// Fernwartungsservers" for any other answer without device id and code.
quickStartResult quickRegister(const std::string& server, const agentOpts& opts,
                               const std::string& pub);

// The bare host name of a gateway address, for display.
std::string quickHostFromURL(const std::string& server);

// A code of exactly six characters as two groups of three; any other unchanged.
std::string quickCodeShown(const std::string& code);

// The code window's page (code and host escaped).
std::string quickPageHTML(const std::string& code, const std::string& host);

// Shows the code window and returns once it has closed: the user's button, Escape or its
// close run `quit`; a fired `stop` closes it. Without a window the same text in a box whose
// OK counts as closing.
void quickWindow(const std::string& code, const std::string& server,
                 const std::function<void()>& quit, std::stop_token stop);

// The error box (and the message on standard error); returns once it is dismissed.
void quickFatal(const std::string& message);

}  // namespace pelkar
