// Sessions inside one gateway process, with the gateway's clock moved instead of waiting: the
// watchdog's limits (never at the limit, on the first look past it), its own thread, the
// purge's retry of a recording it could not remove, the viewer queue's wait, and a paused
// session taken up again when its device comes back over a real agent link.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/http.h"
#include "remote/gateway/recording.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"
#include "remote/gateway/state_format.h"
#include "support/mem_conn.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

// How long a wait for something that must happen may take: only a fault uses it up.
constexpr milliseconds kLimit = seconds(60);

// Polls `f` until it holds, failing the test when it still does not after kLimit.
template <class F>
void waitFor(F f) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!f() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(f());
}

struct Gw {
  TempDir tmp;
  rgwEnv env;
  std::unique_ptr<rgw> g;
  std::atomic<int64_t> offsetMs{0};
  const Time base = Time::fromUnix(1'750'000'000);
  Gw() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
    g = newRgw(tmp.file("data"), std::string(40, 's'), env);
    g->clock = [this] { return base.add(milliseconds(offsetMs.load())); };
  }
  void at(milliseconds d) { offsetMs = d.count(); }
  std::shared_ptr<rgwSession> session(const std::string& sid, const std::string& state) {
    auto s = std::make_shared<rgwSession>();
    s->ID = sid;
    s->Device = "dev1";
    s->State = state;
    s->Created = base;
    s->MaxMin = 120;
    s->viewerCtl = std::make_shared<rgwQueue>(64);
    s->viewerOut = std::make_shared<rgwFrameQueue>(3);
    std::lock_guard lock(g->mu);
    g->sessions[sid] = s;
    return s;
  }
  std::string log() {
    try {
      return g->fs().readFile(g->path("gateway.log"));
    } catch (const std::exception&) {
      return "";
    }
  }
  void online(const std::string& id) {
    auto a = std::make_shared<rgwAgent>();
    a->ws = std::make_shared<wsConn>(
        std::make_unique<testing::MemConn>(std::make_shared<testing::MemWire>()), false);
    std::lock_guard lock(g->mu);
    g->agents[id] = a;
  }
};

TEST(GatewaySessions, WatchdogEndsPastItsLimitsOnly) {
  struct Case {
    const char* name;
    const char* state;
    bool paused, viewer, online, viewerSeen;
    int64_t idleMin;
    milliseconds at;     // when the watchdog looks, from Created (= Started = PausedAt = ...)
    const char* result;  // nullptr: still running
    const char* detail;
  };
  const milliseconds m1{1};
  const Case cases[] = {
      {"pending at 90 s", "pending", false, false, true, false, 0, seconds(90), nullptr, ""},
      {"pending past 90 s", "pending", false, false, true, false, 0, seconds(90) + m1,
       "keine-antwort", "keine Antwort am Gerät"},
      {"active at max", "active", false, true, true, false, 0, std::chrono::minutes(120), nullptr,
       ""},
      {"active past max", "active", false, true, true, false, 0, std::chrono::minutes(120) + m1,
       "zeitlimit", "Höchstdauer erreicht"},
      {"paused past max", "active", true, true, true, false, 0, std::chrono::minutes(120) + m1,
       "gerät-getrennt", "Wiederverbindung nicht erfolgt"},
      {"idle limit 0", "active", false, true, true, false, 0, std::chrono::minutes(100), nullptr,
       ""},
      {"idle past limit", "active", false, true, true, false, 5, std::chrono::minutes(5) + m1,
       "inaktiv", "keine Eingabe"},
      {"viewer never at 25 s", "active", false, false, true, false, 0, seconds(25), nullptr, ""},
      {"viewer never past 25 s", "active", false, false, true, false, 0, seconds(25) + m1,
       "techniker-beendet", "Viewer nie geöffnet"},
      {"viewer gone past 25 s", "active", false, false, true, true, 0, seconds(25) + m1,
       "techniker-beendet", "Viewer geschlossen"},
      {"pause 60 s, service there", "active", true, false, true, false, 0, seconds(60), nullptr,
       ""},
      {"pause past 60 s, service there", "active", true, false, true, false, 0, seconds(60) + m1,
       "gerät-getrennt", "Wiederverbindung nicht erfolgt"},
      {"pause past 60 s, service gone", "active", true, false, false, false, 0, seconds(61),
       nullptr, ""},
      {"pause past 600 s, service gone", "active", true, false, false, false, 0, seconds(600) + m1,
       "gerät-getrennt", "Wiederverbindung nicht erfolgt"},
  };
  for (const Case& c : cases) {
    Gw gw;
    auto s = gw.session("s-watch", c.state);
    s->Paused = c.paused;
    s->PausedAt = s->Started = s->lastInput = gw.base;
    if (c.viewerSeen) s->lastSeenV = gw.base;
    s->IdleMin = c.idleMin;
    if (c.viewer) {
      s->viewer = std::make_shared<wsConn>(
          std::make_unique<testing::MemConn>(std::make_shared<testing::MemWire>()), false);
    }
    if (c.online) gw.online("dev1");
    gw.at(c.at);
    const bool ended = watchTick(*gw.g, s);
    EXPECT_EQ(ended, c.result != nullptr) << c.name;
    EXPECT_EQ(s->State, c.result ? "ended" : c.state) << c.name;
    if (c.result) {
      EXPECT_EQ(s->Result, c.result) << c.name;
      EXPECT_NE(gw.log().find(std::string("Ergebnis ") + c.result), std::string::npos) << c.name;
      EXPECT_NE(gw.log().find(c.detail), std::string::npos) << c.name;
      EXPECT_TRUE(s->done->closed()) << c.name;
    }
  }
}

