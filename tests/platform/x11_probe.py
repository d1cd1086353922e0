#!/usr/bin/env python3
"""A window on $DISPLAY that reports what reaches it, one JSON object a line on stdout.

  x11_probe.py [--class NAME] [--geometry WxH+X+Y] [--color RRGGBB] [--focus] [--active]

The first line is {"ready": window id} once the window is mapped (and focused with --focus);
then {"ev": "press"|"release", "keycode", "state", "keysym"} for keys, {"ev": "bpress"|
"brelease", "button"} for buttons and {"ev": "motion", "x", "y"} for pointer motion (root
coordinates). --active names the window in the root's _NET_ACTIVE_WINDOW, as a window
manager does for the window in front. The keysym is read from the keyboard map as it was when the key event came: the
map is fetched again whenever the server announces a change.
"""
import argparse
import json
import sys

from Xlib import X, Xatom, display


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--class", dest="cls", default="")
    ap.add_argument("--geometry", default="400x300+100+100")
    ap.add_argument("--color", default="336699")
    ap.add_argument("--focus", action="store_true")
    ap.add_argument("--active", action="store_true")
    a = ap.parse_args()
    size, _, pos = a.geometry.partition("+")
    w, h = (int(v) for v in size.split("x"))
    x, y = (int(v) for v in pos.split("+"))
    d = display.Display()
    s = d.screen()
    win = s.root.create_window(
        x, y, w, h, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=int(a.color, 16), override_redirect=True,
        event_mask=X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask | X.ButtonReleaseMask
        | X.PointerMotionMask | X.ExposureMask | X.StructureNotifyMask)
    if a.cls:
        win.set_wm_class(a.cls, a.cls)
    win.set_wm_name("probe")
    win.map()
    first = d.display.info.min_keycode
    count = d.display.info.max_keycode - first + 1
    keymap = {}

    def load(start, n):
        for i, syms in enumerate(d.get_keyboard_mapping(start, n)):
            keymap[start + i] = list(syms)

    load(first, count)

    def out(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    ready = False
    while True:
        ev = d.next_event()
        if ev.type == X.MapNotify and not ready:
            if a.focus:
                win.set_input_focus(X.RevertToParent, X.CurrentTime)
            if a.active:
                s.root.change_property(d.intern_atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW, 32,
                                       [win.id])
            d.sync()
            ready = True
            out({"ready": win.id})
        elif ev.type == X.MappingNotify:
            if ev.request == X.MappingKeyboard:
                load(ev.first_keycode, ev.count)
        elif ev.type in (X.KeyPress, X.KeyRelease):
            syms = keymap.get(ev.detail, [])
            level = 1 if ev.state & X.ShiftMask else 0
            sym = syms[level] if len(syms) > level and syms[level] else (syms[0] if syms else 0)
            out({"ev": "press" if ev.type == X.KeyPress else "release", "keycode": ev.detail,
                 "state": ev.state, "keysym": sym})
        elif ev.type in (X.ButtonPress, X.ButtonRelease):
            out({"ev": "bpress" if ev.type == X.ButtonPress else "brelease",
                 "button": ev.detail})
        elif ev.type == X.MotionNotify:
            out({"ev": "motion", "x": ev.root_x, "y": ev.root_y})


if __name__ == "__main__":
    main()
