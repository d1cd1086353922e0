#pragma once
// The backup service joins the program as the role "m365-backup", a process of its own. Its
// command line and the program's list of registrations live here, since they join every
// workload, the archive included; the folders below know nothing of one another beyond their
// order in src/DEPS.

#include "base/module.h"
#include "m365backup/service/registry.h"

namespace pelkar {

const Module& m365backupModule();

// The role "m365-backup": the words after it. Returns the process's exit code: 0 after a
// stop or a finished "lauf", 1 through the fatal log path, 2 for usage errors.
int runM365Backup(const Words& args);
// "lauf" alone, with the registrations to fill the registry from (tests bring their own).
int mbRunLauf(const Words& args, const mbRegistrations& regs);

}  // namespace pelkar