TEST(GatewaySessions, EndSessionOnceWithItsFarewells) {
  Gw gw;
  auto s = gw.session("s-end", "active");
  s->Record = true;
  s->KeepDays = 7;
  s->Started = gw.base;
  s->ConsentBy = "anna";
  auto workerWire = std::make_shared<testing::MemWire>();
  auto viewerWire = std::make_shared<testing::MemWire>();
  s->worker = std::make_shared<wsConn>(std::make_unique<testing::MemConn>(workerWire), false);
  s->viewer = std::make_shared<wsConn>(std::make_unique<testing::MemConn>(viewerWire), false);
  recOpen(*gw.g, *s);
  ASSERT_TRUE(s->rec);
  gw.at(seconds(75) + milliseconds(900));
  endSession(*gw.g, s, "benutzer-beendet", "Benutzer hat die Sitzung beendet");
  endSession(*gw.g, s, "not-aus", "Not-Aus: x");
  EXPECT_EQ(s->Result, "benutzer-beendet");
  EXPECT_FALSE(s->rec);
  EXPECT_EQ(s->Started, gw.base);  // accepted once, so it keeps its start
  EXPECT_EQ(s->Expires, gw.base.add(seconds(75) + milliseconds(900) + std::chrono::hours(24 * 7)));
  const std::string log = gw.log();
  EXPECT_NE(log.find("s-end Ergebnis benutzer-beendet Dauer 75s Eingaben 0 verworfen 0 Benutzer "
                     "hat die Sitzung beendet"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not-aus"), std::string::npos);
  // Closed by themselves a little later, once the farewells could be read.
  waitFor([&] { return workerWire->closed && viewerWire->closed; });
  EXPECT_NE(workerWire->out.find(R"({"result":"benutzer-beendet","t":"end"})"), std::string::npos);
  EXPECT_NE(viewerWire->out.find(R"("t":"state")"), std::string::npos);

  // Never accepted: the start is unset again, the expiry set all the same.
  auto p = gw.session("s-never", "pending");
  p->Record = true;
  p->KeepDays = 1;
  p->Started = gw.base;
  endSession(*gw.g, p, "keine-antwort", "keine Antwort am Gerät");
  EXPECT_TRUE(p->Started.isZero());
  EXPECT_FALSE(p->Expires.isZero());
  const Json v = sessionView(*gw.g, *p);
  EXPECT_EQ(v.size(), 49u);
  EXPECT_EQ(v["started"], "");
  EXPECT_EQ(v["durationSec"], 0);
  EXPECT_EQ(v["recording"], false);
  EXPECT_EQ(v["recordRequested"], true);
}

TEST(GatewaySessions, WatchdogThreadTicksEverySecond) {
  Gw gw;
  // The rounds' waits are counted, not spent.
  std::atomic<int> rounds{0};
  std::atomic<int64_t> asked{0};
  gw.g->pause = [&](const rgwSignal& until, milliseconds d) {
    asked = d.count();
    ++rounds;
    return until.waitFor(milliseconds(5));
  };
  auto s = gw.session("s-thread", "pending");
  gw.at(seconds(90));
  watch(*gw.g, s);
  // Rounds at the limit itself leave the session alone.
  waitFor([&] { return rounds.load() >= 3; });
  {
    std::lock_guard lock(gw.g->mu);
    EXPECT_EQ(s->State, "pending");
  }
  gw.at(seconds(90) + milliseconds(1));
  waitFor([&] { return s->done->closed(); });
  EXPECT_EQ(asked.load(), 1000);
  std::lock_guard lock(gw.g->mu);
  EXPECT_EQ(s->State, "ended");
  EXPECT_EQ(s->Result, "keine-antwort");
}

TEST(GatewaySessions, PurgeRetriesARecordingItCouldNotRemove) {
  Gw gw;
  auto s = gw.session("s-stuck", "ended");
  s->Ended = gw.base;
  s->Expires = gw.base.add(std::chrono::hours(1));
  // A directory with content in the file's place cannot be removed.
  const std::string path = recPath(*gw.g, s->ID);
  gw.g->fs().createDirs(joinPath(path, "inhalt"), 0700);
  gw.at(std::chrono::hours(2));
  purgeOnce(*gw.g);
  EXPECT_FALSE(s->Expires.isZero());
  EXPECT_EQ(gw.log().find("recording.expired"), std::string::npos);
  ::rmdir(joinPath(path, "inhalt").c_str());
  ::rmdir(path.c_str());
  writeFileAtomic(gw.g->fs(), path, "x", 0600);
  gw.at(std::chrono::hours(3));
  purgeOnce(*gw.g);
  EXPECT_TRUE(s->Expires.isZero());
  EXPECT_FALSE(gw.g->fs().exists(path));
  EXPECT_NE(gw.log().find("s-stuck"), std::string::npos);

  // Sessions ended 59 and 61 days ago.
  auto young = gw.session("s-59", "ended");
  auto old = gw.session("s-61", "ended");
  gw.at(std::chrono::hours(24 * 61));
  young->Ended = gw.base.add(std::chrono::hours(24 * 2));
  old->Ended = gw.base.add(-milliseconds(1));
  writeFileAtomic(gw.g->fs(), recPath(*gw.g, "s-61"), "x", 0600);
  purgeOnce(*gw.g);
  EXPECT_EQ(gw.g->sessions.count("s-59"), 1u);
  EXPECT_EQ(gw.g->sessions.count("s-61"), 0u);
  EXPECT_FALSE(gw.g->fs().exists(recPath(*gw.g, "s-61")));
}

// A save keeps the text of ended sessions for the next one: each later change of an ended
// session (acknowledged, its recording expired, its end written twice) must reach the file.
TEST(GatewaySessions, SavesFollowChangesOfEndedSessions) {
  Gw gw;
  auto s = gw.session("s-kept", "active");
  s->Record = true;
  s->KeepDays = 1;
  gw.session("s-other", "ended");
  const auto stored = [&] {
    const Json doc = parseJson(gw.g->fs().readFile(gw.g->path("state.json")));
    for (const Json& e : doc["Sessions"]) {
      if (e["sid"] == "s-kept") return e;
    }
    return Json();
  };
  const auto fresh = [&] {
    std::lock_guard lock(gw.g->mu);
    std::string one;
    writeSession(one, *s);
    return parseJson(one);
  };
  endSession(*gw.g, s, "techniker-beendet", "");
  EXPECT_EQ(stored(), fresh());
  EXPECT_EQ(stored()["acked"], false);
  EXPECT_EQ(stored()["recExpires"], "2025-06-16T15:06:40Z");

  Request r("POST", "/api/session/s-kept/ack");
  r.setPathValue("sid", "s-kept");
  ResponseRecorder w;
  hSessionAck(*gw.g, w, r, "");
  EXPECT_EQ(stored()["acked"], true);

  // The purge clears the expiry without a save of its own; the next save carries it.
  gw.at(std::chrono::hours(25));
  purgeOnce(*gw.g);
  {
    std::lock_guard lock(gw.g->mu);
    gw.g->saveLocked();
  }
  EXPECT_EQ(stored()["recExpires"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(stored(), fresh());
  {
    std::lock_guard lock(gw.g->mu);
    EXPECT_EQ(gw.g->stateJsonLocked(), gw.g->fs().readFile(gw.g->path("state.json")));
  }
}

TEST(GatewaySessions, RecordingDeletionThatFailsIsNotReportedAsDone) {
  Gw gw;
  auto s = gw.session("s-del", "ended");
  const std::string path = recPath(*gw.g, s->ID);
  gw.g->fs().createDirs(joinPath(path, "inhalt"), 0700);
  auto del = [&](const std::string& sid) {
    Request r("DELETE", "/api/recording/" + sid);
    r.setPathValue("sid", sid);
    ResponseRecorder w;
    hRecDelete(*gw.g, w, r, "");
    return std::make_pair(w.code(), parseJson(w.body()));
  };
  auto [code, out] = del(s->ID);
  EXPECT_EQ(code, 500);
  EXPECT_EQ(out.value("error", "").rfind("Aufzeichnung konnte nicht gelöscht werden: ", 0), 0u)
      << out;
  EXPECT_EQ(gw.log().find("recording.deleted"), std::string::npos);
  ::rmdir(joinPath(path, "inhalt").c_str());
  ::rmdir(path.c_str());
  writeFileAtomic(gw.g->fs(), path, "x", 0600);
  std::tie(code, out) = del(s->ID);
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(gw.g->fs().exists(path));
  EXPECT_NE(gw.log().find("recording.deleted"), std::string::npos);
  // Still running: refused, the file stays.
  auto running = gw.session("s-running", "active");
  writeFileAtomic(gw.g->fs(), recPath(*gw.g, running->ID), "x", 0600);
  std::tie(code, out) = del(running->ID);
  EXPECT_EQ(code, 404);
  EXPECT_EQ(out["error"], "Sitzung unbekannt oder noch aktiv");
  EXPECT_TRUE(gw.g->fs().exists(recPath(*gw.g, running->ID)));
}

TEST(GatewaySessions, ViewerQueueWaitsForRoomOrTheEnd) {
  Gw gw;
  auto s = gw.session("s-queue", "active");
  for (int i = 0; i < 64; ++i) toViewer(*gw.g, *s, "m");
  toViewer(*gw.g, *s, "dropped");
  EXPECT_EQ(s->viewerCtl->size(), 64u);
  std::thread taker([&] {
    std::this_thread::sleep_for(milliseconds(200));
    s->viewerCtl->pop(seconds(1));
  });
  EXPECT_TRUE(toViewerWait(*gw.g, *s, "file part"));
  taker.join();
  // The gateway's clock stands still, so the wait's own limit never comes: only room or
  // the end can end it. Then the clock alone, with the queue full and the session open.
  std::atomic<bool> given{false};
  std::thread mover([&] {
    while (!given) {
      gw.at(milliseconds(gw.offsetMs.load()) + seconds(11));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  EXPECT_FALSE(toViewerWait(*gw.g, *s, "file part"));
  given = true;
  mover.join();
  EXPECT_EQ(s->viewerCtl->size(), 64u);
  std::thread ender([&] {
    std::this_thread::sleep_for(milliseconds(200));
    endSession(*gw.g, s, "techniker-beendet", "");
  });
  EXPECT_FALSE(toViewerWait(*gw.g, *s, "file part"));
  ender.join();
  const std::optional<std::string> first = s->viewerCtl->pop(milliseconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "\x01m");
  // Without a queue nothing waits.
  rgwSession bare;
  EXPECT_FALSE(toViewerWait(*gw.g, bare, "x"));
}

// A frame's buffer comes back for the next read only once its last holder lets go; strings
// without room (whose buffer moved on) take no place from one that has, and a frame may
// outlive its pool.
TEST(GatewaySessions, FrameBuffersComeBackFromTheirLastHolder) {
  auto pool = std::make_shared<rgwFramePool>();
  std::string bytes(200 * 1024, 'f');
  const char* at = bytes.data();
  rgwFrame viewer = pool->wrap(std::move(bytes));
  rgwFrame recording = viewer;
  for (size_t i = 0; i < rgwFramePool::kSpare; ++i) pool->put(std::string());
  viewer.reset();
  EXPECT_LT(pool->take().capacity(), rgwFramePool::kRoomMin) << "still held by the recording";
  recording.reset();
  std::string room = pool->take();
  EXPECT_EQ(room.data(), at);
  EXPECT_LT(pool->take().capacity(), rgwFramePool::kRoomMin);
  room.assign(1000, 'l');
  rgwFrame late = pool->wrap(std::move(room));
  pool.reset();
  EXPECT_EQ(*late, std::string(1000, 'l'));
}

TEST(GatewaySessions, SharedSavesHoldEveryChangeWhenTheyReturn) {
  Gw gw;
  constexpr int kN = 24;
  for (int i = 0; i < kN; ++i) {
    auto d = std::make_shared<rgwDevice>();
    d->ID = "d" + std::to_string(i);
    gw.g->devices[d->ID] = d;
  }
  std::atomic<int> missing{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      const std::string name = "host-" + std::to_string(i) + "-neu";
      uint64_t change = 0;
      {
        std::lock_guard lock(gw.g->mu);
        gw.g->devices["d" + std::to_string(i)]->Hostname = name;
        change = gw.g->noteChangeLocked();
      }
      gw.g->saveChange(change);
      // Once it returns, the file on the disk has the change.
      if (gw.g->fs().readFile(gw.g->path("state.json")).find(name) == std::string::npos) {
        ++missing;
      }
      if (i % 3 == 0) {
        std::lock_guard lock(gw.g->mu);
        gw.g->saveLocked();
      }
    });
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(missing.load(), 0);
  const std::string last = gw.g->fs().readFile(gw.g->path("state.json"));
  for (int i = 0; i < kN; ++i) {
    EXPECT_NE(last.find("host-" + std::to_string(i) + "-neu"), std::string::npos) << i;
  }
}

TEST(GatewaySessions, CreationNamesTheLogonAndEndsWhenTheRequestCannotBeSent) {
  rcLogon rdp;
  rdp.User = "PRAXIS\\bernd";
  rdp.UPN = "bernd@praxis.de";
  rdp.State = "active";
  rdp.Kind = "rdp";
  rdp.Session = 2;
  rcLogon console = rdp;
  console.User = "PRAXIS\\anna";
  console.UPN = "anna@praxis.de";
  console.Kind = "console";
  console.Session = 1;
  rcLogon gone = rdp;
  gone.State = "disconnected";
  struct Case {
    const char* name;
    std::vector<rcLogon> logons;
    bool known;
    int64_t target;
    std::string want;
  };
  const Case cases[] = {
      {"target session", {console, rdp}, true, 2, rcLogonText(rdp)},
      {"no target: the console", {rdp, console}, true, 0, rcLogonText(console)},
      {"target disconnected: the console", {gone, console}, true, 2, rcLogonText(console)},
      {"nobody", {gone}, true, 0, "niemand angemeldet"},
      {"not reported", {}, false, 0, "vom Gerät nicht gemeldet (ältere Programmversion)"},
  };
  for (const Case& c : cases) {
    Gw gw;
    auto d = std::make_shared<rgwDevice>();
    d->ID = "dev1";
    d->Customer = "c1";
    d->Hostname = "PC-Empfang";
    d->Logons = c.logons;
    d->LogonKnown = c.known;
    gw.g->devices["dev1"] = d;
    auto wire = std::make_shared<testing::MemWire>();
    auto a = std::make_shared<rgwAgent>();
    a->ws = std::make_shared<wsConn>(std::make_unique<testing::MemConn>(wire), false);
    gw.g->agents["dev1"] = a;
    Request r("POST", "/api/session");
    ResponseRecorder w;
    hSessionCreate(*gw.g, w, r,
                   toJson(Json{{"deviceId", "dev1"},
                               {"tech", "max"},
                               {"targetSession", c.target},
                               {"reason", std::string(310, 'r')}}));
    ASSERT_EQ(w.code(), 200) << c.name << w.body();
    const Json v = parseJson(w.body());
    EXPECT_EQ(v["logonAtStart"], c.want) << c.name;
    EXPECT_EQ(v["reason"].get<std::string>().size(), 300u) << c.name;
    EXPECT_NE(wire->out.find(R"("t":"request")"), std::string::npos) << c.name;
  }

  // A link that is gone by the time the request is written.
  Gw gw;
  auto d = std::make_shared<rgwDevice>();
  d->ID = "dev1";
  gw.g->devices["dev1"] = d;
  auto wire = std::make_shared<testing::MemWire>();
  wire->closed = true;
  auto a = std::make_shared<rgwAgent>();
  a->ws = std::make_shared<wsConn>(std::make_unique<testing::MemConn>(wire), false);
  gw.g->agents["dev1"] = a;
  Request r("POST", "/api/session");
  ResponseRecorder w;
  hSessionCreate(*gw.g, w, r, R"({"deviceId":"dev1","tech":"max"})");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(parseJson(w.body()), (Json{{"error", "Gerät nicht erreichbar"}, {"code", "offline"}}));
  ASSERT_EQ(gw.g->sessions.size(), 1u);
  const rgwSession& s = *gw.g->sessions.begin()->second;
  EXPECT_EQ(s.State, "ended");
  EXPECT_EQ(s.Result, "gerät-getrennt");
  EXPECT_NE(gw.log().find("Anfrage nicht zustellbar"), std::string::npos);
}

// A real gateway listener and a device that dials it with our WebSocket client.
struct Served {
  Gw gw;
  HttpServer server;
  Ed25519Keys keys = ed25519Generate();
  Served() : server(routes(*gw.g), options()) {
    auto d = std::make_shared<rgwDevice>();
    d->ID = "dev1";
    d->Customer = "c1";
    d->Hostname = "PC-Empfang";
    d->PubKey = base64Encode(keys.pub);
    gw.g->devices["dev1"] = d;
    server.start();
  }
  ~Served() { server.shutdown(seconds(2)); }
  static HttpServerOptions options() {
    HttpServerOptions o;
    o.listen = "127.0.0.1:0";
    return o;
  }
  std::unique_ptr<wsConn> dial() {
    auto ws = wsDial("ws://" + server.address() + "/ws/agent", {}, std::nullopt, kLimit);
    ws->SetReadDeadline(std::chrono::system_clock::now() + kLimit);
    const Json ch = parseJson(ws->Read().data);
    const std::string nonce = ch.value("nonce", "");
    const std::string sig = ed25519Sign(keys.priv, "tolvi-rc-agent|" + nonce + "|dev1");
    ws->WriteText(toJson(Json{{"t", "hello"},
                              {"deviceId", "dev1"},
                              {"sig", base64Encode(sig)},
                              {"info", Json{{"hostname", ""}, {"os", "Windows"}}}}));
    return ws;
  }
};

TEST(GatewaySessions, PausedSessionResumesWhenItsDeviceReturns) {
  Served sv;
  auto s = sv.gw.session("s-paused", "active");
  s->Paused = true;
  s->Unattended = true;
  s->agentTok = std::string(32, 't');
  sv.gw.at(seconds(30));
  std::unique_ptr<wsConn> ws = sv.dial();
  EXPECT_EQ(ws->Read().data, R"({"t":"ready"})");
  const Json req = parseJson(ws->Read().data);
  EXPECT_EQ(req["t"], "request");
  EXPECT_EQ(req["sid"], "s-paused");
  EXPECT_EQ(req["resume"], true);
  EXPECT_EQ(req["unattended"], false);
  EXPECT_EQ(req["tok"], std::string(32, 't'));
  {
    std::lock_guard lock(sv.gw.g->mu);
    EXPECT_EQ(s->State, "pending");
    EXPECT_TRUE(s->Paused);
    EXPECT_EQ(s->PausedAt, sv.gw.base.add(seconds(30)));
    // An empty host name keeps the stored one.
    EXPECT_EQ(sv.gw.g->devices["dev1"]->Hostname, "PC-Empfang");
  }
  // The link logs the resumption right after it sent the request the test has just read.
  const auto logged = [&] {
    return sv.gw.log().find(
               "s-paused Gerät PC-Empfang wieder online – erneute Zustimmung "
               "angefordert") != std::string::npos;
  };
  waitFor(logged);
  // The viewer finds the new state waiting.
  const std::optional<std::string> state = s->viewerCtl->pop(kLimit);
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(R"("state":"pending")"), std::string::npos);
  // The consent wait now counts from the return.
  sv.gw.at(seconds(30 + 90));
  EXPECT_FALSE(watchTick(*sv.gw.g, s));
  // A notice for this device's session reaches its viewer, trimmed; one naming a session of
  // another device does not.
  auto foreign = sv.gw.session("s-foreign", "active");
  foreign->Device = "dev2";
  ws->WriteText(R"({"t":"info","sid":"s-foreign","text":"fremd"})");
  ws->WriteText(R"({"T":"info","SID":"s-paused","Text":"  Neustart abgelehnt  "})");
  const std::optional<std::string> info = s->viewerCtl->pop(kLimit);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, std::string("\x01") + R"({"t":"info","text":"Neustart abgelehnt"})");
  EXPECT_EQ(foreign->viewerCtl->size(), 0u);
  sv.gw.at(seconds(30 + 91));
  EXPECT_TRUE(watchTick(*sv.gw.g, s));
  ws->Close();
}

}  // namespace
}  // namespace pelkar
