#pragma once
// What the tests of the backup service's signed API share: an answer as the tests read it, and
// a file system on which one state file cannot be written.

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "support/fault_fs.h"

namespace pelkar::testing {

struct MbAnswer {
  int code = 0;
  Headers headers;
  std::string body;
  Json json() const { return parseJson(body); }
  std::string error() const { return json().value("error", ""); }
};

// Creating a file whose path holds `part` fails for lack of space while `failing` is set;
// everything else goes through.
class FileFailFS : public FaultFS {
 public:
  explicit FileFailFS(std::string part) : part_(std::move(part)) {}
  std::atomic<bool> failing{false};
  std::unique_ptr<WritableFile> create(const std::string& path, mode_t mode) override {
    if (failing && path.find(part_) != std::string::npos) {
      throw Error(part_ + ": kein Platz auf dem Gerät",
                  std::make_error_code(std::errc::no_space_on_device));
    }
    return FaultFS::create(path, mode);
  }

 private:
  std::string part_;
};

}  // namespace pelkar::testing
