// The own certificate: made on the first start, kept across starts, renewed close to its end
// or when its file cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "auth/autotls.h"
#include "base/error.h"
#include "base/fs.h"
#include "store/crypt.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

class AutoTlsTest : public ::testing::Test {
 protected:
  DataDir dir() const {
    return DataDir(tmp_.path(), MasterKeys{tmp_.file("m-key"), tmp_.file("u-key")});
  }
  std::string file(std::string_view name) const { return readFile(tmp_.file(std::string(name))); }

  testing::TempDir tmp_;
  const std::string key_ = std::string(32, 'd');
  const Time now_ = Time::fromUnix(1'800'000'000);
};

TEST_F(AutoTlsTest, FirstStartMakesItAndLaterStartsKeepIt) {
  const AutoTLS first = autoTLS(dir(), key_, now_);
  EXPECT_EQ(first.fingerprint.size(), 64u);
  EXPECT_EQ(first.fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(first.keyPem.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(file("zertifikat.cer"), first.certPem);
  EXPECT_EQ(certFingerprint(file("zertifikat.cer")), first.fingerprint);
  EXPECT_TRUE(isEncrypted(file("tls.enc")));
  EXPECT_EQ(file("tls.enc").find("PRIVATE"), std::string::npos);

  EXPECT_EQ(autoTLS(dir(), key_, now_.add(std::chrono::hours(24 * 300))).fingerprint,
            first.fingerprint);
  // Another data key cannot open it: a new one replaces it.
  const AutoTLS other = autoTLS(dir(), std::string(32, 'e'), now_);
  EXPECT_NE(other.fingerprint, first.fingerprint);
  EXPECT_EQ(certFingerprint(file("zertifikat.cer")), other.fingerprint);
}

TEST_F(AutoTlsTest, RenewedWithinThirtyDaysOfItsEnd) {
  auto store = [&](int days) {
    const AutoTLS made =
        makeCertificate(localNames(), now_, now_.add(std::chrono::hours(24 * days)));
    writeFileAtomic(tmp_.file("tls.enc"),
                    encryptFileBytes(key_, made.certPem + "\n--KEY--\n" + made.keyPem, "tls"));
    return made.fingerprint;
  };
  const std::string keeps = store(31);
  EXPECT_EQ(autoTLS(dir(), key_, now_).fingerprint, keeps);
  const std::string ends = store(29);
  EXPECT_NE(autoTLS(dir(), key_, now_).fingerprint, ends);

  // A certificate that opens but does not parse is not renewed: the start stops.
  writeFileAtomic(tmp_.file("tls.enc"), encryptFileBytes(key_, "kaputt\n--KEY--\nkaputt", "tls"));
  EXPECT_THROW(autoTLS(dir(), key_, now_), Error);
}

TEST(LocalNamesTest, LocalhostAndTheLoopbackAddressesComeFirst) {
  const LocalNames n = localNames();
  ASSERT_GE(n.names.size(), 1u);
  EXPECT_EQ(n.names[0], "localhost");
  if (n.names.size() > 1) {
    EXPECT_EQ(n.names.size(), 3u);
  }
  ASSERT_GE(n.addresses.size(), 2u);
  EXPECT_EQ(n.addresses[0], "127.0.0.1");
  EXPECT_EQ(n.addresses[1], "::1");
}

}  // namespace
}  // namespace pelkar
