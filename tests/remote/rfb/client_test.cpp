#include "remote/rfb/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "remote/rfb/fixture.h"
#include "remote/rfb/zrle.h"
#include "support/ports.h"

namespace pelkar {
namespace rfbclienttest {
namespace {

using namespace rfbtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string dialError(const std::string& address, std::string_view password = "pw",
                      std::string_view ardUser = {}) {
  try {
    rfbDialOpt(address, password, seconds(60), rfbPeer{}, {}, ardUser);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(RfbClient, AnswersTheVersionItCanSpeak) {
  struct Case {
    const char* server;
    const char* answer;
  };
  const Case cases[] = {
      {"RFB 003.889\n", "RFB 003.008\n"}, {"RFB 004.001\n", "RFB 003.008\n"},
      {"RFB 003.007\n", "RFB 003.007\n"}, {"RFB 003.005\n", "RFB 003.003\n"},
      {"RFB abc.def\n", "RFB 003.003\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    std::string got;
    ScriptedServer s([&](Conn& conn, rfbReader& r) {
      conn.write(c.server);
      got = r.bytes(12);
      if (got == "RFB 003.003\n") {
        // The 3.3 exchange: the server dictates the type.
        conn.write(u32s(0) + u32s(4) + "nö!");
      } else {
        conn.write(std::string(1, '\0') + u32s(4) + "nö!");
      }
    });
    EXPECT_EQ(dialError(s.address()), "Verbindung abgelehnt: nö!");
    s.result();
    EXPECT_EQ(got, c.answer);
  }
  ScriptedServer s([](Conn& conn, rfbReader&) { conn.write("HTTP/1.1 200"); });
  EXPECT_EQ(dialError(s.address()), "die Gegenstelle spricht kein VNC/RFB");
}

TEST(RfbClient, ChoosesTheSecurityTypeByPreference) {
  struct Case {
    std::string offered;
    const char* user;
    int chosen;  // 0: refused before choosing
  };
  const Case cases[] = {
      {"\x02\x81", "", 129}, {"\x1e\x02", "", 2}, {"\x1e\x02", "it", 30},
      {"\x01", "", 1},       {"\x05\x10", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    int chosen = 0;
    ScriptedServer s([&](Conn& conn, rfbReader& r) {
      conn.write("RFB 003.008\n");
      r.bytes(12);
      conn.write(std::string(1, char(c.offered.size())) + c.offered);
      if (c.chosen) chosen = r.u8();
      conn.close();
    });
    std::string err = dialError(s.address(), "pw", c.user);
    s.result();
    EXPECT_EQ(chosen, c.chosen);
    if (!c.chosen) {
      EXPECT_EQ(err.rfind("kein unterstütztes Anmeldeverfahren (macOS:", 0), 0u) << err;
    }
  }
}

TEST(RfbClient, SecurityResultAndReasons) {
  struct Case {
    const char* version;
    std::string afterChoice;  // what the server sends after the client chose None
    const char* error;
  };
  const Case cases[] = {
      {"RFB 003.008\n", u32s(1) + u32s(0), "Kennwort falsch oder Zugriff am Gerät abgelehnt"},
      {"RFB 003.008\n", u32s(1) + u32s(6) + "Nein!!", "Nein!!"},
      // 3.7 reads no result after None: the next bytes are ServerInit, here too large.
      {"RFB 003.007\n", u16s(8193) + u16s(8192), "ungültige Bildschirmgröße 8193×8192"},
      {"RFB 003.008\n", u32s(0) + u16s(16385) + u16s(1), "ungültige Bildschirmgröße 16385×1"},
      {"RFB 003.008\n", u32s(0) + u16s(0) + u16s(600), "ungültige Bildschirmgröße 0×600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedServer s([&](Conn& conn, rfbReader& r) {
      conn.write(c.version);
      r.bytes(12);
      conn.write(std::string("\x01\x01", 2));
      r.u8();
      conn.write(c.afterChoice + rfbDefaultPF.wire() + u32s(0));
    });
    EXPECT_EQ(dialError(s.address()), c.error);
    s.result();
  }
}

TEST(RfbClient, ClosedPortNamesTheAddress) {
  // Held, so that no test beside listens there meanwhile.
  const pelkar::testing::HeldPort held;
  const std::string addr = "127.0.0.1:" + std::to_string(held.port());
  std::string err = dialError(addr);
  EXPECT_EQ(err.rfind(addr + " nicht erreichbar – VPN verbunden, Gerät eingeschaltet und "
                             "Fernwartung eingerichtet? (",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.back(), ')');
}

// A client connected to a scripted server of w × h that then runs `updates`.
struct Session {
  std::promise<void> go;
  std::function<void(Conn&, rfbReader&)> updates;
  ScriptedServer server;
  std::unique_ptr<rfbClient> client;
  std::future<void> running;

  Session(uint16_t w, uint16_t h, std::function<void(Conn&, rfbReader&)> u)
      : updates(std::move(u)), server([this, w, h](Conn& c, rfbReader& r) {
          serverUpToInit(c, r, w, h);
          updates(c, r);
        }) {
    client = rfbDialOpt(server.address(), "", seconds(60), rfbPeer{});
    running = std::async(std::launch::async, [this] { client->run(); });
  }
  ~Session() {
    client->Close();
    if (running.valid()) running.wait();
  }
  // Waits for the next complete update.
  rgbaPicture next() {
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (auto p = client->snapshot()) return *p;
      if (running.wait_for(milliseconds(10)) == std::future_status::ready) running.get();
    }
    ADD_FAILURE() << "no update";
    return {};
  }
  std::string runError() {
    try {
      running.get();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

std::string px(const rgbaPicture& p, int x, int y) {
  const uint8_t* d = p.at(x, y);
  return fmt::format("{},{},{},{}", d[0], d[1], d[2], d[3]);
}

TEST(RfbClient, DecodesRawCopyRectAndDesktopSize) {
  std::promise<void> seen;
  Session s(8, 4, [&](Conn& c, rfbReader& r) {
    std::string m = std::string("\x00\x00", 2) + u16s(3);
    // Raw 4 × 1 at (0, 0): blue, green, red, unused per pixel.
    m += rectHeader(0, 0, 4, 1, 0);
    for (int i = 0; i < 4; ++i) m += std::string{char(i), char(10 * i), char(100 + i), 0};
    // The last pixel column is the edge itself: accepted.
    m += rectHeader(7, 3, 1, 1, 0) + std::string("\x01\x02\x03\x00", 4);
    // Overlapping CopyRect: (0,0)-(3,0) onto (1,0); the source as it was.
    m += rectHeader(1, 0, 3, 1, 1) + u16s(0) + u16s(0);
    c.write(m);
    EXPECT_EQ(r.bytes(10).substr(0, 2), std::string("\x03\x01", 2));  // incremental now
    seen.get_future().wait();
    c.write(std::string("\x00\x00", 2) + u16s(1) + rectHeader(0, 0, 1280, 800, -223));
  });
  rgbaPicture p = s.next();
  EXPECT_EQ(px(p, 0, 0), "100,0,0,255");
  EXPECT_EQ(px(p, 1, 0), "100,0,0,255");
  EXPECT_EQ(px(p, 2, 0), "101,10,1,255");
  EXPECT_EQ(px(p, 3, 0), "102,20,2,255");
  EXPECT_EQ(px(p, 7, 3), "3,2,1,255");
  EXPECT_EQ(px(p, 5, 2), "0,0,0,0");
  EXPECT_FALSE(s.client->snapshot());  // nothing new since
  seen.set_value();
  rgbaPicture big = s.next();
  EXPECT_EQ(big.W, 1280);
  EXPECT_EQ(big.H, 800);
  EXPECT_EQ(s.client->size(), std::pair(1280, 800));
}

TEST(RfbClient, RefusesRectanglesOutsideThePicture) {
  struct Case {
    std::string rect;
    const char* error;
  };
  const Case cases[] = {
      {rectHeader(7, 0, 2, 1, 0), "Rechteck außerhalb des Bildschirms"},
      {rectHeader(0, 0, 2, 2, 1) + u16s(7) + u16s(0), "CopyRect außerhalb des Bildschirms"},
      {rectHeader(0, 0, 1, 1, 7), "Kodierung 7 nicht unterstützt"},
      {rectHeader(0, 0, 1, 1, 16) + u32s((64u << 20) + 1), "ZRLE-Daten zu groß"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Session s(8, 4, [&](Conn& conn, rfbReader&) {
      conn.write(std::string("\x00\x00", 2) + u16s(1) + c.rect);
    });
    EXPECT_EQ(s.runError(), c.error);
  }
  Session s(8, 4, [](Conn& conn, rfbReader&) {
    // A long cut text and a bell are consumed; then an unknown message ends the loop.
    conn.write(std::string("\x03\x00\x00\x00", 4) + u32s(5000) + std::string(5000, 'x') + "\x02" +
               "\x09");
  });
  EXPECT_EQ(s.runError(), "unbekannte Servernachricht 9");
}

TEST(RfbClient, CloseEndsRunWithItsOwnKind) {
  Session s(8, 4, [](Conn&, rfbReader&) {});
  std::this_thread::sleep_for(milliseconds(50));
  s.client->Close();
  EXPECT_THROW(s.running.get(), rfbClosed);
}

// The messages the server receives for an input list on a 1024 × 640 screen.
std::string inputBytes(const std::vector<rcEvent>& events, size_t expect) {
  std::promise<std::string> got;
  Session s(1024, 640, [&](Conn&, rfbReader& r) { got.set_value(r.bytes(expect)); });
  s.client->inject(events);
  auto f = got.get_future();
  if (f.wait_for(seconds(60)) != std::future_status::ready) return "timeout";
  return f.get();
}

std::string pointerMsg(uint8_t mask, uint16_t x, uint16_t y) {
  return std::string{5, char(mask)} + u16s(x) + u16s(y);
}
std::string keyMsg(bool down, uint32_t sym) {
  return std::string{4, char(down ? 1 : 0), 0, 0} + u32s(sym);
}

TEST(RfbClient, InputBecomesPointerAndKeyEvents) {
  rcEvent move{"move", 1.0, 0.5};
  rcEvent neg{"move", -0.2, 0.0};
  rcEvent down{"down", 0.5, 0.5};
  down.B = 2;
  rcEvent wheel{"wheel"};
  EXPECT_EQ(inputBytes({move, neg, down, wheel}, 30),
            pointerMsg(0, 1023, 320) + pointerMsg(0, 0, 0) + pointerMsg(4, 512, 320) +
                pointerMsg(4 | 16, 512, 320) + pointerMsg(4, 512, 320));
  rcEvent shift{"key"};
  shift.Key = "Shift";
  shift.Code = "ShiftRight";
  shift.Down = true;
  rcEvent euro{"key"};
  euro.Key = "€";
  rcEvent many{"key"};
  many.Key = "Unidentified";
  rcEvent text{"text"};
  text.Text = "ab";
  EXPECT_EQ(inputBytes({shift, euro, many, text}, 48),
            keyMsg(true, 0xFFE2) + keyMsg(false, 0x010020AC) + keyMsg(true, 'a') +
                keyMsg(false, 'a') + keyMsg(true, 'b') + keyMsg(false, 'b'));
}

// ZRLE straight through the decoder, compressed as a server would.
struct Zrle {
  rfbZrleEncoder enc;
  rfbZrleDecoder dec;
  rgbaPicture img{100, 70};
  void decode(const std::string& raw, int x, int y, int w, int h) {
    dec.feed(enc.compress(raw));
    dec.decode(img, x, y, w, h);
  }
};

std::string cpx(uint8_t r, uint8_t g, uint8_t b) {
  return std::string{char(b), char(g), char(r)};
}

TEST(RfbZrle, TilesInOrderAndEverySubEncoding) {
  Zrle z;
  // 100 × 70 is read as 64 × 64, 36 × 64, 64 × 6, 36 × 6: four solid tiles tell them apart.
  z.decode(
      "\x01" + cpx(1, 0, 0) + "\x01" + cpx(2, 0, 0) + "\x01" + cpx(3, 0, 0) + "\x01" + cpx(4, 0, 0),
      0, 0, 100, 70);
  EXPECT_EQ(px(z.img, 63, 63), "1,0,0,255");
  EXPECT_EQ(px(z.img, 64, 0), "2,0,0,255");
  EXPECT_EQ(px(z.img, 99, 63), "2,0,0,255");
  EXPECT_EQ(px(z.img, 0, 64), "3,0,0,255");
  EXPECT_EQ(px(z.img, 99, 69), "4,0,0,255");

  // Plain run-length (128): runs 514 (255, 255, 3) would pass the 4 × 2 tile's end: cut.
  z.decode("\x80" + cpx(9, 9, 9) + "\x02" + cpx(7, 7, 7) + std::string("\xff\xff\x03", 3), 0, 0, 4,
           2);
  EXPECT_EQ(px(z.img, 0, 0), "9,9,9,255");
  EXPECT_EQ(px(z.img, 2, 0), "9,9,9,255");
  EXPECT_EQ(px(z.img, 3, 0), "7,7,7,255");
  EXPECT_EQ(px(z.img, 3, 1), "7,7,7,255");
  EXPECT_EQ(px(z.img, 4, 0), "1,0,0,255");

  // Packed palette of 3 (2 bits): indices 0, 1, 2, 3; index 3 is beyond and gives entry 0.
  z.decode("\x03" + cpx(10, 0, 0) + cpx(20, 0, 0) + cpx(30, 0, 0) + "\x1b", 0, 0, 4, 1);
  EXPECT_EQ(px(z.img, 0, 0), "10,0,0,255");
  EXPECT_EQ(px(z.img, 1, 0), "20,0,0,255");
  EXPECT_EQ(px(z.img, 2, 0), "30,0,0,255");
  EXPECT_EQ(px(z.img, 3, 0), "10,0,0,255");

  // Palette run-length (130 = 2 entries): entry 1 for 3 pixels, then entry 0 once.
  z.decode("\x82" + cpx(1, 1, 1) + cpx(2, 2, 2) + std::string("\x81\x02\x00", 3), 0, 0, 4, 1);
  EXPECT_EQ(px(z.img, 2, 0), "2,2,2,255");
  EXPECT_EQ(px(z.img, 3, 0), "1,1,1,255");

  // Raw CPIXELs (0).
  z.decode(std::string(1, '\0') + cpx(5, 6, 7) + cpx(8, 9, 10), 0, 0, 2, 1);
  EXPECT_EQ(px(z.img, 1, 0), "8,9,10,255");

  for (uint8_t s : {uint8_t(17), uint8_t(127), uint8_t(129)}) {
    try {
      z.decode(std::string(1, char(s)), 0, 0, 1, 1);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), fmt::format("ZRLE-Unterkodierung {} unbekannt", s));
    }
  }
}

TEST(RfbZrle, TheHostsUpdateDecodesToItsPicture) {
  rgbaPicture pic(1000, 700);
  for (int y = 0; y < 700; ++y) {
    for (int x = 0; x < 1000; ++x) {
      uint8_t* d = pic.at(x, y);
      d[0] = uint8_t(x), d[1] = uint8_t(y), d[2] = uint8_t(x < 500 ? 7 : x ^ y), d[3] = 255;
    }
  }
  rfbZrleEncoder enc;
  int rects = 0;
  std::string msg =
      rfbEncodeUpdate(pic, nullptr, true, false, true, rfbPixelForm(rfbDefaultPF), enc, &rects);
  EXPECT_EQ(rects, 176);
  EXPECT_EQ(uint8_t(msg[2]) << 8 | uint8_t(msg[3]), 176);
  // Walk the rectangles: the last column is 40 wide, the last row 60 high.
  rfbZrleDecoder dec;
  rgbaPicture got(1000, 700);
  size_t pos = 4;
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(msg[at]) << 8 | uint8_t(msg[at + 1])); };
  int lastW = 0, lastH = 0;
  for (int i = 0; i < rects; ++i) {
    const int x = u16(pos), y = u16(pos + 2), w = u16(pos + 4), h = u16(pos + 6);
    EXPECT_EQ(msg.substr(pos + 8, 4), u32s(16));
    const uint32_t n = uint32_t(u16(pos + 12)) << 16 | u16(pos + 14);
    dec.feed(std::string_view(msg).substr(pos + 16, n));
    dec.decode(got, x, y, w, h);
    pos += 16 + n;
    lastW = w, lastH = h;
  }
  EXPECT_EQ(pos, msg.size());
  EXPECT_EQ(lastW, 40);
  EXPECT_EQ(lastH, 60);
  EXPECT_EQ(got.Pix, pic.Pix);
  // Unchanged tiles are left out; one changed pixel sends one tile.
  rgbaPicture next = pic;
  next.at(999, 699)[0] ^= 1;
  EXPECT_EQ(rfbEncodeUpdate(pic, &pic, false, false, true, rfbPixelForm(rfbDefaultPF), enc), "");
  rfbEncodeUpdate(next, &pic, false, false, true, rfbPixelForm(rfbDefaultPF), enc, &rects);
  EXPECT_EQ(rects, 1);
  // After a resize the DesktopSize rectangle comes first, then every tile of the new size.
  rgbaPicture wider(1280, 800);
  rfbEncodeUpdate(wider, &pic, false, true, true, rfbPixelForm(rfbDefaultPF), enc, &rects);
  EXPECT_EQ(rects, 1 + 20 * 13);
  std::string resized =
      rfbEncodeUpdate(wider, &pic, false, true, false, rfbPixelForm(rfbDefaultPF), enc);
  EXPECT_EQ(resized.substr(4, 12), rectHeader(0, 0, 1280, 800, -223));
  EXPECT_EQ(resized.substr(16, 12), rectHeader(0, 0, 64, 64, 0));
  // A solid tile: the header, encoding 16, a length and the compressed 1, blue, green, red.
  rgbaPicture solid(64, 64);
  for (size_t i = 0; i < solid.Pix.size(); i += 4) solid.Pix[i] = 200, solid.Pix[i + 3] = 255;
  rfbZrleEncoder fresh, ref;
  std::string one =
      rfbEncodeUpdate(solid, nullptr, true, false, true, rfbPixelForm(rfbDefaultPF), fresh);
  std::string packed = ref.compress(std::string("\x01\x00\x00\xc8", 4));
  EXPECT_EQ(one.substr(4), rectHeader(0, 0, 64, 64, 16) + u32s(uint32_t(packed.size())) + packed);
}

}  // namespace
}  // namespace rfbclienttest
}  // namespace pelkar
