#pragma once
// A fresh directory below the system's temp folder, removed with everything in it when the
// object goes out of scope. Every test that touches files works inside one.

#include <string>

namespace pelkar::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace pelkar::testing
