#include "platform/x11_input.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace pelkar {
namespace {

constexpr const char* kDeviceUIClass = "TOLVIFernwartungFenster";

// Linux input codes of the extended set-1 scan codes (the plain ones, 0x01 to 0x58, are equal
// to their scan code). An X keycode is the input code + 8.
unsigned evdevOf(uint16_t scan) {
  if ((scan >> 8) != 0xE0) return scan & 0xFF;
  switch (scan & 0xFF) {
    case 0x1C:
      return 96;  // NumpadEnter
    case 0x1D:
      return 97;  // ControlRight
    case 0x35:
      return 98;  // NumpadDivide
    case 0x37:
      return 99;  // PrintScreen
    case 0x38:
      return 100;  // AltRight
    case 0x47:
      return 102;  // Home
    case 0x48:
      return 103;  // ArrowUp
    case 0x49:
      return 104;  // PageUp
    case 0x4B:
      return 105;  // ArrowLeft
    case 0x4D:
      return 106;  // ArrowRight
    case 0x4F:
      return 107;  // End
    case 0x50:
      return 108;  // ArrowDown
    case 0x51:
      return 109;  // PageDown
    case 0x52:
      return 110;  // Insert
    case 0x53:
      return 111;  // Delete
    case 0x5B:
      return 125;  // MetaLeft
    case 0x5C:
      return 126;  // MetaRight
    case 0x5D:
      return 127;  // ContextMenu
    default:
      return 0;
  }
}

KeySym keysymOfVirtualKey(uint8_t vk) {
  if (vk >= 112 && vk <= 123) return XK_F1 + (vk - 112);
  switch (vk) {
    case 13:
      return XK_Return;
    case 9:
      return XK_Tab;
    case 8:
      return XK_BackSpace;
    case 27:
      return XK_Escape;
    case 46:
      return XK_Delete;
    case 45:
      return XK_Insert;
    case 36:
      return XK_Home;
    case 35:
      return XK_End;
    case 33:
      return XK_Prior;
    case 34:
      return XK_Next;
    case 37:
      return XK_Left;
    case 38:
      return XK_Up;
    case 39:
      return XK_Right;
    case 40:
      return XK_Down;
    case 16:
      return XK_Shift_L;
    case 17:
      return XK_Control_L;
    case 18:
      return XK_Alt_L;
    case 91:
      return XK_Super_L;
    case 20:
      return XK_Caps_Lock;
    case 32:
      return XK_space;
    default:
      return NoSymbol;
  }
}

// The keysym of a character: Latin-1 and the currency signs have their own, every other one
// the Unicode form. The control characters a text may carry are the keys of the same name.
KeySym keysymOf(char32_t c) {
  switch (c) {
    case U'\b':
      return XK_BackSpace;
    case U'\t':
      return XK_Tab;
    case U'\n':
    case U'\r':
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return KeySym(c);
  // The currency signs have keysyms of their own, equal to the code point (EuroSign 0x20AC),
  // which every client knows.
  if (c >= 0x20A0 && c <= 0x20AC) return KeySym(c);
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return NoSymbol;
  return KeySym(0x01000000 + c);
}

// How long a spare key keeps its character after the release: clients fetch the changed
// map when told of it, and must see the character, not the restored empty key.
constexpr auto kSpareGrace = std::chrono::milliseconds(60);

}  // namespace

std::string x11Input::ready() {
  const bool was = conn_.get() && !conn_.broken();
  if (!conn_.open()) return "Bildschirm nicht verfügbar";
  if (!was) checked_ = false, keymap_.clear();
  if (!checked_) {
    checked_ = true;
    const x11Lib* l = x11();
    int ev, er, maj, min;
    hasTest_ = l->hasTst && l->tst.XTestQueryExtension(conn_.get(), &ev, &er, &maj, &min);
  }
  if (!hasTest_) return "XTest fehlt auf dem X-Server";
  return {};
}

void x11Input::begin() {
  keymap_.clear();
  bound_.clear();
  if (!ready().empty()) return;
  const x11Lib* l = x11();
  Display* d = conn_.get();
  Window root;
  int x, y;
  unsigned w = 0, h = 0, bw, depth;
  if (l->core.XGetGeometry(d, l->core.XRootWindow(d, l->core.XDefaultScreen(d)), &root, &x, &y, &w,
                           &h, &bw, &depth)) {
    width_ = int(w), height_ = int(h);
  }
}

void x11Input::end() {
  Display* d = conn_.get();
  if (!d || conn_.broken()) return;
  const x11Lib* l = x11();
  if (!bound_.empty()) {
    l->core.XSync(d, False);
    std::this_thread::sleep_for(kSpareGrace);
    std::vector<KeySym> none(size_t(perCode_), NoSymbol);
    for (const auto& [sym, code] : bound_) {
      l->core.XChangeKeyboardMapping(d, int(code), perCode_, none.data(), 1);
    }
    bound_.clear();
    l->core.XSync(d, False);
  }
  keymap_.clear();
  l->core.XFlush(d);
}

void x11Input::close() {
  conn_.close();
  checked_ = false;
  keymap_.clear();
  bound_.clear();
}

std::string x11Input::move(double x, double y) {
  if (auto err = ready(); !err.empty()) return err;
  if (width_ <= 0 || height_ <= 0) return "Bildschirmgröße unbekannt";
  auto place = [](double f, int size) {
    const double v = std::trunc(f * size);
    if (!(v >= 0)) return 0;  // also NaN
    return v >= size ? size - 1 : int(v);
  };
  const x11Lib* l = x11();
  Display* d = conn_.get();
  l->tst.XTestFakeMotionEvent(d, l->core.XDefaultScreen(d), place(x, width_), place(y, height_),
                              CurrentTime);
  return {};
}

std::string x11Input::button(mouseButton b, bool down) {
  if (auto err = ready(); !err.empty()) return err;
  const unsigned n = b == mouseButton::middle ? 2 : b == mouseButton::right ? 3 : 1;
  x11()->tst.XTestFakeButtonEvent(conn_.get(), n, down ? True : False, CurrentTime);
  return {};
}

std::string x11Input::wheel(int64_t d) {
  if (auto err = ready(); !err.empty()) return err;
  // X knows wheel steps only: the amounts add up, and each full step is one click.
  wheelSum_ += d;
  const x11Lib* l = x11();
  while (wheelSum_ >= 100 || wheelSum_ <= -100) {
    const unsigned b = wheelSum_ > 0 ? 5 : 4;
    l->tst.XTestFakeButtonEvent(conn_.get(), b, True, CurrentTime);
    l->tst.XTestFakeButtonEvent(conn_.get(), b, False, CurrentTime);
    wheelSum_ += wheelSum_ > 0 ? -100 : 100;
  }
  return {};
}

std::string x11Input::key(unsigned keycode, bool down) {
  if (keycode < 8 || keycode > 255) return "keine Taste für dieses Zeichen";
  x11()->tst.XTestFakeKeyEvent(conn_.get(), keycode, down ? True : False, CurrentTime);
  return {};
}

std::string x11Input::scanKey(uint16_t scan, bool down) {
  if (auto err = ready(); !err.empty()) return err;
  const unsigned evdev = evdevOf(scan);
  if (evdev == 0) return "unbekannter Scancode";
  return key(evdev + 8, down);
}

std::optional<std::string> x11Input::charKey(char32_t c, bool down) {
  if (auto err = ready(); !err.empty()) return err;
  const KeySym sym = keysymOf(c);
  if (sym == NoSymbol) return std::nullopt;
  const unsigned code = x11()->core.XKeysymToKeycode(conn_.get(), sym);
  if (code == 0) return std::nullopt;
  return key(code, down);
}

std::string x11Input::virtualKey(uint8_t vk, bool, bool down) {
  if (auto err = ready(); !err.empty()) return err;
  const KeySym sym = keysymOfVirtualKey(vk);
  const unsigned code = sym == NoSymbol ? 0 : x11()->core.XKeysymToKeycode(conn_.get(), sym);
  if (code == 0) return "keine Taste für diese Taste in der Tastaturbelegung";
  return key(code, down);
}

bool x11Input::loadKeymap() {
  if (!keymap_.empty()) return true;
  const x11Lib* l = x11();
  Display* d = conn_.get();
  l->core.XDisplayKeycodes(d, &minCode_, &maxCode_);
  int per = 0;
  KeySym* syms = l->core.XGetKeyboardMapping(d, KeyCode(minCode_), maxCode_ - minCode_ + 1, &per);
  if (!syms || per <= 0) {
    if (syms) l->core.XFree(syms);
    return false;
  }
  perCode_ = per;
  keymap_.assign(syms, syms + size_t(maxCode_ - minCode_ + 1) * size_t(per));
  l->core.XFree(syms);
  return true;
}

KeySym x11Input::symAt(unsigned keycode, int level) const {
  if (int(keycode) < minCode_ || int(keycode) > maxCode_ || level >= perCode_) return NoSymbol;
  return keymap_[size_t(int(keycode) - minCode_) * size_t(perCode_) + size_t(level)];
}

std::string x11Input::typeChar(char32_t c) {
  if (auto err = ready(); !err.empty()) return err;
  const KeySym sym = keysymOf(c);
  if (sym == NoSymbol) return {};
  if (!loadKeymap()) return "Tastaturbelegung nicht lesbar";
  const x11Lib* l = x11();
  Display* d = conn_.get();
  auto tap = [&](unsigned code) {
    l->tst.XTestFakeKeyEvent(d, code, True, CurrentTime);
    l->tst.XTestFakeKeyEvent(d, code, False, CurrentTime);
  };
  // The first key that carries the character on its first level, else on its second (with
  // Shift held for it).
  for (int level = 0; level < 2; ++level) {
    for (int code = minCode_; code <= maxCode_; ++code) {
      if (symAt(unsigned(code), level) != sym) continue;
      if (level == 0) {
        tap(unsigned(code));
        return {};
      }
      const unsigned shift = l->core.XKeysymToKeycode(d, XK_Shift_L);
      if (shift == 0) break;
      l->tst.XTestFakeKeyEvent(d, shift, True, CurrentTime);
      tap(unsigned(code));
      l->tst.XTestFakeKeyEvent(d, shift, False, CurrentTime);
      return {};
    }
  }
  // Otherwise a key without any symbol carries the character for this list of events.
  if (auto it = bound_.find(sym); it != bound_.end()) {
    tap(it->second);
    return {};
  }
  for (int code = maxCode_; code >= minCode_; --code) {
    bool empty = true;
    for (int level = 0; level < perCode_ && empty; ++level) {
      empty = symAt(unsigned(code), level) == NoSymbol;
    }
    if (!empty) continue;
    std::vector<KeySym> syms(size_t(perCode_), NoSymbol);
    syms[0] = sym;
    if (perCode_ > 1) syms[1] = sym;
    l->core.XChangeKeyboardMapping(d, code, perCode_, syms.data(), 1);
    std::copy(syms.begin(), syms.end(),
              keymap_.begin() + std::ptrdiff_t(code - minCode_) * perCode_);
    bound_[sym] = unsigned(code);
    tap(unsigned(code));
    return {};
  }
  return "keine freie Taste für das Zeichen";
}

bool x11Input::isDeviceUI(Window w) {
  if (w == 0) return false;
  XClassHint hint{};
  if (!x11()->core.XGetClassHint(conn_.get(), w, &hint)) return false;
  const bool own = (hint.res_name && std::strcmp(hint.res_name, kDeviceUIClass) == 0) ||
                   (hint.res_class && std::strcmp(hint.res_class, kDeviceUIClass) == 0);
  if (hint.res_name) x11()->core.XFree(hint.res_name);
  if (hint.res_class) x11()->core.XFree(hint.res_class);
  return own;
}

bool x11Input::deviceUIUpwards(Window w) {
  const x11Lib* l = x11();
  Display* d = conn_.get();
  const Window root = l->core.XRootWindow(d, l->core.XDefaultScreen(d));
  for (int depth = 0; depth < 32 && w != 0 && w != root; ++depth) {
    if (isDeviceUI(w)) return true;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!l->core.XQueryTree(d, w, &r, &parent, &children, &n)) return false;
    if (children) l->core.XFree(children);
    w = parent;
  }
  return false;
}

