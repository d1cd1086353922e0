#pragma once
// The desktop console: the web console in a browser window of its own, connected to a remote
// server remembered per user or to a server on this computer (one already running, one of
// another build replaced, or one started in this process). The window gives the console
// pages of its own origin a host binding for the few things only a program on the
// technician's computer can do.
//
// Nothing to attach the process to a terminal: on Linux a child inherits its parent's.

#include <string>
#include <string_view>
#include <utility>

#include "base/module.h"

namespace pelkar {

// What "konsole.json" holds: "server" is a remote server's base address, "local" or "".
// Both of the last mean the server on this computer.
struct ConsoleCfg {
  std::string server;
};

// "$XDG_CONFIG_HOME/pelkar/konsole.json" (~/.config without it; the current folder without
// a home folder either).
std::string cfgPath();
// A missing, unreadable or non-JSON file reads as an empty configuration.
ConsoleCfg loadCfg();
// Written with two-blank indentation and no line end, mode 0600, its folder made 0700 when
// missing. A failure is ignored: the next start then uses the old configuration.
void saveCfg(const ConsoleCfg& cfg);

// Whether `host` may be handed to ping or the remote-desktop client: a letter or digit, then
// up to 253 letters, digits, dots or hyphens. Nothing that a program could take as an option.
bool hostOK(std::string_view host);

// GET address + "/api/meta" within 1.5 s: whether one of our servers answers, and its build
// stamp ("" when it has none or nothing of ours answered).
std::pair<bool, std::string> ourServerBuild(const std::string& address);

// Asks the server of another build at `address` to stop, with the local token of the default
// data directory; true once it no longer answers (probed 30 times, 200 ms apart).
bool replaceOldLocal(const std::string& address);

// One call of the pages' host binding: the result text, or throws Error with the German
// message the page shows. Runs programs and may take seconds ("ping").
std::string hostAction(std::string_view action, std::string_view target);

// The command "console" and a start without words: runs until the window ends; returns the
// exit code (1 when no local server could be started).
int runConsole(const RoleCall& call);

// The server address without trailing slashes, so that a path can be appended.
std::string trailingSlashesCut(std::string_view address);

}  // namespace pelkar
