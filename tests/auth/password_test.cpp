// Password hashes and the rules for new passwords.
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "store/obj.h"

namespace pelkar {
namespace {

// A cheap stand-in for the derivation that still depends on every input, and remembers
// what each check asked of it.
struct KdfCall {
  std::string salt;
  int iterations;
  size_t length;
};
std::vector<KdfCall> kdfCalls;

std::string fakeKdf(std::string_view password, std::string_view salt, int iterations,
                    size_t length) {
  kdfCalls.push_back({std::string(salt), iterations, length});
  return pbkdf2Sha256(password, std::string(salt) + "/" + std::to_string(iterations), 1, length);
}
std::string fakeKey(std::string_view password, std::string_view salt, int iterations) {
  std::string key = hexEncode(fakeKdf(password, salt, iterations, 32));
  kdfCalls.clear();
  return key;
}

TEST(Password, StoredFormsAndWhatTheyAccept) {
  const std::string pw = "Sehr-geheim-42";
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";
  struct Case {
    std::string stored;
    bool ok;
    int iterations;  // what the derivation is asked for; 0: never called
  } cases[] = {
      {"p2$600000$" + salt + "$" + fakeKey(pw, salt, 600000), true, 600000},
      {"p2$150000$" + salt + "$" + fakeKey(pw, salt, 150000), true, 150000},
      {"p2$100000$" + salt + "$" + fakeKey(pw, salt, 100000), true, 100000},
      // Too few iterations are refused even when the key would match.
      {"p2$99999$" + salt + "$" + fakeKey(pw, salt, 99999), false, 0},
      {"p2$600000$" + salt + "$" + fakeKey(pw, salt, 600000) + "$x", false, 0},
      {"p2$600000$" + salt, false, 0},
      {"p2$6e5$" + salt + "$" + fakeKey(pw, salt, 600000), false, 0},
      {"p2$-600000$" + salt + "$" + fakeKey(pw, salt, 600000), false, 0},
      {"p2$99999999999$" + salt + "$" + fakeKey(pw, salt, 600000), false, 0},
      {"p2$600000$$" + fakeKey(pw, "", 600000), false, 0},
      // The older form: salt text, "$", key; always 300,000 iterations.
      {salt + "$" + fakeKey(pw, salt, 300000), true, 300000},
      {salt + "$" + fakeKey(pw, salt, 600000), false, 300000},
      {"$" + fakeKey(pw, "", 300000), false, 0},
      {"kein-dollar", false, 0},
      {"", false, 0},
      // Texts are compared: upper-case hex never matches, nor a shortened key.
      {"p2$600000$" + salt + "$" + toUpper(fakeKey(pw, salt, 600000)), false, 600000},
      {"p2$600000$" + salt + "$" + fakeKey(pw, salt, 600000).substr(1), false, 600000},
  };
  for (const Case& c : cases) {
    kdfCalls.clear();
    EXPECT_EQ(checkPassword(c.stored, pw, fakeKdf), c.ok) << c.stored;
    if (c.iterations == 0) {
      EXPECT_TRUE(kdfCalls.empty()) << c.stored;
    } else {
      ASSERT_EQ(kdfCalls.size(), 1u) << c.stored;
      EXPECT_EQ(kdfCalls[0].iterations, c.iterations) << c.stored;
      EXPECT_EQ(kdfCalls[0].salt, salt) << "the salt enters as its text";
      EXPECT_EQ(kdfCalls[0].length, 32u);
    }
  }
  EXPECT_FALSE(checkPassword(cases[0].stored, pw + " ", fakeKdf)) << "no trimming";
  EXPECT_FALSE(checkPassword(cases[0].stored, "sehr-geheim-42", fakeKdf));
}

TEST(Password, NewHashesUseTheRealDerivation) {
  const std::string a = hashPassword("Grüne Wiese 7");
  const std::string b = hashPassword("Grüne Wiese 7");
  EXPECT_NE(a, b) << "each hash has a fresh salt";
  std::vector<std::string> parts = split(a, "$");
  ASSERT_EQ(parts.size(), 4u) << a;
  EXPECT_EQ(parts[0], "p2");
  EXPECT_EQ(parts[1], "600000");
  EXPECT_EQ(parts[2].size(), 22u);
  EXPECT_TRUE(base64RawUrlDecode(parts[2]).has_value()) << parts[2];
  EXPECT_EQ(parts[3], hexEncode(pbkdf2Sha256("Grüne Wiese 7", parts[2], 600000, 32)));
  EXPECT_TRUE(checkPassword(a, "Grüne Wiese 7"));
  EXPECT_TRUE(checkPassword(b, "Grüne Wiese 7"));
  EXPECT_FALSE(checkPassword(a, "Grüne Wiese 8"));
  EXPECT_FALSE(passwordNeedsRehash(a));

  // A hash of the older form as the earlier program stored it.
  const std::string legacy =
      "alte-salz$" + hexEncode(pbkdf2Sha256("Grüne Wiese 7", "alte-salz", 300000, 32));
  EXPECT_TRUE(checkPassword(legacy, "Grüne Wiese 7"));
  EXPECT_TRUE(passwordNeedsRehash(legacy));
}

// An unknown user name must cost what a wrong password for a real account costs.
TEST(Password, DummyCheckDoesTheWorkOfARealOne) {
  const std::string real = hashPassword("Irgendein-Kennwort");
  kdfCalls.clear();
  EXPECT_FALSE(checkPassword(real, "falsch-geraten", fakeKdf));
  ASSERT_EQ(kdfCalls.size(), 1u);
  const KdfCall known = kdfCalls[0];

  for (const std::string& guess :
       {std::string("falsch-geraten"), std::string(), std::string(300, 'x')}) {
    kdfCalls.clear();
    EXPECT_FALSE(checkPasswordDummy(guess, fakeKdf));
    ASSERT_EQ(kdfCalls.size(), 1u);
    EXPECT_EQ(kdfCalls[0].iterations, known.iterations);
    EXPECT_EQ(kdfCalls[0].iterations, kPasswordIterations);
    EXPECT_EQ(kdfCalls[0].salt.size(), known.salt.size());
    EXPECT_EQ(kdfCalls[0].length, known.length);
  }
  EXPECT_FALSE(checkPasswordDummy("falsch-geraten")) << "with the real derivation too";
}

TEST(Password, Rehash) {
  struct Case {
    std::string stored;
    bool rehash;
  } cases[] = {
      {"p2$600000$salz$abcd", false}, {"p2$600001$salz$abcd", true}, {"p2$300000$salz$abcd", true},
      {"p2$6000000$salz$abcd", true}, {"salz$abcd", true},           {"", true},
      {"P2$600000$salz$abcd", true},
  };
  for (const Case& c : cases) EXPECT_EQ(passwordNeedsRehash(c.stored), c.rehash) << c.stored;
}

constexpr const char* kShort = "Das Kennwort muss mindestens 10 Zeichen lang sein";
constexpr const char* kLong = "Das Kennwort ist zu lang";
constexpr const char* kCommon = "Dieses Kennwort ist zu verbreitet – bitte ein anderes wählen";
constexpr const char* kSingle = "Das Kennwort darf nicht aus einem einzigen Zeichen bestehen";
constexpr const char* kName = "Das Kennwort darf den Benutzernamen nicht enthalten";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Password, Rules) {
  struct Case {
    std::string password;
    std::string message;
  } cases[] = {
      {"abcdefgh1x", ""},
      {"abcdefgh1", kShort},
      {"äöüäöüäöü", kShort},  // 18 bytes, 9 code points
      {"äöüäöüäöüß", ""},
      {"", kShort},
      {repeat("ab", 128), ""},
      {repeat("ab", 128) + "c", kLong},
      {"PassWort123", kCommon},
      {"Sommer2026!", kCommon},
      {"ABCDEFGHIJ", kCommon},
      {"passwort1234", ""},
      {"aaaaaaaaaa", kSingle},
      {"aAaAaAaAaA", kSingle},
      {"ÄäÄäÄäÄäÄä", kSingle},
      {"aaaaaaaaab", ""},
      {"          ", kSingle},
      // The length rule decides before the others.
      {repeat("a", 300), kLong},
  };
  for (const Case& c : cases) EXPECT_EQ(validatePassword(c.password), c.message) << c.password;
}

TEST(Password, RuleAgainstTheUsersOwnNames) {
  auto user = [](Json name, Json email) {
    Obj u;
    u.Class = "User";
    if (!name.is_null()) u.P["userName"] = name;
    if (!email.is_null()) u.P["email"] = email;
    return u;
  };
  struct Case {
    Obj user;
    std::string password;
    std::string message;
  } cases[] = {
      {user("mmeier", nullptr), "Xx-MMeier-2026", kName},
      {user(" MMeier ", nullptr), "xx-mmeier-2026", kName},
      {user("bob", nullptr), "bob-bob-bob-1", ""},         // 3 bytes never count
      {user("jörg", nullptr), "JÖRG-hat-ein-Rad", kName},  // 5 bytes
      {user(nullptr, "max.muster@firma.de"), "Max.Muster-99", kName},
      {user(nullptr, "max.muster@firma.de"), "firma.de-ist-gut", ""},
      {user(nullptr, "ohne-at-zeichen"), "xOHNE-AT-ZEICHENx", kName},
      {user(42, Json::array()), "harmlos-genug-1", ""},  // not texts: empty
      {user("mmeier", nullptr), "mmeier", kShort},       // the general rules first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validatePasswordFor(c.password, c.user), c.message) << c.password;
  }
}

}  // namespace
}  // namespace pelkar
