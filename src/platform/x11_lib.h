#pragma once
// The X libraries, opened on demand: a host without them (or without a display) still runs
// every role that does not look at a screen. Only the X11 files of this folder include this
// header; the X headers' macros (None, Bool, Status …) must not reach the rest of the program,
// and those files are kept out of the batched builds for the same reason.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace pelkar {

// Function pointers into the loaded libraries, filled once and then only read. A group whose
// library is missing stays null: `core` (libX11) is needed for anything, the others each
// serve one purpose (shared-memory capture, injected input, the monitor list).
struct x11Lib {
#define PELKAR_X11_FN(name) decltype(&::name) name = nullptr
  struct {
    PELKAR_X11_FN(XOpenDisplay);
    PELKAR_X11_FN(XCloseDisplay);
    PELKAR_X11_FN(XDefaultScreen);
    PELKAR_X11_FN(XDisplayWidth);
    PELKAR_X11_FN(XDisplayHeight);
    PELKAR_X11_FN(XRootWindow);
    PELKAR_X11_FN(XDefaultVisual);
    PELKAR_X11_FN(XDefaultDepth);
    PELKAR_X11_FN(XDisplayString);
    PELKAR_X11_FN(XGetGeometry);
    PELKAR_X11_FN(XGetImage);
    PELKAR_X11_FN(XFree);
    PELKAR_X11_FN(XSync);
    PELKAR_X11_FN(XFlush);
    PELKAR_X11_FN(XSetErrorHandler);
    PELKAR_X11_FN(XSetIOErrorHandler);
    PELKAR_X11_FN(XQueryPointer);
    PELKAR_X11_FN(XGetClassHint);
    PELKAR_X11_FN(XQueryTree);
    PELKAR_X11_FN(XGetInputFocus);
    PELKAR_X11_FN(XInternAtom);
    PELKAR_X11_FN(XGetWindowProperty);
    PELKAR_X11_FN(XKeysymToKeycode);
    PELKAR_X11_FN(XGetKeyboardMapping);
    PELKAR_X11_FN(XChangeKeyboardMapping);
    PELKAR_X11_FN(XDisplayKeycodes);
    PELKAR_X11_FN(XSendEvent);
    PELKAR_X11_FN(XSetInputFocus);
    PELKAR_X11_FN(XResourceManagerString);
    PELKAR_X11_FN(XBell);
    PELKAR_X11_FN(XGetWindowAttributes);
    PELKAR_X11_FN(XMapWindow);
  } core;
  // Since libX11 1.7: lets a connection whose server went away fail instead of ending the
  // process. Null with older libraries.
  decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;
  struct {
    PELKAR_X11_FN(XShmQueryExtension);
    PELKAR_X11_FN(XShmCreateImage);
    PELKAR_X11_FN(XShmAttach);
    PELKAR_X11_FN(XShmDetach);
    PELKAR_X11_FN(XShmGetImage);
  } shm;
  struct {
    PELKAR_X11_FN(XTestQueryExtension);
    PELKAR_X11_FN(XTestFakeMotionEvent);
    PELKAR_X11_FN(XTestFakeButtonEvent);
    PELKAR_X11_FN(XTestFakeKeyEvent);
  } tst;
  struct {
    PELKAR_X11_FN(XRRQueryExtension);
    PELKAR_X11_FN(XRRQueryVersion);
    PELKAR_X11_FN(XRRGetMonitors);
    PELKAR_X11_FN(XRRFreeMonitors);
  } rr;
  // The selections (the clipboard), also from libX11.
  struct {
    PELKAR_X11_FN(XCreateSimpleWindow);
    PELKAR_X11_FN(XDestroyWindow);
    PELKAR_X11_FN(XSelectInput);
    PELKAR_X11_FN(XSetSelectionOwner);
    PELKAR_X11_FN(XGetSelectionOwner);
    PELKAR_X11_FN(XConvertSelection);
    PELKAR_X11_FN(XChangeProperty);
    PELKAR_X11_FN(XDeleteProperty);
    PELKAR_X11_FN(XNextEvent);
    PELKAR_X11_FN(XPending);
    PELKAR_X11_FN(XConnectionNumber);
    PELKAR_X11_FN(XMaxRequestSize);
  } sel;
#undef PELKAR_X11_FN
  bool hasShm = false, hasTst = false, hasRr = false, hasSel = false;
};

// The libraries, loaded at the first call; null when libX11 itself is missing. Loading also
// installs an error handler that records X errors instead of ending the process.
const x11Lib* x11();

// Errors of the X requests made on this thread: reset, make the requests, XSync, then ask.
void x11ClearError();
int x11LastError();

// One connection to $DISPLAY with its IO failure watched: after the server went away the
// connection is marked broken (and only closed by its owner), never the process ended.
class x11Conn {
 public:
  x11Conn() = default;
  ~x11Conn() { close(); }
  x11Conn(const x11Conn&) = delete;
  x11Conn& operator=(const x11Conn&) = delete;

  // Opens the connection unless it is open and sound; false when there is no display.
  bool open();
  void close();
  Display* get() const { return dpy_; }
  bool broken() const { return broken_; }

 private:
  static void onIOError(Display*, void* self);
  Display* dpy_ = nullptr;
  bool broken_ = false;
};

}  // namespace pelkar
