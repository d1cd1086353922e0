#pragma once
// The RFB host put to work: the role "fernwartung-host" (the device side of direct remote
// control, started at every logon by the Intune script), the download of that program, and the
// demo host that serves the simulated screen inside a demo server.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "remote/hub/host_cfg.h"

namespace pelkar {

class App;
class TcpListener;
class simScreen;

// The log file of the host program: "fernwartung-host.log" in "Pelkar" under
// $XDG_CACHE_HOME (else ~/.cache); empty when neither is known.
std::string hostLogPath();
// Appends "YYYY-MM-DD hh:mm:ss  message" (local time) to the log file, opening and closing it
// for the line (folder 0700, file 0600). A line that cannot be written is dropped. Any thread.
void hostLog(std::string_view message);

// The role "fernwartung-host": 1 for an unreadable configuration file or a port that cannot
// be opened, 2 with the usage line for no usable allow-list or no password; otherwise it
// serves until its listener fails.
int runRfbHost(const std::vector<std::string>& words);

inline constexpr std::string_view kNoHostProgram = "Programmdatei nicht verfügbar";
// The bytes "/download/rfbhost" serves: the server's Windows program without a configuration
// block. Throws Error when the server holds none.
std::string rfbHostProgram();
// GET "/download/rfbhost" (open route).
void hDownloadRfbHost(App& app, ResponseWriter& w, Request& r);

// The demo host of one server process, module state: an RFB host on a free loopback port
// serving one simulated screen of 1024 × 640 that keeps what was typed between sessions.
// Started on first use under its mutex; its listener is closed and its thread joined when the
// App goes.
class rcSimHost {
 public:
  rcSimHost();
  ~rcSimHost();
  // "127.0.0.1:<port>", starting the host on the first call; empty when the listener cannot
  // be opened (the next call tries again).
  std::string start();
  // The password the host was started with (empty before).
  std::string password();

 private:
  std::mutex mu_;
  std::string address_, password_;
  std::shared_ptr<simScreen> screen_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

// The App's demo host (startSimHost) and its password.
std::string startSimHost(App& app);
std::string simHostPassword(App& app);

}  // namespace pelkar
