// The WebSocket dial over TLS against python3-websockets serving the gateway's own
// certificate: the pinned authority gets through, a wrong pin and no pin do not.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace pelkar
