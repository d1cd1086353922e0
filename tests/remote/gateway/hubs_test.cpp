// The worker, viewer and replay hubs of the gateway over a real listener, with a fake worker
// and a fake browser dialling it through our WebSocket client and the gateway's clock moved
// where limits count: admission, acceptance, frames and their key-frame wait, the browser's
// and the worker's messages under the session's rights, pauses, and replay.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/common/frame.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/http.h"
#include "remote/gateway/recording.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"
#include "remote/gateway/viewer.h"
#include "remote/gateway/worker.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

const std::string kTok(32, 'w');
// How long a wait for something that must come may take: only a fault ever uses it up, so it
// is generous for a sanitizer build on a busy machine.
constexpr milliseconds kLimit = seconds(60);

std::string keyFrame(char fill, size_t jpeg = 100) {
  std::string f;
  appendKeyFrameHeader(f, 1920, 1080);
  f.append(jpeg, fill);
  return f;
}

std::string tileFrame(char fill) {
  pictureFrame p;
  p.Kind = kTileFrame;
  p.SrcW = 1920;
  p.SrcH = 1080;
  static const std::string jpeg(40, 'j');
  p.Tiles.push_back(pictureTile{128, 0, 128, 128, jpeg});
  std::string f = writePictureFrame(p);
  f.back() = fill;
  return f;
}

struct Hub {
  TempDir tmp;
  rgwEnv env;
  std::unique_ptr<rgw> g;
  std::atomic<int64_t> offsetMs{0};
  const Time base = Time::now().truncateToSeconds();
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<rgwSession> s;

  // `shape` sets the session up, `setup` the gateway's seams before its listener starts.
  explicit Hub(std::function<void(rgwSession&)> shape = {}, std::function<void(rgw&)> setup = {}) {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
    g = newRgw(tmp.file("data"), std::string(40, 's'), env);
    g->clock = [this] { return base.add(milliseconds(offsetMs.load())); };
    g->origins = {"https://ticket.example.de/"};
    s = std::make_shared<rgwSession>();
    s->ID = "s1";
    s->Device = "dev1";
    s->Customer = "c1";
    s->Tech = "max";
    s->TechName = "Max Muster";
    s->State = "pending";
    s->Created = base;
    s->MaxMin = 120;
    s->MaxFileMB = 10;
    s->UserCtl = true;
    s->Quality = "auto";
    s->agentTok = kTok;
    s->viewerCtl = std::make_shared<rgwQueue>(64);
    s->viewerOut = std::make_shared<rgwFrameQueue>(3);
    if (shape) shape(*s);
    if (setup) setup(*g);
    g->sessions["s1"] = s;
    HttpServerOptions o;
    o.listen = "127.0.0.1:0";
    server = std::make_unique<HttpServer>(routes(*g), o);
    server->start();
  }
  ~Hub() {
    // The handlers end first, then the gateway's tasks, which close at once what an end
    // left to close later; the listener, whose network those links use, goes last.
    server->shutdown(seconds(2));
    g.reset();
  }

