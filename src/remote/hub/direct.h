#pragma once
// Direct remote control over the provider's VPN: the server dials the device's VNC server
// itself (our host program on Windows, screen sharing on a Mac) and drives a hub session from
// it, so status, pictures, input, watchdog, recordings and audit are the helper sessions'.
// Beside it the customer's set-up (network, port, server address, VNC password) and the Intune
// scripts that install the device side.
//
// Threads: each direct session runs on a thread of its own with a dial watcher, an RFB reader
// and an input pump beside it; every session field is read and written under the hub's mutex.
// The threads are module state (rcDirectTasks): the server's stop ends them and waits.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/http/http.h"
#include "remote/hub/direct_picture.h"
#include "remote/rfb/rfb.h"
#include "server/perm.h"

namespace pelkar {

class App;
class Tx;
struct rcSession;

// The alphabet of customer VNC passwords: no I, O, l, 0 or 1, which read alike.
inline constexpr std::string_view kVncAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// Eight characters of kVncAlphabet, each drawn uniformly from the secure random source.
std::string vncPassword();

// The customer's VNC password ("vnc:" + id in the secrets), read in a read transaction; when
// there is none and `create` is set, a new one is stored in a write transaction (unless one
// appeared meanwhile) and returned. Empty without `create` means none.
std::string orgVNCPassword(App& app, const std::string& orgID, bool create);

// The running direct sessions' threads, module state. Going before the hub and the auditor,
// it ends the sessions still running (each audited once) and waits for their threads.
class rcDirectTasks {
 public:
  ~rcDirectTasks();
  // Runs `fn` on a thread of its own with the stop token of the server's stop.
  void start(std::function<void(std::stop_token)> fn);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

// The life of one direct session (already registered and audited as started): dial with the
// watcher, then reader, input pump and the picture loop every 120 ms, until the session or the
// connection ends or `stop` is requested; ends the session through the hub unless it ended.
void rcDirectRun(App& app, std::shared_ptr<rcSession> s, std::string address, std::string password,
                 std::string device, std::string hostText, rfbPeer peer, std::stop_token stop);

// POST "/api/rc/direct" (console; "admin", "advop" or "incident").
void hRcDirect(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET and POST "/api/rc/direct/config" (console; saving needs "admin" or "advop").
void hRcDirectConfig(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRcDirectConfigSave(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET "/api/rc/direct/script/{platform}" (console; "admin" or "advop").
void hRcDirectScript(App& app, ResponseWriter& w, Request& r, const Perm& p);

// What the scripts are made of, for tests: a customer's set-up as the scripts need it.
struct rcScriptCfg {
  std::string customer, date, server, allow, password;
  std::string port = "5900";
  bool consent = true;
  std::string exeSHA256;  // of the bytes "/download/rfbhost" serves (Windows only)
};
// The PowerShell script: UTF-8 with byte-order mark, CR LF line ends.
std::string rcWindowsScript(const rcScriptCfg& c);
// The bash script: LF line ends.
std::string rcMacScript(const rcScriptCfg& c);
// A PowerShell literal: single quotes, each "'" doubled.
std::string psQuote(std::string_view s);

}  // namespace pelkar
