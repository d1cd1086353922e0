#pragma once
// S3 with Object Lock as the service meets it: a moto server behind the retention shim,
// started once for a test suite. Without moto every test of the suite fails with the message
// that names it.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "m365backup/backend/store.h"
#include "support/python_peer.h"
#include "support/s3_peer.h"

namespace pelkar::testing {

class MbMotoSuite : public ::testing::Test {
 protected:
  // The shim takes `extra` after its upstream and its listening address.
  static void startPeers(const std::vector<std::string>& extra = {}) {
    try {
      moto_ = std::make_unique<MotoServer>();
      std::vector<std::string> args = {"--upstream", moto_->endpoint(), "--listen", "127.0.0.1:0"};
      args.insert(args.end(), extra.begin(), extra.end());
      shim_ = std::make_unique<PythonPeer>("s3_retention_shim.py", std::move(args));
    } catch (const std::exception& e) {
      missing_ = e.what();
    }
  }
  static void SetUpTestSuite() { startPeers(); }
  // A new bucket with Object Lock, and the storage settings that reach it through the shim.
  static mbStorageCfg lockedBucket(const std::string& bucket, int64_t lockDays) {
    const ToolResult r =
        moto_->s3api("create-bucket --bucket " + bucket + " --object-lock-enabled-for-bucket");
    EXPECT_EQ(r.status, 0) << r.out;
    return mbStorageCfg{.Kind = "s3",
                        .Endpoint = "http://127.0.0.1:" + std::to_string(shim_->port()),
                        .Bucket = bucket,
                        .AccessKey = "test",
                        .SecretKey = "test",
                        .PathStyle = true,
                        .LockMode = "governance",
                        .LockDays = lockDays};
  }
  static void TearDownTestSuite() {
    shim_.reset();
    moto_.reset();
  }
  void SetUp() override {
    if (!shim_) GTEST_FAIL() << missing_;
  }

  static inline std::unique_ptr<MotoServer> moto_;
  static inline std::unique_ptr<PythonPeer> shim_;
  static inline std::string missing_;
};

}  // namespace pelkar::testing
