// The shared-secret check of the stand-alone services and their tokens, checked against
// signers that do not share our code: python3's hmac module and openssl's dgst.
#include "base/signed_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/run_tool.h"

namespace pelkar {
namespace {

using testing::runTool;

// The value is put between single quotes in shell commands below, so it must not contain one.
const std::string kSecret = "0123456789abcdef0123456789abcdef-geheim";
// A fixed clock lets the time limits be checked to the exact second.
const Time kNow = Time::fromUnix(1'750'000'000);

// The signature covers the digest of the body, not the body itself. The text to sign comes from
// signedCanonical, so a mistake in that function could go unnoticed in tests that use this helper;
// OutsideSignersAgree builds the text on its own.
std::string sign(std::string_view ts, std::string_view nonce, std::string_view method,
                 std::string_view uri, std::string_view body, std::string_view secret = kSecret) {
  return hexEncode(hmacSha256(secret, signedCanonical(ts, nonce, method, uri, sha256Hex(body))));
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SignedRequest, Table) {
  const std::string ts = std::to_string(kNow.sec);
  const std::string nonce = "nonce-0123456789";  // 16 bytes
  const std::string body = R"({"customer":"c1"})";
  const std::string uri = "/api/nets?x=1";
  const std::string good = sign(ts, nonce, "POST", uri, body);
  struct Case {
    const char* name;
    std::string secret, ts, nonce, uri, body, sig;
    bool want;
  };
  // The stamp may differ from the clock by 60 s either way, limits included: 60 passes, 61 does
  // not.
  const std::string old60 = std::to_string(kNow.sec - 60), old61 = std::to_string(kNow.sec - 61);
  const std::string new60 = std::to_string(kNow.sec + 60), new61 = std::to_string(kNow.sec + 61);
  // Together with the 16-byte nonce above, these lengths pin the allowed range from both sides: 15
  // fails, 16 and 64 pass, 65 fails.
  const std::string n15(15, 'n'), n64(64, 'n'), n65(65, 'n');
  // The text is signed as sent, with its plus sign, and not as the number it stands for.
  const std::string plus = "+" + ts;
  // Rows about stamps, nonces and the empty secret carry a signature that matches their own
  // values, so a refusal comes from the rule under test and not from a wrong signature. Rows about
  // tampering keep the good signature and change something else. The most negative stamp is there
  // because subtracting it from the clock would overflow 64 bits. An empty secret is refused even
  // when the signer used it too.
  const Case cases[] = {
      {"good", kSecret, ts, nonce, uri, body, good, true},
      {"upper-case hex", kSecret, ts, nonce, uri, body, upper(good), true},
      {"60 s old", kSecret, old60, nonce, uri, body, sign(old60, nonce, "POST", uri, body), true},
      {"61 s old", kSecret, old61, nonce, uri, body, sign(old61, nonce, "POST", uri, body), false},
      {"60 s ahead", kSecret, new60, nonce, uri, body, sign(new60, nonce, "POST", uri, body), true},
      {"61 s ahead", kSecret, new61, nonce, uri, body, sign(new61, nonce, "POST", uri, body),
       false},
      {"explicit plus sign", kSecret, plus, nonce, uri, body, sign(plus, nonce, "POST", uri, body),
       true},
      {"two signs", kSecret, "+-" + ts, nonce, uri, body, sign("+-" + ts, nonce, "POST", uri, body),
       false},
      {"blank in stamp", kSecret, " " + ts, nonce, uri, body,
       sign(" " + ts, nonce, "POST", uri, body), false},
      {"stamp beyond 64 bits", kSecret, "99999999999999999999", nonce, uri, body,
       sign("99999999999999999999", nonce, "POST", uri, body), false},
      {"most negative stamp", kSecret, "-9223372036854775808", nonce, uri, body,
       sign("-9223372036854775808", nonce, "POST", uri, body), false},
      {"nonce 15 bytes", kSecret, ts, n15, uri, body, sign(ts, n15, "POST", uri, body), false},
      {"nonce 64 bytes", kSecret, ts, n64, uri, body, sign(ts, n64, "POST", uri, body), true},
      {"nonce 65 bytes", kSecret, ts, n65, uri, body, sign(ts, n65, "POST", uri, body), false},
      {"wrong body digest", kSecret, ts, nonce, uri, body + " ", good, false},
      {"query added after signing", kSecret, ts, nonce, uri + "&y=2", body, good, false},
      {"other secret", kSecret + "x", ts, nonce, uri, body, good, false},
      {"no secret", "", ts, nonce, uri, body, sign(ts, nonce, "POST", uri, body, ""), false},
      {"signature not hex", kSecret, ts, nonce, uri, body, good.substr(0, 62) + "zz", false},
      {"signature cut", kSecret, ts, nonce, uri, body, good.substr(0, 62), false},
      {"no signature", kSecret, ts, nonce, uri, body, "", false},
  };
  for (const Case& c : cases) {
    // Most rows share one nonce, so each needs a memory of its own; otherwise the second valid row
    // would be refused as a replay.
    NonceMemory nonces;
    EXPECT_EQ(signedRequestOK(c.secret, c.ts, c.nonce, "POST", c.uri, sha256Hex(c.body), c.sig,
                              kNow, nonces),
              c.want)
        << c.name;
    EXPECT_EQ(nonces.size(), c.want ? 1u : 0u) << c.name << ": only a valid request uses its nonce";
  }
}

TEST(SignedRequest, NonceIsUsedOnceWithinItsMemory) {
  const std::string ts = std::to_string(kNow.sec);
  const std::string nonce = "replay-nonce-0001";
  const std::string sig = sign(ts, nonce, "GET", "/api/log", "");
  // One memory serves the whole test, so the order of the calls matters: the forged request comes
  // first, then the accepted one, then its replay.
  NonceMemory nonces;
  // A forged request with the same nonce does not use it up.
  EXPECT_FALSE(signedRequestOK(kSecret, ts, nonce, "GET", "/api/log", sha256Hex(""),
                               std::string(64, '0'), kNow, nonces));
  EXPECT_TRUE(
      signedRequestOK(kSecret, ts, nonce, "GET", "/api/log", sha256Hex(""), sig, kNow, nonces));
  EXPECT_FALSE(
      signedRequestOK(kSecret, ts, nonce, "GET", "/api/log", sha256Hex(""), sig, kNow, nonces))
      << "replayed nonce";

  // The memory holds a nonce for 180 s from its acceptance, and not longer.
  EXPECT_FALSE(nonces.consume(nonce, kNow.add(std::chrono::seconds(180))));
  // A stamp 60 s ahead stays acceptable for 120 s after its first use, so a memory of 180 s
  // outlasts it. Taking a new nonce at 181 s also clears out the expired one, which is why the
  // size below is 1 and not 2.
  EXPECT_TRUE(nonces.consume("other-nonce-00001", kNow.add(std::chrono::seconds(181))));
  EXPECT_EQ(nonces.size(), 1u);
  // The refused attempt at 180 s must not have renewed the entry, or the nonce would still be
  // blocked here.
  EXPECT_TRUE(nonces.consume(nonce, kNow.add(std::chrono::seconds(181))));
}

// Eight threads send the same valid request. Looking up a nonce and storing it must be one
// indivisible step: if they were separate, two threads could both find it unused and both pass.
TEST(SignedRequest, ConcurrentReplayPassesExactlyOnce) {
  const std::string ts = std::to_string(kNow.sec);
  const std::string nonce = "concurrent-nonce-1";
  const std::string sig = sign(ts, nonce, "POST", "/api/session", "{}");
  NonceMemory nonces;
  // Several threads may add to the counter if the check fails, so it has to be atomic to report
  // the true number.
  std::atomic<int> passed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (signedRequestOK(kSecret, ts, nonce, "POST", "/api/session", sha256Hex("{}"), sig, kNow,
                          nonces))
        ++passed;
    });
  }
  // The threads use the locals by reference, so they must have ended before the result is read and
  // the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

// Signatures made by tools that know nothing of our code pass; the canonical text is the
// one an outside signer builds from the documented parts.
TEST(SignedRequest, OutsideSignersAgree) {
  // The requests below are judged by the real clock, so the outside tools have to finish within 60
  // s of this stamp.
  const std::string ts = std::to_string(Time::now().sec);
  const std::string nonce = "python-nonce-000000001";
  // The umlaut takes two bytes in UTF-8, so both sides must hash the bytes and not the characters.
  const std::string body = "{\"a\":\"ä<\"}";
  const std::string uri = "/api/nets?c=%C3%A4";
  const std::string digest = sha256Hex(body);

  // Python gets the raw body and computes the digest itself, so the digest is checked along with
  // the order of the parts and the newlines between them. The script stands in single quotes for
  // the shell and must not contain any.
  testing::ToolResult py = runTool(
      "/usr/bin/python3 -c 'import hmac,hashlib,sys;"
      "secret,ts,nonce,method,uri,body=sys.argv[1:7];"
      "d=hashlib.sha256(body.encode()).hexdigest();"
      "msg=\"\\n\".join([ts,nonce,method,uri,d]);"
      "print(hmac.new(secret.encode(),msg.encode(),hashlib.sha256).hexdigest())' '" +
          kSecret + "' '" + ts + "' '" + nonce + "' POST '" + uri + "' '" + body + "'",
      false);
  ASSERT_EQ(py.status, 0) << py.out;
  // print ends its output with a newline, which is not part of the signature.
  std::string pySig = py.out.substr(0, py.out.find('\n'));
  ASSERT_EQ(pySig.size(), 64u) << py.out;

  // The object remembers nonces between calls: the same request passes once and is refused the
  // second time.
  SignedApi api(kSecret, 1 << 20);
  EXPECT_TRUE(api.requestOK(ts, nonce, "POST", uri, body, pySig, Time::now()));
  EXPECT_FALSE(api.requestOK(ts, nonce, "POST", uri, body, pySig, Time::now())) << "replay";

  // The first nonce is used up by now, so the second signer needs a new one.
  const std::string nonce2 = "openssl-nonce-00000002";
  // The format has no newline after the last part, because the signed text ends with the digest.
  // With -r openssl prints the hex digits first, so the first 64 characters of the output are the
  // signature.
  testing::ToolResult ossl =
      runTool("printf '%s\\n%s\\n%s\\n%s\\n%s' '" + ts + "' '" + nonce2 + "' POST '" + uri + "' '" +
                  digest + "' | openssl dgst -sha256 -hmac '" + kSecret + "' -r",
              false);
  ASSERT_EQ(ossl.status, 0) << ossl.out;
  EXPECT_TRUE(api.requestOK(ts, nonce2, "POST", uri, body, ossl.out.substr(0, 64), Time::now()))
      << ossl.out;
}

TEST(SignedRequest, FailureMemoryBlocksAtTwentyWithinTenMinutes) {
  FailMemory fails;
  const std::string addr = "192.0.2.7";
  // Nineteen failures, at 0 to 18 s, are still below the limit; the one at 19 s is the twentieth
  // and blocks the address.
  for (int i = 0; i < 19; ++i) fails.fail(addr, kNow.add(std::chrono::seconds(i)));
  EXPECT_FALSE(fails.tooManyFails(addr, kNow.add(std::chrono::seconds(30))));
  fails.fail(addr, kNow.add(std::chrono::seconds(19)));
  EXPECT_TRUE(fails.tooManyFails(addr, kNow.add(std::chrono::seconds(30))));
  EXPECT_FALSE(fails.tooManyFails("192.0.2.8", kNow)) << "other addresses are not affected";
  // Exactly ten minutes after the first failure it no longer counts.
  EXPECT_TRUE(fails.tooManyFails(addr, kNow.add(std::chrono::seconds(599))));
  // At 600 s the failure from second 0 drops out and 19 are left, so the block ends without any
  // reset.
  EXPECT_FALSE(fails.tooManyFails(addr, kNow.add(std::chrono::seconds(600))));
  // Many more failures keep the answer exact: the newest twenty decide.
  for (int i = 0; i < 100; ++i) fails.fail(addr, kNow.add(std::chrono::seconds(1000 + i)));
  // The failures now lie at 1000 to 1099 s, so the newest twenty begin at 1080 s. The block lasts
  // until the oldest of these is ten minutes old: 1679 s is still blocked, 1680 s is not.
  EXPECT_TRUE(fails.tooManyFails(addr, kNow.add(std::chrono::seconds(1080 + 599))));
  EXPECT_FALSE(fails.tooManyFails(addr, kNow.add(std::chrono::seconds(1080 + 600))));
}

TEST(SignedToken, MakeAndVerify) {
  SignedApi api(kSecret, 1 << 20);
  // The token expires at the very second of the fixed clock, so one second more is enough to test
  // its end.
  const Json payload = {
      {"k", "view"}, {"sid", "abc"}, {"sub", "tech1"}, {"exp", kNow.sec}, {"re", 1}};
  const std::string tok = api.tokenMake(payload);

  // The same token as an outside maker builds it from the documented rules.
  testing::ToolResult py = runTool(
      "/usr/bin/python3 -c 'import hmac,hashlib,base64,json,sys;"
      "b=lambda x: base64.urlsafe_b64encode(x).rstrip(b\"=\").decode();"
      "p=b(json.dumps({\"k\":\"view\",\"sid\":\"abc\",\"sub\":\"tech1\",\"exp\":int(sys.argv[2]),"
      "\"re\":1},"
      "sort_keys=True,separators=(\",\",\":\")).encode());"
      "print(p+\".\"+b(hmac.new(sys.argv[1].encode(),p.encode(),hashlib.sha256).digest()))' '" +
          kSecret + "' " + std::to_string(kNow.sec),
      false);
  ASSERT_EQ(py.status, 0) << py.out;
  // Equal text means equal rules: keys sorted, no blanks in the JSON, base64url without padding,
  // and the HMAC taken over the encoded payload and not over the JSON.
  EXPECT_EQ(tok, py.out.substr(0, py.out.find('\n')));

  std::optional<Json> got = api.tokenVerify(tok, "view", kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["sid"], "abc");
  // A caller that needs an integer has to convert; a double holds whole numbers exactly up to
  // 2^53.
  EXPECT_TRUE((*got)["exp"].is_number_float()) << "numbers come back as floating point";

  const std::string head = tok.substr(0, tok.find('.'));
  // The payload gets a later expiry but keeps the old signature; the substr from the dot on brings
  // the dot along.
  const std::string forged =
      base64RawUrlEncode(R"({"exp":9999999999,"k":"view","sid":"abc","sub":"tech1"})") +
      tok.substr(tok.find('.'));
  struct Case {
    const char* name;
    std::string token, kind;
    Time now;
    bool want;
  };
  // A missing expiry counts as 0, so such a token is valid at second 0 and expired at second 1.
  // Expiry and clock are compared in whole seconds: kNow + 0.9 s is cut to kNow, and a clock at
  // kNow + 0.5 s still matches it. An expiry given as text and a payload that is no object are
  // refused although their signatures are right.
  const Case cases[] = {
      {"valid in its last second", tok, "view", kNow, true},
      {"expired a second later", tok, "view", kNow.add(std::chrono::seconds(1)), false},
      {"other kind", tok, "enroll", kNow, false},
      {"third part", tok + ".x", "view", kNow, false},
      {"no dot", head, "view", kNow, false},
      {"payload changed", forged, "view", kNow, false},
      {"other secret", SignedApi(kSecret + "x", 0).tokenMake(payload), "view", kNow, false},
      {"no expiry", api.tokenMake({{"k", "view"}}), "view", Time::fromUnix(0), true},
      {"no expiry later", api.tokenMake({{"k", "view"}}), "view", Time::fromUnix(1), false},
      {"expiry not a number", api.tokenMake({{"k", "view"}, {"exp", "9999999999"}}), "view", kNow,
       false},
      {"fraction cut off", api.tokenMake({{"k", "enroll"}, {"exp", kNow.sec + 0.9}}), "enroll",
       kNow.add(std::chrono::milliseconds(500)), true},
      {"payload no object", api.tokenMake(Json::array({"k"})), "view", kNow, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api.tokenVerify(c.token, c.kind, c.now).has_value(), c.want) << c.name;
}

}  // namespace
}  // namespace pelkar