bool x11Input::pointerOverDeviceUI() {
  if (!ready().empty()) return false;
  const x11Lib* l = x11();
  Display* d = conn_.get();
  // From the root down the windows under the pointer: the frame of a window manager, the
  // client window inside it, and the client's own sub-windows.
  Window w = l->core.XRootWindow(d, l->core.XDefaultScreen(d));
  for (int depth = 0; depth < 32; ++depth) {
    Window root = 0, child = 0;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!l->core.XQueryPointer(d, w, &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    if (child == 0) return false;
    if (isDeviceUI(child)) return true;
    w = child;
  }
  return false;
}

bool x11Input::foregroundIsDeviceUI() {
  if (!ready().empty()) return false;
  const x11Lib* l = x11();
  Display* d = conn_.get();
  const Window root = l->core.XRootWindow(d, l->core.XDefaultScreen(d));
  const Atom active = l->core.XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  if (active != 0) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    if (l->core.XGetWindowProperty(d, root, active, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                   &after, &data) == Success &&
        data) {
      if (type == XA_WINDOW && format == 32 && n == 1) w = *reinterpret_cast<Window*>(data);
      l->core.XFree(data);
    }
    if (w != 0) return deviceUIUpwards(w);
  }
  Window focus = 0;
  int revert = 0;
  l->core.XGetInputFocus(d, &focus, &revert);
  // PointerRoot: the keys go to the window under the pointer.
  if (focus == PointerRoot) return pointerOverDeviceUI();
  return deviceUIUpwards(focus);
}

}  // namespace pelkar
