// The WebSocket implementation: its frames byte for byte and its limits over a connection in
// memory, and interoperation both ways with python3-websockets over loopback. The TLS dial with
// the gateway's own certificate is tested beside the gateway.
#include "base/http/websocket.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/http/server.h"
#include "support/mem_conn.h"
#include "support/python_peer.h"
#include "support/run_tool.h"
#include "support/ws_echo.h"

namespace pelkar {
namespace {

using testing::concurrentEcho;
using testing::echoThrough;
using testing::MemConn;
using testing::MemWire;
using testing::wsFrame;

std::string wsErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct Mem {
  std::shared_ptr<MemWire> wire = std::make_shared<MemWire>();
  std::unique_ptr<wsConn> ws;
  explicit Mem(bool client, std::string in = {}, size_t piece = 1 << 20) {
    wire->in = std::move(in);
    ws = std::make_unique<wsConn>(std::make_unique<MemConn>(wire, piece), client);
  }
};

TEST(WebSocket, AcceptKey) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, FrameHeaders) {
  const std::pair<size_t, size_t> cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const auto& [len, head] : cases) {
    for (bool client : {false, true}) {
      Mem m(client);
      const std::string payload(len, 'x');
      m.ws->WriteBinary(payload);
      const std::string& out = m.wire->out;
      ASSERT_EQ(out.size(), len + head + (client ? 4 : 0)) << len << " " << client;
      EXPECT_EQ(uint8_t(out[0]), 0x82);
      EXPECT_EQ((uint8_t(out[1]) & 0x80) != 0, client);
      // What the client masked, a server reads back unchanged (and the reverse).
      Mem back(!client, out);
      const wsMessage msg = back.ws->Read();
      EXPECT_EQ(msg.op, kWsBinary);
      EXPECT_EQ(msg.data, payload) << len << " " << client;
    }
  }
  Mem empty(false);
  empty.ws->WriteText("");
  EXPECT_EQ(empty.wire->out, std::string("\x81\x00", 2));
}

TEST(WebSocket, ReadLimitsAndErrors) {
  const uint64_t max = kWsMaxMessage;
  const std::string full(max, 'a');
  struct Case {
    const char* name;
    bool client;
    std::string in;
    std::string err;  // "" when the read succeeds
    uint8_t op = 0;
    size_t size = 0;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", false, wsFrame(kWsBinary, true, full, true), "", kWsBinary, max},
      {"one byte more", false, wsFrame(kWsBinary, true, "", true, max + 1), "Nachricht zu groß"},
      {"length beyond 63 bits", false, wsFrame(kWsBinary, true, "", true, ~uint64_t(0)),
       "Nachricht zu groß"},
      {"two fragments past it", false,
       wsFrame(kWsText, false, std::string(max / 2, 'a'), true) +
           wsFrame(kWsContinuation, true, "", true, max / 2 + 1),
       "Nachricht zu groß"},
      {"ping past the fragments", false,
       wsFrame(kWsText, false, std::string(max - 10, 'a'), true) +
           wsFrame(kWsPing, true, "", true, 11),
       "Nachricht zu groß"},
      // Only the header arrives: a reader that went on to the payload would meet the end of
      // the stream instead.
      {"unmasked at the server", false, wsFrame(kWsText, true, "", false, 10),
       "Client-Frame nicht maskiert"},
      {"masked at the client", true, wsFrame(kWsText, true, "hallo", true), "", kWsText, 5},
      {"opcode 3", false, wsFrame(3, true, "x", true), "unbekannter Opcode"},
      {"opcode 11", true, wsFrame(11, true, "", false), "unbekannter Opcode"},
      {"close frame", false, wsFrame(kWsClose, true, "", true), "", kWsClose, 0},
      {"end of stream", true, std::string("\x81", 1), "Verbindung vom Gegenüber beendet"},
      {"continuation alone", true, wsFrame(kWsContinuation, true, "abc", false), "", 0, 3},
      {"unfinished text, then binary", true,
       wsFrame(kWsText, false, "alt", false) + wsFrame(kWsBinary, true, "neu!", false), "",
       kWsBinary, 4},
      {"pong skipped", true,
       wsFrame(kWsPong, true, "p", false) + wsFrame(kWsText, true, "t", false), "", kWsText, 1},
  };
  for (const Case& c : cases) {
    // Small pieces make the reader collect headers and payloads across reads.
    Mem m(c.client, c.in, 7000);
    wsMessage msg;
    EXPECT_EQ(wsErrorOf([&] { msg = m.ws->Read(); }), c.err) << c.name;
    if (!c.err.empty()) continue;
    EXPECT_EQ(msg.op, c.op) << c.name;
    EXPECT_EQ(msg.data.size(), c.size) << c.name;
  }
}

