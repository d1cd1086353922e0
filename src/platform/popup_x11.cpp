#include "platform/popup_x11.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/x11_lib.h"

namespace pelkar {
namespace {

// One property of 32-bit items (returned as longs by Xlib); empty when it is missing.
std::vector<unsigned long> longs(const x11Lib* x, Display* d, Window w, const char* name,
                                 Atom type) {
  std::vector<unsigned long> out;
  Atom prop = x->core.XInternAtom(d, name, True);
  if (prop == 0) return out;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (x->core.XGetWindowProperty(d, w, prop, 0, 1024, False, type, &actual, &format, &n, &after,
                                 &data) == Success &&
      data && format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) x->core.XFree(data);
  return out;
}

// Whether an EWMH window manager runs: the root names its check window and that exists.
bool wmRuns(const x11Lib* x, Display* d, Window root) {
  auto check = longs(x, d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return false;
  x11ClearError();
  auto self = longs(x, d, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  x->core.XSync(d, False);
  return x11LastError() == 0 && !self.empty();
}

void clientMessage(const x11Lib* x, Display* d, Window root, Window w, const char* type,
                   std::initializer_list<long> data) {
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = x->core.XInternAtom(d, type, False);
  ev.xclient.format = 32;
  int i = 0;
  for (long v : data) ev.xclient.data.l[i++] = v;
  x->core.XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

Window find(const x11Lib* x, Display* d, Window w, pid_t pid, int depth) {
  XWindowAttributes a;
  if (depth > 0 && x->core.XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
    auto p = longs(x, d, w, "_NET_WM_PID", XA_CARDINAL);
    XClassHint hint{nullptr, nullptr};
    const bool hasClass = x->core.XGetClassHint(d, w, &hint);
    if (hint.res_name) x->core.XFree(hint.res_name);
    if (hint.res_class) x->core.XFree(hint.res_class);
    if (!p.empty() && static_cast<pid_t>(p[0]) == pid && hasClass) return w;
  }
  if (depth >= 3) return 0;
  Window rootRet = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!x->core.XQueryTree(d, w, &rootRet, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(x, d, kids[i], pid, depth + 1);
  if (kids) x->core.XFree(kids);
  return found;
}

}  // namespace

bool popupDisplayOK() {
  const char* disp = std::getenv("DISPLAY");
  if (!disp || !*disp || !x11()) return false;
  x11Conn c;
  return c.open();
}

popupScreen popupScreenNow() {
  popupScreen s;
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !c.open()) return s;
  Display* d = c.get();
  const int scr = x->core.XDefaultScreen(d);
  const Window root = x->core.XRootWindow(d, scr);
  s.w = x->core.XDisplayWidth(d, scr);
  s.h = x->core.XDisplayHeight(d, scr);
  auto wa = longs(x, d, root, "_NET_WORKAREA", XA_CARDINAL);
  if (wa.size() >= 4 && wa[2] > 0 && wa[3] > 0) {
    s.x = static_cast<int>(wa[0]);
    s.y = static_cast<int>(wa[1]);
    s.w = static_cast<int>(wa[2]);
    s.h = static_cast<int>(wa[3]);
  }
  if (const char* res = x->core.XResourceManagerString(d)) {
    const std::string db = res;
    for (size_t pos = 0; pos < db.size();) {
      size_t end = db.find('\n', pos);
      if (end == std::string::npos) end = db.size();
      const std::string line = db.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("Xft.dpi:", 0) != 0) continue;
      const int dpi = std::atoi(line.c_str() + 8);
      if (dpi >= 96) s.dpi = dpi;
    }
  }
  return s;
}

bool popupWMRuns() {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !c.open()) return false;
  Display* d = c.get();
  return wmRuns(x, d, x->core.XRootWindow(d, x->core.XDefaultScreen(d)));
}

uint64_t popupFindWindow(pid_t pid) {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !c.open()) return 0;
  Display* d = c.get();
  x11ClearError();
  const Window w = find(x, d, x->core.XRootWindow(d, x->core.XDefaultScreen(d)), pid, 0);
  x->core.XSync(d, False);
  return w;
}

void popupIconify(uint64_t win) {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !win || !c.open()) return;
  Display* d = c.get();
  const Window root = x->core.XRootWindow(d, x->core.XDefaultScreen(d));
  x11ClearError();
  clientMessage(x, d, root, win, "WM_CHANGE_STATE", {IconicState});
  x->core.XSync(d, False);
}

void popupMap(uint64_t win) {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !win || !c.open()) return;
  Display* d = c.get();
  x11ClearError();
  x->core.XMapWindow(d, win);
  x->core.XSync(d, False);
}

void popupKeepAbove(uint64_t win) {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !win || !c.open()) return;
  Display* d = c.get();
  const Window root = x->core.XRootWindow(d, x->core.XDefaultScreen(d));
  if (!wmRuns(x, d, root)) return;
  const long above = static_cast<long>(x->core.XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
  clientMessage(x, d, root, win, "_NET_WM_STATE", {1, above, 0, 1});
  x->core.XSync(d, False);
}

void popupActivate(uint64_t win) {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !win || !c.open()) return;
  Display* d = c.get();
  const Window root = x->core.XRootWindow(d, x->core.XDefaultScreen(d));
  x11ClearError();
  if (wmRuns(x, d, root)) {
    // Source 2: the request comes from a pager-like tool, which window managers obey
    // without their focus-stealing rules.
    clientMessage(x, d, root, win, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
  } else {
    x->core.XSetInputFocus(d, win, RevertToParent, CurrentTime);
  }
  x->core.XSync(d, False);
}

uint64_t popupFocusNow() {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !c.open()) return 0;
  Display* d = c.get();
  const Window root = x->core.XRootWindow(d, x->core.XDefaultScreen(d));
  if (wmRuns(x, d, root)) {
    auto active = longs(x, d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty()) return active[0];
  }
  Window w = 0;
  int revert = 0;
  x->core.XGetInputFocus(d, &w, &revert);
  return w > PointerRoot ? w : 0;
}

int popupWMState(uint64_t win) {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !win || !c.open()) return -1;
  Display* d = c.get();
  const Atom type = x->core.XInternAtom(d, "WM_STATE", True);
  if (type == 0) return -1;
  x11ClearError();
  auto state = longs(x, d, win, "WM_STATE", type);
  x->core.XSync(d, False);
  if (x11LastError() != 0 || state.empty()) return -1;
  return static_cast<int>(state[0]);
}

void popupBell() {
  const x11Lib* x = x11();
  x11Conn c;
  if (!x || !c.open()) return;
  x->core.XBell(c.get(), 0);
  x->core.XFlush(c.get());
}

}  // namespace pelkar
