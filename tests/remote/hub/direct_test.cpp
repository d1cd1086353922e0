// Direct sessions driven against our own RFB host on a loopback port (the real peer of the RFB
// client), the customer's set-up, the script texts under bash, and the host program's
// arguments, configuration file and log.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/tcp.h"
#include "hub_fixture.h"
#include "remote/hub/audit.h"
#include "remote/hub/direct.h"
#include "remote/hub/host_program.h"
#include "remote/rfb/host_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

using rfbtest::TestHost;

class DirectTest : public RcTest {
 protected:
  void SetUp() override {
    RcTest::SetUp();
    app_->store().Write([&](Tx& tx) {
      tx.Secrets()["vnc:" + orgA] = "Kenn-123";
      tx.Mut(pcA)->P["ipAddress"] = "127.0.0.1";
    });
  }

  static rfbHostCfg hostCfg(const std::string& pw = "Kenn-123") {
    rfbHostCfg c;
    c.Password = pw;
    return c;
  }
  static std::string portOf(const TestHost& h) {
    return h.address().substr(h.address().rfind(':') + 1);
  }
  Reply direct(const Json& body, const Perm* p = nullptr) {
    return console(hRcDirect, p ? *p : tech, "POST", "", body);
  }
  // The session's state once it is one of `states`; waits up to 60 s.
  std::string waitState(const std::string& sid, std::initializer_list<std::string> states) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(hub().mu);
        auto it = hub().sessions.find(sid);
        if (it != hub().sessions.end()) {
          for (const std::string& s : states) {
            if (it->second->State == s) return s;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  std::shared_ptr<rcSession> session(const std::string& sid) {
    std::lock_guard lock(hub().mu);
    return hub().sessions.at(sid);
  }
  int audits(const std::string& sid) {
    std::lock_guard lock(trail->mu);
    return trail->audits[sid];
  }
};

TEST_F(DirectTest, DevicePicturesInputAndOneAuditAtTheEnd) {
  TestHost host(hostCfg());
  const Reply r =
      direct({{"device", pcA}, {"port", std::stoi(portOf(host))}, {"reason", "Drucker prüfen"}});
  ASSERT_EQ(r.code, 200) << r.raw;
  EXPECT_EQ(r.body["direct"], true);
  EXPECT_EQ(r.body["computer"], "PC-01");
  EXPECT_EQ(r.body["user"], "anna");
  const std::string sid = r.body["sid"];
  ASSERT_EQ(waitState(sid, {"active", "ended"}), "active") << session(sid)->EndReason;
  // A picture arrives and the session keeps its framebuffer's size.
  // The session's worker sets its fields under the hub's lock.
  auto framed = [&] {
    std::lock_guard lock(hub().mu);
    return bool(hub().sessions.at(sid)->frame);
  };
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !framed() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard lock(hub().mu);
    const rcSession& s = *hub().sessions.at(sid);
    ASSERT_TRUE(s.frame);
    EXPECT_EQ(s.frame->substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(s.W, 1024);
    EXPECT_EQ(s.H, 640);
    EXPECT_EQ(s.OS, "Windows (direkt, 127.0.0.1)");
    EXPECT_EQ(s.OrgID, orgA);
  }
  EXPECT_EQ(app_->store().Read([&](const Tx& tx) { return tx.Get(pcA)->S("rcHost"); }),
            "127.0.0.1");
  const Reply in = console(hRcInput, tech, "POST", sid,
                           Json{{"events", Json::array({{{"t", "text"}, {"text", "Hallo"}}})}});
  EXPECT_EQ(in.code, 200) << in.raw;
  ASSERT_TRUE(host.input.waitEvents(10));  // five characters pressed and released
  EXPECT_EQ(host.sim->typed(), "Hallo");
  const auto starts = logged("rc.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Detail,
            "PC-01 direkt (127.0.0.1) – ansehen und steuern – Grund: Drucker prüfen");
  EXPECT_EQ(console(hRcEnd, tech, "POST", sid).code, 200);
  // The host sees its session closed once the pump and the picture loop notice the end.
  {
    std::unique_lock lock(host.input.mu);
    EXPECT_TRUE(host.input.cv.wait_for(lock, std::chrono::seconds(60),
                                       [&] { return host.input.closes == 1; }));
  }
  EXPECT_EQ(audits(sid), 1);
}

TEST_F(DirectTest, EndingReasonsOfTheDeviceSide) {
  {
    TestHost host(hostCfg("anderes"));
    const Reply r =
        direct({{"device", pcA}, {"port", std::stoi(portOf(host))}, {"reason", "Drucker prüfen"}});
    const std::string sid = r.body["sid"];
    ASSERT_EQ(waitState(sid, {"ended"}), "ended");
    // Our host names the refusal itself (RFB 3.8), and the client passes its words on.
    EXPECT_EQ(session(sid)->EndReason, "Anmeldung fehlgeschlagen");
    EXPECT_EQ(audits(sid), 1);
  }
  std::string sid;
  {
    TestHost host(hostCfg());
    sid = direct({{"device", pcA}, {"port", std::stoi(portOf(host))}, {"reason", "Drucker prüfen"}})
              .body["sid"];
    ASSERT_EQ(waitState(sid, {"active", "ended"}), "active");
  }  // the host goes away under the session
  ASSERT_EQ(waitState(sid, {"ended"}), "ended");
  EXPECT_EQ(session(sid)->EndReason.rfind("Verbindung getrennt", 0), 0u) << session(sid)->EndReason;
  EXPECT_EQ(audits(sid), 1);
}

TEST_F(DirectTest, TheTechnicianEndsADialThatWaitsForTheDevice) {
  // The dial would wait far longer than this test does: only the end can stop it.
  hub().directDialTimeout = std::chrono::hours(1);
  // A peer that accepts and says nothing, as a host whose user is still being asked.
  TcpListener silent("127.0.0.1:0");
  std::unique_ptr<Conn> held;
  std::thread accepter([&] {
    try {
      held = silent.accept();
    } catch (const Error&) {
    }
  });
  const std::string port = silent.address().substr(silent.address().rfind(':') + 1);
  const std::string sid = direct({{"org", orgA},
                                  {"host", "127.0.0.1"},
                                  {"port", std::stoi(port)},
                                  {"reason", "Drucker prüfen"}})
                              .body["sid"];
  accepter.join();
  EXPECT_EQ(waitState(sid, {"consent"}), "consent");
  EXPECT_EQ(console(hRcEnd, tech, "POST", sid).code, 200);
  // The watcher aborts the dial at its next round: the peer sees its connection closed.
  std::string got;
  char b[16];
  held->setReadTimeout(std::chrono::seconds(60));
  size_t n = 1;
  try {
    while (n > 0) {
      n = held->read(b, sizeof b);
      got.append(b, n);
    }
  } catch (const Error& e) {
    EXPECT_NE(e.code(), std::errc::timed_out) << "die Verbindung blieb offen";
    n = 0;
  }
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(session(sid)->EndReason, "Vom Techniker beendet");
  EXPECT_EQ(audits(sid), 1);
  silent.close();
}

TEST_F(DirectTest, RefusedStarts) {
  Perm other = tech;
  other.Orgs = {orgB};
  const std::string noPw =
      "Für diesen Kunden ist noch kein Fernwartungskennwort hinterlegt "
      "(Fernwartung › Direkte Fernwartung)";
  struct Case {
    Json body;
    const Perm* who;
    int code;
    std::string error;
  } cases[] = {
      {"[1]", nullptr, 400, "ungültige Anfrage"},
      {{{"host", 5}}, nullptr, 400, "ungültige Anfrage"},
      {{{"port", "5900"}}, nullptr, 400, "ungültige Anfrage"},
      {{{"device", pcB}, {"reason", "Drucker prüfen"}}, nullptr, 404, "Gerät nicht gefunden"},
      {{{"device", "fehlt"}, {"reason", "Drucker prüfen"}}, nullptr, 404, "Gerät nicht gefunden"},
      {{{"device", orgA}, {"reason", "Drucker prüfen"}}, nullptr, 404, "Gerät nicht gefunden"},
      // A device of another customer than the given "org" is judged by its own customer.
      {{{"device", pcA}, {"org", orgB}, {"reason", "Drucker prüfen"}},
       &other,
       404,
       "Gerät nicht gefunden"},
      {{{"org", orgB}, {"host", "10.0.0.1"}, {"reason", "Drucker prüfen"}},
       nullptr,
       404,
       "Kunde nicht gefunden"},
      // Without a customer nothing judges the start: only who sees every customer may.
      {{{"host", "10.0.0.1"}, {"password", "x"}, {"reason", "Drucker prüfen"}},
       nullptr,
       404,
       "Kunde nicht gefunden"},
      {{{"org", orgA}, {"reason", "x"}},
       nullptr,
       400,
       "Bitte den Grund der Fernwartung angeben (mind. 5 Zeichen)"},
      {{{"org", orgA}, {"reason", "Drucker prüfen"}},
       nullptr,
       400,
       "Bitte IP-Adresse oder Rechnernamen angeben"},
      {{{"org", orgB}, {"host", "10.0.0.1"}, {"reason", "Drucker prüfen"}}, &other, 400, noPw},
  };
  for (const Case& c : cases) {
    const Reply r =
        direct(c.body.is_string() ? Json::parse(c.body.get<std::string>()) : c.body, c.who);
    EXPECT_EQ(r.code, c.code) << c.body.dump() << " " << r.raw;
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  Perm reader = tech;
  reader.Profiles = {"analyst"};
  EXPECT_EQ(direct({{"org", orgA}}, &reader).code, 403);
  // Only the policy's refusal is logged, with the host when there is no computer name.
  const auto denied = logged("rc.denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Detail, ": Bitte den Grund der Fernwartung angeben (mind. 5 Zeichen)");
  std::lock_guard lock(hub().mu);
  EXPECT_TRUE(hub().sessions.empty());
}

TEST_F(DirectTest, IPv6HostsAreBracketedAndPortZeroIs5900) {
  const std::string sid =
      direct({{"org", orgA}, {"host", " fe80::1 "}, {"port", 0}, {"reason", "Drucker prüfen"}})
          .body["sid"];
  ASSERT_EQ(waitState(sid, {"ended"}), "ended");
  EXPECT_EQ(session(sid)->EndReason.rfind("[fe80::1]:5900 nicht erreichbar", 0), 0u)
      << session(sid)->EndReason;
  EXPECT_EQ(session(sid)->Computer, "fe80::1");
}

TEST_F(DirectTest, AMacNeedsTheUnattendedApproval) {
  TestHost host(hostCfg());
  std::string mac;
  app_->store().Write([&](Tx& tx) {
    mac = add(tx, "MobileDevice",
              {{"displayName", "Mac-1"}, {"platform", "macOS 14"}, {"ipAddress", "127.0.0.1"}},
              {{"org", {orgA}}})
              ->ID;
  });
  const Json body{{"device", mac}, {"port", std::stoi(portOf(host))}, {"reason", "Drucker prüfen"}};
  const Reply refused = direct(body);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.error().rfind("Unbeaufsichtigter Zugriff ist für Bäckerei Korn", 0), 0u)
      << refused.raw;
  setPolicy(orgA, {{"enabled", true},
                   {"requireReason", true},
                   {"requireMFA", true},
                   {"allowControl", true},
                   {"unattended", true},
                   {"unattendedBy", "Frau Korn, GF"},
                   {"unattendedUntil", "2027-06-30"}});
  // The module's own audit this time: the record must say who accepted the session.
  rcAuditor& auditor = *app_->attached().find<rcAuditHolder>()->auditor;
  hub().trail = app_->attached().find<rcAuditHolder>()->auditor;
  const Reply ok = direct(body);
  ASSERT_EQ(ok.code, 200) << ok.raw;
  const std::string sid = ok.body["sid"];
  EXPECT_TRUE(session(sid)->unattended);
  EXPECT_EQ(session(sid)->OS, "macOS 14 (direkt, 127.0.0.1)");
  EXPECT_EQ(
      logged("rc.start").back().Detail,
      "Mac-1 direkt (127.0.0.1) – ansehen und steuern, unbeaufsichtigt – Grund: Drucker prüfen");
  ASSERT_EQ(waitState(sid, {"active", "ended"}), "active");
  console(hRcEnd, tech, "POST", sid);
  auditor.drain();
  const std::vector<std::string> consent = app_->store().Read([&](const Tx& tx) {
    std::vector<std::string> out;
    for (const Obj* o : tx.Live("RemoteSession")) out.push_back(o->S("consent"));
    return out;
  });
  EXPECT_EQ(consent, std::vector<std::string>{"unbeaufsichtigt (Freigabe des Kunden)"});
}

// The device's pictures go to the recording by the hub's queue, as a helper's do: the end,
// coming while that queue is held up, still finds the picture before it.
TEST_F(DirectTest, ARecordedSessionKeepsThePicturesBeforeItsEnd) {
  setPolicy(orgA, Json{{"record", true}, {"retentionDays", 30}});
  rcAuditor& auditor = *app_->attached().find<rcAuditHolder>()->auditor;
  hub().trail = app_->attached().find<rcAuditHolder>()->auditor;
  TestHost host(hostCfg());
  const std::string sid =
      direct({{"device", pcA}, {"port", std::stoi(portOf(host))}, {"reason", "Drucker prüfen"}})
          .body["sid"];
  ASSERT_EQ(waitState(sid, {"active", "ended"}), "active");
  HeldHubThread busy(hub());
  {
    // The next picture after the hold is queued behind it.
    const std::shared_ptr<rcSession> s = session(sid);
    std::unique_lock lock(s->pictureMu);
    const int64_t seq = s->frameSeq;
    s->pictureCond.wait(lock, [&] { return s->frameSeq > seq; });
  }
  EXPECT_EQ(console(hRcEnd, tech, "POST", sid).code, 200);
  busy.release();
  auditor.drain();
  const int64_t frames = app_->store().Read([&](const Tx& tx) {
    const auto live = tx.Live("RemoteSession");
    return live.empty() ? int64_t(-1) : live.front()->I("recordingFrames");
  });
  EXPECT_EQ(frames, 1);
}

TEST_F(DirectTest, TheServersStopEndsRunningSessions) {
  auto host = std::make_unique<TestHost>(hostCfg());
  const std::string sid =
      direct({{"device", pcA}, {"port", std::stoi(portOf(*host))}, {"reason", "Drucker prüfen"}})
          .body["sid"];
  ASSERT_EQ(waitState(sid, {"active", "ended"}), "active");
  std::shared_ptr<rcSession> s = session(sid);
  app_->attached().clear();  // what the App's end does, direct sessions first
  EXPECT_EQ(s->State, "ended");
  EXPECT_EQ(audits(sid), 1);
  app_.reset();
}

TEST_F(DirectTest, ConfigurationSaveAndRead) {
  Perm admin = tech;
  admin.Profiles = {"admin"};
  auto save = [&](Json change, const Perm* who = nullptr) {
    Json body{{"org", orgB}, {"allow", " 10.8.0.0/24 "}, {"port", 70000}, {"consent", true}};
    if (change.is_object()) body.update(change);
    return console(hRcDirectConfigSave, who ? *who : admin, "POST", "", body);
  };
  const Reply ok = save({{"server", "http://10.8.0.1:8080/"}});
  ASSERT_EQ(ok.code, 200) << ok.raw;
  Request q = makeRequest("GET", "/api/rc/direct/config?org=" + orgB, {}, "");
  ResponseRecorder w;
  hRcDirectConfig(*app_, w, q, admin);
  const Json cfg = parseJson(w.body());
  EXPECT_EQ(cfg["allow"], "10.8.0.0/24");
  EXPECT_EQ(cfg["port"], "5900");
  EXPECT_EQ(cfg["server"], "http://10.8.0.1:8080");
  EXPECT_EQ(cfg["consent"], true);
  const std::string pw = cfg["password"];
  EXPECT_EQ(pw.size(), 8u);
  EXPECT_EQ(pw.find_first_not_of(kVncAlphabet), std::string::npos);
  EXPECT_EQ(orgVNCPassword(*app_, orgB, false), pw);
  // Saving again keeps the password; rotating replaces it.
  ASSERT_EQ(save({}).code, 200);
  EXPECT_EQ(orgVNCPassword(*app_, orgB, false), pw);
  ASSERT_EQ(save({{"rotate", true}}).code, 200);
  EXPECT_NE(orgVNCPassword(*app_, orgB, false), pw);
  struct Bad {
    Json change;
    int code;
    std::string error;
  } bad[] = {
      {{{"allow", "10.0.0.300"}}, 400, "ungültiges Netz \"10.0.0.300/32\""},
      {{{"allow", " "}},
       400,
       "Bitte das Netz des Dienstleister-VPN angeben (z. B. 10.8.0.0/24) – nur von dort sind "
       "Verbindungen erlaubt."},
      {{{"server", "ftp://x"}},
       400,
       "Adresse für Geräte ungültig (Beispiel: http://10.8.0.1:8080)"},
      {{{"consent", false}},
       400,
       "Ohne Annahme durch den Benutzer (unbeaufsichtigt) nur mit gültiger Freigabe des Kunden – "
       "zuerst in der Fernwartungsrichtlinie hinterlegen (BSI OPS.1.2.5.A2)"},
      {{{"org", pcA}}, 404, "Kunde nicht gefunden"},
      {{{"port", "5900"}}, 400, "ungültige Anfrage"},
  };
  for (const Bad& b : bad) {
    const Reply r = save(b.change);
    EXPECT_EQ(r.code, b.code) << b.change.dump() << r.raw;
    EXPECT_EQ(r.error(), b.error) << b.change.dump();
  }
  Perm limited = tech;
  limited.Profiles = {"advop"};
  EXPECT_EQ(save({}, &limited).error(), "Kunde nicht gefunden");
  limited.Profiles = {"incident"};
  EXPECT_EQ(save({}, &limited).code, 403);
  // An approved customer may go without the user's acceptance.
  setPolicy(orgB, {{"enabled", true},
                   {"unattended", true},
                   {"unattendedBy", "Herr Wurst"},
                   {"unattendedUntil", "2099-01-01"}});
  ASSERT_EQ(save({{"consent", false}}).code, 200);
  EXPECT_TRUE(app_->store().Read([&](const Tx& tx) { return tx.Get(orgB)->B("rcUnattended"); }));
  const auto events = logged("rc.policy");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Detail,
            "Direkte Fernwartung eingerichtet: Netz  10.8.0.0/24 , Annahme durch Benutzer: false");
}

TEST(DirectScripts, ValuesStayLiteralInBashAndCommentsStayOneLine) {
  TempDir dir;
  rcScriptCfg c;
  c.customer = "Kunde 'A'\n$(touch " + dir.file("pwned") + ")";
  c.date = "16.12.2026";
  c.allow = "10.8.0.0/24 10.9.0.1";
  c.password = "a'b$(x)`y`";
  c.server = "http://10.8.0.1:8080/x'$(y)";
  c.exeSHA256 = std::string(64, 'a');
  const std::string mac = rcMacScript(c);
  EXPECT_EQ(mac.find('\r'), std::string::npos);
  EXPECT_NE(mac.find("# Kunde: Kunde 'A' $(touch "), std::string::npos);
  // The two values, run through bash as the script sets them, come out as given.
  const size_t pw = mac.find("\nPW=") + 1;
  const std::string lines = mac.substr(pw, mac.find('\n', mac.find("\nALLOW=") + 1) - pw);
  writeFileAtomic(dir.file("v.sh"), lines + "\nprintf '%s|%s' \"$PW\" \"$ALLOW\"\n");
  EXPECT_EQ(runTool("bash " + dir.file("v.sh")).out, c.password + "|" + c.allow);
  EXPECT_NE(::access(dir.file("pwned").c_str(), F_OK), 0);

  const std::string win = rcWindowsScript(c);
  ASSERT_EQ(win.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(win.find("$Server = 'http://10.8.0.1:8080/x''$(y)'   #"), std::string::npos);
  EXPECT_NE(win.find("$Pw = 'a''b$(x)`y`'\r\n"), std::string::npos);
  EXPECT_NE(win.find("# Kunde: Kunde 'A' $(touch "), std::string::npos);
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < win.size(); ++i) {
    if (win[i] == '\n') {
      ++lf;
      crlf += i > 0 && win[i - 1] == '\r';
    }
  }
  EXPECT_EQ(lf, crlf);
  EXPECT_EQ(win.substr(win.size() - 2), "\r\n");
  // The download is checked before anything is installed.
  EXPECT_LT(win.find("Get-FileHash"), win.find("Move-Item"));
  EXPECT_LT(win.find("Get-FileHash"), win.find("Stop-ScheduledTask"));
  EXPECT_NE(win.find("Prüfsumme des Programms stimmt nicht – Einrichtung abgebrochen"),
            std::string::npos);
}

TEST(DirectScripts, PowerShellLiterals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"}, {"abc", "'abc'"}, {"it's", "'it''s'"}, {"$(x)", "'$(x)'"}, {"''", "''''''"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(psQuote(in), want) << in;
}

// The frame loop scales every snapshot into one kept buffer: whatever the buffer held before,
// the result is scaleDown's, pixel for pixel.
TEST(ScaleDownInto, MatchesScaleDownInAKeptBuffer) {
  rgbaPicture p(37, 23);
  for (size_t i = 0; i < p.Pix.size(); ++i) p.Pix[i] = uint8_t(i * 31 + 7);
  rgbaPicture kept(64, 64);
  std::fill(kept.Pix.begin(), kept.Pix.end(), uint8_t(0xAB));
  for (int w : {36, 10, 1, 20}) {
    ASSERT_TRUE(scaleDownInto(p, w, kept)) << w;
    const rgbaPicture want = scaleDown(p, w);
    EXPECT_EQ(std::make_pair(kept.W, kept.H), std::make_pair(want.W, want.H)) << w;
    EXPECT_EQ(kept.Pix, want.Pix) << w;
  }
  const rgbaPicture before = kept;
  EXPECT_FALSE(scaleDownInto(p, 37, kept));
  EXPECT_EQ(kept.Pix, before.Pix);
}

TEST(VncPassword, EightCharactersOfTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    const std::string pw = vncPassword();
    ASSERT_EQ(pw.size(), 8u);
    EXPECT_EQ(pw.find_first_not_of(kVncAlphabet), std::string::npos) << pw;
    seen.insert(pw.begin(), pw.end());
  }
  EXPECT_EQ(kVncAlphabet.size(), 57u);
  EXPECT_GT(seen.size(), 50u);  // uniform draws reach nearly every character
}

TEST(HostProgram, ArgumentsAndConfigurationFile) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    int64_t port;
    std::string allow, password;
    bool consent;
  } cases[] = {
      {{"-port", "6000", "--allow", "10.8.0.0/24", "--password", "x"},
       "",
       6000,
       "10.8.0.0/24",
       "x",
       false},
      {{"--consent=true", "--port=7000", "--consent"}, "", 5900, "", "", true},
      {{"--consent=true"}, "", 5900, "", "", false},
      {{"---port", "abc"}, "", 0, "", "", false},
      {{"--port", "+42"}, "", 42, "", "", false},
      {{"--port"}, "", 5900, "", "", false},
      {{"--port", "6000"}, "port = 5901\nallow=1.2.3.4\n", 6000, "1.2.3.4", "", false},
      {{"--consent"}, "consent=0\n", 5900, "", "", false},
      {{},
       "port=5901\r\nallow=10.8.0.0/24, 10.9.0.0/16\r\nconsent=1\r\npassword=a=b \r\n",
       5901,
       "10.8.0.0/24, 10.9.0.0/16",
       "a=b",
       true},
      {{}, "consent=true\nPort=1\nport=x\n# port=3\npassword=p\npassword=q\n", 0, "", "q", true},
      {{}, "consent=yes\n\n=\nallow\n", 5900, "", "", false},
  };
  for (const Case& c : cases) {
    rfbHostArgs a = hostArgs(c.args);
    applyHostCfg(c.file, a);
    EXPECT_EQ(a.port, c.port) << c.file;
    EXPECT_EQ(a.allow, c.allow) << c.file;
    EXPECT_EQ(a.password, c.password) << c.file;
    EXPECT_EQ(a.consent, c.consent) << c.file;
  }
  EXPECT_EQ(hostArgs({"--config", "/x/host.cfg"}).config, "/x/host.cfg");
  const std::pair<std::string, std::optional<int64_t>> nums[] = {
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"", std::nullopt},
      {"+-5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [text, want] : nums) EXPECT_EQ(hostAtoi(text), want) << text;
}

TEST(HostProgram, ExitCodesAndTheLogFile) {
  TempDir dir;
  ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
  EXPECT_EQ(runRfbHost({"--config", dir.file("fehlt.cfg")}), 1);
  EXPECT_EQ(runRfbHost({"--allow", "10.8.0.0/24"}), 2);
  EXPECT_EQ(runRfbHost({"--allow", "", "--password", "x"}), 2);
  EXPECT_EQ(runRfbHost({"--allow", "10.0.0.300", "--password", "x"}), 2);
  // A port that is taken is logged and ends with 1.
  TcpListener taken("0.0.0.0:0");
  EXPECT_EQ(runRfbHost({"--port", std::to_string(taken.port()), "--allow", "127.0.0.1",
                        "--password", "x"}),
            1);
  const std::string log = readFile(hostLogPath());
  EXPECT_NE(log.find("  Port " + std::to_string(taken.port()) + " nicht verfügbar: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[19], ' ');
  struct stat st {};
  ASSERT_EQ(::stat(hostLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("cache/Pelkar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace pelkar::testing
