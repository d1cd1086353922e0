/*
 * Pins the building blocks of the RFB code to known values: password encryption, peer JSON,
 * keysyms, size limits, version lines, pixel formats and the Apple login of type 30. Most tests
 * call one function and compare bytes written as hex with fixed vectors or values worked out by
 * hand. The login tests instead run both sides over a loopback connection, with the host on a
 * thread of its own because each side waits for the other's messages.
 */
#include "remote/rfb/rfb.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <future>

#include "base/error.h"
#include "base/tcp.h"
#include "remote/rfb/ard.h"
#include "remote/rfb/zrle.h"

namespace pelkar {
namespace rfbcoretest {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index before the digit table. The
  // byte 0x0a gives "0a".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string seq(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(from + i);
  return s;
}

// Triple DES under three equal keys is plain DES, because its decrypting middle step cancels the
// first encryption. The 16 bytes of seq make two DES blocks.
TEST(RfbCore, VncEncryptMatchesAnIndependentDES) {
  // Computed with python3-cryptography's TripleDES under the key repeated three times.
  EXPECT_EQ(hex(vncEncrypt("password", seq(0, 16))), "b8fd0e4f3ef7d9a47130bc2e197f04e2");
  EXPECT_EQ(hex(vncEncrypt("", seq(0, 16))), "491e890de9ace932838a49792f2213f3");
  // Only the first eight bytes of the password count.
  EXPECT_EQ(hex(vncEncrypt("geheim123456", seq(16, 16))), "ecf2ef714811f3e3ac46b727a1c02c75");
  EXPECT_EQ(vncEncrypt("geheim12", seq(16, 16)), vncEncrypt("geheim12xyz", seq(16, 16)));
}

TEST(RfbCore, PeerJsonLeavesOutEmptyValuesAndReadsKeysWithoutCase) {
  rfbPeer p;
  p.IP = "10.0.0.1";
  p.Tech = "Anna";
  p.Reason = "Drucker";
  p.ViewOnly = true;
  p.KeepDays = 30;
  EXPECT_EQ(rfbPeerJson(p), R"({"tech":"Anna","reason":"Drucker","viewOnly":true,"keepDays":30})");
  EXPECT_EQ(rfbPeerJson(rfbPeer{}), "{}");
  // Keys match in any case, an unknown key is skipped, and org is ignored because its value is a
  // number and not a string.
  std::optional<rfbPeer> back = rfbPeerFrom(R"({"TECH":"Anna","Reason":"Drucker","viewonly":true,
      "keepDays":30,"unknown":1,"org":5})");
  ASSERT_TRUE(back);
  // The address is never written to the JSON, so it has to go from p before the comparison.
  p.IP.clear();
  EXPECT_EQ(*back, p);
  EXPECT_FALSE(rfbPeerFrom("[1]"));
  EXPECT_FALSE(rfbPeerFrom("{"));
}

TEST(RfbCore, KeysymsBothWays) {
  EXPECT_EQ(keysymByKey("Enter"), 0xFF0Du);
  EXPECT_EQ(keysymByKey("F12"), 0xFFC9u);
  EXPECT_EQ(keysymByKey("Nope"), 0u);
  EXPECT_EQ(keysymRight("ShiftRight"), 0xFFE2u);
  EXPECT_EQ(keysymRight("ShiftLeft"), 0u);
  // Characters beyond Latin-1 are 0x01000000 plus the code point, so U+20AC gives 0x010020AC. In
  // the table below, 0xE4 for "ä" is the code point itself.
  EXPECT_EQ(keysymOfChar("€"), 0x010020ACu);
  EXPECT_EQ(keysymOfChar("\n"), 0xFF0Du);
  EXPECT_EQ(keysymOfChar("ab"), 0u);
  struct Case {
    uint32_t sym;
    const char* key;  // nullptr: no event
  };
  const Case cases[] = {
      {0xFF0D, "Enter"},    {0xFF8D, "Enter"}, {0xFFE2, "Shift"}, {0xFFE8, "Alt"},
      {0xFE03, "AltGraph"}, {0xFFEC, "Meta"},  {'a', "a"},        {0xE4, "ä"},
      {0x010020AC, "€"},    {0xFFB7, "7"},     {0x1F, nullptr},   {0xFFAA, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sym);
    std::optional<rcEvent> e = keysymEvent(c.sym, true);
    if (!c.key) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->T, "key");
    EXPECT_EQ(e->Key, c.key);
    EXPECT_TRUE(e->Down);
  }
}

