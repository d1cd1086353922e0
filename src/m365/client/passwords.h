#pragma once
// Random passwords that the program sets in customer tenants.

#include <string>

#include "base/crypto.h"

namespace pelkar {

// 14 characters: one upper-case letter, one lower-case letter, one digit and one of "!#%+?",
// ten more letters or digits, shuffled. Characters that are easily confused (I, O, l, o, 0,
// 1) never occur. Throws Error when the random source fails, rather than return a weaker
// password. `fill` replaces the secure source in tests only.
std::string genPassword(RandomFill fill = secureRandomFill);

}  // namespace pelkar
