#pragma once
// The device side's log: functions that take one finished line, handed down by the caller,
// and the file logger behind the session worker's "sitzung.log" and the device service's
// "agent.log".

#include <functional>
#include <string>
#include <string_view>

namespace pelkar {

// One log line without its time; the function adds what its destination needs.
using deviceLog = std::function<void(std::string_view line)>;

// A log function on `path`, whose folder it creates (0700). Each line is appended as the local
// "YYYY-MM-DD hh:mm:ss", two blanks, the text and a line break, to a file created 0600; a
// file past 2,097,152 bytes is first renamed to its name + ".alt" (replacing the older one).
// Every failure is silent: the line is lost and the caller goes on. One lock per logger
// serialises its callers' lines; copies of the function share it.
deviceLog fileLogger(const std::string& path);

// The session worker's log: "sitzung.log" in "TOLVI Fernwartung" of the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share); "" when the folder cannot be told.
std::string sessionLogPath();

}  // namespace pelkar
