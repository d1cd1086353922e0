// The telephone-system simulator as its clients meet it: the role started as a process and
// driven over HTTP and WebSocket on loopback (tokens, lists, dialling, the event stream in real
// time, the WebSocket layer's refusals), and the same routes in process with a clock of the
// test's own for what real time cannot wait for (token expiry, the silent subscriber, every
// call direction at once).
#include "standalone/ys_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/tcp.h"
#include "support/run_tool.h"
#include "support/server_fixture.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HttpReply;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

const Hdrs kUA = {{"User-Agent", "ys-test/1"}};
// How long a wait for something that must come may take: only a fault uses it up.
constexpr milliseconds kLimit = seconds(60);

// `pelkar yeastar-sim ARGS…` on a free loopback port, its output collected.
class SimProcess {
 public:
  // Starts the child, then blocks until its start line has given the address and client ID, so a
  // finished constructor means a server that can be asked. Port 0 lets the system pick a free
  // port, so parallel runs do not collide.
  explicit SimProcess(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"yeastar-sim", "--listen", "127.0.0.1:0"});
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs the tests start; a stray copy of
    // the write end would keep the reader from seeing the end. The copies dup2 makes lack the flag
    // and survive execv.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const char* bin = std::getenv("PELKAR_BIN");
    // Holds pointers into exe and args, so neither may change from here until execv. It is built
    // before fork because the child of a process with threads may do little more than call
    // async-signal-safe functions.
    std::vector<char*> argv;
    std::string exe = bin ? bin : "pelkar";
    argv.push_back(exe.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process, which would
      // otherwise run or print twice.
      _exit(127);
    }
    // Without this the parent itself would hold the pipe open, read would never return 0 and the
    // join in stop() would hang.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        out_.append(buf, size_t(n));
        cv_.notify_all();
      }
      close(fd);
    });
    const std::regex start(
        R"(Yeastar-Simulator auf http://(\S+)/openapi/v1\.0/ \(Client-ID ([^)]*)\))");
    // The matches point into the output, which the reader thread extends: copied under its lock.
    if (!waitFor([&](const std::string& out) {
          std::smatch m;
          if (!std::regex_search(out, m, start)) return false;
          addr = m[1];
          startedFor = m[2];
          return true;
        })) {
      const std::string seen = output();
      // The destructor does not run when a constructor throws, so the child has to be killed and
      // the thread joined here; destroying a joinable std::thread ends the whole program.
      stop();
      throw std::runtime_error("yeastar-sim startet nicht: " + seen);
    }
  }
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The predicate runs with mu_ held and sees all output since the start, so text that came
  // earlier counts too. It must not call output(), which would lock mu_ again. Returns false when
  // the limit passes.
  bool waitFor(const std::function<bool(const std::string&)>& seen, milliseconds limit = kLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen(out_); });
  }
  bool waitForLog(const std::string& text) {
    return waitFor([&](const std::string& out) { return out.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }

  std::string addr, startedFor;

 private:
  // The order matters: the killed child closes its end of the pipe, the reader then reads to the
  // end and leaves its loop, and only then can join return. Setting pid_ to -1 makes a second call
  // do nothing.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    reader_.join();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// One answer of the simulator: status 200, its JSON type and a final line feed are checked.
Json ask(const std::string& addr, const std::string& method, const std::string& target,
         const std::string& body = "", const Hdrs& headers = kUA) {
  // API errors come with status 200 as well and show in errcode, so this helper serves the
  // refusals too.
  const HttpReply r = testing::httpRequest(addr, method, target, headers, body);
  EXPECT_EQ(r.status, 200) << target;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << target;
  EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << target << ": " << r.body;
  return parseJson(r.body);
}

// The complete body of a refusal: the comparison is for equality, so an extra member would fail
// it.
Json err(int code, const std::string& msg) {
  return Json{{"errcode", code}, {"errmsg", msg}};
}

// Each call gives a new pair of tokens. The upper-case USERNAME shows that member names are
// matched without regard to case.
Json login(const std::string& addr) {
  return ask(addr, "POST", "/openapi/v1.0/get_token",
             R"({"USERNAME":"sim-client","password":"dev-phrase-3184"})");
}

std::string tokenOf(const std::string& addr) {
  return login(addr)["access_token"].get<std::string>();
}

std::unique_ptr<wsConn> subscribe(const std::string& addr, const std::string& token) {
  return wsDial("ws://" + addr + "/openapi/v1.0/subscribe?access_token=" + token,
                {{"User-Agent", {"ys-test/1"}}}, std::nullopt, kLimit);
}

// A subscriber of `topics`, its confirmation read.
std::unique_ptr<wsConn> subscriber(const std::string& addr, const std::string& token,
                                   const std::string& topics) {
  auto ws = subscribe(addr, token);
  ws->WriteText(R"({"topic_list":)" + topics + "}");
  ws->SetReadDeadline(std::chrono::system_clock::now() + kLimit);
  // Waiting for the confirmation ensures that the topics are in force before the caller starts a
  // call; otherwise its first events could be missed.
  EXPECT_EQ(ws->Read().data, R"({"errcode":0,"errmsg":"SUCCESS"})");
  return ws;
}

std::vector<std::string> recordIds(const Json& list) {
  std::vector<std::string> out;
  for (const Json& r : list["data"]) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(YeastarSim, TokensAndTheLists) {
  SimProcess sim;
  EXPECT_EQ(sim.startedFor, "sim-client");
  EXPECT_EQ(sim.output().find("dev-phrase-3184"), std::string::npos);

  const Json tok = login(sim.addr);
  EXPECT_EQ(tok["errcode"], 0);
  EXPECT_EQ(tok["errmsg"], "SUCCESS");
  // Seconds: 30 minutes and 24 hours, the limits that RefreshAndExpiry steps over with 31 minutes
  // and 25 hours.
  EXPECT_EQ(tok["access_token_expire_time"], 1800);
  EXPECT_EQ(tok["refresh_token_expire_time"], 86400);
  const std::regex form("[A-Za-z0-9]{32}");
  for (const char* k : {"access_token", "refresh_token"}) {
    EXPECT_TRUE(std::regex_match(tok[k].get<std::string>(), form)) << tok[k];
  }
  const std::string t = tok["access_token"];
  const std::string q = "?access_token=" + t;

  // The errors, each answered with status 200.
  struct Case {
    // Rows with q carry a valid token, so the token is not what they are refused for. A User-Agent
    // of blanks counts as none, a login body that is no JSON gets the same answer as a wrong
    // password, and 999 fails as a caller while 1001 fails for its blank callee.
    std::string method, target, body;
    Hdrs headers;
    Json want;
  } cases[] = {
      {"POST", "/openapi/v1.0/get_token", R"({"username":"sim-client","password":"x"})", kUA,
       err(10004, "Invalid username or password.")},
      {"POST", "/openapi/v1.0/get_token", "kein json", kUA,
       err(10004, "Invalid username or password.")},
      {"POST",
       "/openapi/v1.0/get_token",
       R"({"username":"sim-client","password":"dev-phrase-3184"})",
       {},
       err(10001, "User-Agent header is required")},
      {"GET",
       "/openapi/v1.0/subscribe" + q,
       "",
       {{"User-Agent", "  "}},
       err(10001, "User-Agent header is required")},
      {"GET", "/openapi/v1.0/subscribe", "", kUA, err(10004, "Invalid access token.")},
      {"GET", "/openapi/v1.0/cdr/list", "", kUA, err(10004, "Invalid access token.")},
      {"GET", "/openapi/v1.0/cdr/list?access_token=nie-ausgegeben", "", kUA,
       err(10004, "Invalid access token.")},
      {"GET", "/openapi/v1.0/foo" + q, "", kUA, err(10003, "Unknown interface: foo")},
      {"POST", "/openapi/v1.0/refresh_token", R"({"refresh_token":"x"})", kUA,
       err(10005, "Invalid refresh token.")},
      {"GET", "/openapi/v1.0/call/dial" + q, "", kUA, err(10002, "Method not allowed")},
      {"POST", "/openapi/v1.0/call/dial" + q, R"({"caller":"999","callee":"030111"})", kUA,
       err(30001, "Invalid caller or callee.")},
      {"POST", "/openapi/v1.0/call/dial" + q, R"({"caller":"1001","callee":" "})", kUA,
       err(30001, "Invalid caller or callee.")},
      {"POST", "/openapi/v1.0/call/dial" + q, "[", kUA, err(30001, "Invalid caller or callee.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(sim.addr, c.method, c.target, c.body, c.headers), c.want) << c.target;
  }

  const Json all = ask(sim.addr, "GET", "/openapi/v1.0/cdr/list" + q);
  EXPECT_EQ(all["total_number"], 3);
  EXPECT_EQ(recordIds(all), (std::vector<std::string>{"3", "2", "1"}));
  for (const Json& r : all["data"]) {
    EXPECT_EQ(r.size(), 15u);
    EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(r["call_duration"], r["talk_duration"].get<int>() + 8);
  }
  EXPECT_EQ(all["data"][0]["recording"], "sim-3.wav");
  EXPECT_EQ(all["data"][1]["status"], "NO ANSWER");
  EXPECT_EQ(all["data"][1]["recording"], "");
  EXPECT_EQ(all["data"][2]["recording"], "sim-1.wav");
  EXPECT_EQ(all["data"][0]["type"], "Outbound");

  // Paging: sizes out of range give 10000.
  const std::pair<std::string, std::vector<std::string>> pages[] = {
      {"&page_size=2", {"3", "2"}},
      {"&page_size=2&page=2", {"1"}},
      {"&page_size=2&page=3", {}},
      {"&page_size=0", {"3", "2", "1"}},
      {"&page_size=20000", {"3", "2", "1"}},
      {"&page_size=x&page=-4", {"3", "2", "1"}},
      {"&page_size=1&page=9223372036854775807", {}},
  };
  // Page 2 of size 2 holds the one record left; page 3 would skip 4 of 3 and is empty. A negative
  // page counts as the first, and the largest signed 64-bit page must come out empty rather than
  // wrap round. total_number ignores paging.
  for (const auto& [query, ids] : pages) {
    const Json page = ask(sim.addr, "GET", "/openapi/v1.0/cdr/list" + q + query);
    EXPECT_EQ(recordIds(page), ids) << query;
    EXPECT_EQ(page["total_number"], 3) << query;
  }

  const Json ext = ask(sim.addr, "GET", "/openapi/v1.0/extension/list" + q);
  EXPECT_EQ(ext["total_number"], 3);
  ASSERT_EQ(ext["data"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ext["data"][i]["number"], std::to_string(1000 + i));
    EXPECT_EQ(ext["data"][i].size(), 7u);
  }
  EXPECT_EQ(ask(sim.addr, "GET", "/openapi/v1.0/recording/download" + q + "&id=x"),
            (Json{{"errcode", 0},
                  {"errmsg", "SUCCESS"},
                  {"download_resource_url", "/sim/recording/x.wav"}}));
  EXPECT_EQ(testing::httpRequest(sim.addr, "GET", "/sim/recording/x.wav").status, 404);
  EXPECT_EQ(
      ask(sim.addr, "GET", "/openapi/v1.0/company_contact/list" + q),
      (Json{{"errcode", 0}, {"errmsg", "SUCCESS"}, {"total_number", 0}, {"data", Json::array()}}));
  EXPECT_EQ(testing::httpRequest(sim.addr, "GET", "/health").body, "ok");

  // Dialling: the first call of the process ends in ".101" and is logged once.
  EXPECT_TRUE(ask(sim.addr, "GET", "/sim/state")["dialed"].is_null());
  const Json dial = ask(sim.addr, "POST", "/openapi/v1.0/call/dial" + q,
                        R"({"Caller":"1001","CALLEE":"030999888"})");
  EXPECT_EQ(dial["errcode"], 0);
  const std::string id = dial["call_id"];
  EXPECT_TRUE(id.ends_with(".101")) << id;
  const Json state = ask(sim.addr, "GET", "/sim/state");
  ASSERT_EQ(state["dialed"].size(), 1u);
  EXPECT_EQ(state["dialed"][0]["caller"], "1001");
  EXPECT_EQ(state["dialed"][0]["callee"], "030999888");
  EXPECT_EQ(state["dialed"][0]["call_id"], id);
  EXPECT_TRUE(parseRFC3339(state["dialed"][0]["time"].get<std::string>()));
  EXPECT_EQ(state["cdr"], 3);
}

// A frame as a client sends it, masked or (wrongly) not.
std::string clientFrame(uint8_t op, const std::string& payload, bool masked = true) {
  // 0x80 marks a final fragment. A masked ping with "pling-7" starts 0x89 0x87: opcode 9, then
  // mask bit and length 7, followed by 4 key bytes and the 7 masked ones.
  std::string f(1, char(0x80 | op));
  const unsigned char mbit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(char(mbit | n));
  } else {
    // From 126 bytes on, 127 announces an 8-byte length, highest byte first; the 2-byte form is
    // not produced.
    f.push_back(char(mbit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((n >> (8 * i)) & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f.push_back(masked ? char(payload[i] ^ key[i & 3]) : payload[i]);
  return f;
}

// A subscription over a bare connection, for frames our own client would never send.
struct RawSub {
  std::unique_ptr<Conn> c;
  // Bytes received but not yet used. One read may bring several frames or part of one, so frame()
  // takes from the front and leaves the rest.
  std::string buf;

  // Performs the upgrade by hand and returns once the whole response head is in; the rest of the
  // last read stays in buf, as it may already hold a frame.
  RawSub(const std::string& addr, const std::string& token) {
    c = tcpDial(addr, kLimit);
    c->setReadTimeout(kLimit);
    c->write("GET /openapi/v1.0/subscribe?access_token=" + token +
             " HTTP/1.1\r\nHost: sim\r\nUser-Agent: raw\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n");
    while (buf.find("\r\n\r\n") == std::string::npos) more();
    EXPECT_TRUE(buf.starts_with("HTTP/1.1 101")) << buf;
    buf.erase(0, buf.find("\r\n\r\n") + 4);
  }
  void more() {
    char tmp[4096];
    const size_t n = c->read(tmp, sizeof tmp);
    // Turning the end of the stream into an Error breaks the reading loops, and frame() makes an
    // empty result of it.
    if (n == 0) throw Error("Ende");
    buf.append(tmp, n);
  }
  // The next server frame (short ones only): opcode and payload; nothing at the end.
  std::optional<std::pair<int, std::string>> frame() {
    try {
      while (buf.size() < 2) more();
      // The low 7 bits give the length directly up to 125, so longer server frames are not
      // understood. For 0x8A 0x07 and 7 bytes, 9 bytes leave buf and the result is opcode 10 with
      // the text.
      const size_t n = uint8_t(buf[1]) & 0x7f;
      while (buf.size() < 2 + n) more();
      std::pair<int, std::string> f{uint8_t(buf[0]) & 0x0f, buf.substr(2, n)};
      buf.erase(0, 2 + n);
      return f;
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  // Whether the server ended the connection: a close frame, then the end of the stream.
  bool ended() {
    const auto f = frame();
    return f && f->first == kWsClose && !frame();
  }
};

TEST(YeastarSim, TheWebSocketLayerThroughTheSubscription) {
  SimProcess sim;
  const std::string t = tokenOf(sim.addr);
  const std::string url = "/openapi/v1.0/subscribe?access_token=" + t;

  const HttpReply plain = testing::httpRequest(sim.addr, "GET", url, kUA);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "WebSocket erforderlich\n");
  // Version 12, as curl sends it (our own client always asks for 13).
  const testing::ToolResult v12 = testing::runTool(
      "curl -s -w ' %{http_code}' -H 'User-Agent: t' -H 'Upgrade: websocket' "
      "-H 'Connection: keep-alive, Upgrade' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
      "-H 'Sec-WebSocket-Version: 12' 'http://" +
          sim.addr + url + "'",
      false);
  EXPECT_EQ(v12.out, "ungültige WebSocket-Anfrage\n 400");

  {
    RawSub s(sim.addr, t);
    s.c->write(clientFrame(kWsPing, "pling-7"));
    EXPECT_EQ(s.frame(), std::make_pair(int(kWsPong), std::string("pling-7")));
    s.c->write(clientFrame(kWsText, "  heartbeat\n"));
    EXPECT_EQ(s.frame(), std::make_pair(int(kWsText), std::string("heartbeat response")));
    // Neither a list of other things nor a message without one is answered.
    s.c->write(clientFrame(kWsText, R"({"topic_list":["x"]})"));
    s.c->write(clientFrame(kWsText, R"({"topics":[1]})"));
    s.c->write(clientFrame(kWsText, R"({"topic_list":[]})"));
    // Three messages went out and one answer is read. An answer to either of the first two would
    // still be in line and make ended() below fail, as it expects the close frame next.
    EXPECT_EQ(s.frame(),
              std::make_pair(int(kWsText), std::string(R"({"errcode":0,"errmsg":"SUCCESS"})")));
    // Clients have to mask their frames, so this one ends the connection; the reason appears in
    // the simulator's log.
    s.c->write(clientFrame(kWsText, "heartbeat", false));
    EXPECT_TRUE(s.ended());
  }
  EXPECT_TRUE(sim.waitForLog("Client-Frame nicht maskiert"));
  {
    // The length 0x01900000 is 26,214,400 bytes, and no payload follows, so a server that waited
    // for it would not close. The explicit 14 is needed because the literal contains zero bytes,
    // at which a plain conversion would stop.
    RawSub s(sim.addr, t);
    // The header alone tells the length: 25 MiB, masked.
    s.c->write(std::string("\x82\xff\0\0\0\0\x01\x90\0\0\x11\x22\x33\x44", 14));
    EXPECT_TRUE(s.ended());
  }
  EXPECT_TRUE(sim.waitForLog("Nachricht zu groß"));
  EXPECT_EQ(ask(sim.addr, "GET", "/sim/state")["subscribers"], 0);
}

// The frames that arrive, each as JSON with its text: `n` of them within kLimit, then any
// that follow within `after` (there should be none).
std::vector<std::pair<std::string, Json>> framesUntil(wsConn& ws, size_t n, milliseconds after) {
  // The loop is left through an Error, normally the read deadline. The result may be shorter or
  // longer than n, so callers have to check its size.
  std::vector<std::pair<std::string, Json>> out;
  ws.SetReadDeadline(std::chrono::system_clock::now() + kLimit);
  try {
    for (;;) {
      // Shortens the deadline once, when frame n is in. A further frame is still added but sets no
      // new deadline, so extras cannot prolong the wait.
      if (out.size() == n) ws.SetReadDeadline(std::chrono::system_clock::now() + after);
      wsMessage m = ws.Read();
      out.emplace_back(m.data, parseJson(m.data));
    }
  } catch (const Error&) {
  }
  return out;
}

std::set<std::string> statuses(const Json& event) {
  std::set<std::string> out;
  for (const Json& member : event["msg"]["members"]) {
    // Each member is an object with one key, its kind. The set drops order and repeats, so two
    // members at BYE give just {BYE}.
    for (const auto& [kind, m] : member.items()) out.insert(m["member_status"].get<std::string>());
  }
  return out;
}

TEST(YeastarSim, CallEventsInRealTime) {
  SimProcess sim;
  const std::string t = tokenOf(sim.addr);
  auto status = subscriber(sim.addr, t, "[30011]");
  auto records = subscriber(sim.addr, t, "[30012, 99]");

  const Json call = ask(sim.addr, "GET", "/sim/call");
  EXPECT_EQ(call["subscribers"], 2);
  const Json missed = ask(sim.addr, "POST", "/sim/call", R"({"Direction":"missed"})");
  const std::string id = call["call_id"], missedID = missed["call_id"];

  std::vector<std::pair<std::string, Json>> got;
  // Three states of the answered call and two of the missed one; one record of each.
  std::jthread statusReader([&] { got = framesUntil(*status, 5, seconds(1)); });
  const auto recs = framesUntil(*records, 2, seconds(1));
  statusReader.join();

  // The two calls overlap, so their events can arrive mixed and are sorted by call_id; within a
  // call the order must hold.
  std::vector<std::set<std::string>> seen, seenMissed;
  for (const auto& [text, e] : got) {
    EXPECT_EQ(e["type"], 30011) << text;
    EXPECT_EQ(e["sn"], "3631A2124SIM");
    (e["msg"]["call_id"] == id ? seen : seenMissed).push_back(statuses(e));
  }
  using S = std::set<std::string>;
  EXPECT_EQ(seen, (std::vector<S>{{"RING", "ALERT"}, {"ANSWER", "ANSWERED"}, {"BYE"}}));
  EXPECT_EQ(seenMissed, (std::vector<S>{{"RING", "ALERT"}, {"BYE"}}));

  ASSERT_EQ(recs.size(), 2u);
  const auto& [text, rec] = recs[0];
  EXPECT_TRUE(text.starts_with(R"({"msg":{)")) << text;
  EXPECT_TRUE(text.ends_with(R"(},"sn":"3631A2124SIM","type":30012})")) << text;
  EXPECT_EQ(rec["msg"]["call_id"], id);
  // 10 is the talk time of 6 plus 4; the missed call starts later and lasts 12, so its record
  // comes second.
  EXPECT_EQ(rec["msg"]["call_duration"], 10);
  EXPECT_EQ(rec["msg"]["talk_duration"], 6);
  EXPECT_EQ(rec["msg"]["status"], "ANSWERED");
  EXPECT_EQ(rec["msg"]["recording"], "sim-4.wav");
  EXPECT_EQ(rec["msg"]["is_display"], 1);
  EXPECT_FALSE(rec["msg"].contains("id"));
  const Json& m = recs[1].second["msg"];
  EXPECT_EQ(m["call_id"], missedID);
  EXPECT_EQ(m["status"], "NO ANSWER");
  EXPECT_EQ(m["talk_duration"], 0);
  EXPECT_EQ(m["recording"], "");
  EXPECT_EQ(m["call_duration"], 12);
  EXPECT_EQ(ask(sim.addr, "GET", "/sim/state")["cdr"], 5);
}

// ---- in process, on the test's clock ----

struct InProcess {
  // Guards clock, which the server's threads read through sim->now while sleep or the test moves
  // it.
  std::mutex clockMu;
  Time clock = Time::now();
  std::unique_ptr<ysSim> sim;
  std::unique_ptr<ServeMux> mux;
  std::unique_ptr<HttpServer> server;
  std::string addr;

  InProcess() {
    sim = std::make_unique<ysSim>("sim-client", "dev-phrase-3184");
    // Both hooks are replaced before the server starts, so no request can run on the real clock or
    // meet a half-set hook.
    sim->now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    // Sleeping moves the clock on at once.
    sim->sleep = [this](milliseconds d, std::stop_token) {
      advance(d);
      return true;
    };
    sim->seedCDR();
    mux = ysRoutes(*sim);
    HttpServerOptions o;
    o.listen = "127.0.0.1:0";
    o.readHeaderTimeout = o.readTimeout = o.writeTimeout = o.idleTimeout = {};
    server = std::make_unique<HttpServer>(
        [this](ResponseWriter& w, Request& r) { mux->serve(w, r); }, o);
    server->start();
    addr = server->address();
  }
  ~InProcess() {
    // Stops the requests first, with up to 5 seconds to finish, because the handlers work on the
    // simulator that the next line destroys.
    server->shutdown(seconds(5));
    sim.reset();
  }
  // Locks clockMu itself, so a caller must not hold it.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu);
    clock = clock.add(d);
  }
};

TEST(YeastarSimClock, RefreshAndExpiry) {
  InProcess p;
  const Json first = login(p.addr);
  const std::string access = first["access_token"], refreshTok = first["refresh_token"];
  const auto list = [&](const std::string& tok) {
    return ask(p.addr, "GET", "/openapi/v1.0/cdr/list?access_token=" + tok)["errcode"];
  };
  const auto renew = [&](const std::string& tok) {
    return ask(p.addr, "POST", "/openapi/v1.0/refresh_token",
               R"({"Refresh_Token":")" + tok + R"("})");
  };
  EXPECT_EQ(list(access), 0);
  const Json second = renew(refreshTok);
  EXPECT_EQ(second["errcode"], 0);
  EXPECT_NE(second["access_token"], access);
  EXPECT_EQ(list(access), 10004);                  // replaced at once
  EXPECT_EQ(renew(refreshTok)["errcode"], 10005);  // used up
  const std::string access2 = second["access_token"];
  EXPECT_EQ(list(access2), 0);

  // Past the 1800 seconds of the access token but well inside the 86400 of the refresh token,
  // which therefore still works.
  p.advance(std::chrono::minutes(31));
  EXPECT_EQ(list(access2), 10004);
  const Json third = renew(second["refresh_token"]);
  EXPECT_EQ(third["errcode"], 0);
  EXPECT_EQ(list(third["access_token"]), 0);
  p.advance(std::chrono::hours(25));
  EXPECT_EQ(renew(third["refresh_token"])["errcode"], 10005);
  // A refresh removes only the pair it replaces; the expired pair stays beside a new one.
  EXPECT_EQ(ask(p.addr, "GET", "/sim/state")["tokens"], 1);
  login(p.addr);
  EXPECT_EQ(ask(p.addr, "GET", "/sim/state")["tokens"], 2);
}

TEST(YeastarSimClock, ThousandTokensAtOnceAllDiffer) {
  InProcess p;
  std::mutex mu;
  std::set<std::string> seen;
  {
    // The threads join when this block ends, so seen can be read below without the lock.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 125; ++i) {
          // The login runs outside the lock; inside it the requests would queue up and never
          // overlap.
          const Json t = login(p.addr);
          std::lock_guard lock(mu);
          seen.insert(t["access_token"].get<std::string>());
          seen.insert(t["refresh_token"].get<std::string>());
        }
      });
    }
  }
  // 8 threads x 125 logins x 2 tokens; a repeat, even between an access and a refresh token, would
  // make the set smaller.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(ask(p.addr, "GET", "/sim/state")["tokens"], 1000);
}

TEST(YeastarSimClock, SilentSubscriberIsDropped) {
  InProcess p;
  const std::string t = tokenOf(p.addr);
  // This one sends nothing more either. It stays because its deadline was set before the clock is
  // turned back.
  auto keep = subscriber(p.addr, t, "[30011]");
  EXPECT_EQ(ask(p.addr, "GET", "/sim/state")["subscribers"], 1);
  auto silent = subscriber(p.addr, t, "[30012]");
  EXPECT_EQ(ask(p.addr, "GET", "/sim/state")["subscribers"], 2);
  // Its heartbeat re-arms its read deadline, which then lies 1 s ahead in real time.
  {
    std::lock_guard lock(p.clockMu);
    // The new deadline is this clock plus kYsSubDeadline, which comes to the real now plus 1 s.
    // The lock is let go before the heartbeat, whose handling asks for the time.
    p.clock = Time::now().add(-(kYsSubDeadline - milliseconds(1000)));
  }
  silent->WriteText("heartbeat");
  silent->SetReadDeadline(std::chrono::system_clock::now() + kLimit);
  EXPECT_EQ(silent->Read().data, "heartbeat response");
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (ask(p.addr, "GET", "/sim/state")["subscribers"] != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(ask(p.addr, "GET", "/sim/state")["subscribers"], 1);
  EXPECT_EQ(silent->Read().op, kWsClose);
}

TEST(YeastarSimClock, EveryDirectionsMembersAndRecord) {
  // The unknown direction parken is accepted: it gets numbers, trunk and times like an inbound
  // call, but an empty type.
  struct Case {
    std::string direction;
    int64_t talk;
    // the members' kinds with number/from and status at ringing
    std::string first, second;
    std::string from, to, src, dst, status, type;
    // A requested talk of 0 or -5 becomes 6 and 9000 is cut to 3600, while 2 is kept. An answered
    // call lasts 4 seconds longer than its talk, as in 3604 or 6; the missed one lasts 12 with no
    // talk.
    int64_t duration, talked;
  } cases[] = {
      {"inbound", 0, "inbound 0301 1000 ALERT", "extension 1000 RING", "0301", "1000", "SimTrunk",
       "", "ANSWERED", "Inbound", 10, 6},
      {"missed", 0, "inbound 0301 1000 ALERT", "extension 1000 RING", "0301", "1000", "SimTrunk",
       "", "NO ANSWER", "Inbound", 12, 0},
      {"outbound", 9000, "extension 1000 ALERT", "outbound 1000 0301 RING", "1000", "0301", "",
       "SimTrunk", "ANSWERED", "Outbound", 3604, 3600},
      {"internal", 2, "extension 0301 ALERT", "extension 1000 RING", "0301", "1000", "", "",
       "ANSWERED", "Internal", 6, 2},
      {"parken", -5, "extension 1000 RING", "outbound 1000 0301 ALERT", "0301", "1000", "SimTrunk",
       "", "ANSWERED", "", 10, 6},
  };
  // Flattens one member to a line such as "inbound 0301 1000 ALERT". Trunk members have from and
  // to; extensions have one number.
  const auto describe = [](const Json& member) {
    const auto it = member.begin();
    const Json& m = it.value();
    std::string out = it.key();
    if (m.contains("from")) {
      out += " " + m["from"].get<std::string>() + " " + m["to"].get<std::string>();
      EXPECT_EQ(m["trunk_name"], "SimTrunk");
      EXPECT_EQ(m["channel_id"], "PJSIP/trunk-sim-00000050");
    } else {
      out += " " + m["number"].get<std::string>();
    }
    return out + " " + m["member_status"].get<std::string>();
  };
  InProcess p;
  for (const Case& c : cases) {
    const Json members = ysMembers(c.direction, ysStage::ringing, "1000", "0301");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(describe(members[0]), c.first) << c.direction;
    EXPECT_EQ(describe(members[1]), c.second) << c.direction;

    // Counted before the call starts, since with the instant sleep its record may be there before
    // the answer is. mu is needed because the simulator adds records from another thread.
    const size_t before = [&] {
      std::lock_guard lock(p.sim->mu);
      return p.sim->cdr.size();
    }();
    const Json started =
        ask(p.addr, "POST", "/sim/call",
            Json{{"direction", c.direction}, {"number", "0301"}, {"talk", c.talk}}.dump());
    const std::string id = started["call_id"];
    Json rec;
    for (const auto end = std::chrono::steady_clock::now() + kLimit;
         rec.is_null() && std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(p.sim->mu);
        // Calls run one at a time here, so the newest record is this case's. It is copied under
        // the lock, as a later append could move it.
        if (p.sim->cdr.size() > before) rec = p.sim->cdr.back();
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_FALSE(rec.is_null()) << c.direction;
    EXPECT_EQ(rec["call_from"], c.from) << c.direction;
    EXPECT_EQ(rec["call_to"], c.to) << c.direction;
    EXPECT_EQ(rec["src_trunk_name"], c.src) << c.direction;
    EXPECT_EQ(rec["dst_trunk_name"], c.dst) << c.direction;
    EXPECT_EQ(rec["status"], c.status) << c.direction;
    EXPECT_EQ(rec["type"], c.type) << c.direction;
    EXPECT_EQ(rec["call_duration"], c.duration) << c.direction;
    EXPECT_EQ(rec["talk_duration"], c.talked) << c.direction;
    EXPECT_EQ(rec["recording"],
              c.talked > 0 ? "sim-" + rec["id"].get<std::string>() + ".wav" : std::string())
        << c.direction;
  }
  // The answered and ended stages of an outgoing call.
  EXPECT_EQ(ysMembers("outbound", ysStage::answered, "1001", "x")[0]["extension"]["member_status"],
            "ANSWERED");
  // The calling side goes from ALERT to ANSWERED and the called side from RING to ANSWER, which is
  // easily mixed up.
  EXPECT_EQ(ysMembers("outbound", ysStage::answered, "1001", "x")[1]["outbound"]["member_status"],
            "ANSWER");
  EXPECT_EQ(ysMembers("inbound", ysStage::ended, "1001", "x")[0]["inbound"]["member_status"],
            "BYE");
  EXPECT_EQ(ysMembers("inbound", ysStage::ringing, "1001", "x")[1]["extension"]["channel_id"],
            "PJSIP/1001-0000004f");
}

}  // namespace
}  // namespace pelkar
