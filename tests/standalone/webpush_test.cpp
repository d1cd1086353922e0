/*
 * Checks Web Push encryption, the lenient base64url decoder and VAPID keys and tokens against the
 * RFC vector, against node and Python readers, and against tables of refused input. Encryption
 * runs with a fixed key and salt to compare bytes, or without them so that a node script has to
 * decrypt the result. The token tests first parse a key, then sign with it and hand the token to
 * vapidVerify and to the outside readers. Refusals go through errorOf, so a table row can name the
 * exact message.
 */
#include "standalone/webpush.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::runTool;

// RFC 8291, Appendix A.
constexpr const char* kRfcPlain = "When I grow up, I want to be a watermelon";
constexpr const char* kRfcAsPriv = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr const char* kRfcAsPub =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr const char* kRfcUaPub =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kRfcAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr const char* kRfcSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr const char* kRfcBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
    "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6Tlz"
    "AC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-"
    "fN";

const std::string kPeers = std::string(PELKAR_SOURCE_DIR) + "/tests/standalone/webpush";

// Runs one of the node peers; fails the test when node or its modules are missing.
std::string node(const std::string& script, const std::vector<std::string>& args) {
  // The script runs inside kPeers so that node finds the modules installed there. Arguments are
  // put in single quotes without escaping, so none may contain a single quote.
  std::string cmd = "cd '" + kPeers + "' && node " + script;
  for (const std::string& a : args) cmd += " '" + a + "'";
  testing::ToolResult r = runTool(cmd, false);
  EXPECT_EQ(r.status, 0) << cmd << " (Module in " << kPeers << ": scripts/install-deps)";
  return r.out;
}

// Gives the message of a thrown Error, or an empty string when f returns normally, so an empty
// want in a table means success.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(WebPush, EncryptsTheRfcVectorByteForByte) {
  const P256Key sender = P256Key::fromScalar(b64uDecode(kRfcAsPriv));
  // Checked before encrypting, because the public point goes into the body: a wrong derivation
  // shows up here instead of as a mismatch of the whole body.
  ASSERT_EQ(base64RawUrlEncode(sender.publicPoint()), kRfcAsPub);
  const std::string salt = b64uDecode(kRfcSalt);
  const std::string body =
      wpEncrypt(kRfcPlain, b64uDecode(kRfcUaPub), b64uDecode(kRfcAuth), &sender, salt);
  EXPECT_EQ(base64RawUrlEncode(body), kRfcBody);
}

TEST(WebPush, FreshBodiesDecryptWithAnIndependentReader) {
  std::vector<std::string> sub;
  for (const std::string& line : split(node("subscriber.js", {}), "\n")) {
    if (!line.empty()) sub.push_back(line);
  }
  ASSERT_EQ(sub.size(), 3u);
  const std::string plain = "Neue Nachricht: Ticket #4711 „Drucker“ wurde gelöst.";
  const std::string body = wpEncrypt(plain, b64uDecode(sub[1]), b64uDecode(sub[2]));
  EXPECT_NE(body, wpEncrypt(plain, b64uDecode(sub[1]), b64uDecode(sub[2])));
  testing::TempDir dir;
  const std::string file = dir.path() + "/body";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(file, std::ios::binary) << body;
  EXPECT_EQ(node("decrypt.js", {file, sub[0], sub[1], sub[2]}), plain);
}

