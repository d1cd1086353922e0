#pragma once
// The RFB host: serves a screen source to one VNC viewer at a time, behind an allow-list of
// networks and a lock-out after repeated failed logins, optionally after asking the person at
// the device. Logins: the program's own type 129 (password plus a signed rfbPeer), VNC
// Authentication (type 2) and, only when an Apple user is configured, Apple Remote Desktop
// (type 30). Pictures go out as ZRLE tiles (or Raw for viewers without ZRLE), input goes to
// the same source.
//
// Threads: rfbServe runs each connection on a thread of its own; within a session a reader
// thread passes input to the source's Inject while the session's thread grabs and sends, so
// the source sees Grab and Inject at the same time.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "base/tcp.h"
#include "base/timeutil.h"
#include "platform/screen.h"
#include "remote/rfb/rfb.h"

namespace pelkar {

struct rfbHostCfg {
  // For types 129 and 2; empty means neither ever succeeds.
  std::string Password;
  // Networks the viewer's address must lie in; empty admits every address.
  std::vector<IPNet> Allow;
  // Ask before a session starts (with AskConsent).
  bool Consent = false;
  // The desktop name of ServerInit; empty means "Pelkar".
  std::string Name;
  // The host's log, one finished line a call; lines are dropped without it.
  std::function<void(std::string_view line)> Logf;
  // Apple Remote Desktop: offered only when ARDUser is set.
  std::string ARDUser, ARDPassword;
  // Whether the person at the device allows the session; `cancel` is requested when the
  // viewer gives up while the question is open.
  std::function<bool(const rfbPeer& peer, std::stop_token cancel)> AskConsent;
  // Called when a session starts, with a function that ends it (closes its connection); the
  // function it returns is called when the session ends.
  std::function<std::function<void()>(const rfbPeer& peer, std::function<void()> end)> OnSession;
  // The clock of the lock-out; tests move it.
  std::function<Time()> Clock = Time::now;
};

// The lock-out record of one host: failed logins by address. Safe from any thread.
class rfbGuard {
 public:
  explicit rfbGuard(std::function<Time()> clock = Time::now) : clock_(std::move(clock)) {}
  // Whether the address has 5 or more failed logins within the last 15 minutes; drops the
  // older ones.
  bool blocked(const std::string& addr);
  void fail(const std::string& addr);

 private:
  std::function<Time()> clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<Time>> fails_;
};

// One admitted connection from the handshake to the session's end, with `addr` as the
// viewer's address: what rfbServe runs for each connection after the allow-list, the lock-out
// and the session lock. Always ends by throwing why the session ended.
[[noreturn]] void rfbHostConn(Conn& conn, const std::string& addr, const rfbHostCfg& cfg,
                              rfbGuard& guard,
                              const std::function<std::unique_ptr<screenSource>()>& makeSource);

// Accepts connections on `listener` until accepting fails (its close(), say), serving each on
// a thread of its own with a copy of `cfg`; `makeSource` is called once per session, after the
// login, the consent and ClientInit, and the source is closed when the session ends. On its
// way out it ends the sessions still running and waits for them, then throws accept's Error.
[[noreturn]] void rfbServe(TcpListener& listener,
                           std::function<std::unique_ptr<screenSource>()> makeSource,
                           const rfbHostCfg& cfg);

}  // namespace pelkar
