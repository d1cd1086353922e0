#pragma once
// Helpers shared by the store tests.

#include <functional>
#include <string>

#include "store/store.h"

namespace pelkar::storetest {

// The error text of f(), or "(kein Fehler)".
std::string failure(const std::function<void()>& f);

// The document as the store would write it.
std::string encoded(const Store& s);

// The machine master key of this test process; tests that play another computer point
// PELKAR_MACHINE_KEY_FILE elsewhere for a while and put this back.
const std::string& machineKeyFile();

}  // namespace pelkar::storetest