TEST(WebPush, SizesAndRefusals) {
  const std::string ua = P256Key::generate().publicPoint();
  const std::string auth(16, 'a');
  // The overhead is 103 bytes: 16 salt, 4 record size, 1 key length, 65 public point, 1 delimiter
  // and 16 tag. So 3993 + 103 = 4096, and an empty text still gives 103.
  EXPECT_EQ(wpEncrypt(std::string(3993, 'x'), ua, auth).size(), 4096u);
  EXPECT_EQ(wpEncrypt("", ua, auth).size(), 103u);
  const std::string body = wpEncrypt("", ua, auth);
  // The five bytes behind the salt: 00001000 is the record size 4096, and 41 is 65, the length of
  // the public point.
  EXPECT_EQ(hexEncode(body.substr(16, 5)), "0000100041");

  std::string badPoint = ua;
  // Byte 40 lies in the Y half of the point (1 format byte, 32 for X, 32 for Y). Length and format
  // stay right, but the changed Y no longer fits X.
  badPoint[40] ^= 1;
  // Rows with several faults pin the order of the checks: size before auth length, auth length
  // before the point. 3994 bytes with a bad key and a short auth must still report the size.
  struct Case {
    std::string plain, ua, auth, want;
  } cases[] = {
      {std::string(3994, 'x'), ua, auth, "Nachricht zu groß (3994 Byte, höchstens 3993)"},
      {std::string(3994, 'x'), "kaputt", "kurz", "Nachricht zu groß (3994 Byte, höchstens 3993)"},
      {"hallo", "kaputt", std::string(15, 'a'), "auth-Schlüssel muss 16 Byte lang sein"},
      {"hallo", badPoint, std::string(17, 'a'), "auth-Schlüssel muss 16 Byte lang sein"},
      {"hallo", badPoint, auth, "p256dh ungültig: kein gültiger P-256-Punkt"},
      {"hallo", ua.substr(1), auth, "p256dh ungültig: kein gültiger P-256-Punkt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { wpEncrypt(c.plain, c.ua, c.auth); }), c.want);
  }
}

TEST(WebPush, DecodesBase64urlTolerantly) {
  const std::string point = b64uDecode(kRfcUaPub);
  EXPECT_EQ(b64uDecode(" \t" + base64Encode(point) + "\n"), point);  // "+", "/" and "="
  EXPECT_EQ(b64uDecode(base64UrlEncode("ab")), "ab");
  EXPECT_EQ(b64uDecode(""), "");
  // A lone character carries 6 bits and cannot make a byte; the others hold a sign outside the
  // alphabet and padding in the middle.
  for (const char* bad : {"a", "ab$d", "a=b"}) {
    EXPECT_THROW(b64uDecode(bad), Error) << bad;
  }
}

TEST(WebPush, ParsesTheVapidKey) {
  const std::string rfcPub = kRfcAsPub;
  // The order of the P-256 group. A private scalar must be below it, so this value has the right
  // length of 32 bytes and is still refused, with the message that leaves out the length.
  const std::string order = base64RawUrlEncode(
      hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551").value());
  const std::string otherPub = base64RawUrlEncode(P256Key::generate().publicPoint());
  // An empty want marks a key that must parse. The accepted rows cover a public key left out,
  // white space and padding around the private key, and standard base64 for the public one.
  struct Case {
    std::string priv, pub, subject, want;
  } cases[] = {
      {kRfcAsPriv, rfcPub, "mailto:it@tolvi.example", ""},
      {kRfcAsPriv, "", "https://tolvi.example/kontakt", ""},
      {std::string(" ") + kRfcAsPriv + "=", base64Encode(b64uDecode(rfcPub)), "mailto:x", ""},
      {base64RawUrlEncode(std::string(31, 'k')), "", "mailto:x",
       "privater VAPID-Schlüssel ungültig (32 Byte base64url erwartet)"},
      {"$$$", "", "mailto:x", "privater VAPID-Schlüssel ungültig (32 Byte base64url erwartet)"},
      {order, "", "mailto:x", "privater VAPID-Schlüssel ungültig"},
      {base64RawUrlEncode(std::string(32, '\0')), "", "mailto:x",
       "privater VAPID-Schlüssel ungültig"},
      {kRfcAsPriv, otherPub, "mailto:x", "öffentlicher VAPID-Schlüssel passt nicht zum privaten"},
      {kRfcAsPriv, "%%", "mailto:x", "öffentlicher VAPID-Schlüssel passt nicht zum privaten"},
      {kRfcAsPriv, rfcPub, "MAILTO:x",
       "VAPID-Kontakt (subject) muss mit mailto: oder https:// beginnen"},
      {kRfcAsPriv, rfcPub, "http://x",
       "VAPID-Kontakt (subject) muss mit mailto: oder https:// beginnen"},
      {kRfcAsPriv, rfcPub, "", "VAPID-Kontakt (subject) muss mit mailto: oder https:// beginnen"},
  };
  for (const Case& c : cases) {
    std::optional<vapidKey> key;
    EXPECT_EQ(errorOf([&] { key = vapidParse(c.priv, c.pub, c.subject); }), c.want) << c.priv;
    if (c.want.empty() && key) {
      EXPECT_EQ(base64RawUrlEncode(key->pub), rfcPub);
      EXPECT_EQ(key->subject, c.subject);
    }
  }
}

TEST(WebPush, TokensVerifyHereAndWithIndependentReaders) {
  const vapidKey key = vapidParse(kRfcAsPriv, "", "mailto:it@tolvi.example");
  // A fixed time makes the claims comparable as text: 1,800,000,000 + 12 x 3600 = 1,800,043,200.
  const Time now = Time::fromUnix(1'800'000'000);
  const std::string token = key.jwt("https://fcm.googleapis.com", now, std::chrono::hours(12));
  const std::vector<std::string> parts = split(token, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(b64uDecode(parts[0]), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(
      b64uDecode(parts[1]),
      R"({"aud":"https://fcm.googleapis.com","exp":1800043200,"sub":"mailto:it@tolvi.example"})");
  EXPECT_EQ(key.authorization(token), "vapid t=" + token + ", k=" + std::string(kRfcAsPub));

  // Long expired, and still accepted: expiry is the push service's to judge.
  const Json claims = vapidVerify(token, key.pub);
  EXPECT_EQ(claims["aud"], "https://fcm.googleapis.com");
  EXPECT_EQ(claims["exp"].get<double>(), 1800043200.0);
  EXPECT_EQ(claims["sub"], "mailto:it@tolvi.example");
  const Json old = vapidVerify(
      key.jwt("https://a.example", Time::fromUnix(1000), std::chrono::hours(1)), key.pub);
  EXPECT_EQ(old["exp"].get<double>(), 4600.0);

  // Debian's PyJWT with the public point.
  const std::string py =
      "import sys, base64, jwt\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "pt = base64.urlsafe_b64decode(sys.argv[2] + '==')\n"
      "k = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pt)\n"
      "c = jwt.decode(sys.argv[1], k, algorithms=['ES256'], audience='https://fcm.googleapis.com',"
      " options={'verify_exp': False})\n"
      "print(c['aud'], c['exp'], c['sub'])\n";
  testing::TempDir dir;
  std::ofstream(dir.path() + "/check.py") << py;
  // The script switches the expiry check off, so the fixed time does not tie the result to today's
  // date. The token needs no quoting: base64url and dots mean nothing to the shell.
  const testing::ToolResult r =
      runTool("/usr/bin/python3 " + dir.path() + "/check.py " + token + " " + kRfcAsPub, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "https://fcm.googleapis.com 1800043200 mailto:it@tolvi.example\n");

  // The web-push library's header for the same key.
  const std::string header =
      node("vapid_headers.js", {"https://updates.push.services.mozilla.com",
                                "mailto:it@tolvi.example", kRfcAsPub, kRfcAsPriv});
  ASSERT_TRUE(header.starts_with("vapid t=")) << header;
  const size_t comma = header.find(", k=");
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(header.substr(comma + 4), kRfcAsPub);
  const Json theirs = vapidVerify(header.substr(8, comma - 8), b64uDecode(kRfcAsPub));
  EXPECT_EQ(theirs["aud"], "https://updates.push.services.mozilla.com");
  EXPECT_EQ(theirs["sub"], "mailto:it@tolvi.example");
}

TEST(WebPush, RefusesBadTokens) {
  const vapidKey key = vapidParse(kRfcAsPriv, "", "mailto:x");
  const std::string token = key.jwt("https://a.example", Time::now(), std::chrono::hours(1));
  const std::vector<std::string> p = split(token, ".");
  const std::string other = P256Key::generate().publicPoint();
  // Signed below with the real key, as is notObject, so the signature holds and the refusal must
  // come from the alg or from the claims.
  const std::string rs256 = base64RawUrlEncode(R"({"alg":"RS256"})");
  const std::string resigned = rs256 + "." + p[1];
  const std::string notObject = p[0] + "." + base64RawUrlEncode("[1]");
  // Dropping 4 characters of the signature removes 3 bytes, 64 down to 61, which is refused as
  // malformed. A well-formed signature over other claims, or checked with another key, is reported
  // as wrong instead.
  struct Case {
    std::string token, pub, want;
  } cases[] = {
      {p[0] + "." + p[1], key.pub, "JWT: drei Teile erwartet"},
      {token + ".x", key.pub, "JWT: drei Teile erwartet"},
      {p[0] + "." + p[1] + "." + p[2].substr(4), key.pub, "JWT: Signatur ungültig"},
      {p[0] + "." + p[1] + ".$", key.pub, "JWT: Signatur ungültig"},
      {token, "kaputt", "öffentlicher Schlüssel ungültig"},
      {token, other, "JWT: Signatur falsch"},
      {p[0] + "." + base64RawUrlEncode("{}") + "." + p[2], key.pub, "JWT: Signatur falsch"},
      {resigned + "." + base64RawUrlEncode(key.priv.signSha256(resigned)), key.pub,
       "JWT: alg ES256 erwartet"},
      {notObject + "." + base64RawUrlEncode(key.priv.signSha256(notObject)), key.pub,
       "JWT: Angaben sind kein JSON-Objekt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { vapidVerify(c.token, c.pub); }), c.want) << c.token;
  }
}

}  // namespace
}  // namespace pelkar
