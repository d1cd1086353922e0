#pragma once
// The backup service joins the program as the role "m365-backup", a process of its own.

#include "base/module.h"

namespace pelkar {

const Module& m365backupModule();

}  // namespace pelkar
