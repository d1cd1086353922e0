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

Json rcEventJson(const rcEvent& e) {
  Json j = Json::object();
  j["t"] = e.T;
  if (e.X != 0) j["x"] = e.X;
  if (e.Y != 0) j["y"] = e.Y;
  if (e.B != 0) j["b"] = e.B;
  if (e.D != 0) j["d"] = e.D;
  if (!e.Key.empty()) j["key"] = e.Key;
  if (!e.Code.empty()) j["code"] = e.Code;
  if (e.Down) j["down"] = true;
  if (!e.Text.empty()) j["text"] = e.Text;
  if (e.Map) j["map"] = true;
  return j;
}

rcEvent rcEventFrom(const Json& j) {
  rcEvent e;
  if (!j.is_object()) return e;
  readMember(j, "t", e.T);
  auto num = [&j](std::string_view key, double& out) {
    const Json* v = memberValue(j, key);
    if (v && v->is_number()) out = v->get<double>();
  };
  num("x", e.X);
  num("y", e.Y);
  for (auto [key, out] : {std::pair{"b", &e.B}, std::pair{"d", &e.D}}) {
    if (const Json* v = memberValue(j, key)) jsonWhole(*v, *out);
  }
  readMember(j, "key", e.Key);
  readMember(j, "code", e.Code);
  readMember(j, "down", e.Down);
  readMember(j, "text", e.Text);
  readMember(j, "map", e.Map);
  return e;
}

std::optional<std::vector<rcEvent>> rcEventBatch(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  std::vector<rcEvent> out;
  const Json* events = memberValue(body, "events");
  if (!events) return out;
  if (!events->is_array()) return std::nullopt;
  out.reserve(events->size());
  for (const Json& e : *events) {
    if (!e.is_object() && !e.is_null()) return std::nullopt;
    out.push_back(rcEventFrom(e));
  }
  return out;
}

}  // namespace pelkar
