#include "auth/password.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "store/ids.h"

namespace pelkar {

std::string hashPassword(std::string_view password) {
  std::string salt = randToken(16);
  std::string key = pbkdf2Sha256(password, salt, kPasswordIterations, 32);
  return fmt::format("p2${}${}${}", kPasswordIterations, salt, hexEncode(key));
}

}  // namespace pelkar
