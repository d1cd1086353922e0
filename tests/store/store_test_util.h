#pragma once
// Helpers shared by the store tests.

#include <functional>
#include <string>

#include "base/fs.h"
#include "platform/keyprotect.h"
#include "store/data_dir.h"
#include "store/store.h"

namespace pelkar::storetest {

// The error text of f(), or "(kein Fehler)".
std::string failure(const std::function<void()>& f);

// The document as the store would write it.
std::string encoded(const Store& s);

// The master keys of this test process, inside a temp folder of its own: tests run as root
// in CI and must never write to /var/lib or a real home folder. `fs` is the file system
// the master keys are read and written through.
MasterKeys masterKeys(FileSystem& fs = realFS());

// The data directory at `path` under masterKeys(fs), all of its files through `fs`.
DataDir dataDir(const std::string& path, FileSystem& fs = realFS());

}  // namespace pelkar::storetest