  void at(milliseconds d) { offsetMs = d.count(); }
  std::string url(const std::string& path) { return "ws://" + server->address() + path; }
  std::unique_ptr<wsConn> worker(const std::string& tok = kTok, const std::string& sid = "s1") {
    return wsDial(url("/ws/session?sid=" + sid + "&tok=" + tok), {}, std::nullopt, kLimit);
  }
  std::string token(const std::string& kind, const std::string& sid = "s1", int64_t exp = 600) {
    return g->api.tokenMake(
        Json{{"k", kind}, {"sid", sid}, {"sub", "max"}, {"exp", base.sec + exp}});
  }
  std::unique_ptr<wsConn> viewer(const std::string& vt = {},
                                 std::map<std::string, std::vector<std::string>> hdr = {}) {
    return wsDial(url("/ws/viewer?sid=s1&vt=" + (vt.empty() ? token("view") : vt)), hdr,
                  std::nullopt, kLimit);
  }
  // A worker attached and the session accepted by anna.
  std::unique_ptr<wsConn> accepted() {
    auto w = worker();
    w->WriteText(R"({"t":"consent","allow":true,"by":"anna","logon":"PRAXIS\\anna"})");
    waitUntil([&] { return state() == "active"; });
    return w;
  }
  std::string state() {
    std::lock_guard lock(g->mu);
    return s->State;
  }
  template <class F>
  void waitUntil(F f, milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(f());
  }
  std::string log() {
    try {
      return g->fs().readFile(g->path("gateway.log"));
    } catch (const std::exception&) {
      return "";
    }
  }
  bool logged(const std::string& ev, const std::string& detail) {
    for (const std::string& line : split(log(), "\n")) {
      if (line.empty()) continue;
      const Json j = parseJson(line);
      if (j.value("ev", "") == ev && j.value("detail", "").find(detail) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// Reads messages until one passes `want`; all that were read land in `seen`. Fails after
// kLimit.
wsMessage readUntil(wsConn& c, const std::function<bool(const wsMessage&)>& want,
                    std::vector<wsMessage>* seen = nullptr, milliseconds limit = kLimit) {
  c.SetReadDeadline(std::chrono::system_clock::now() + limit);
  for (;;) {
    wsMessage m = c.Read();
    if (seen) seen->push_back(m);
    if (want(m)) return m;
  }
}

wsMessage readType(wsConn& c, const std::string& t, std::vector<wsMessage>* seen = nullptr,
                   milliseconds limit = kLimit) {
  return readUntil(
      c,
      [&](const wsMessage& m) {
        if (m.op != kWsText) return false;
        const Json j = parseJson(m.data);
        return j.value("t", "") == t;
      },
      seen, limit);
}

// Whether anything arrives within `d` (the link must stay open).
bool silent(wsConn& c, milliseconds d = milliseconds(400)) {
  c.SetReadDeadline(std::chrono::system_clock::now() + d);
  try {
    c.Read();
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// The keep-alive a device's worker sends while it waits for a long message: the gateway
// takes a worker that says nothing for a while as gone, however long the message takes.
class KeepAlive {
 public:
  explicit KeepAlive(wsConn& c)
      : t_([&c](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          while (!cv.wait_for(lock, stop, seconds(1), [&stop] { return stop.stop_requested(); })) {
            try {
              c.WriteText(R"({"t":"ping"})");
            } catch (const std::exception&) {
              return;
            }
          }
        }) {}
  void stop() {
    t_.request_stop();
    if (t_.joinable()) t_.join();
  }
  ~KeepAlive() { stop(); }

 private:
  std::jthread t_;
};

bool isPong(const wsMessage& m) {
  return m.op == kWsText && m.data == R"({"t":"pong"})";
}

// Whether the link ends (a close frame or a broken read) within kLimit.
bool ends(wsConn& c) {
  c.SetReadDeadline(std::chrono::system_clock::now() + kLimit);
  for (;;) {
    try {
      if (c.Read().op == kWsClose) return true;
    } catch (const Error& e) {
      return e.code() != std::errc::timed_out;
    } catch (const std::exception&) {
      return true;
    }
  }
}

std::string refusal(const std::function<void()> dial) {
  try {
    dial();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "angenommen";
}

TEST(GatewayHubs, WorkerAdmissionAndAcceptance) {
  Hub h;
  EXPECT_NE(refusal([&] { h.worker(std::string(32, 'x')); }).find("403 Sitzung unbekannt"),
            std::string::npos);
  EXPECT_NE(refusal([&] { h.worker(kTok.substr(1)); }).find("403"), std::string::npos);
  EXPECT_NE(refusal([&] { h.worker(kTok, "fremd"); }).find("403"), std::string::npos);
  auto w = h.worker();
  // Only one worker at a time.
  EXPECT_NE(refusal([&] { h.worker(); }).find("403"), std::string::npos);
  // Frames while pending are neither counted nor queued.
  w->WriteBinary(keyFrame('a'));
  w->WriteText(R"({"t":"ping"})");
  EXPECT_EQ(readType(*w, "pong").data, R"({"t":"pong"})");
  {
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->Frames, 0);
    EXPECT_EQ(h.s->viewerOut->size(), 0u);
  }
  h.at(seconds(5));
  w->WriteText(R"({"T":"consent","Allow":true,"by":"  anna ","logon":" PRAXIS\\anna "})");
  h.waitUntil([&] { return h.state() == "active"; });
  {
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->ConsentBy, "anna");
    EXPECT_EQ(h.s->ConsentLogon, "PRAXIS\\anna");
    EXPECT_EQ(h.s->Started, h.base.add(seconds(5)));
  }
  h.waitUntil([&] { return h.logged("session.active", "s1 angenommen von anna"); });
  // A worker with the right password for an ended session is refused too, and every refusal
  // counted: 4 so far, and 20 shut the address out.
  endSession(*h.g, h.s, "techniker-beendet", "");
  EXPECT_EQ(parseJson(readType(*w, "end").data),
            (Json{{"t", "end"}, {"result", "techniker-beendet"}}));
  EXPECT_NE(refusal([&] { h.worker(); }).find("403"), std::string::npos);
  for (int i = 0; i < 15; ++i) refusal([&] { h.worker(); });
  EXPECT_NE(refusal([&] { h.worker(); }).find("429 zu viele Fehlversuche"), std::string::npos);
}

TEST(GatewayHubs, RefusalEndsAndLostLinkWhilePendingEnds) {
  {
    Hub h;
    auto w = h.worker();
    w->WriteText(R"({"t":"consent","allow":false,"by":"anna"})");
    h.waitUntil([&] { return h.state() == "ended"; });
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->Result, "abgelehnt");
  }
  {
    Hub h;
    auto w = h.worker();
    w->Close();
    // The end's log line follows the state's change.
    h.waitUntil([&] { return h.logged("session.ended", "Verbindung des Geräts beendet"); });
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->Result, "gerät-getrennt");
  }
}

TEST(GatewayHubs, FramesReachTheViewerByteForByteAndAFullQueueAsksForAKey) {
  Hub h([](rgwSession& s) { s.Record = true; });
  auto w = h.accepted();
  // No viewer drains the frame queue: three frames fill it, the fourth asks for a key frame.
  for (char c : {'a', 'b', 'c'}) w->WriteBinary(c == 'a' ? keyFrame(c) : tileFrame(c));
  w->WriteBinary(tileFrame('d'));
  EXPECT_EQ(readType(*w, "key").data, R"({"t":"key"})");
  h.waitUntil([&] {
    std::lock_guard lock(h.g->mu);
    return h.s->Frames == 4;
  });
  EXPECT_EQ(h.s->viewerOut->size(), 3u);
  ASSERT_TRUE(h.s->viewerOut->tryPop());
  // Room again, but deltas wait for the next key frame.
  w->WriteBinary(tileFrame('e'));
  w->WriteBinary(keyFrame('f'));
  w->WriteBinary(tileFrame('g'));
  h.waitUntil([&] {
    std::lock_guard lock(h.g->mu);
    return h.s->Frames == 7;
  });
  EXPECT_EQ(h.s->viewerOut->size(), 3u);
  ASSERT_TRUE(h.s->viewerOut->tryPop());
  ASSERT_TRUE(h.s->viewerOut->tryPop());
  EXPECT_EQ(**h.s->viewerOut->tryPop(), keyFrame('f'));
  // The recording file: owner-only, and only frames from the first key frame on.
  struct stat st {};
  ASSERT_EQ(::stat(recPath(*h.g, "s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A viewer: the fresh token, the state, then a key frame and tiles exactly as sent.
  auto v = h.viewer();
  std::vector<wsMessage> seen;
  readType(*v, "state", &seen);
  const wsMessage vt = readType(*v, "vt", &seen);
  const Json claims = *h.g->api.tokenVerify(parseJson(vt.data).value("vt", ""), "view", h.g->now());
  EXPECT_EQ(claims["re"], 1);
  EXPECT_EQ(claims["sid"], "s1");
  EXPECT_EQ(claims["sub"], "max");
  EXPECT_EQ(int64_t(claims["exp"].get<double>()), h.base.sec + 180);
  EXPECT_EQ(readType(*w, "key").data, R"({"t":"key"})");
  w->WriteBinary(tileFrame('x'));  // the viewer waits for a key frame first
  const std::string k = keyFrame('k', 5000), t1 = tileFrame('1'), t2 = tileFrame('2');
  w->WriteBinary(k);
  w->WriteBinary(t1);
  w->WriteBinary(t2);
  std::vector<std::string> frames;
  while (frames.size() < 3) {
    const wsMessage m = readUntil(*v, [](const wsMessage& m) { return m.op == kWsBinary; });
    frames.push_back(m.data);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{k, t1, t2}));
  w->Close();
  v->Close();
}

// By the time the end of a recorded session is logged, its file holds every frame in the
// order the worker sent it; frames the disk refuses (here past a file size limit) are neither
// in the file nor in the recorded bytes. The viewer, which gets the same frames, sees each
// one whole: a buffer is used again only once both are done with it.
TEST(GatewayHubs, RecordingHoldsEveryFrameInOrderWhenTheEndIsLogged) {
  Hub h([](rgwSession& s) { s.Record = true; });
  auto w = h.accepted();
  auto v = h.viewer();
  std::vector<std::string> shown;
  std::thread viewing([&] {
    try {
      for (;;) {
        wsMessage m = v->Read();
        if (m.op == kWsClose) return;
        if (m.op == kWsBinary) shown.push_back(std::move(m.data));
      }
    } catch (const std::exception&) {
    }
  });
  std::vector<std::string> kept, refused;
  int64_t keptBytes = 0;
  for (int i = 0; i < 24; ++i) {
    kept.push_back(keyFrame(char('a' + i), size_t(2000 + 3000 * i)));
    keptBytes += int64_t(recRecordSize(kept.back().size()));
  }
  for (char c : {'X', 'Y', 'Z'}) refused.push_back(keyFrame(c, 5000));
  for (const std::string& f : kept) w->WriteBinary(f);
  const std::string path = recPath(*h.g, "s1");
  h.waitUntil([&] { return int64_t(h.g->fs().readFile(path).size()) == keptBytes; });
  {
    const testing::FileSizeLimit limit(keptBytes + 100);
    for (const std::string& f : refused) w->WriteBinary(f);
    w->WriteText(R"({"t":"end"})");
    h.waitUntil([&] { return h.logged("session.ended", "s1 Ergebnis benutzer-beendet"); });
  }
  viewing.join();

  EXPECT_EQ(int64_t(h.g->fs().readFile(path).size()), keptBytes);
  {
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->Frames, int64_t(kept.size() + refused.size()));
    EXPECT_EQ(h.s->RecBytes, keptBytes) << "the refused frames are not counted";
  }
  recReader rd(path, recSessionKey(h.g->recKey, "s1"), "s1");
  uint64_t ms = 0;
  std::string frame;
  for (const std::string& want : kept) {
    ASSERT_EQ(rd.next(ms, frame), recReader::Step::Record);
    EXPECT_EQ(frame, want);
  }
  EXPECT_EQ(rd.next(ms, frame), recReader::Step::End);
  // What the viewer got is a part of what was sent, in its order, each frame whole.
  std::vector<std::string> sent = kept;
  sent.insert(sent.end(), refused.begin(), refused.end());
  auto next = sent.begin();
  for (const std::string& f : shown) {
    next = std::find(next, sent.end(), f);
    ASSERT_NE(next, sent.end()) << "a frame the worker did not send, or out of order";
    ++next;
  }
}

TEST(GatewayHubs, ViewerAdmission) {
  Hub h;
  auto w = h.accepted();
  const std::string origin = "Origin";
  struct Case {
    const char* name;
    std::string vt;
    std::map<std::string, std::vector<std::string>> hdr;
  };
  const std::vector<Case> denied = {
      {"falsche Signatur", h.token("view") + "x", {}},
      {"abgelaufen", h.token("view", "s1", -5), {}},
      {"andere Sitzung", h.token("view", "s2"), {}},
      {"andere Art", h.token("replay"), {}},
      {"fremder Ursprung", h.token("view"), {{origin, {"https://boese.example"}}}},
  };
  for (const Case& c : denied) {
    EXPECT_NE(refusal([&] { h.viewer(c.vt, c.hdr); }).find("403 nicht berechtigt"),
              std::string::npos)
        << c.name;
  }
  EXPECT_TRUE(h.logged("viewer.denied", "von 127.0.0.1 Origin https://boese.example"));
  // The configured origin, case and its trailing "/" aside, and the request's own host.
  auto v = h.viewer({}, {{origin, {"HTTPS://Ticket.Example.DE"}}});
  EXPECT_NE(refusal([&] { h.viewer(); }).find("409 Sitzung nicht verfügbar oder bereits geöffnet"),
            std::string::npos);
  h.waitUntil([&] { return h.logged("viewer.connected", "s1 Techniker max von 127.0.0.1"); });
  v->Close();
  h.waitUntil([&] {
    std::lock_guard lock(h.g->mu);
    return !h.s->viewer;
  });
  auto v2 = h.viewer({}, {{origin, {"http://" + h.server->address()}}});
  readType(*v2, "state");
  v2->Close();
}

// One browser message and what the worker, the viewer and the session show for it.
struct BrowserCase {
  const char* name;
  bool viewOnly;
  bool userCtl;
  std::string send;
  std::string worker;  // what the worker gets, empty: nothing
  std::string viewer;  // the viewer's answer of that type, empty: none
};

TEST(GatewayHubs, BrowserMessagesUnderTheSessionsRights) {
  const std::string policy =
      R"({"t":"fileerr","reason":"Von der Richtlinie des Kunden nicht erlaubt oder Sitzung nur zum Ansehen."})";
  const std::string notPossible =
      R"({"t":"info","text":"Nicht möglich: nur bei aktiver Sitzung mit Steuerung (der Benutzer kann die Steuerung am Gerät sperren)."})";
  const std::vector<BrowserCase> cases = {
      {"input", false, true, R"({"t":"input","events":[{"k":"m","x":1}]})",
       R"({"t":"input","events":[{"k":"m","x":1}]})", ""},
      {"input ansehen", true, false, R"({"t":"input","events":[]})", "", ""},
      {"clip", false, true, R"({"t":"clip","text":"hallo"})", R"({"t":"clip","text":"hallo"})", ""},
      {"clip ansehen", true, false, R"({"t":"clip","text":"x"})", "", policy},
      {"file ansehen", true, false, R"({"t":"file","name":"a","data":"eA=="})", "", policy},
      {"fileget ansehen", true, false, R"({"t":"fileget"})", "", policy},
      {"fileget", false, true, R"({"t":"fileget"})", R"({"from":"Max Muster","t":"fileget"})", ""},
      {"lock ansehen", true, false, R"({"t":"lock"})", "", notPossible},
      {"lock ohne Steuerung", false, false, R"({"t":"lock"})", "", notPossible},
      {"restart ansehen", true, false, R"({"t":"restart"})", "", notPossible},
      {"lock", false, true, R"({"t":"lock"})", R"({"t":"lock"})", ""},
      {"cad ansehen", true, false, R"({"t":"cad"})", "", ""},
      {"monitor 64", false, true, R"({"t":"monitor","n":64})", "", ""},
      {"monitor -1", false, true, R"({"t":"monitor","n":-1})", "", ""},
      {"monitor 2 ansehen", true, false, R"({"t":"monitor","n":2})", R"({"n":2,"t":"monitor"})",
       ""},
      {"quality 60", true, false, R"({"t":"quality","mode":"fast","fps":60})",
       R"({"fps":30,"mode":"fast","t":"quality"})", ""},
      {"quality -5", false, true, R"({"t":"quality","mode":"best","fps":-5})",
       R"({"fps":0,"mode":"best","t":"quality"})", ""},
      {"quality hoch", false, true, R"({"t":"quality","mode":"hoch"})", "", ""},
      {"refresh", true, false, R"({"t":"refresh"})", R"({"t":"key"})", ""},
      {"ping", true, false, R"({"t":"ping","ts":5})", "", R"({"t":"pong","ts":5})"},
      {"testperm ohne Testmodus", false, true, R"({"t":"testperm","perm":"control","on":false})",
       "", ""},
  };
  for (const BrowserCase& c : cases) {
    SCOPED_TRACE(c.name);
    Hub h([&](rgwSession& s) {
      s.ViewOnly = c.viewOnly;
      s.UserCtl = c.userCtl;
      s.AllowClip = s.UserClip = !c.viewOnly;
      s.AllowFiles = s.UserFiles = !c.viewOnly;
    });
    auto w = h.accepted();
    auto v = h.viewer();
    readType(*v, "state");
    readType(*w, "key");  // the viewer's attach asks for one
    v->WriteText(c.send);
    // A ping behind the message: its pong proves the message was handled.
    v->WriteText(R"({"t":"ping","ts":77})");
    std::vector<wsMessage> seen;
    readUntil(
        *v, [](const wsMessage& m) { return m.data == R"({"t":"pong","ts":77})"; }, &seen);
    if (!c.viewer.empty()) {
      bool found = false;
      for (const wsMessage& m : seen) found = found || m.data == c.viewer;
      EXPECT_TRUE(found) << c.viewer;
    }
    if (c.worker.empty()) {
      EXPECT_TRUE(silent(*w));
    } else {
      const wsMessage m = readUntil(*w, [](const wsMessage&) { return true; });
      EXPECT_EQ(parseJson(m.data), parseJson(c.worker));
    }
    std::lock_guard lock(h.g->mu);
    if (std::string(c.name) == "input") {
      EXPECT_EQ(h.s->Inputs, 1);
    }
    if (std::string(c.name) == "input ansehen") {
      EXPECT_EQ(h.s->Dropped, 1);
    }
    if (std::string(c.name) == "lock") {
      ASSERT_EQ(h.s->PermLog.size(), 1u);
      EXPECT_EQ(h.s->PermLog[0].Text, "Techniker: Bildschirm des Geräts gesperrt");
    }
  }
}

TEST(GatewayHubs, TechniciansFilesMeetThePolicyAndTheLinksLimit) {
  struct Case {
    int64_t maxMB;
    int64_t bytes;
    std::string reason;  // empty: forwarded
  };
  const std::vector<Case> cases = {
      {10, 10 * 1048576, ""},
      {10, 10 * 1048576 + 2048, "Datei größer als das Limit der Richtlinie (10 MB)."},
      {100, 17825792, ""},
      {100, 17825793, "Datei zu groß für die Übertragung (höchstens 17 MB)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Hub h([&](rgwSession& s) {
      s.AllowFiles = s.UserFiles = true;
      s.MaxFileMB = c.maxMB;
    });
    auto w = h.accepted();
    auto v = h.viewer();
    readType(*v, "state");
    readType(*w, "key");
    const std::string msg = mustJSON(
        Json{{"t", "file"}, {"name", "a.bin"}, {"data", base64Encode(std::string(c.bytes, 'z'))}});
    // Large messages take their time in a sanitizer build on a busy machine, longer than the
    // gateway waits for a word from a worker: the worker keeps its link alive meanwhile, as
    // the device's does.
    KeepAlive alive(*w);
    v->WriteText(msg);
    v->WriteText(R"({"t":"ping","ts":1})");
    // The worker reads what it is sent before the viewer's answer can come.
    std::vector<wsMessage> seen;
    if (c.reason.empty()) {
      const wsMessage m = readUntil(*w, [](const wsMessage& m) { return !isPong(m); });
      EXPECT_EQ(m.op, kWsText);
      EXPECT_EQ(m.data.size(), msg.size());
      readType(*v, "pong", &seen);
    } else {
      readType(*v, "pong", &seen);
      EXPECT_EQ(parseJson(seen.at(seen.size() - 2).data),
                (Json{{"t", "fileerr"}, {"reason", c.reason}}));
      alive.stop();
      // Nothing but the answers to the keep-alive reaches the worker.
      w->SetReadDeadline(std::chrono::system_clock::now() + milliseconds(400));
      std::string got;
      try {
        for (;;) {
          const wsMessage m = w->Read();
          if (isPong(m)) continue;
          got = "Opcode " + std::to_string(m.op) + ": " + m.data.substr(0, 200);
          break;
        }
      } catch (const Error& e) {
        if (e.code() != std::errc::timed_out) got = e.what();
      }
      EXPECT_EQ(got, "");
    }
  }
}

TEST(GatewayHubs, WorkerMessagesReachTheViewerWithinTheirLimits) {
  Hub h([](rgwSession& s) {
    s.AllowClip = s.UserClip = true;
    s.AllowFiles = s.UserFiles = true;
    s.MaxFileMB = 1;
  });
  auto w = h.accepted();
  auto v = h.viewer();
  readType(*v, "state");
  // The user takes away the mouse and keyboard: logged, in the permission log, sent as state.
  w->WriteText(R"({"t":"perms","control":false,"clip":true,"files":true,"by":"anna"})");
  const Json st = parseJson(readUntil(*v, [](const wsMessage& m) {
                              return m.data.find(R"("userControl":false)") != std::string::npos;
                            }).data);
  EXPECT_EQ(st["permLog"][0]["text"], "Benutzer: Maus & Tastatur gesperrt");
  h.waitUntil(
      [&] { return h.logged("session.perms", "s1 Benutzer anna: Maus & Tastatur gesperrt"); });
  v->WriteText(R"({"t":"lock"})");
  EXPECT_NE(readType(*v, "info").data.find("Nicht möglich"), std::string::npos);
  // The same permissions again change nothing but still send the state.
  w->WriteText(R"({"t":"perms","control":false,"clip":true,"files":true,"by":"anna"})");
  readType(*v, "state");
  {
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->PermLog.size(), 1u);
  }
  // Clipboard: 65,536 bytes pass, one more never does.
  w->WriteText(mustJSON(Json{{"t", "clip"}, {"text", std::string(65537, 'c')}}));
  w->WriteText(mustJSON(Json{{"t", "clip"}, {"text", std::string(65536, 'c')}}));
  EXPECT_EQ(parseJson(readType(*v, "clip").data)["text"].get<std::string>().size(), 65536u);
  // Chat: the 301st line is shown but not stored.
  {
    std::lock_guard lock(h.g->mu);
    h.s->Chat.assign(300, rgwChat{"benutzer", "alt", h.base});
  }
  w->WriteText(R"({"t":"chat","text":"  Zeile 301  "})");
  const Json chat = parseJson(readType(*v, "chat").data);
  EXPECT_EQ(chat["text"], "Zeile 301");
  EXPECT_EQ(chat["from"], "benutzer");
  EXPECT_EQ(chat["at"], formatRFC3339(h.g->now().utc()));
  {
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->Chat.size(), 300u);
  }
  // A device file in three parts and its end, in order and unchanged.
  const std::string id = "0123456789abcdef0123";
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(mustJSON(Json{{"t", "filepart"},
                                 {"id", id},
                                 {"idx", i},
                                 {"data", base64Encode(std::string(1000, 'p'))}}));
  }
  sent.push_back(mustJSON(Json{{"t", "filedone"},
                               {"id", id},
                               {"name", "bericht.pdf"},
                               {"size", 3000},
                               {"sha256", std::string(64, 'a')},
                               {"parts", 3}}));
  for (const std::string& m : sent) w->WriteText(m);
  std::vector<std::string> got;
  while (got.size() < 4) {
    const wsMessage m = readUntil(
        *v, [](const wsMessage& m) { return m.data.find(R"("t":"file)") != std::string::npos; });
    got.push_back(m.data);
  }
  EXPECT_EQ(got, sent);
  h.waitUntil([&] {
    return h.logged("file.transferred", "s1 Datei \"bericht.pdf\" 3000 Byte SHA-256 " +
                                            std::string(64, 'a') + " vom Gerät zum Techniker");
  });
  // A device file past 1 MB + 4 KiB: the policy's error instead, and its end is dropped.
  const std::string big = base64Encode(std::string(700000, 'q'));
  for (int i = 0; i < 2; ++i) {
    w->WriteText(mustJSON(Json{{"t", "filepart"}, {"id", "f2"}, {"idx", i}, {"data", big}}));
  }
  w->WriteText(R"({"t":"filedone","id":"f2","name":"gross.iso","size":1400000})");
  readType(*v, "filepart");
  EXPECT_EQ(
      parseJson(readType(*v, "fileerr").data),
      (Json{{"t", "fileerr"},
            {"reason", "Datei größer als das Limit der Richtlinie – Übertragung abgebrochen."}}));
  w->WriteText(R"({"t":"ping"})");
  readType(*w, "pong");
  {
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->Files.size(), 1u);
  }
  // A file stored on the device, a notice and the monitor list, as the viewer gets them.
  w->WriteText(R"({"t":"fileok","name":" notiz \"1\".txt ","size":12,"sha256":"ab"})");
  EXPECT_EQ(parseJson(readType(*v, "fileok").data), (Json{{"t", "fileok"},
                                                          {"name", "notiz \"1\".txt"},
                                                          {"size", 12},
                                                          {"sha256", "ab"},
                                                          {"reason", ""}}));
  h.waitUntil([&] {
    return h.logged("file.transferred",
                    R"(s1 Datei "notiz \"1\".txt" 12 Byte SHA-256 ab zum Gerät)");
  });
  w->WriteText(mustJSON(Json{{"t", "info"}, {"reason", "  " + std::string(300, 'i')}}));
  EXPECT_EQ(parseJson(readType(*v, "info").data)["text"], std::string(200, 'i'));
  const std::string monitors = R"({"t":"monitors","list":[{"n":1,"w":1920,"h":1080}],"cur":0})";
  w->WriteText(monitors);
  EXPECT_EQ(readType(*v, "monitors").data, monitors);
  {
    std::lock_guard lock(h.g->mu);
    EXPECT_EQ(h.s->monMsg, monitors);
  }
  // The user ends the session: the worker gets the farewell, both links close.
  w->WriteText(R"({"t":"end"})");
  EXPECT_EQ(parseJson(readType(*w, "end").data),
            (Json{{"t", "end"}, {"result", "benutzer-beendet"}}));
  const Json last = parseJson(readUntil(*v, [](const wsMessage& m) {
                                return m.data.find(R"("state":"ended")") != std::string::npos;
                              }).data);
  EXPECT_EQ(last["result"], "benutzer-beendet");
  EXPECT_TRUE(ends(*v));
  EXPECT_TRUE(ends(*w));
}

