#pragma once
// The small windows shown to the device user: each a Chromium app window of its own whose
// page may call functions of the program by name. The window class marks them, so that the
// technician's injected input never reaches them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace pelkar {

inline constexpr std::string_view popupClassName = "TOLVIFernwartungFenster";

// Decoding one parameter (raw JSON text) for the place `pos` (from 1); throws Error with a
// German text naming the place when the value is of another kind.
template <typename T>
T popupArg(std::string_view raw, size_t pos);
template <>
bool popupArg<bool>(std::string_view raw, size_t pos);
template <>
int popupArg<int>(std::string_view raw, size_t pos);
template <>
int64_t popupArg<int64_t>(std::string_view raw, size_t pos);
template <>
double popupArg<double>(std::string_view raw, size_t pos);
template <>
std::string popupArg<std::string>(std::string_view raw, size_t pos);

// A result as JSON text for the page.
std::string popupResult(bool v);
std::string popupResult(int64_t v);
inline std::string popupResult(int v) {
  return popupResult(static_cast<int64_t>(v));
}
std::string popupResult(double v);
std::string popupResult(const std::string& v);

// A function the page may call: how many parameters it takes and how to call it with them
// (raw JSON texts); the call gives the result as JSON text and throws to reject.
struct popupBind {
  size_t arity = 0;
  std::function<std::string(const std::vector<std::string>& raw)> call;
};

template <typename R, typename... A, size_t... I>
std::string popupInvoke(const std::function<R(A...)>& f, const std::vector<std::string>& raw,
                        std::index_sequence<I...>) {
  // Braced initialisation decodes the places in order, so the first bad one is reported.
  std::tuple<std::decay_t<A>...> args{popupArg<std::decay_t<A>>(raw[I], I + 1)...};
  if constexpr (std::is_void_v<R>) {
    std::apply(f, std::move(args));
    return "null";
  } else {
    return popupResult(std::apply(f, std::move(args)));
  }
}

// A bind from a C++ function of bool, int, int64_t, double and text parameters, giving
// nothing or one of those; an exception it throws rejects the page's promise with its text.
template <typename R, typename... A>
popupBind bindFn(std::function<R(A...)> f) {
  popupBind b;
  b.arity = sizeof...(A);
  b.call = [f = std::move(f)](const std::vector<std::string>& raw) -> std::string {
    return popupInvoke(f, raw, std::index_sequence_for<A...>{});
  };
  return b;
}
template <typename F>
popupBind bindFn(F f) {
  return bindFn(std::function(std::move(f)));
}

// The result of one call of a bind: the JSON text of its result, or the error text.
struct popupCallResult {
  std::string result = "null";
  std::string error;
  bool failed = false;
};
popupCallResult callBound(const popupBind& f, const std::vector<std::string>& rawParams);

struct popupOpts {
  std::string Title;
  std::string HTML;     // the complete page
  int W = 0;            // client width at 96 DPI
  int H = 0;            // first client height at 96 DPI (at least 120)
  bool Corner = false;  // bottom right of the work area, else centred
  std::map<std::string, popupBind> Binds;
  std::stop_token Close;              // when stopped, the window closes; none when it has no state
  bool Hidden = false;                // never shown
  bool NoFocus = false;               // shown without taking the focus
  std::function<void(pid_t)> OnOpen;  // once the window's browser has started
};

// Shows the window and returns once it is gone: true when it was shown and has closed;
// false when no window could be made (no display, no Chromium, running as root).
bool webPopup(popupOpts o);
// A window of the program itself, not a device window: the profile is `profileDir` (kept),
// no window class of ours, not counted by waitPopupsClosed. Otherwise as webPopup.
bool webAppWindow(popupOpts o, const std::string& profileDir);
// Where the windows report each step of their start (browser started, page attached, page
// ready, mapped, shown), their end, and why a window could not be made, one line each, so
// that a window that never came shows where it stopped. Without a setting the lines go to
// the process log (standard error). Safe to call from any thread at any time.
void setPopupLog(std::function<void(std::string_view line)> log);
// Waits until no device window is open, looking every 20 ms; false when `d` passes first.
bool waitPopupsClosed(std::chrono::milliseconds d);
int popupsOpen();

// The bridge's handling of one message of a page, for the window and its tests: `answer`
// gets the script to run in the page, or is not called when none is due. `ready` gets the
// height of a "__ready" message.
void popupHandleMessage(std::string_view text, const std::map<std::string, popupBind>& binds,
                        const std::function<void(int height)>& ready,
                        const std::function<void(const std::string& script)>& answer);
// The script run at the start of every page: `__ready` and one stub per bound name.
std::string popupInstallScript(const std::map<std::string, popupBind>& binds);

// Whether the user's apps use the dark theme (GNOME's colour scheme).
bool systemDark(const ProcessRunner& run);

// The fallback boxes (xmessage) draw their text byte by byte in a core X font: the text goes
// to them in Latin-1, which holds every German letter, and the font is one of Latin-1. A
// character beyond it becomes its nearest ASCII form ("–" a hyphen, "…" three dots) or "?";
// so does a byte that is no valid UTF-8.
std::string boxText(std::string_view utf8);
inline constexpr std::string_view popupLatin1Font =
    "-*-helvetica-medium-r-normal--14-*-*-*-p-*-iso8859-1";

}  // namespace pelkar
