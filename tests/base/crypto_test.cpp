/*
 * Checks the hashes, key derivations, ciphers, random helpers and signatures against three kinds
 * of evidence: published vectors, OpenSSL as a second implementation, and round trips with
 * deliberately altered input. Vectors pin the exact bytes, which matters for data that is stored
 * or exchanged; round trips with fresh random keys cover what no vector can. Errors are expected
 * either as a thrown Error or, in the verify functions, as false. The bounded random draw is fed
 * from a script held in two file-level variables, which must be set before each call.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto_stream.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Meant for literals in the tests: malformed hex makes value() throw, which fails the test at
// once.
std::string unhex(std::string_view s) {
  return hexDecode(s).value();
}

TEST(Crypto, DigestsAndMacsMatchPublishedVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One function returns the 32 raw bytes, the other their hex text; mixing them up would change
  // what is keyed or compared.
  EXPECT_EQ(sha256("abc"), unhex(sha256Hex("abc")));
  EXPECT_EQ(hexEncode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 1321, appendix A.5.
  EXPECT_EQ(hexEncode(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexEncode(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");

  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(hexEncode(hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is allowed and still gives a full digest.
  EXPECT_EQ(hmacSha256("", "").size(), 32u);
}

TEST(Crypto, KeyDerivation) {
  // RFC 5869, test cases 1 and 3 (the latter with neither salt nor info).
  const std::string ikm(22, '\x0b');
  // 42 bytes need two rounds of the expansion: the first 32 in full and 10 from the second.
  EXPECT_EQ(hexEncode(hkdfSha256(ikm, unhex("000102030405060708090a0b0c"),
                                 unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hexEncode(hkdfSha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  EXPECT_EQ(hexEncode(pbkdf2Sha256("password", "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // 40 bytes take one whole 32-byte block and 8 bytes of the next, so the block counter is covered
  // as well as the chaining.
  EXPECT_EQ(hexEncode(pbkdf2Sha256("passwordPASSWORDpassword",
                                   "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40)),
            "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
  // RFC 7914, section 11, and the embedded-zero case of RFC 6070's table, for SHA-256.
  EXPECT_EQ(hexEncode(pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hexEncode(pbkdf2Sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  EXPECT_EQ(
      hexEncode(pbkdf2Sha256(std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16)),
      "89b69d0516f829893c696226650a8687");
}

// The derivation is computed here rather than by OpenSSL's PBKDF2; every stored password hash
// and repository key depends on both giving the same bytes, so they are compared over the
// edges of the construction: key lengths around the block size (hashed when longer), salts
// around it, output lengths around the digest size and round counts.
TEST(Crypto, Pbkdf2MatchesOpenSsl) {
  // HMAC works on 64-byte blocks: a key of 63 or 64 bytes is padded or used as it is, while one of
  // 65 or 200 is first hashed down to 32. An off-by-one in that decision shows only at these
  // lengths.
  const std::vector<std::string> passwords = {"",
                                              "p",
                                              "Grüne Wiese 7",
                                              std::string(63, 'k'),
                                              std::string(64, 'k'),
                                              std::string(65, 'k'),
                                              std::string(200, '\xa7')};
  // Four bytes of block number follow the salt. With 55 bytes that makes 59, too many for
  // SHA-256's padding to fit into the same block, so another one is needed; 64 fills a block and
  // pushes the number into the next.
  const std::vector<std::string> salts = {"", "salz", std::string(55, 's'), std::string(64, 's'),
                                          std::string(130, 's')};
  // Runs OpenSSL with the same input and compares. The ASSERT inside leaves only this lambda, so
  // the loops go on with the next shape.
  auto expectSame = [](const std::string& password, const std::string& salt, int iterations,
                       size_t length) {
    std::string want(length, '\0');
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()),
                                int(salt.size()), iterations, EVP_sha256(), int(length),
                                reinterpret_cast<unsigned char*>(want.data())),
              1);
    EXPECT_EQ(hexEncode(pbkdf2Sha256(password, salt, iterations, length)), hexEncode(want))
        << "password " << password.size() << " bytes, salt " << salt.size() << " bytes, "
        << iterations << " rounds, " << length << " bytes";
  };
  for (const std::string& password : passwords) {
    for (const std::string& salt : salts) {
      // One round has no chaining at all, and two is the least that has.
      for (int iterations : {1, 2}) {
        // The digest is 32 bytes, so 33 takes a single byte from a second block and 100 takes
        // three blocks and 4 bytes of a fourth.
        for (size_t length : {1, 31, 32, 33, 64, 65, 100}) {
          expectSame(password, salt, iterations, length);
        }
      }
    }
    // Many rounds, where a slip in the chaining would show, costs time: fewer shapes.
    for (size_t length : {1, 32, 33, 65}) expectSame(password, "salz", 4096, length);
  }
  // A default string_view has a null data pointer, unlike "", and must count as the same empty
  // input.
  EXPECT_EQ(pbkdf2Sha256(std::string_view(), std::string_view(), 2, 32),
            pbkdf2Sha256("", "", 2, 32));
  // Asking for no output is valid and gives an empty text, whereas zero rounds is an error.
  EXPECT_EQ(pbkdf2Sha256("p", "s", 1, 0), "");
  EXPECT_THROW(pbkdf2Sha256("p", "s", 0, 32), Error);
}

TEST(Crypto, AesGcm) {
  // The all-zero test vectors published with GCM, 256-bit key.
  const std::string key(32, '\0'), nonce(12, '\0');
  // With nothing to encrypt the result is the 16-byte tag alone.
  EXPECT_EQ(hexEncode(aesGcmSeal(key, nonce, "", "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(hexEncode(aesGcmSeal(key, nonce, std::string(16, '\0'), "")),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const std::string k = randomBytes(32), n = randomBytes(12);
  const std::string plain = "Geheimnis: Grüße", aad = "Kopf";
  const std::string sealed = aesGcmSeal(k, n, plain, aad);
  // The sealed text is ciphertext plus tag and does not contain the nonce, so the caller has to
  // keep that for opening.
  ASSERT_EQ(sealed.size(), plain.size() + 16);
  EXPECT_EQ(aesGcmOpen(k, n, sealed, aad), plain);

  // Any cause must end in the same message, so a caller cannot learn from it whether key, nonce,
  // data or header was wrong. If the call returns, ADD_FAILURE records that.
  auto expectAuthFailure = [&](const std::string& key2, const std::string& nonce2,
                               const std::string& data, const std::string& aad2) {
    try {
      aesGcmOpen(key2, nonce2, data, aad2);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Authentifizierung fehlgeschlagen");
    }
  };
  // The first ciphertext byte, the first byte of the tag and its last one.
  for (size_t i : {size_t(0), plain.size(), sealed.size() - 1}) {
    std::string tampered = sealed;
    tampered[i] ^= 1;
    expectAuthFailure(k, n, tampered, aad);
  }
  expectAuthFailure(k, n, sealed, "Kopf2");
  expectAuthFailure(k, randomBytes(12), sealed, aad);
  expectAuthFailure(randomBytes(32), n, sealed, aad);

  // This pair of functions takes 32-byte keys only; a 16-byte key must not silently select
  // AES-128.
  EXPECT_THROW(aesGcmSeal(std::string(16, 'k'), n, plain, aad), Error);
  EXPECT_THROW(aesGcmSeal(k, std::string(8, 'n'), plain, aad), Error);
  // 15 bytes are shorter than the tag alone, so this is refused before there is anything to
  // decrypt.
  EXPECT_THROW(aesGcmOpen(k, n, sealed.substr(0, 15), aad), Error);
}

TEST(Crypto, AesGcmSealerInPiecesEqualsTheWholeSeal) {
  const std::string k = randomBytes(32), n = randomBytes(12);
  const std::string plain = randomBytes(100000), aad = "Kopf";
  // Neither 1000 nor 4097 is a multiple of the 16-byte cipher block, so pieces end in the middle
  // of one and the sealer has to carry its state across. With 4097 the last piece is also shorter,
  // 1672 bytes.
  for (size_t piece : {size_t(1000), size_t(4097), plain.size()}) {
    AesGcmSealer seal(k, n, aad);
    std::string sealed, out;
    for (size_t at = 0; at < plain.size(); at += piece) {
      // out is reused and added to the result each time, so update must replace its content;
      // appending would repeat earlier pieces.
      seal.update(std::string_view(plain).substr(at, piece), out);
      sealed += out;
    }
    // The tag exists only once all data has gone through, so leaving out finish would give a text
    // that cannot be opened.
    sealed += seal.finish();
    EXPECT_EQ(sealed, aesGcmSeal(k, n, plain, aad)) << piece;
    // A finished sealer is used up and refuses to produce a second tag.
    EXPECT_THROW(seal.finish(), Error);
  }
  // finish without any update is valid and seals the empty text.
  AesGcmSealer empty(k, n, "");
  EXPECT_EQ(empty.finish(), aesGcmSeal(k, n, "", ""));
  EXPECT_THROW(AesGcmSealer(std::string(16, 'k'), n, aad), Error);
}

TEST(Crypto, RandomAndCompare) {
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(33).size(), 33u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("token", "token"));
  EXPECT_FALSE(constantTimeEqual("token", "tokeN"));
  // Different lengths compare as unequal, even when one text is the start of the other.
  EXPECT_FALSE(constantTimeEqual("token", "token2"));
}

// Callers cut and compare these texts by length, across the batch boundary as well.
TEST(Crypto, RandHexGivesExactlyTwoLowerHexPerByte) {
  for (size_t n : {0, 1, 3, 6, 16, 32, 33, 100}) {
    // The bytes are random, so one try proves little. A dropped leading zero, for instance, would
    // affect only one byte in sixteen.
    for (int round = 0; round < 50; ++round) {
      const std::string h = randHexN(n);
      ASSERT_EQ(h.size(), 2 * n);
      ASSERT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    }
  }
  EXPECT_NE(randHexN(16), randHexN(16));
}

// Scripted 32-bit draws, little-endian, for the bounded draw's rejection.
std::vector<uint32_t> draws;
// Index of the next draw; after a call it also tells how many were consumed.
size_t drawAt;
// Stands in for the random source. It serves requests of exactly four bytes and reports failure
// for any other size or when the script is used up.
bool scripted(unsigned char* out, size_t n) {
  if (n != 4 || drawAt >= draws.size()) return false;
  uint32_t x = draws[drawAt++];
  // Lowest byte first, so 5 becomes 05 00 00 00.
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(x >> (8 * i));
  return true;
}

// Draws below 2^32 mod bound are thrown away, so that the rest divide evenly among the results.
// For bound 3 that limit is 1: draw 0 is rejected and 5 gives 5 mod 3 = 2 after two draws. For
// 2^31 + 1 the limit is 0x7fffffff, so 0x7ffffffe is rejected and 0x7fffffff is the first one
// accepted. Bound 1 rejects nothing.
TEST(Crypto, RandomBelowRejectsTheDrawsThatWouldBiasTheResult) {
  struct Case {
    uint32_t bound;
    std::vector<uint32_t> draws;
    uint32_t want;
    size_t used;
  };
  // 2^32 mod 3 = 1: draw 0 is the one surplus value; for 2^31 + 1 the lower half is surplus.
  const Case cases[] = {
      {3, {0, 5}, 2, 2},
      {3, {1}, 1, 1},
      {0x80000001u, {0x7ffffffeu, 0x7fffffffu}, 0x7fffffffu % 0x80000001u, 2},
      {0x80000001u, {0xffffffffu}, 0xffffffffu % 0x80000001u, 1},
      {1, {0}, 0, 1},
  };
  for (const Case& c : cases) {
    draws = c.draws;
    drawAt = 0;
    EXPECT_EQ(randomBelow(c.bound, scripted), c.want) << c.bound;
    // The result alone would not show a missing rejection in every case; the number of draws does.
    EXPECT_EQ(drawAt, c.used) << c.bound;
  }
  // Both zeros are rejected for bound 3, so a third draw is needed and the source fails. That must
  // surface as an error and not as a biased value.
  draws = {0, 0};
  drawAt = 0;
  EXPECT_THROW(randomBelow(3, scripted), Error);  // the source runs dry on rejections
  // No number lies below zero, so there is nothing to return.
  EXPECT_THROW(randomBelow(0), Error);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(randomBelow(7), 7u);
}

TEST(Crypto, HkdfStepsAndAes128Gcm) {
  // RFC 5869, test case 1, one step at a time.
  const std::string prk =
      hkdfExtractSha256(unhex("000102030405060708090a0b0c"), std::string(22, '\x0b'));
  EXPECT_EQ(hexEncode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // Extract followed by expand must give the same bytes as the single call with the same input in
  // the key derivation test.
  EXPECT_EQ(hexEncode(hkdfExpandSha256(prk, unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The block counter is one byte, which limits the output to 255 blocks of 32 bytes, 8160 in all;
  // this asks for one more.
  EXPECT_THROW(hkdfExpandSha256(prk, "", 255 * 32 + 1), Error);

  // The published AES-GCM test case 2 (AES-128, zero key and IV).
  const std::string key(16, '\0'), iv(12, '\0');
  const std::string sealed = aes128GcmSeal(key, iv, std::string(16, '\0'), "");
  EXPECT_EQ(hexEncode(sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_EQ(aes128GcmOpen(key, iv, sealed, ""), std::string(16, '\0'));
  std::string bad = sealed;
  bad[0] ^= 1;
  EXPECT_THROW(aes128GcmOpen(key, iv, bad, ""), Error);
  // Each pair of functions insists on its own key size, so a key handed to the wrong one fails
  // instead of picking another cipher.
  EXPECT_THROW(aes128GcmSeal(std::string(32, 'k'), iv, "x", ""), Error);
  EXPECT_THROW(aesGcmSeal(key, iv, "x", ""), Error);
}

TEST(Crypto, P256KeysAgreementAndSignatures) {
  // The number of points in the P-256 group. A private scalar must lie between 1 and this value
  // minus 1.
  const std::string order =
      unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::string belowOrder = order;
  // The last byte goes from 51 to 50, which gives the largest scalar allowed.
  belowOrder[31] = '\x50';
  // Zero, the order itself and a scalar of 31 bytes are refused; short input is not padded.
  struct Case {
    std::string scalar;
    bool ok;
  } cases[] = {
      {std::string(32, '\0'), false},   {order, false},
      {std::string(31, '\x01'), false}, {belowOrder, true},
      {std::string(32, '\x01'), true},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_TRUE(p256ValidPoint(P256Key::fromScalar(c.scalar).publicPoint()));
    } else {
      EXPECT_THROW(P256Key::fromScalar(c.scalar), Error) << hexEncode(c.scalar);
    }
  }
  // Scalar 1 gives the generator.
  std::string one(32, '\0');
  // Scalars are big-endian, so the value 1 sits in the last byte.
  one[31] = 1;
  EXPECT_EQ(hexEncode(P256Key::fromScalar(one).publicPoint()),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

  const P256Key a = P256Key::generate(), b = P256Key::generate();
  // Each side combines its own private key with the other's public point and must arrive at the
  // same 32-byte secret.
  EXPECT_EQ(a.ecdh(b.publicPoint()), b.ecdh(a.publicPoint()));
  EXPECT_EQ(a.ecdh(b.publicPoint()).size(), 32u);
  std::string offCurve = b.publicPoint();
  // The point is 65 bytes, 04 followed by x and y, so index 64 is the last byte of y. Changing it
  // leaves a well-formed text that is not a point on the curve.
  offCurve[64] ^= 1;
  EXPECT_FALSE(p256ValidPoint(offCurve));
  // The first 33 bytes have the length of a compressed point but still carry the prefix 04, so
  // they are not accepted as one.
  EXPECT_FALSE(p256ValidPoint(b.publicPoint().substr(0, 33)));
  // The other side's point has to be checked before the agreement, since computing with a point
  // off the curve can reveal parts of the private key.
  EXPECT_THROW(a.ecdh(offCurve), Error);

  const std::string sig = a.signSha256("daten");
  // The signature is r and s side by side, 32 bytes each, not the DER form.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(p256VerifySha256(a.publicPoint(), "daten", sig));
  EXPECT_FALSE(p256VerifySha256(a.publicPoint(), "Daten", sig));
  EXPECT_FALSE(p256VerifySha256(b.publicPoint(), "daten", sig));
  // A bad public key or a signature of the wrong length makes verification return false; it does
  // not throw.
  EXPECT_FALSE(p256VerifySha256(offCurve, "daten", sig));
  EXPECT_FALSE(p256VerifySha256(a.publicPoint(), "daten", sig.substr(1)));
  EXPECT_EQ(ecdsaDerToRs(ecdsaRsToDer(sig)), sig);
  // Leading zeros of r and s stay in their 32-byte halves.
  const std::string small = std::string(31, '\0') + "\x05" + std::string(30, '\0') + "\x01\x02";
  // DER drops leading zeros, so r = 5 shrinks to one byte and s to two. The way back has to fill
  // both up to 32 again, or the halves would shift.
  EXPECT_EQ(ecdsaDerToRs(ecdsaRsToDer(small)), small);
  // The header announces one byte of content that is not there.
  EXPECT_THROW(ecdsaDerToRs("\x30\x01"), Error);
}

// Ed25519 against openssl's own: its signatures verify with ours and ours with it, the
// published vector of RFC 8032 comes out, and nothing passes that was not signed.
TEST(Crypto, Ed25519AgainstOpenssl) {
  // RFC 8032, section 7.1, test 2.
  const std::string seed =
      *hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const Ed25519Keys keys = ed25519FromSeed(seed);
  EXPECT_EQ(hexEncode(keys.pub),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The private form is the 32-byte seed followed by the public key.
  ASSERT_EQ(keys.priv, seed + keys.pub);
  // Ed25519 signatures are deterministic, so the exact bytes can be compared, unlike those of
  // ECDSA with a random nonce.
  EXPECT_EQ(hexEncode(ed25519Sign(keys.priv, "\x72")),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

  testing::TempDir tmp;
  // For commands that must succeed; the failing command and its output land in the test report.
  auto run = [](const std::string& cmd) {
    const testing::ToolResult r = testing::runTool(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r;
  };
  const std::string msg = "Gerät 1 meldet sich";
  writeFileAtomic(tmp.file("msg"), msg);
  run("openssl genpkey -algorithm ed25519 -out " + tmp.file("k.pem"));
  run("openssl pkey -in " + tmp.file("k.pem") + " -pubout -outform DER -out " +
      tmp.file("pub.der"));
  run("openssl pkey -in " + tmp.file("k.pem") + " -outform DER -out " + tmp.file("priv.der"));
  // With -rawin the tool signs the message itself and not a digest prepared beforehand.
  run("openssl pkeyutl -sign -rawin -inkey " + tmp.file("k.pem") + " -in " + tmp.file("msg") +
      " -out " + tmp.file("sig"));
  // Both DER forms end in the raw 32 bytes.
  const std::string pub = readFile(tmp.file("pub.der")).substr(12);
  // The private file is 48 bytes, a 16-byte header and the seed; the public one is 44, with a
  // header of 12. The size checks below fail if the tool writes another layout.
  const std::string privSeed = readFile(tmp.file("priv.der")).substr(16);
  ASSERT_EQ(pub.size(), 32u);
  ASSERT_EQ(privSeed.size(), 32u);
  const std::string theirs = readFile(tmp.file("sig"));
  EXPECT_TRUE(ed25519Verify(pub, msg, theirs));
  // One altered input at a time: message, key, key length and signature length.
  EXPECT_FALSE(ed25519Verify(pub, msg + ".", theirs));
  EXPECT_FALSE(ed25519Verify(keys.pub, msg, theirs));
  EXPECT_FALSE(ed25519Verify(pub.substr(1), msg, theirs));
  EXPECT_FALSE(ed25519Verify(pub, msg, theirs.substr(1)));

  const Ed25519Keys same = ed25519FromSeed(privSeed);
  // Deriving from the tool's seed has to lead to the tool's public key, which ties both key
  // formats together.
  EXPECT_EQ(same.pub, pub);
  writeFileAtomic(tmp.file("ours"), ed25519Sign(same.priv, msg));
  run("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + tmp.file("pub.der") + " -in " +
      tmp.file("msg") + " -sigfile " + tmp.file("ours"));
  // A well-formed signature by an unrelated key, written over the good one. It shows that the
  // tool's success above depended on the right key.
  writeFileAtomic(tmp.file("ours"), ed25519Sign(ed25519Generate().priv, msg));
  // Called directly because the helper above expects status 0, and here the command has to fail.
  EXPECT_NE(testing::runTool("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " +
                             tmp.file("pub.der") + " -in " + tmp.file("msg") + " -sigfile " +
                             tmp.file("ours"))
                .status,
            0);

  const Ed25519Keys fresh = ed25519Generate();
  EXPECT_EQ(fresh.priv.size(), 64u);
  EXPECT_NE(fresh.pub, ed25519Generate().pub);
  // Signing also accepts the bare 32-byte seed and works out the public half itself; an empty
  // message is valid too.
  EXPECT_TRUE(ed25519Verify(fresh.pub, "", ed25519Sign(fresh.priv.substr(0, 32), "")));
  EXPECT_THROW(ed25519Sign(fresh.priv.substr(0, 31), "x"), Error);
  // The public half enters the hash that is signed, so a seed paired with a foreign public key
  // would give a signature that verifies under neither. The mismatch is therefore refused.
  EXPECT_THROW(ed25519Sign(fresh.priv.substr(0, 32) + keys.pub, "x"), Error);  // halves apart
}

}  // namespace
}  // namespace pelkar