TEST(GatewayHubs, LostWorkerPausesAndANewLinkResumes) {
  Hub h;
  auto w = h.accepted();
  auto v = h.viewer();
  readType(*v, "state");
  w->Close();
  const Json paused = parseJson(readUntil(*v, [](const wsMessage& m) {
                                  return m.data.find(R"("paused":true)") != std::string::npos;
                                }).data);
  EXPECT_EQ(paused["state"], "active");
  EXPECT_TRUE(h.logged("session.paused", "s1 Verbindung des Geräts unterbrochen"));
  h.at(seconds(50));
  EXPECT_FALSE(watchTick(*h.g, h.s));
  auto w2 = h.worker();
  w2->WriteText(R"({"t":"resume"})");
  readUntil(
      *v, [](const wsMessage& m) { return m.data.find(R"("paused":false)") != std::string::npos; });
  EXPECT_EQ(readType(*w2, "key").data, R"({"t":"key"})");
  EXPECT_TRUE(h.logged("session.resumed", "s1 Gerät wieder verbunden"));
  // Lost again and not back within 60 s (the device's service is not connected: 600 s).
  w2->Close();
  h.waitUntil([&] {
    std::lock_guard lock(h.g->mu);
    return h.s->Paused;
  });
  h.at(seconds(50 + 600));
  EXPECT_FALSE(watchTick(*h.g, h.s));
  h.at(seconds(50 + 601));
  EXPECT_TRUE(watchTick(*h.g, h.s));
  std::lock_guard lock(h.g->mu);
  EXPECT_EQ(h.s->Result, "gerät-getrennt");
}

