#include "platform/x11_idle.h"

#include <dlfcn.h>

#include <X11/extensions/scrnsaver.h>

#include "platform/x11_lib.h"

namespace pelkar {
namespace {

struct xssLib {
  decltype(&::XScreenSaverQueryExtension) query = nullptr;
  decltype(&::XScreenSaverAllocInfo) alloc = nullptr;
  decltype(&::XScreenSaverQueryInfo) info = nullptr;
};

// Loaded once and kept: dlclose of an X extension library is not safe while X runs.
const xssLib* xss() {
  static const xssLib* lib = []() -> const xssLib* {
    void* h = dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return nullptr;
    auto* l = new xssLib;
    l->query = reinterpret_cast<decltype(l->query)>(dlsym(h, "XScreenSaverQueryExtension"));
    l->alloc = reinterpret_cast<decltype(l->alloc)>(dlsym(h, "XScreenSaverAllocInfo"));
    l->info = reinterpret_cast<decltype(l->info)>(dlsym(h, "XScreenSaverQueryInfo"));
    if (!l->query || !l->alloc || !l->info) return nullptr;
    return l;
  }();
  return lib;
}

}  // namespace

int64_t x11IdleSeconds() {
  const x11Lib* x = x11();
  const xssLib* s = xss();
  if (x == nullptr || s == nullptr) return -1;
  x11Conn conn;
  if (!conn.open()) return -1;
  Display* d = conn.get();
  int event = 0, error = 0;
  if (!s->query(d, &event, &error)) return -1;
  XScreenSaverInfo* info = s->alloc();
  if (info == nullptr) return -1;
  int64_t idle = -1;
  if (s->info(d, x->core.XRootWindow(d, x->core.XDefaultScreen(d)), info)) {
    idle = int64_t(info->idle / 1000);
  }
  x->core.XFree(info);
  return idle;
}

}  // namespace pelkar
