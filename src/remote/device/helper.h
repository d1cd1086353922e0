#pragma once
// The helper program of the server's own remote support: it announces the computer to the
// main server's "/rc/" interface, shows the code the user reads out, asks the user's consent
// in its window and, by long polling, uploads JPEG pictures of the screen while the
// technician watches and applies the technician's input. Nothing is installed.
//
// Threads: the window runs on the caller's thread, the connection and poll loop on a task of
// its own, and one short-lived task per run asks the consent question; they meet only in
// `helperState`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"
#include "remote/device/helper_msg.h"
#include "remote/device/windows.h"

namespace pelkar {

// The command words "hilfe", "fernwartung" and "help-session" (and a hand-out with the mode
// "hilfe" started without arguments): flags "--server", "--sid", "--token" ("-" reads the
// token from the first line of standard input, so that it shows in no process list). Returns
// 2 after printing the usage for a flag error; otherwise it ends the process itself 300 ms
// after the window has closed.
int runHelper(const std::vector<std::string>& args);

// The server address: the flag, else the appended configuration's, else $PELKAR_SERVER;
// every trailing "/" removed.
std::string helperServer(const std::string& flag, const std::string& configured);

// The code as the window shows it: the first three characters, a blank and the rest; a code
// of three characters or fewer unchanged.
std::string helperCodeShown(const std::string& code);

// The hello's JSON body: {"computer": the host name in capitals, "user", "os"}.
std::string helperHelloBody();

// What the loop uses of the world: the screen it opens (newScreen when empty), its waits
// (each ends early, giving false, when the stop token fires; a real sleep when empty) and the
// clock that spaces the pictures of an unchanged screen (the steady clock when empty).
struct helperHooks {
  std::function<std::unique_ptr<screenSource>()> screen;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The connection and poll loop over `st` until the session ends or the helper quits. Never
// throws. Once a session is known it ends with the goodbye POST ".../end" and then closes the
// screen.
void helperLoop(helperState& st, const helperHooks& hooks = {});

}  // namespace pelkar
