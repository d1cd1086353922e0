#pragma once
// Where the running executable lives, for the default data folder, the agent download and
// messages that tell the user which command to run ("… – Wiederherstellungsschlüssel
// verwenden: pelkar …"). Both read /proc/self/exe on every call; thread-safe.
//
// And the configuration block a server appends to a copy of the executable that it hands
// out, so that the copy, started without words, plays the role the block names:
//
//   "PELKAR-CONFIG1" | JSON object of n bytes | n as 4 bytes little-endian | "PELKAR-CONFIG1"
//
// The block is the last thing in the file, 32 + n bytes, n at most 4096. Peers written for
// other platforms read and write the same bytes, so the layout is fixed. Every function here
// is safe on any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace pelkar {

// The executable's absolute path, "" when it cannot be found. Still the path it was
// started from after the file was replaced or deleted under the running process (an
// update in place): the kernel's " (deleted)" mark is no part of the name.
std::string executablePath();

// The file name of executablePath(), "pelkar" when that is unknown.
std::string executableName();

// The configuration of a block: key to text. Empty means no configuration.
using OverlayConfig = std::map<std::string, std::string>;

// The block for the JSON text `json`.
std::string overlay(std::string_view json);

// `exe` without a trailing block; all of `exe` when there is none. Only a whole block is
// taken off: both magics, with the length pointing from one to the other, and something in
// front of it. A damaged block stays, so a hand-out made from such a file carries it in
// front of its new block, where no reader looks.
std::string_view stripOverlay(std::string_view exe);

// The configuration in the last bytes `tail` of a file of `fileSize` bytes (tail no longer
// than the file; the last 4114 bytes are all a block can take). Every fault — a short file,
// a damaged trailing magic, a length above 4096 or pointing before the start of the file or
// of `tail`, JSON that does not parse — gives no configuration and is not reported. The
// leading magic is not looked at. Of a JSON object the text members count (null as ""),
// members of other kinds are passed over.
OverlayConfig parseOverlayTail(std::string_view tail, uint64_t fileSize);

// The configuration appended to the file at `path` (readOverlayFrom) or to the running
// executable (readOverlay); none when the file cannot be read.
OverlayConfig readOverlayFrom(const std::string& path);
OverlayConfig readOverlay();

// The bytes of the Windows program a server hands out: the first of the executable at
// `exePath`, "Pelkar.exe" and "pelkar.exe" in its folder that can be read whole, is larger
// than 1 MiB and begins with "MZ". On this platform the running executable is no Windows
// program, so only a file placed beside it qualifies. Throws Error "keine Windows-Exe
// gefunden" when none does or the path is empty.
std::string windowsExeBytes(const std::string& exePath);
// windowsExeBytes of the running executable.
std::string selfExeBytes();

}  // namespace pelkar
