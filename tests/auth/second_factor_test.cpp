// Authenticator codes against the published test vectors, base32, backup codes and the
// vault's seal.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth/second_factor.h"
#include "auth/vault.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace pelkar {
namespace {

// The SHA-1 secret of RFC 6238's test vectors, "12345678901234567890".
const std::string kSecret = base32Encode("12345678901234567890");

// The Unix time is cut into 30-second steps, so 59 falls in step 1 and yields 94287082, kept as
// 287082. 1111111109 and 1111111111 lie two seconds apart but on either side of a step boundary,
// hence their different codes. A leading zero belongs to the code, which is why codes are compared
// as text.
TEST(TotpTest, CodesMatchThePublishedVectors) {
  EXPECT_EQ(kSecret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  struct Vector {
    int64_t unix;
    const char* code;
  };
  // The vectors' eight digits, of which the code keeps the last six.
  for (const Vector& v : {Vector{59, "287082"}, Vector{1111111109, "081804"},
                          Vector{1111111111, "050471"}, Vector{1234567890, "005924"},
                          Vector{2000000000, "279037"}, Vector{20000000000, "353130"}}) {
    EXPECT_EQ(totpAt(kSecret, totpStep(Time::fromUnix(v.unix))), v.code) << v.unix;
  }
  EXPECT_EQ(totpAt("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 1), totpAt(kSecret, 1)) << "lower case";
  EXPECT_EQ(totpAt("GEZDGNBV!", 1), "");
  // 32 base32 characters carry 160 bits, the 20 bytes of a SHA-1 sized secret.
  EXPECT_EQ(newTOTPSecret().size(), 32u);
  EXPECT_NE(newTOTPSecret(), newTOTPSecret());
}

TEST(TotpTest, CheckAcceptsOneStepEitherSide) {
  const Time now = Time::fromUnix(1111111111);  // step 37037037
  const int64_t step = totpStep(now);
  // The result is the step that matched, not just a yes, so a code of the previous step returns
  // step - 1.
  for (int64_t d : {-1, 0, 1}) {
    EXPECT_EQ(totpCheck(kSecret, totpAt(kSecret, step + d), now), step + d) << d;
  }
  for (int64_t d : {-2, 2}) {
    EXPECT_EQ(totpCheck(kSecret, totpAt(kSecret, step + d), now), std::nullopt) << d;
  }
  const std::string c = totpAt(kSecret, step);
  EXPECT_EQ(totpCheck(kSecret, " " + c.substr(0, 3) + " " + c.substr(3) + " ", now), step);
  // A seventh digit is refused rather than cut off, although the spaces above are dropped.
  EXPECT_EQ(totpCheck(kSecret, c + "0", now), std::nullopt);
  EXPECT_EQ(totpCheck(kSecret, "", now), std::nullopt);
}

TEST(TotpTest, Base32RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 pass through every remainder of base32's five-byte group.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(base32Decode(base32Encode(s)), std::string(s)) << s;
  }
  EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI");
  // Refused here are padding, the digit 1 outside the alphabet, lower case, and lengths that
  // cannot end on a whole byte: "M" holds only 5 bits. totpAt takes lower case all the same, so
  // the folding is not the decoder's work.
  for (std::string_view bad : {"MZXW6YTBOI======", "MZXW1", "mzxw6", "M", "MZX"}) {
    EXPECT_EQ(base32Decode(bad), std::nullopt) << bad;
  }
}

TEST(BackupCodeTest, ShapeAndNormalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string c = newBackupCode();
    ASSERT_EQ(c.size(), 11u);
    EXPECT_EQ(c[5], '-');
    for (size_t k = 0; k < c.size(); ++k) {
      if (k == 5) continue;
      // The 32 symbols leave out I, O, 0 and 1; ten of them give 50 bits, so a repeat among fifty
      // codes is practically impossible.
      EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(c[k]),
                std::string_view::npos)
          << c;
    }
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(normalBackupCode(" abcde-fgh23 "), "ABCDEFGH23");
  EXPECT_EQ(normalBackupCode("AB CDE FGH 23"), "ABCDEFGH23");
}

TEST(VaultSealTest, SealsPerCredentialAndNamesEachFailure) {
  const std::string key(32, 'k');
  const std::string a = vaultSeal(key, "c1", "Geheim-1");
  const std::string b = vaultSeal(key, "c1", "Geheim-1");
  EXPECT_NE(a, b) << "fresh nonce";
  EXPECT_EQ(vaultOpen(key, "c1", a), "Geheim-1");
  EXPECT_EQ(vaultOpen(key, "c1", b), "Geheim-1");
  EXPECT_EQ(base64Decode(a)->size(), 12u + 8u + 16u);

  // A successful open returns a text that equals none of the error constants, so it shows up as a
  // failed comparison.
  auto failure = [&](std::string_view k, std::string_view id, std::string_view sealed) {
    try {
      vaultOpen(k, id, sealed);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("geöffnet");
  };
  EXPECT_EQ(failure(key, "c2", a), kVaultWrongKey) << "moved to another credential";
  EXPECT_EQ(failure(std::string(32, 'x'), "c1", a), kVaultWrongKey);
  EXPECT_EQ(failure("", "c1", a), kVaultKeyMissing);
  EXPECT_EQ(failure(key, "c1", "kein base64!"), kVaultDamaged);
  // Four bytes decode well but cannot hold a 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(failure(key, "c1", base64Encode("kurz")), kVaultDamaged);
  std::string changed = *base64Decode(a);
  changed[14] ^= 1;
  // One flipped bit reads the same as a wrong key, because the tag check cannot tell the two
  // apart.
  EXPECT_EQ(failure(key, "c1", base64Encode(changed)), kVaultWrongKey);
  EXPECT_THROW(vaultSeal(std::string(31, 'k'), "c1", "x"), Error);
}

}  // namespace
}  // namespace pelkar