TEST(WebSocket, PingBetweenFragmentsIsAnswered) {
  Mem m(false, wsFrame(kWsText, false, "Hallo, ", true) + wsFrame(kWsPing, true, "da?", true) +
                   wsFrame(kWsContinuation, false, "Wel", true) +
                   wsFrame(kWsContinuation, true, "t", true));
  const wsMessage msg = m.ws->Read();
  EXPECT_EQ(msg.op, kWsText);
  EXPECT_EQ(msg.data, "Hallo, Welt");
  EXPECT_EQ(m.wire->out, std::string("\x8a\x03"
                                     "da?",
                                     5));
}

// A reader that hands its buffers back gets each data message in the room it gave, whatever
// the room held before, also when a ping comes first; a message larger than the room grows it.
TEST(WebSocket, ReadIntoTheRoomOfAGivenBuffer) {
  const std::string big(70000, 'b');
  Mem m(false,
        wsFrame(kWsPing, true, "da?", true) + wsFrame(kWsBinary, true, "\x01frame", true) +
            wsFrame(kWsText, true, "hallo", true) + wsFrame(kWsBinary, true, big, true),
        7000);
  std::string room(4096, 'z');
  const char* at = room.data();
  wsMessage msg = m.ws->Read(std::move(room));
  EXPECT_EQ(msg.op, kWsBinary);
  EXPECT_EQ(msg.data, "\x01frame");
  EXPECT_EQ(msg.data.data(), at) << "the message is in the given room";
  msg = m.ws->Read(std::move(msg.data));
  EXPECT_EQ(msg.op, kWsText);
  EXPECT_EQ(msg.data, "hallo");
  EXPECT_EQ(msg.data.data(), at);
  msg = m.ws->Read(std::move(msg.data));
  EXPECT_EQ(msg.op, kWsBinary);
  EXPECT_EQ(msg.data, big);
  EXPECT_EQ(m.wire->out, std::string("\x8a\x03"
                                     "da?",
                                     5));
}

TEST(WebSocket, CloseOnceThenWritesFail) {
  Mem server(false);
  server.ws->Close();
  EXPECT_EQ(server.wire->out, std::string("\x88\x00", 2));
  server.wire->closed = false;  // a second Close must not write, even where it could
  server.ws->Close();
  EXPECT_EQ(server.wire->out.size(), 2u);
  EXPECT_EQ(server.wire->closes, 2);
  EXPECT_EQ(wsErrorOf([&] { server.ws->WriteText("x"); }), "Verbindung geschlossen");
  EXPECT_EQ(server.wire->out.size(), 2u);

  Mem client(true);
  client.ws->Close();
  ASSERT_EQ(client.wire->out.size(), 6u);
  EXPECT_EQ(client.wire->out.substr(0, 2), std::string("\x88\x80", 2));
}

// A frame of megabytes goes out in pieces, each under its own write limit, so that a slow link
// that keeps moving carries it; a write that fails part-way ends the link, since any later
// frame would be read as the rest of the broken one.
TEST(WebSocket, LargeFramesGoInPiecesAndAHalfSentFrameEndsTheLink) {
  const std::string payload(1'000'003, 'p');
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "server");
    Mem whole(client);
    whole.ws->WriteBinary(payload);
    EXPECT_LE(whole.wire->longestWrite, 256u * 1024);
    Mem back(!client, whole.wire->out);
    const wsMessage m = back.ws->Read();
    EXPECT_EQ(m.op, kWsBinary);
    EXPECT_TRUE(m.data == payload);

    Mem broken(client);
    broken.wire->failWrite = 2;
    EXPECT_EQ(wsErrorOf([&] { broken.ws->WriteBinary(payload); }),
              "Zeitüberschreitung beim Schreiben");
    EXPECT_TRUE(broken.wire->closed);
    const size_t sent = broken.wire->out.size();
    EXPECT_EQ(wsErrorOf([&] { broken.ws->WriteText("x"); }), "Verbindung geschlossen");
    broken.ws->Close();
    EXPECT_EQ(broken.wire->out.size(), sent);
  }
}

