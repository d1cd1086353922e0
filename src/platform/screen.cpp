#include "platform/screen.h"

#include <dlfcn.h>

#include <cstdlib>

namespace pelkar {

std::optional<std::pair<int, int>> screenSize() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  using Open = void* (*)(const char*);
  using Close = int (*)(void*);
  using Default = int (*)(void*);
  using Size = int (*)(void*, int);
  auto open = reinterpret_cast<Open>(dlsym(lib, "XOpenDisplay"));
  auto close = reinterpret_cast<Close>(dlsym(lib, "XCloseDisplay"));
  auto screen = reinterpret_cast<Default>(dlsym(lib, "XDefaultScreen"));
  auto width = reinterpret_cast<Size>(dlsym(lib, "XDisplayWidth"));
  auto height = reinterpret_cast<Size>(dlsym(lib, "XDisplayHeight"));
  std::optional<std::pair<int, int>> size;
  if (open && close && screen && width && height) {
    if (void* dpy = open(display)) {
      int s = screen(dpy);
      size = std::pair{width(dpy, s), height(dpy, s)};
      close(dpy);
    }
  }
  // The library stays loaded: Xlib registers handlers that must not point into freed code.
  return size;
}

}  // namespace pelkar