TEST(GatewayHubs, ViewerGoneEndsTheSession) {
  Hub h;
  auto w = h.accepted();
  auto v = h.viewer();
  readType(*v, "state");
  v->Close();
  h.waitUntil([&] {
    std::lock_guard lock(h.g->mu);
    return !h.s->viewer;
  });
  h.at(seconds(26));
  EXPECT_TRUE(watchTick(*h.g, h.s));
  EXPECT_EQ(parseJson(readType(*w, "end").data),
            (Json{{"t", "end"}, {"result", "techniker-beendet"}}));
  EXPECT_TRUE(h.logged("session.ended", "Viewer geschlossen"));
}

TEST(GatewayHubs, ReplayPlaysTheRecordingPacedAndStopsAtDamage) {
  // The pauses the replay takes between frames, as it asks for them.
  std::mutex waitMu;
  std::vector<milliseconds> waits;
  Hub h({}, [&](rgw& g) {
    g.pause = [&](const rgwSignal& gone, milliseconds d) {
      std::lock_guard lock(waitMu);
      waits.push_back(d);
      return gone.closed();
    };
  });
  auto replay = [&](const std::string& vt) {
    return wsDial(h.url("/ws/replay?sid=s1&vt=" + vt), {}, std::nullopt, kLimit);
  };
  EXPECT_NE(refusal([&] { replay(h.token("replay")); }).find("404 keine Aufzeichnung"),
            std::string::npos);
  EXPECT_NE(refusal([&] { replay(h.token("view")); }).find("403 nicht berechtigt"),
            std::string::npos);
  EXPECT_NE(refusal([&] { replay(h.token("replay", "s2")); }).find("403"), std::string::npos);
  const std::string key = recSessionKey(h.g->recKey, "s1");
  const std::string k = keyFrame('k'), t1 = tileFrame('1'), t2 = tileFrame('2');
  // 1.5 s as recorded, 10 s shortened to 3 s, then a damaged record and one behind it.
  std::string file =
      recRecord(key, "s1", 0, k) + recRecord(key, "s1", 1500, t1) + recRecord(key, "s1", 11500, t2);
  std::string damaged = recRecord(key, "s1", 11600, t2);
  damaged.back() ^= 1;
  file += damaged + recRecord(key, "s1", 11700, t2);
  writeFileAtomic(recPath(*h.g, "s1"), file);

  auto r = replay(h.token("replay"));
  EXPECT_EQ(parseJson(readType(*r, "state").data),
            (Json{{"t", "state"}, {"state", "replay"}, {"sid", "s1"}}));
  std::vector<std::string> frames;
  std::vector<wsMessage> seen;
  readUntil(
      *r,
      [&](const wsMessage& m) {
        if (m.op == kWsBinary) frames.push_back(m.data);
        return m.data.find("replay-end") != std::string::npos;
      },
      &seen);
  EXPECT_EQ(frames, (std::vector<std::string>{k, t1, t2}));
  {
    std::lock_guard lock(waitMu);
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(1500), milliseconds(3000)}));
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].data, R"({"t":"error","text":"Aufzeichnung beschädigt"})");
  EXPECT_TRUE(h.logged("recording.played", "s1 Techniker max von 127.0.0.1"));
}

