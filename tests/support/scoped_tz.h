#pragma once
// Sets TZ for the life of the object and puts back what was there (or unsets it), so a test
// of local dates leaves the zone of the tests after it as it found it.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pelkar::testing {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace pelkar::testing