// A route of ours that echoes every message, for the python client.
struct EchoServer {
  HttpServer server;
  EchoServer(std::optional<TlsConfig> tls = std::nullopt)
      : server(
            [](ResponseWriter& w, Request& r) {
              std::unique_ptr<wsConn> ws;
              try {
                ws = wsAccept(w, r);
              } catch (const std::exception&) {
                return;
              }
              std::stop_callback stop(r.stopToken(), [&] { ws->Close(); });
              try {
                for (;;) {
                  wsMessage m = ws->Read();
                  if (m.op == kWsClose) break;
                  ws->writeFrame(m.op, m.data);
                }
              } catch (const std::exception&) {
              }
              ws->Close();
            },
            options(std::move(tls))) {
    server.start();
  }
  static HttpServerOptions options(std::optional<TlsConfig> tls) {
    HttpServerOptions o;
    o.listen = "127.0.0.1:0";
    o.tls = std::move(tls);
    return o;
  }
};

std::string wsPeerCommand(const std::string& args) {
  return "/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/support/ws_peer.py " + args;
}

TEST(WebSocket, PythonClientAgainstOurServer) {
  EchoServer echo;
  const testing::ToolResult r =
      testing::runTool(wsPeerCommand("client ws://" + echo.server.address() + "/echo"));
  EXPECT_EQ(r.status, 0) << r.out;

  // Refusals of the upgrade, as curl sees them.
  const std::string url = "http://" + echo.server.address() + "/echo";
  const testing::ToolResult plain = testing::runTool("curl -s -w ' %{http_code}' " + url, false);
  EXPECT_EQ(plain.out, "WebSocket erforderlich\n 400");
  const testing::ToolResult v12 = testing::runTool(
      "curl -s -w ' %{http_code}' -H 'Upgrade: websocket' -H 'Connection: keep-alive, Upgrade' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 12' " +
          url,
      false);
  EXPECT_EQ(v12.out, "ungültige WebSocket-Anfrage\n 400");
}

TEST(WebSocket, HijackRefusedByARecorder) {
  Headers h;
  h.add("Upgrade", "WebSocket");
  h.add("Connection", "Upgrade");
  h.add("Sec-WebSocket-Key", "abc");
  h.add("Sec-WebSocket-Version", "13");
  Request r("GET", "/ws", h);
  ResponseRecorder w;
  EXPECT_EQ(wsErrorOf([&] { wsAccept(w, r); }), "kein Hijacker");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "Hijack nicht möglich\n");
}

TEST(WebSocket, DialPythonServer) {
  testing::PythonPeer peer("ws_peer.py", {"server"});
  const std::string base = "ws://127.0.0.1:" + std::to_string(peer.port());
  std::unique_ptr<wsConn> ws =
      wsDial(base + "/echo?x=1", {}, std::nullopt, std::chrono::seconds(10));
  echoThrough(*ws);
  ws->Close();
  EXPECT_EQ(
      wsErrorOf([&] { wsDial(base + "/refuse", {}, std::nullopt, std::chrono::seconds(10)); }),
      "WebSocket abgelehnt: 403 nein");
}

TEST(WebSocket, ConcurrentWritersKeepFramesWhole) {
  EchoServer echo;
  std::unique_ptr<wsConn> ws =
      wsDial("ws://" + echo.server.address() + "/", {}, std::nullopt, std::chrono::seconds(10));
  concurrentEcho(*ws);
  ws->Close();
}

}  // namespace
}  // namespace pelkar