TEST(GatewayHubs, TestpermOnlyInATestBuildWithTheSwitch) {
  EXPECT_TRUE(testpermObeyed(true, "1"));
  EXPECT_FALSE(testpermObeyed(true, nullptr));
  EXPECT_FALSE(testpermObeyed(true, "0"));
  EXPECT_FALSE(testpermObeyed(true, "1 "));
  EXPECT_FALSE(testpermObeyed(false, "1"));
  EXPECT_FALSE(testpermObeyed(false, nullptr));
}

TEST(GatewayHubs, DecodersSkipWhatDoesNotFit) {
  EXPECT_FALSE(decodeWorkerMsg("kein json"));
  EXPECT_FALSE(decodeWorkerMsg(R"({"t":"clip","text":5})"));
  EXPECT_FALSE(decodeWorkerMsg(R"({"t":"fileok","size":1.5})"));
  const std::optional<rgwWorkerMsg> m = decodeWorkerMsg(R"({"T":"perms","CONTROL":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "perms");
  EXPECT_TRUE(m->control);
  EXPECT_FALSE(decodeBrowserMsg("[1]"));
  EXPECT_FALSE(decodeBrowserMsg(R"({"t":"ping","ts":"5"})"));
  const std::optional<rgwBrowserMsg> b = decodeBrowserMsg(R"({"T":"input","Events":[1, 2]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->events, "[1,2]");
}

}  // namespace
}  // namespace pelkar