TEST(RfbCore, ScreenSizeLimits) {
  EXPECT_TRUE(rfbSizeOK(8192, 8192));
  EXPECT_TRUE(rfbSizeOK(16384, 4096));  // exactly 64 Mi pixels
  EXPECT_TRUE(rfbSizeOK(1, 1));
  // 8193 * 8192 is 8192 pixels over the limit. 16385 by 1 has few pixels and fails on the length
  // of its side alone.
  EXPECT_FALSE(rfbSizeOK(8193, 8192));
  EXPECT_FALSE(rfbSizeOK(16384, 4097));
  EXPECT_FALSE(rfbSizeOK(16385, 1));
  EXPECT_FALSE(rfbSizeOK(0, 600));
}

TEST(RfbCore, VersionParsing) {
  using V = std::pair<int, int>;
  EXPECT_EQ(rfbParseVersion("RFB 003.889\n"), V(3, 889));
  EXPECT_EQ(rfbParseVersion("RFB 004.001\n"), V(4, 1));
  EXPECT_EQ(rfbParseVersion("RFB abc.008\n"), V(0, 0));
  EXPECT_EQ(rfbParseVersion("XYZ 003.008\n"), V(0, 0));
}

TEST(RfbCore, PixelFormatWireFormAndCPixelForms) {
  // Read in order: 32 bits per pixel, depth 24, little-endian, true colour, three maxima of 255 as
  // big-endian 16-bit numbers, the shifts 16, 8 and 0, then three bytes of padding.
  EXPECT_EQ(hex(rfbDefaultPF.wire()), "2018000100ff00ff00ff100800000000");
  EXPECT_EQ(rfbPF::fromWire(reinterpret_cast<const uint8_t*>(rfbDefaultPF.wire().data())),
            rfbDefaultPF);
  struct Case {
    rfbPF pf;
    size_t offset, size;
    const char* red;  // the 4 laid-out bytes of pure red
  };
  // A pixel shrinks to three bytes only if its depth is at most 24 and its colour bits leave the
  // first or last byte free. In the last case red is 1023 << 20 = 0x3FF00000, laid out as 00 00 f0
  // 3f; its colours span 30 bits, so all four bytes are sent.
  const Case cases[] = {
      {rfbDefaultPF, 0, 3, "0000ff00"},
      {{32, 24, true, true, 255, 255, 255, 16, 8, 0}, 1, 3, "00ff0000"},
      {{32, 24, false, true, 255, 255, 255, 24, 16, 8}, 1, 3, "000000ff"},
      {{32, 32, false, true, 255, 255, 255, 16, 8, 0}, 0, 4, "0000ff00"},
      {{32, 24, false, true, 1023, 1023, 1023, 20, 10, 0}, 0, 4, "0000f03f"},
  };
  const uint8_t red[4] = {255, 0, 0, 255};
  for (const Case& c : cases) {
    rfbPixelForm f(c.pf);
    EXPECT_EQ(f.cpixelOffset, c.offset);
    EXPECT_EQ(f.cpixelSize, c.size);
    uint8_t px[4];
    f.pixel(red, px);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(px), 4)), c.red);
  }
}

