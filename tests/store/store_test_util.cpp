#include "store_test_util.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "base/error.h"
#include "store/document.h"
#include "support/temp_dir.h"

namespace pelkar::storetest {
namespace {

// The folder of this process's master keys. The environment points there as well, so that
// nothing that still reads it can reach the real ones.
class KeyFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    setenv("PELKAR_MACHINE_KEY_FILE", machine().c_str(), 1);
    setenv("PELKAR_USER_KEY_FILE", user().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  std::string machine() const { return dir_->file("machine/.machine-key"); }
  std::string user() const { return dir_->file("user/.user-key"); }

 private:
  std::unique_ptr<testing::TempDir> dir_;
};

KeyFolder* env = static_cast<KeyFolder*>(::testing::AddGlobalTestEnvironment(new KeyFolder));

}  // namespace

MasterKeys masterKeys(FileSystem& fs) {
  return MasterKeys{env->machine(), env->user(), &fs};
}

DataDir dataDir(const std::string& path, FileSystem& fs) {
  return DataDir(path, masterKeys(fs), fs);
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(kein Fehler)";
}

std::string encoded(const Store& s) {
  return s.Read([](const Tx& tx) {
    std::string out;
    encodeData(tx.D(), out);
    return out;
  });
}

}  // namespace pelkar::storetest
