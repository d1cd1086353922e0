#pragma once
// What the popup host asks of the X server and its window manager, in plain types so that
// the X headers stay in the one file that needs them.

#include <sys/types.h>

#include <cstdint>

namespace pelkar {

struct popupScreen {
  int x = 0, y = 0, w = 0, h = 0;  // the work area
  int dpi = 96;
};

// Whether $DISPLAY names a server that answers.
bool popupDisplayOK();
// The work area from _NET_WORKAREA (else the whole root window) and the DPI from the Xft.dpi
// resource (else 96; below 96 counts as 96).
popupScreen popupScreenNow();
// Whether an EWMH window manager runs.
bool popupWMRuns();
// The top-level window of process `pid` (by _NET_WM_PID) that is mapped and has a WM_CLASS;
// 0 when there is none yet.
uint64_t popupFindWindow(pid_t pid);
// Keeps `win` above other windows (_NET_WM_STATE_ABOVE through a running window manager).
void popupKeepAbove(uint64_t win);
// Gives `win` the focus: _NET_ACTIVE_WINDOW when a window manager runs, else XSetInputFocus.
void popupActivate(uint64_t win);
// The window that has the focus now: the window manager's active window where one runs (the
// client window, which is what _NET_ACTIVE_WINDOW must name), else the X focus; 0 for none.
uint64_t popupFocusNow();
// The state the window manager gave `win` (WM_STATE): 1 normal, 3 iconic, 0 withdrawn; -1
// when it has none or the window is gone.
inline constexpr int kPopupNormal = 1, kPopupIconic = 3;
int popupWMState(uint64_t win);
// Asks the window manager to iconify `win` (WM_CHANGE_STATE), and to show an iconified `win`
// again (a map, which the manager takes as the end of the iconic state), without the focus.
void popupIconify(uint64_t win);
void popupMap(uint64_t win);
// The question sound.
void popupBell();

}  // namespace pelkar
