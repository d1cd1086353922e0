#pragma once
// What the tests of the front door share: the events of an App's security log, and a
// cheap stand-in for the password derivation that still tells passwords apart.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "auth/seclog.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "server/access.h"

namespace pelkar::testing {

// Every entry of the App's security log, oldest first.
inline std::vector<SecEvent> secEvents(App& app) {
  SecLog& log = accessGuards(app).log;
  std::vector<SecEvent> out;
  for (const std::string& f : log.files()) {
    for (const std::string& line : readLines(log.dir() + "/" + f).lines) {
      out.push_back(log.decode(line));
    }
  }
  return out;
}

// How often cheapKdf ran, and with how many iterations the last time.
inline std::atomic<int> cheapKdfCalls{0};
inline std::atomic<int> cheapKdfIterations{0};

inline std::string cheapKdf(std::string_view password, std::string_view salt, int iterations,
                            size_t length) {
  ++cheapKdfCalls;
  cheapKdfIterations = iterations;
  return pbkdf2Sha256(password, salt, 1, length);
}

// A stored hash in the current form that cheapKdf accepts for `password`.
inline std::string cheapHash(std::string_view password) {
  const std::string salt = "testsalz-0123456789abc";
  return "p2$600000$" + salt + "$" + hexEncode(pbkdf2Sha256(password, salt, 1, 32));
}

}  // namespace pelkar::testing
