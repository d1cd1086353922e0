#pragma once
// The role dispatcher: the first command-line word chooses the role this process plays.

#include <string>
#include <vector>

#include "base/module.h"
#include "platform/executable.h"

namespace pelkar {

// `args` are the command-line words after the program path. Calls exactly one role entry of
// `modules` (handing it the words after the role word) or prints a text, and returns the
// process's exit code. A word that names no role, also one that differs only in case, prints
// the usage text and gives 2; a first word that begins with "-" is taken as server flags.
//
// `config` is the block appended to the executable (readOverlay), read once at start. A
// handed-out copy plays the role it names before any word counts: "schnellhilfe" without
// words, or with the "-psn…" word the macOS Finder adds, runs the quick-help client of the
// role "fernwartung-agent" against the configured "server"; "hilfe" without words runs the
// role "hilfe". While the program lacks such a role, the ordinary dispatch runs.
int dispatch(Modules modules, const std::vector<std::string>& args,
             const OverlayConfig& config = {});

// The dispatcher's own roles: the version line and the usage text.
const Module& commandLineModule();

}  // namespace pelkar
