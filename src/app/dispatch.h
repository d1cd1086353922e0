#pragma once
// The role dispatcher: the first command-line word chooses the role this process plays.

#include <string>
#include <vector>

#include "base/module.h"

namespace pelkar {

// `args` are the command-line words after the program path. Calls exactly one role entry of
// `modules` (handing it the words after the role word) or prints a text, and returns the
// process's exit code. A word that names no role, also one that differs only in case, prints
// the usage text and gives 2; a first word that begins with "-" is taken as server flags.
int dispatch(Modules modules, const std::vector<std::string>& args);

// The dispatcher's own roles: the version line and the usage text.
const Module& commandLineModule();

}  // namespace pelkar
