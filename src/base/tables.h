#pragma once
// The start-up step: every fixed table of the program (the class registry, catalogues,
// registers, label maps, compiled patterns) is built once by initTables, on the first thread,
// before the dispatcher chooses a role, whatever the role. Afterwards the tables are final and
// every thread reads them without a lock; nothing may change them.
//
// Each module names its table steps (base/module.h) with their place in one fixed order, so
// that a table built from others comes after them: steps 1 to 100 build tables, steps from
// 101 on complete tables of their own subsystem once every table exists.

#include <memory>
#include <string_view>

#include "base/module.h"

namespace re2 {
class RE2;
}

namespace pelkar {

// Runs every table step of `modules` in step order (equal steps in list order). A step that
// throws stops the start-up at once with its error, before any later step and before any role
// runs; main reports it and exits. Once it has succeeded, further calls return at once.
void initTables(Modules modules);

// Compiles a fixed pattern of a table (RE2 syntax). An invalid pattern is a programming
// error: it throws Error with the library's message, which stops the start-up.
std::unique_ptr<const re2::RE2> mustCompile(std::string_view pattern);

}  // namespace pelkar
