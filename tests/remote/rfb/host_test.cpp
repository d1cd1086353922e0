#include "remote/rfb/host.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "remote/rfb/client.h"
#include "remote/rfb/fixture.h"
#include "remote/rfb/host_fixture.h"

namespace pelkar {
namespace rfbhosttest {
namespace {

using namespace rfbtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A viewer written out byte by byte.
struct RawViewer {
  std::unique_ptr<Conn> c;
  rfbReader r;
  explicit RawViewer(const std::string& addr) : c(tcpDial(addr, seconds(60))), r(*c, 4096) {
    c->setReadTimeout(seconds(60));
  }
  // Whether the host closed the connection without sending a single byte.
  bool closedSilently() {
    try {
      r.u8();
      return false;
    } catch (const std::exception& e) {
      return rfbIsEOF(e);
    }
  }
  // Version 3.8 (or `version`), the choice of type 2 and the response for `password`.
  void login(std::string_view password, const char* version = "RFB 003.008\n") {
    EXPECT_EQ(r.bytes(12), "RFB 003.008\n");
    c->write(version);
    EXPECT_EQ(r.bytes(3), std::string("\x02\x81\x02", 3));
    c->write(std::string(1, '\x02'));
    c->write(vncEncrypt(password, r.bytes(16)));
  }
  // After login: the result, ClientInit, ServerInit; returns the size.
  std::pair<int, int> init() {
    EXPECT_EQ(r.u32(), 0u);
    c->write(std::string(1, '\x01'));
    const int w = r.u16(), h = r.u16();
    r.skip(16);
    EXPECT_EQ(r.reason(), "Pelkar");
    return {w, h};
  }
};

rfbHostCfg passwordCfg() {
  rfbHostCfg cfg;
  cfg.Password = "pw";
  return cfg;
}

TEST(RfbHost, Type129CarriesThePeerAndViewOnlyInjectsNothing) {
  rfbHostCfg cfg = passwordCfg();
  std::mutex mu;
  std::vector<rfbPeer> peers;
  std::atomic<int> ends{0};
  cfg.OnSession = [&](const rfbPeer& p, std::function<void()>) {
    std::lock_guard lock(mu);
    peers.push_back(p);
    return std::function<void()>([&] { ++ends; });
  };
  TestHost host(cfg);
  rfbPeer peer;
  peer.Tech = "Anna";
  peer.Reason = "Drucker";
  peer.ViewOnly = true;
  {
    auto client = rfbDialOpt(host.address(), "pw", seconds(60), peer);
    auto running = std::async(std::launch::async, [&] { client->run(); });
    std::optional<rgbaPicture> pic;
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (!pic && std::chrono::steady_clock::now() < end) {
      pic = client->snapshot();
      if (!pic) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->W, 1024);
    // The tile grey of the simulated screen, through ZRLE.
    EXPECT_EQ(pic->at(70, 170)[0], 205);
    EXPECT_EQ(pic->at(70, 170)[1], 210);
    EXPECT_EQ(pic->at(70, 170)[2], 218);
    rcEvent down{"down", 0.1, 0.33};
    rcEvent key{"key"};
    key.Key = "a";
    key.Down = true;
    client->inject({down, rcEvent{"move", 0.5, 0.5}, key});
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(host.input.events().empty());
    client->Close();
    EXPECT_THROW(running.get(), rfbClosed);
  }
  ASSERT_TRUE(host.waitLog("Sitzung 127.0.0.1 beendet: vom Techniker beendet"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].Tech, "Anna");
    EXPECT_EQ(peers[0].Reason, "Drucker");
    EXPECT_TRUE(peers[0].ViewOnly);
    EXPECT_EQ(peers[0].IP, "127.0.0.1");
  }
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(host.input.closes, 1);
  // Without view-only the same click reaches the screen and toggles tile 0.
  peer.ViewOnly = false;
  auto client = rfbDialOpt(host.address(), "pw", seconds(60), peer);
  client->inject({rcEvent{"down", 0.1, 0.33}});
  ASSERT_TRUE(host.input.waitEvents(2));
  EXPECT_EQ(host.input.events()[1].T, "down");
  EXPECT_TRUE(host.sim->tiles()[0]);
  // A second viewer while this session runs is closed before the version.
  std::string err;
  try {
    rfbDialOpt(host.address(), "pw", seconds(60), peer);
  } catch (const Error& e) {
    err = e.what();
  }
  EXPECT_EQ(err.rfind("keine Antwort der Gegenstelle (", 0), 0u) << err;
}

std::string dialErr(const std::string& addr, std::string_view pw, std::string_view user = {}) {
  try {
    rfbDialOpt(addr, pw, seconds(60), rfbPeer{}, {}, user);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(RfbHost, AppleRemoteDesktopWithAConfiguredUser) {
  rfbHostCfg cfg;
  cfg.ARDUser = "it";
  cfg.ARDPassword = "geheim";
  TestHost host(cfg);
  {
    auto client = rfbDialOpt(host.address(), "geheim", seconds(60), rfbPeer{}, {}, "it");
    EXPECT_EQ(client->size(), std::pair(1024, 640));
  }
  ASSERT_TRUE(host.waitLog("Sitzung 127.0.0.1 beendet"));
  EXPECT_EQ(dialErr(host.address(), "geheim", std::string(64, 'u')),
            "Benutzername/Kennwort für die Bildschirmfreigabe zu lang (max. 63 Zeichen)");
  ASSERT_TRUE(host.waitLogCount("Sitzung 127.0.0.1 beendet", 2));
  EXPECT_EQ(dialErr(host.address(), "falsch", "it"), "Anmeldung fehlgeschlagen");
}

TEST(RfbHost, RefusalsByVersion) {
  TestHost host(passwordCfg());
  {
    // 3.8 chooses 30 from a host without an Apple user: the reason follows.
    RawViewer v(host.address());
    v.r.bytes(12);
    v.c->write("RFB 003.008\n");
    v.r.bytes(3);
    v.c->write(std::string(1, '\x1e'));
    EXPECT_EQ(v.r.u32(), 1u);
    EXPECT_EQ(v.r.reason(), "Anmeldeverfahren nicht erlaubt");
  }
  ASSERT_TRUE(host.waitLogCount("Sitzung 127.0.0.1 beendet", 1));
  {
    // 3.7 gets the u32 1 alone.
    RawViewer v(host.address());
    v.r.bytes(12);
    v.c->write("RFB 003.007\n");
    v.r.bytes(3);
    v.c->write(std::string(1, '\x1e'));
    EXPECT_EQ(v.r.u32(), 1u);
    EXPECT_TRUE(v.closedSilently());
  }
  ASSERT_TRUE(host.waitLogCount("Sitzung 127.0.0.1 beendet", 2));
  {
    // 3.3 is offered nothing: type 2 and the challenge.
    RawViewer v(host.address());
    v.r.bytes(12);
    v.c->write("RFB 003.003\n");
    EXPECT_EQ(v.r.u32(), 2u);
    EXPECT_EQ(v.r.bytes(16).size(), 16u);
  }
  ASSERT_TRUE(host.waitLogCount("Sitzung 127.0.0.1 beendet", 3));
  {
    // A type-129 message of 4097 bytes is refused before its JSON is read.
    RawViewer v(host.address());
    v.r.bytes(12);
    v.c->write("RFB 003.008\n");
    v.r.bytes(3);
    v.c->write(std::string(1, '\x81'));
    v.r.bytes(16);
    v.c->write(u16s(4097));
    EXPECT_EQ(v.r.u32(), 1u);
    EXPECT_EQ(v.r.u32(), 21u);
    EXPECT_EQ(v.r.bytes(21), "Anmeldedaten zu groß");
  }
}

TEST(RfbHost, LocksOutAfterFiveFailuresForFifteenMinutes) {
  rfbHostCfg cfg = passwordCfg();
  std::atomic<int64_t> now{1'000'000};
  cfg.Clock = [&] { return Time::fromUnix(now); };
  TestHost host(cfg);
  for (int i = 0; i < 5; ++i) {
    RawViewer v(host.address());
    v.login("falsch");
    EXPECT_EQ(v.r.u32(), 1u) << i;  // the fifth is still answered
    EXPECT_EQ(v.r.reason(), "Anmeldung fehlgeschlagen");
    ASSERT_TRUE(host.waitLogCount("Sitzung 127.0.0.1 beendet: Anmeldung fehlgeschlagen", i + 1));
    now += 60;
  }
  {
    RawViewer v(host.address());
    EXPECT_TRUE(v.closedSilently());
  }
  EXPECT_TRUE(host.waitLog("Verbindung von 127.0.0.1 gesperrt (zu viele Fehlversuche)"));
  // 15 minutes after the oldest failure the address is admitted again.
  now = 1'000'000 + 900;
  RawViewer v(host.address());
  EXPECT_EQ(v.r.bytes(12), "RFB 003.008\n");
}

TEST(RfbHost, SecondViewerAndAllowList) {
  {
    rfbHostCfg cfg = passwordCfg();
    std::promise<std::function<void()>> endFn;
    cfg.OnSession = [&](const rfbPeer&, std::function<void()> end) {
      endFn.set_value(std::move(end));
      return std::function<void()>([] {});
    };
    TestHost host(cfg);
    auto client = rfbDialOpt(host.address(), "pw", seconds(60), rfbPeer{});
    RawViewer second(host.address());
    EXPECT_TRUE(second.closedSilently());
    EXPECT_TRUE(host.waitLog("Verbindung von 127.0.0.1 abgewiesen (Sitzung läuft bereits)"));
    // The device side ends the session through the function it was given.
    endFn.get_future().get()();
    EXPECT_TRUE(host.waitLog("Sitzung 127.0.0.1 beendet: vom Benutzer beendet"))
        << ::testing::PrintToString(host.log());
  }
  rfbHostCfg cfg = passwordCfg();
  cfg.Allow = parseCIDRs("10.0.0.0/8");
  TestHost host(cfg);
  RawViewer v(host.address());
  EXPECT_TRUE(v.closedSilently());
  EXPECT_TRUE(host.waitLog("Verbindung von 127.0.0.1 abgewiesen (nicht in der Freigabeliste)"));
}

TEST(RfbHost, ConsentRefusedOrAbandoned) {
  rfbHostCfg cfg = passwordCfg();
  cfg.Consent = true;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> wait{false};
  std::atomic<bool> asked{false};
  cfg.AskConsent = [&](const rfbPeer&, std::stop_token cancel) {
    if (!wait) return false;
    asked = true;
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (!cancel.stop_requested() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    cancelled = cancel.stop_requested();
    return false;
  };
  TestHost host(cfg);
  {
    RawViewer v(host.address());
    v.login("pw");
    EXPECT_EQ(v.r.u32(), 1u);
    EXPECT_EQ(v.r.u32(), 42u);
    EXPECT_EQ(v.r.bytes(42), "Der Benutzer hat die Fernwartung abgelehnt");
  }
  EXPECT_TRUE(host.waitLog("Zugriff von 127.0.0.1 () vom Benutzer abgelehnt"));
  ASSERT_TRUE(host.waitLogCount("Sitzung 127.0.0.1 beendet", 1));
  wait = true;
  {
    RawViewer v(host.address());
    v.login("pw");
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (!asked && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(asked);
  }  // the viewer hangs up during the question
  EXPECT_TRUE(host.waitLog("Sitzung 127.0.0.1 beendet: Anfrage vom Techniker abgebrochen"));
  EXPECT_TRUE(cancelled);
}

TEST(RfbHost, PointerMasksAndPixelFormats) {
  TestHost host(passwordCfg());
  {
    RawViewer v(host.address());
    v.login("pw");
    EXPECT_EQ(v.init(), std::pair(1024, 640));
    for (uint8_t mask : {8, 8, 0}) {
      v.c->write(std::string{5, char(mask)} + u16s(1023) + u16s(0));
    }
    ASSERT_TRUE(host.input.waitEvents(4));
    std::this_thread::sleep_for(milliseconds(100));
    std::vector<rcEvent> got = host.input.events();
    int wheels = 0;
    for (const rcEvent& e : got) {
      if (e.T == "wheel") {
        ++wheels;
        EXPECT_EQ(e.D, -100);
      } else {
        EXPECT_EQ(e.T, "move");
        EXPECT_EQ(e.X, 1.0);
      }
    }
    EXPECT_EQ(wheels, 1);
    EXPECT_EQ(got.size(), 4u);
    // A 32-bit big-endian format is taken; Raw (no SetEncodings) then sends it in that order.
    rfbPF be = rfbDefaultPF;
    be.BigEndian = true;
    v.c->write(std::string(4, '\0') + be.wire());
    v.c->write(std::string("\x03\x00", 2) + u16s(0) + u16s(0) + u16s(1024) + u16s(640));
    EXPECT_EQ(v.r.u8(), 0);
    v.r.skip(1);
    EXPECT_EQ(v.r.u16(), 160u);  // every 64 × 64 tile of 1024 × 640
    EXPECT_EQ(v.r.bytes(12), rectHeader(0, 0, 64, 64, 0).substr(0, 12));
    // Pixel (0, 0): the top bar (236, 236, 236) as 0, red, green, blue.
    EXPECT_EQ(v.r.bytes(4), std::string("\x00\xec\xec\xec", 4));
    v.r.skip(64 * 64 * 4 - 4);
    // 16 bits per pixel ends the session.
    rfbPF small = rfbDefaultPF;
    small.BPP = 16;
    v.c->write(std::string(4, '\0') + small.wire());
    // Waited for with the viewer still connected: closing it with unread updates would reset
    // the connection before the host reads the message.
    EXPECT_TRUE(host.waitLog(
        "Sitzung 127.0.0.1 beendet: Pixelformat nicht unterstützt (nur 32 Bit Echtfarbe)"));
  }
}

}  // namespace
}  // namespace rfbhosttest
}  // namespace pelkar
