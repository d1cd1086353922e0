#pragma once
// The actions a technician may ask for that act on the whole computer instead of the shared
// screen: locking the user's session and restarting the computer. Linux has no secure
// attention sequence a program could send, so Ctrl+Alt+Del is refused with a German text.
// The programs run through the ProcessRunner seam, so tests record what would run.

#include <string>

#include "platform/process.h"

namespace pelkar {

// Locks the desktop session the caller runs in: `loginctl lock-session` for $XDG_SESSION_ID,
// else `xdg-screensaver lock`. Throws Error "Sperren nicht verfügbar" when neither program can
// be started, and the program's exit status with its output when it fails.
void lockScreen(const ProcessRunner& run = defaultRunner());

// Always throws Error "Strg+Alt+Entf wird unter Linux nicht unterstützt".
void sendCtrlAltDel();

// The comment a restart carries: "Neustart durch " + tech + " (Fernwartung). Die Verbindung
// wird danach automatisch fortgesetzt." (the name exactly as received, also when empty).
std::string restartComment(const std::string& tech);

// Schedules a restart in 10 s as a transient systemd timer whose description is the comment
// (the journal keeps it). Throws Error when systemd-run cannot start or fails.
void restartDevice(const std::string& tech, const ProcessRunner& run = defaultRunner());

}  // namespace pelkar
