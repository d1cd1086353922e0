#pragma once
// The windows the device user sees around a session: the consent question, the session
// notice with its switches and end button, and the helper program's window.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "remote/rfb/rfb.h"

namespace pelkar {

// A complete device page in the shared look: `body`, then `script` and the report of the
// content height to the window (0 when `reportHeight` is false: the window keeps its size).
// The page's title is what the window's title bar shows.
std::string devicePage(std::string_view body, std::string_view script,
                       std::string_view extraStyle = "", bool reportHeight = true,
                       std::string_view title = "TOLVI Fernwartung");

std::vector<std::string> extraPerms(const rfbPeer& p);
std::string consentPageHTML(const rfbPeer& p);
// The page and its first height estimate.
std::pair<std::string, int> noticePageHTML(bool canToggle, bool ctlOn, bool clipOn, bool filesOn,
                                           const rfbPeer& p);
std::string helperPageHTML();

// Asks the device user; true only for an explicit acceptance. `cancel` refuses.
bool hostConsent(const rfbPeer& p, std::stop_token cancel = {});

// Opens the notice on a thread of its own and returns its hide at once: hide closes the
// notice and waits for its thread, at most 5 s. `stop` ends the session; it is called when the
// user ends it or closes the notice. Without `setPerm` and `ctl` there are no switches.
std::function<void()> hostSessionNotice(const rfbPeer& p, std::function<void()> stop,
                                        std::function<void(const std::string&, bool)> setPerm = {},
                                        std::function<bool()> ctl = {},
                                        std::function<bool()> clip = {},
                                        std::function<bool()> files = {});

// The helper program's state as its window shows it, with the user's answer (a channel of
// one) and the helper's end. The shown fields change only through `set`, under the lock; the
// pre-assigned session is written once before the helper's tasks start and read only after.
class helperState {
 public:
  struct Facts {
    std::string server, state = "connecting", code, tech, techOrg, message, purpose;
    bool viewing = false, viewOnly = false, record = false;
    int64_t keepDays = 0, maxMin = 0;
  };
  std::string PreSid, PreToken;  // never shown

  // Runs `change` on the shown fields while holding the lock.
  void set(const std::function<void(Facts&)>& change);
  // The shown fields, copied under the lock.
  Facts snapshot() const;
  // The twelve shown fields as the JSON text the window reads, keys in byte order.
  std::string snapshotJSON() const;
  // Offers an answer without waiting; false (dropped) when one is already waiting.
  bool offerConsent(bool ok);
  // Takes the waiting answer, waiting up to `d`; nothing on time-out or after quit.
  std::optional<bool> takeConsent(std::chrono::milliseconds d);
  // Ends the helper: once, however often it is called.
  void Quit();
  bool quitting() const;
  std::stop_token quitToken() const { return quit_.get_token(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Facts facts_;
  std::optional<bool> consent_;
  std::stop_source quit_;
};

// Runs the helper window until it is closed or the helper quits.
void helperUI(helperState& st);
// The user's answer in the helper window: false after `wait` or when the helper quits.
bool askConsent(helperState& st, const std::string& tech, const std::string& org,
                std::chrono::milliseconds wait = std::chrono::seconds(90));

// The message boxes used when no web window can be shown, through xmessage.
// A yes/no question with a time-out; true only for "Ja". False without a display.
bool askBox(const std::string& text, int timeoutSec);
// A box with the one button "OK" and no time-out; returns once it is dismissed. False when
// none could be shown (no display, no xmessage).
bool messageBox(const std::string& caption, const std::string& text);

}  // namespace pelkar
