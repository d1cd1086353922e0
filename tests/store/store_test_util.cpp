#include "store_test_util.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/error.h"
#include "store/document.h"
#include "support/temp_dir.h"

namespace pelkar::storetest {
namespace {

// Every key this test binary protects goes to master keys in a temp folder of its own:
// tests run as root in CI and must never write to /var/lib or a real home folder.
class MasterKeys : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    setenv("PELKAR_MACHINE_KEY_FILE", machineKeyFile().c_str(), 1);
    setenv("PELKAR_USER_KEY_FILE", dir_->file("user/.user-key").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  std::string machine() const { return dir_->file("machine/.machine-key"); }

 private:
  std::unique_ptr<testing::TempDir> dir_;
};

MasterKeys* env = static_cast<MasterKeys*>(::testing::AddGlobalTestEnvironment(new MasterKeys));

}  // namespace

const std::string& machineKeyFile() {
  static const std::string path = env->machine();
  return path;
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