TEST(RfbArd, PadBigAndEcbCrypt) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, "0102ff");
  // Short numbers get leading zeros; from longer ones only the low bytes stay, so 0102ff cut to
  // two bytes is 02ff.
  EXPECT_EQ(hex(padBig(n, 5)), "00000102ff");
  EXPECT_EQ(hex(padBig(n, 2)), "02ff");
  BN_free(n);
  // FIPS-197 appendix C.1.
  std::string key = seq(0, 16);
  std::string plain;
  for (int i = 0; i < 16; ++i) plain += char(i * 0x11);
  EXPECT_EQ(hex(ecbCrypt(key, plain, true)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // Each block on its own; an incomplete tail stays zero.
  std::string two = ecbCrypt(key, plain + plain + "xyz", true);
  EXPECT_EQ(two.size(), 35u);
  EXPECT_EQ(two.substr(0, 16), two.substr(16, 16));
  EXPECT_EQ(two.substr(32), std::string(3, '\0'));
  EXPECT_EQ(ecbCrypt(key, ecbCrypt(key, plain, true), false), plain);
  EXPECT_THROW(ecbCrypt("short", plain, true), Error);
}

TEST(RfbArd, CredentialBlockHoldsAtMost63Bytes) {
  std::string b = ardCredBlock(std::string(63, 'u'), "pw");
  EXPECT_EQ(b.size(), 128u);
  EXPECT_EQ(b.substr(0, 64), std::string(63, 'u') + '\0');
  // The length is given because the literal would otherwise end at its zero byte.
  EXPECT_EQ(b.substr(64, 3), std::string("pw\0", 3));
  try {
    ardCredBlock(std::string(64, 'u'), "pw");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "Benutzername/Kennwort für die Bildschirmfreigabe zu lang (max. 63 Zeichen)");
  }
}

// Both sides of type 30 over a real connection.
bool ardExchange(std::string_view user, std::string_view pass, std::string_view cfgUser,
                 std::string_view cfgPass) {
  // Port 0 lets the system choose a free one. The listener exists before the dial, so the client
  // can connect even if the host thread has not reached accept yet.
  TcpListener l("127.0.0.1:0");
  auto host = std::async(std::launch::async, [&] {
    std::unique_ptr<Conn> c = l.accept();
    rfbReader r(*c, 4096);
    return ardServerAuth(*c, r, cfgUser, cfgPass);
  });
  std::unique_ptr<Conn> c = tcpDial(l.address(), std::chrono::seconds(60));
  rfbReader r(*c, 4096);
  ardClientAuth(r, *c, user, pass);
  return host.get();
}

TEST(RfbArd, ClientAndHostAgreeOnlyOnTheConfiguredCredentials) {
  EXPECT_TRUE(ardExchange("it", "geheim", "it", "geheim"));
  EXPECT_FALSE(ardExchange("it", "falsch", "it", "geheim"));
  EXPECT_FALSE(ardExchange("IT", "geheim", "it", "geheim"));
  // An empty password is refused even when the host is configured with one.
  EXPECT_FALSE(ardExchange("it", "", "it", ""));
  EXPECT_TRUE(ardExchange(std::string(63, 'u'), "x", std::string(63, 'u'), "x"));
}

TEST(RfbArd, ClientRefusesImplausibleGroups) {
  for (auto [g, L] : {std::pair<int, int>{2, 32}, {1, 128}, {2, 513}}) {
    SCOPED_TRACE(L);
    TcpListener l("127.0.0.1:0");
    auto host = std::async(std::launch::async, [&, g = g, L = L] {
      std::unique_ptr<Conn> c = l.accept();
      std::string m;
      rfbPut16(m, uint16_t(g));
      rfbPut16(m, uint16_t(L));
      c->write(m);  // nothing further: the client must not wait for p and Y
      char b;
      // Blocks until the client closes its end. A result of 0 shows that the client sent nothing
      // after the bad parameters.
      return c->read(&b, 1);
    });
    std::unique_ptr<Conn> c = tcpDial(l.address(), std::chrono::seconds(60));
    rfbReader r(*c, 4096);
    try {
      ardClientAuth(r, *c, "it", "pw");
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Apple-Anmeldung: ungültige Schlüsselparameter");
    }
    // Must come before host.get(), which waits for the host's read to end.
    c->close();
    EXPECT_EQ(host.get(), 0u);
  }
}

}  // namespace
}  // namespace rfbcoretest
}  // namespace pelkar
