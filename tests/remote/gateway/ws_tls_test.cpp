// The WebSocket dial over TLS against python3-websockets serving the gateway's own
// certificate: the pinned authority gets through, a wrong pin and no pin do not. And our
// own server over TLS, reading and writing one taken-over connection at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/tls_pin.h"
#include "remote/gateway/tls.h"
#include "support/python_peer.h"
#include "support/temp_dir.h"
#include "support/ws_echo.h"

namespace pelkar {
namespace {

std::string dialError(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(WebSocketTLS, DialPythonServerWithTheGatewayCertificate) {
  testing::TempDir tmp;
  MasterKeys keys;
  keys.machineFile = tmp.file("machine.key");
  keys.userFile = tmp.file("user.key");
  const rgwTLS tls = rgwAutoTLS(tmp.path(), {"localhost", "127.0.0.1"}, keys);
  testing::PythonPeer peer("ws_peer.py",
                           {"server", tmp.file("tls/server.pem"), tmp.file("tls/server.key")});
  const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/";
  std::unique_ptr<wsConn> ws = wsDial(url, {}, pinTLS(tls.caFP), std::chrono::seconds(60));
  testing::echoThrough(*ws);
  testing::concurrentEcho(*ws);
  ws->Close();
  std::string wrong = tls.caFP;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(dialError([&] { wsDial(url, {}, pinTLS(wrong), std::chrono::seconds(60)); }),
            kPinMismatch);
  // Without a pin the own authority is nobody's root.
  EXPECT_NE(dialError([&] { wsDial(url, {}, std::nullopt, std::chrono::seconds(60)); }), "");
}

TEST(WebSocketTLS, OurServerReadsWhileItWrites) {
  // As the viewer's route does: one thread writes frames while the handler reads the
  // client's. Both sides send at once, long enough for the records to cross.
  testing::TempDir tmp;
  MasterKeys keys;
  keys.machineFile = tmp.file("machine.key");
  keys.userFile = tmp.file("user.key");
  const rgwTLS tls = rgwAutoTLS(tmp.path(), {"localhost", "127.0.0.1"}, keys);
  constexpr int kEach = 200;
  auto payload = [](char side, int i) {
    return std::string(20000 + size_t(i) * 37, char(side + i % 20));
  };
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  o.tls = TlsConfig::files(tmp.file("tls/server.pem"), tmp.file("tls/server.key"));
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        std::unique_ptr<wsConn> ws = wsAccept(w, r);
        int whole = 0;
        try {
          std::jthread writer([&] {
            try {
              for (int i = 0; i < kEach; ++i) ws->WriteBinary(payload('a', i));
            } catch (const std::exception&) {
              ws->Close();  // the client's reads fail then
            }
          });
          for (int i = 0; i < kEach; ++i) whole += ws->Read().data == payload('A', i);
          writer.join();
          ws->WriteText(std::to_string(whole));
        } catch (const std::exception&) {
        }
        ws->Close();
      },
      o);
  server.start();
  std::unique_ptr<wsConn> ws =
      wsDial("wss://" + server.address() + "/", {}, pinTLS(tls.caFP), std::chrono::seconds(60));
  std::jthread writer([&] {
    try {
      for (int i = 0; i < kEach; ++i) ws->WriteBinary(payload('A', i));
    } catch (const std::exception&) {
    }
  });
  for (int i = 0; i < kEach; ++i) ASSERT_EQ(ws->Read().data, payload('a', i)) << i;
  writer.join();
  wsMessage verdict = ws->Read();
  EXPECT_EQ(verdict.op, kWsText);
  EXPECT_EQ(verdict.data, std::to_string(kEach));
  ws->Close();
}

}  // namespace
}  // namespace pelkar
