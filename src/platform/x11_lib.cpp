#include "platform/x11_lib.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/screen.h"

namespace pelkar {
namespace {

thread_local int tLastError = 0;

int recordError(Display*, XErrorEvent* e) {
  tLastError = e->error_code ? e->error_code : 1;
  return 0;
}

// Returning lets Xlib go on to the exit handler, which x11Conn sets per connection.
int ioError(Display*) {
  return 0;
}

template <typename F>
bool loadFn(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

x11Lib* loadAll() {
  // The libraries stay loaded: Xlib keeps handlers and extension hooks that must not point
  // into freed code.
  void* x = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x) return nullptr;
  auto* l = new x11Lib;
  bool ok = true;
#define PELKAR_LOAD(lib, group, name) ok = loadFn(lib, #name, l->group.name) && ok
  PELKAR_LOAD(x, core, XOpenDisplay);
  PELKAR_LOAD(x, core, XCloseDisplay);
  PELKAR_LOAD(x, core, XDefaultScreen);
  PELKAR_LOAD(x, core, XDisplayWidth);
  PELKAR_LOAD(x, core, XDisplayHeight);
  PELKAR_LOAD(x, core, XRootWindow);
  PELKAR_LOAD(x, core, XDefaultVisual);
  PELKAR_LOAD(x, core, XDefaultDepth);
  PELKAR_LOAD(x, core, XDisplayString);
  PELKAR_LOAD(x, core, XGetGeometry);
  PELKAR_LOAD(x, core, XGetImage);
  PELKAR_LOAD(x, core, XFree);
  PELKAR_LOAD(x, core, XSync);
  PELKAR_LOAD(x, core, XFlush);
  PELKAR_LOAD(x, core, XSetErrorHandler);
  PELKAR_LOAD(x, core, XSetIOErrorHandler);
  PELKAR_LOAD(x, core, XQueryPointer);
  PELKAR_LOAD(x, core, XGetClassHint);
  PELKAR_LOAD(x, core, XQueryTree);
  PELKAR_LOAD(x, core, XGetInputFocus);
  PELKAR_LOAD(x, core, XInternAtom);
  PELKAR_LOAD(x, core, XGetWindowProperty);
  PELKAR_LOAD(x, core, XKeysymToKeycode);
  PELKAR_LOAD(x, core, XGetKeyboardMapping);
  PELKAR_LOAD(x, core, XChangeKeyboardMapping);
  PELKAR_LOAD(x, core, XDisplayKeycodes);
  PELKAR_LOAD(x, core, XSendEvent);
  PELKAR_LOAD(x, core, XSetInputFocus);
  PELKAR_LOAD(x, core, XResourceManagerString);
  PELKAR_LOAD(x, core, XBell);
  PELKAR_LOAD(x, core, XGetWindowAttributes);
  PELKAR_LOAD(x, core, XMapWindow);
  if (!ok) {
    delete l;
    return nullptr;
  }
  loadFn(x, "XSetIOErrorExitHandler", l->XSetIOErrorExitHandler);
  PELKAR_LOAD(x, sel, XCreateSimpleWindow);
  PELKAR_LOAD(x, sel, XDestroyWindow);
  PELKAR_LOAD(x, sel, XSelectInput);
  PELKAR_LOAD(x, sel, XSetSelectionOwner);
  PELKAR_LOAD(x, sel, XGetSelectionOwner);
  PELKAR_LOAD(x, sel, XConvertSelection);
  PELKAR_LOAD(x, sel, XChangeProperty);
  PELKAR_LOAD(x, sel, XDeleteProperty);
  PELKAR_LOAD(x, sel, XNextEvent);
  PELKAR_LOAD(x, sel, XPending);
  PELKAR_LOAD(x, sel, XConnectionNumber);
  PELKAR_LOAD(x, sel, XMaxRequestSize);
  l->hasSel = ok;
  ok = true;
  if (void* e = dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL)) {
    PELKAR_LOAD(e, shm, XShmQueryExtension);
    PELKAR_LOAD(e, shm, XShmCreateImage);
    PELKAR_LOAD(e, shm, XShmAttach);
    PELKAR_LOAD(e, shm, XShmDetach);
    PELKAR_LOAD(e, shm, XShmGetImage);
    l->hasShm = ok;
    ok = true;
  }
  if (void* t = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL)) {
    PELKAR_LOAD(t, tst, XTestQueryExtension);
    PELKAR_LOAD(t, tst, XTestFakeMotionEvent);
    PELKAR_LOAD(t, tst, XTestFakeButtonEvent);
    PELKAR_LOAD(t, tst, XTestFakeKeyEvent);
    l->hasTst = ok;
    ok = true;
  }
  if (void* r = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL)) {
    PELKAR_LOAD(r, rr, XRRQueryExtension);
    PELKAR_LOAD(r, rr, XRRQueryVersion);
    PELKAR_LOAD(r, rr, XRRGetMonitors);
    PELKAR_LOAD(r, rr, XRRFreeMonitors);
    l->hasRr = ok;
    ok = true;
  }
#undef PELKAR_LOAD
  l->core.XSetErrorHandler(recordError);
  l->core.XSetIOErrorHandler(ioError);
  return l;
}

}  // namespace

const x11Lib* x11() {
  static x11Lib* lib = loadAll();
  return lib;
}

void x11ClearError() {
  tLastError = 0;
}
int x11LastError() {
  return tLastError;
}

bool x11Conn::open() {
  if (dpy_ && !broken_) return true;
  close();
  const x11Lib* l = x11();
  const char* display = std::getenv("DISPLAY");
  if (!l || !display || !*display) return false;
  dpy_ = l->core.XOpenDisplay(display);
  if (!dpy_) return false;
  if (l->XSetIOErrorExitHandler) l->XSetIOErrorExitHandler(dpy_, onIOError, this);
  return true;
}

void x11Conn::close() {
  if (dpy_) x11()->core.XCloseDisplay(dpy_);
  dpy_ = nullptr;
  broken_ = false;
}

void x11Conn::onIOError(Display*, void* self) {
  static_cast<x11Conn*>(self)->broken_ = true;
}

std::optional<std::pair<int, int>> screenSize() {
  x11Conn c;
  if (!c.open()) return std::nullopt;
  const x11Lib* l = x11();
  const int s = l->core.XDefaultScreen(c.get());
  return std::pair{l->core.XDisplayWidth(c.get(), s), l->core.XDisplayHeight(c.get(), s)};
}

}  // namespace pelkar
