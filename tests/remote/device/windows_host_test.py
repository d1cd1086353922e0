#!/usr/bin/env python3
"""The device windows on a real X server (Xvfb) with a real window manager (openbox) and a
real Chromium, read back with xdotool, xprop, xwininfo and wmctrl.

The windows refuse to open for root (Chromium would need --no-sandbox), so the driver runs as
"nobody", with the display opened to it.

  windows_host_test.py DRIVER
"""
import json
import os
import pwd
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

DRIVER = sys.argv.pop(1) if len(sys.argv) > 1 else ""
CLS = "TOLVIFernwartungFenster"
# Screenshots of every kind of window, for a look by eye beside the checks.
SHOTS = os.path.join(os.path.dirname(os.path.abspath(DRIVER)) if DRIVER else ".", "device-window-shots")

# The pages' colours (light palette): background, accent and red.
BG, ACCENT, RED = (0xf3, 0xf3, 0xf3), (0x0f, 0x6c, 0xbd), (0xc4, 0x2b, 0x1c)


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import desk_support  # noqa: E402


class Desk(desk_support.Desk):
    """Xvfb, openbox and the tools, on a display of its own, with what the window tests ask."""

    def __init__(self, size="1280x800"):
        super().__init__(size)
        self.drivers = []  # the running test's, for what they said when a window does not come

    def workarea(self):
        # The window manager sets it a moment after it has named itself.
        v = eventually(lambda: re.search(r"= (\d+), (\d+), (\d+), (\d+)",
                                         self.tool("xprop", "-root", "_NET_WORKAREA", check=False)))
        return tuple(int(x) for x in v.groups())

    def windows(self, cls=CLS, by="--class"):
        out = self.tool("xdotool", "search", "--onlyvisible", by, cls, check=False)
        return [int(x) for x in out.split()]

    # Generous, as every wait here: a browser window can take long to come up on a loaded
    # machine, and the wait ends as soon as it is there.
    def wait_window(self, cls=CLS, by="--class", timeout=90, onscreen=True, where=None):
        end = time.time() + timeout
        while time.time() < end:
            for w in self.windows(cls, by):
                # Settled: placed, and still there a moment later.
                g = self.geometry(w)
                time.sleep(0.5)
                if g == self.geometry(w) and (not onscreen or (g["x"] >= 0 and g["y"] >= 0)) and \
                        (where is None or where(g)):
                    return w
            time.sleep(0.05)
        # What the manager has instead (an iconic window, a fallback box) tells why, and what
        # the drivers said whether the browser started at all.
        raise AssertionError("kein Fenster %s; verwaltet:\n%s\nBrowser:\n%s\nTreiber:\n%s" %
                             (cls, self.tool("wmctrl", "-lxG", check=False), browsers(),
                              "\n".join(d.said() for d in self.drivers) or "keiner"))

    def geometry(self, w):
        out = self.tool("xwininfo", "-id", str(w), check=False)

        def num(label):
            m = re.search(label + r":\s+(-?\d+)", out)
            return int(m.group(1)) if m else -99999
        return {"x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
                "w": num("Width"), "h": num("Height")}

    def focus(self):
        out = self.tool("xdotool", "getactivewindow", check=False).strip()
        return int(out) if out else 0

    def click(self, x, y):
        self.tool("xdotool", "mousemove", str(x), str(y), "click", "1")


def browsers():
    """The browsers of the device windows now running, one line each: whether a window that
    did not come has a browser at all tells a crash from a page that never came up."""
    out = subprocess.run(["ps", "-eo", "pid,ppid,etime,args"], capture_output=True, text=True).stdout
    return "\n".join(line[:200] for line in out.splitlines() if "--class=" + CLS in line) or "keiner"


# A line of the browser's own log, "[pid:tid:date/time.micro:LEVEL:file(line)] text".
BROWSER_LINE = re.compile(r"\[\d+:\d+:\d+/[\d.]+:")


def eventually(what, timeout=60):
    """What `what` gives once it is true, looking again until `timeout`; else its last value."""
    end = time.time() + timeout
    while True:
        v = what()
        if v or time.time() >= end:
            return v
        time.sleep(0.1)


class Driver:
    """The driver as "nobody", its JSON lines collected."""

    def __init__(self, desk, home, *args, path=None, root=False, display=True):
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
               "PATH": path or os.environ.get("PATH", "/usr/bin:/bin"),
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
        if display:
            env["DISPLAY"] = desk.display
        cmd = [DRIVER] + list(args)
        if not root:
            cmd = [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd
        self.err = tempfile.TemporaryFile(mode="w+")
        self.p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, text=True)
        self.args = list(args)
        self.q = queue.Queue()
        self.held = []
        threading.Thread(target=self._read, daemon=True).start()
        self.t0 = time.time()

    def _read(self):
        for line in self.p.stdout:
            try:
                self.q.put(json.loads(line))
            except ValueError:
                pass

    # Generous: the first page of a browser window can take long to come up on a loaded
    # machine, and a wait that is too short only fails, it proves nothing more.
    def next(self, timeout=60):
        if self.held:
            return self.held.pop(0)
        try:
            return self.q.get(timeout=timeout)
        except queue.Empty:
            # What the driver said so far (its window's start steps among it) shows where a
            # window that never reported stopped.
            raise AssertionError("keine Meldung des Treibers; " + self.said() + "\nBrowser:\n" +
                                 browsers())

    def said(self):
        """The driver's command, whether it still runs, its messages not yet taken and the end
        of its error output."""
        while True:
            try:
                self.held.append(self.q.get_nowait())
            except queue.Empty:
                break
        self.err.seek(0)
        lines = self.err.read().splitlines()
        self.err.seek(0, os.SEEK_END)
        # The program's own lines (the window's start steps) whole, the browser's noise, which
        # would push them out, only at its end.
        own = [l for l in lines if not BROWSER_LINE.match(l)]
        noise = "\n".join(l for l in lines if BROWSER_LINE.match(l))[-600:]
        err = "\n".join(own[-40:]) + ("\nBrowser:\n" + noise if noise else "")
        code = self.p.poll()
        return "%s: %s, Meldungen %s%s" % (self.args[:1], "läuft" if code is None else "Ende %s" % code,
                                          self.held, "\n" + err if err else "")

    def shown(self):
        """Whether the window's host logged it shown: before that, a window the manager mapped
        at once may still be iconified until the host shows it."""
        size = os.fstat(self.err.fileno()).st_size
        # Read at an offset: the file's position is shared with the driver writing to it.
        return "“: angezeigt" in os.pread(self.err.fileno(), size, 0).decode("utf-8", "replace")

    def peek(self, key, timeout):
        """Whether a message with `key` arrives within `timeout`; it stays for `until`."""
        end = time.time() + timeout
        while not any(key in m for m in self.held):
            try:
                self.held.append(self.q.get(timeout=max(0.01, end - time.time())))
            except queue.Empty:
                return False
        return True

    def until(self, key, timeout=60):
        end = time.time() + timeout
        while True:
            m = self.next(max(0.1, end - time.time()))
            if key in m:
                return m

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def end(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


class Shot:
    """A window's pixels as the X server holds them (xwd), rows of RGB triples."""

    def __init__(self, desk, w):
        data = subprocess.run(["xwd", "-id", str(w), "-silent"], env=desk.env, capture_output=True,
                              check=True).stdout
        (size, _, _, _, self.w, self.h, _, order, _, _, _, bpp, bpl, _, rm, gm, bm) = \
            struct.unpack(">17I", data[:68])
        ncolors = struct.unpack(">I", data[76:80])[0]
        assert bpp == 32 and (rm, gm, bm) == (0xff0000, 0xff00, 0xff), (bpp, rm, gm, bm)
        px = data[size + 12 * ncolors:]
        r, g, b = (2, 1, 0) if order == 0 else (1, 2, 3)
        self.rows = []
        for y in range(self.h):
            line = px[y * bpl:y * bpl + 4 * self.w]
            self.rows.append(list(zip(line[r::4], line[g::4], line[b::4])))

    def save(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in self.rows)

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + \
                struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

    def row_is(self, y, colour):
        return all(near(p, colour) for p in self.rows[y])

    def has(self, colour):
        return any(near(p, colour) for row in self.rows for p in row)


def near(p, colour, slack=3):
    return all(abs(a - b) <= slack for a, b in zip(p, colour))


def prop_text(desk, w, name):
    """A text property of a window as text, xprop's octal escapes undone."""
    out = desk.tool("xprop", "-id", str(w), name, check=False)
    m = re.search(r'= "(.*)"\s*$', out, re.S)
    if not m:
        return None
    v = m.group(1)
    if "\\" in v:
        v = v.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode("utf-8")
    return v


def page(body, script="", h=200, **kw):
    spec = {"html": "<!doctype html><title>Probe</title><body style='margin:0'>" + body +
            "<script>" + script + "</script>", "w": 400, "h": h}
    spec.update(kw)
    return json.dumps(spec)


# The page reports its client size in pixels whenever it changes.
SIZE = ("const rep = () => report(innerWidth * devicePixelRatio + 'x' + innerHeight * devicePixelRatio);"
        "addEventListener('resize', rep); rep();")


def done_at(want, slack=0, after_ms=1000):
    """Script that ends the page `after_ms` after its client height has reached `want` pixels
    (within `slack`), not at a fixed time: a busy machine may place the window late."""
    return ("let fin; const at = () => { if (!fin && Math.abs(innerHeight * devicePixelRatio - %d)"
            " <= %d) fin = setTimeout(done, %d); }; addEventListener('resize', at); at();"
            % (want, slack, after_ms))


class Host(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = Desk()

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pelkar-popup-")
        os.chmod(self.home, 0o755)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.home, nobody.pw_uid, nobody.pw_gid)
        self.drivers = []
        self.desk.drivers = self.drivers

    def tearDown(self):
        for d in self.drivers:
            if d.p.poll() is None:
                d.p.kill()
            d.end()
        shutil.rmtree(self.home, ignore_errors=True)
        # The next test starts on an empty screen: a browser window may outlive its driver for a
        # moment, and a test that waits for its own window would take that one.
        self.assertTrue(eventually(lambda: not self.desk.windows() and not self.desk.windows(".", "--name")),
                        self.desk.windows())

    def run_driver(self, *args, **kw):
        d = Driver(self.desk, self.home, *args, **kw)
        self.drivers.append(d)
        return d

    def profiles(self):
        base = os.path.join(self.home, "data", "TOLVI Fernwartung", "WebView2")
        return os.listdir(base) if os.path.isdir(base) else []

    def heights(self, d, want, slack=0, timeout=90):
        """Waits for the page to report a client height of `want` pixels (within `slack`: at
        150 % the browser rounds the viewport to whole units of its own)."""
        end = time.time() + timeout
        seen = []
        while time.time() < end:
            try:
                m = d.until("report", max(0.1, end - time.time()))
            except AssertionError:
                break
            seen.append(m["report"])
            if abs(float(m["report"].split("x")[1]) - want) <= slack:
                return
        self.fail("Höhe %s nicht erreicht: %s" % (want, seen))

    def test_consent_keys_and_close(self):
        wa = self.desk.workarea()
        for how, want in (("keys", True), ("escape", False), ("wmclose", False)):
            with self.subTest(how=how):
                d = self.run_driver("consent", json.dumps({"tech": "Tom"}))
                # Shown: placed by the page's own height.
                w = self.desk.wait_window(where=lambda g: g["h"] != 440)
                cls = self.desk.tool("xprop", "-id", str(w), "WM_CLASS")
                self.assertTrue(cls.strip().endswith('"%s"' % CLS), cls)
                g = self.desk.geometry(w)
                self.assertLessEqual(abs(g["x"] + g["w"] / 2 - (wa[0] + wa[2] / 2)), 2, g)
                self.assertLessEqual(abs(g["y"] + g["h"] / 2 - (wa[1] + wa[3] / 2)), 2, g)
                self.assertEqual(eventually(lambda: self.desk.focus() == w and w), w)
                # The browser hands the focus on to its page a moment after the activation.
                time.sleep(1.5)
                t = time.time()
                if how == "keys":
                    # A busy machine may hand the focus to the page later still. Then the keys
                    # go in again after a click on the page's text, which leaves no element
                    # focused, so that Tab reaches the first button again.
                    for _ in range(5):
                        self.desk.tool("xdotool", "key", "Tab", "Return")
                        if d.peek("answer", 5.0):
                            break
                        self.desk.click(g["x"] + 24, g["y"] + g["h"] // 3)
                        time.sleep(1.0)
                        t = time.time()
                elif how == "escape":
                    # A busy machine may hand the focus to the page later still: pressing
                    # Escape again is harmless once the answer is on its way.
                    for _ in range(5):
                        self.desk.tool("xdotool", "key", "Escape")
                        if d.peek("answer", 1.0):
                            break
                        t = time.time()
                else:
                    self.desk.tool("wmctrl", "-i", "-c", hex(w))
                try:
                    m = d.until("answer")
                finally:
                    if d.p.poll() is None and "m" not in locals():
                        d.p.kill()
                    d.end()
                self.assertEqual(m["answer"], want)
                # Answered by the key or the close, not by the minute's count-down.
                self.assertLess(time.time() - t, 30)
                self.assertTrue(d.until("closed")["closed"])
                d.end()
                self.assertEqual(self.profiles(), [])

    # Every window the device's user meets: the driver's command, title, client width and
    # (when the window keeps it) height, and the colour its command bar shows.
    PEER = {"tech": "Tom Techniker", "org": "Systemhaus Nord", "ticket": "T-4711 Drucker",
            "reason": "Druckertreiber", "clip": True, "files": True, "maxFileMB": 5,
            "record": True, "keepDays": 30}
    KINDS = (
        ("zustimmung", ("consent", json.dumps(PEER)), "TOLVI Fernwartung", CLS, 480, None, ACCENT),
        ("hinweis", ("notice", json.dumps({"toggles": True, "peer": PEER})), "TOLVI Fernwartung", CLS,
         360, None, RED),
        # The RFB host's notice: no switches.
        ("hinweis-rfb", ("notice", json.dumps({"peer": {"tech": "Tom"}})), "TOLVI Fernwartung", CLS,
         360, None, RED),
        ("chat", ("chat", json.dumps({"who": "Tom", "lines": [{"from": "Tom", "text": "Hallo", "me": False}]})),
         "TOLVI Fernwartung – Chat", CLS, 360, 480, ACCENT),
        ("datei", ("pick", json.dumps({"who": "Tom", "maxMB": 5})), "TOLVI Fernwartung – Datei senden", CLS,
         440, None, None),
        ("helfer", ("helper", json.dumps({"state": "consent", "code": "123 456", "tech": "Tom Techniker",
                                          "techOrg": "Systemhaus Nord", "purpose": "Drucker", "record": True,
                                          "keepDays": 30, "maxMin": 60, "message": "Bitte antworten."})),
         "Pelkar – Fernwartung", None, 460, 340, ACCENT),
        ("schnellhilfe", ("quick", "123456"), "TOLVI Schnellhilfe", CLS, 440, None, RED),
    )

    def test_window_kinds(self):
        wa = self.desk.workarea()
        for name, args, title, cls, width, height, button in self.KINDS:
            # Each kind on a screen of its own: a window a failed kind left open is gone.
            for d in self.drivers:
                if d.p.poll() is None:
                    d.p.kill()
                d.end()
            self.assertTrue(eventually(lambda: not self.desk.windows() and not self.desk.windows(".", "--name")),
                            self.desk.windows())
            with self.subTest(name):
                d = self.run_driver(*args)
                if cls:
                    w = self.desk.wait_window(cls)
                else:
                    w = self.desk.wait_window(title, by="--name")
                self.assertTrue(eventually(d.shown, timeout=90), (name, d.said()))
                # The title is the window's own, without the browser's name after it.
                self.assertEqual(eventually(lambda: prop_text(self.desk, w, "_NET_WM_NAME") == title and title),
                                 title, prop_text(self.desk, w, "_NET_WM_NAME"))
                wm_class = self.desk.tool("xprop", "-id", str(w), "WM_CLASS")
                if cls:
                    self.assertTrue(wm_class.strip().endswith('"%s"' % cls), wm_class)
                else:
                    self.assertNotIn(CLS, wm_class)

                # The size the window is meant to have: the page's own height replaces the
                # first one, so a window that follows its page is waited for until it keeps
                # one size.
                def placed():
                    g = self.desk.geometry(w)
                    if g["w"] != width or (height and g["h"] != height):
                        return None
                    return g
                g = eventually(placed)
                self.assertIsNotNone(g, (name, self.desk.geometry(w), d.said()))
                # The page, and nothing of a browser around it: its first row is its own
                # colour (no tabs, no address bar), and it ends above the window's edges, so
                # nothing is cut off. A window without a height of its own shows first at the
                # one asked for and then follows its page: its pixels are looked at until they
                # show the whole page, at the size the window has then.
                top = ACCENT if name == "helfer" else BG

                def drawn():
                    shot = Shot(self.desk, w)
                    g = self.desk.geometry(w)
                    ok = (shot.w, shot.h) == (g["w"], g["h"]) and shot.row_is(0, top) and \
                        all(shot.row_is(shot.h - 1 - i, BG) for i in range(4)) and \
                        (button is None or shot.has(button))
                    return (shot, g) if ok else None
                seen = eventually(drawn, timeout=30)
                Shot(self.desk, w).save(name)
                # The window's start steps in what the driver said show whether the page's
                # own height ever came.
                self.assertIsNotNone(seen, "%s %s: %s" % (name, self.desk.geometry(w), d.said()))
                shot, g = seen
                self.assertEqual(g["w"], width, (name, g))
                if height:
                    self.assertEqual(g["h"], height, (name, g))
                self.assertLessEqual(g["h"], wa[3] * 9 // 10)
                self.desk.tool("wmctrl", "-i", "-c", hex(w))
                self.assertTrue(eventually(lambda: w not in self.desk.windows(cls or title, "--class" if cls else "--name")))
                d.end()

    def test_app_window_is_the_page(self):
        # The page leaves itself once, on its first load at the key "l", has a link that opens
        # a second page, and reports every load, every change of its size and the key "q".
        script = ("count().then((n) => { report('load:' + n); if (n === 1)"
                  " addEventListener('keydown', (e) => { if (e.key === 'l')"
                  " location.href = 'about:blank'; }); });" + SIZE +
                  "addEventListener('keydown', (e) => { if (e.key === 'q') report('key:q'); });")
        body = "<a href='about:blank' target='_blank' style='display:block;height:150px'>neu</a>"
        d = self.run_driver("popup", page(body, script, h=300, title="Seite"))
        w = self.desk.wait_window()
        # Sent back to its page: it loads again. The key is pressed until the page has left.
        seen = [d.until("report")["report"]]
        end = time.time() + 60
        while not any(r.startswith("load:") and r != "load:1" for r in seen) and time.time() < end:
            self.desk.tool("xdotool", "key", "l")
            try:
                seen.append(d.until("report", timeout=2)["report"])
            except AssertionError:
                pass
        self.assertTrue(any(r.startswith("load:") and r != "load:1" for r in seen), seen)
        self.assertEqual(eventually(lambda: prop_text(self.desk, w, "_NET_WM_NAME") == "Seite"), True)
        pid = self.desk.tool("xprop", "-id", str(w), "_NET_WM_PID").split("=")[-1].strip()
        g = self.desk.geometry(w)
        # A second page (the link), a context menu, zoom by keys and wheel, developer tools,
        # a new window, printing and the page's source.
        self.desk.click(g["x"] + 40, g["y"] + 40)
        self.desk.tool("xdotool", "mousemove", str(g["x"] + 40), str(g["y"] + 200), "click", "3")
        self.desk.tool("xdotool", "key", "Escape", "ctrl+plus", "ctrl+shift+i", "F12", "ctrl+n",
                       "ctrl+p", "ctrl+u")
        self.desk.tool("xdotool", "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl")
        # Keys reach the page in order: once "q" is there, the ones before it have been handled.
        end = time.time() + 60
        while "key:q" not in seen and time.time() < end:
            self.desk.tool("xdotool", "key", "q")
            try:
                seen.append(d.until("report", timeout=2)["report"])
            except AssertionError:
                pass
        self.assertIn("key:q", seen)
        # Nothing stays open beside the page: looked at once the page has handled the input
        # after the click and the keys, and again after the checks below. A new window of the
        # browser (the link's, Ctrl+N's) is closed as its page attaches, which a loaded machine
        # may make a while after the key: what is waited for is that it goes.
        def alone():
            def shown():
                return set(self.desk.tool("xdotool", "search", "--onlyvisible", "--pid", pid,
                                          check=False).split())
            eventually(lambda: shown() <= {str(w)} and self.desk.windows() == [w])
            self.assertLessEqual(shown(), {str(w)}, "ein weiteres Fenster")
            self.assertEqual(self.desk.windows(), [w], "%s\n%s" % (
                self.desk.tool("wmctrl", "-lxG", check=False), d.said()))
        alone()
        # Not zoomed: the page kept its width in CSS pixels.
        reports = seen + [m["report"] for m in d.held + list(d.q.queue) if "report" in m]
        self.assertEqual([r for r in reports if re.match(r"\d", r) and not r.startswith("400x")], [], reports)
        self.assertEqual(prop_text(self.desk, w, "_NET_WM_NAME"), "Seite")
        alone()
        self.desk.tool("wmctrl", "-i", "-c", hex(w))
        self.assertTrue(d.until("result")["result"])

    def test_consent_refused_by_silence(self):
        d = self.run_driver("consent", "{}")
        self.desk.wait_window()
        m = d.until("answer", timeout=150)
        self.assertFalse(m["answer"])
        # Not before the page's minute; at the latest its own watch's 62 s, then the 5 s the
        # browser has to close and 5 s more after SIGTERM, which a loaded machine may stretch.
        self.assertGreater(m["ms"], 58000)
        self.assertLess(m["ms"], 62000 + 5000 + 5000 + 30000)
        self.assertTrue(d.until("closed")["closed"])

    def test_size_and_timer(self):
        wa = self.desk.workarea()
        # No __ready: shown after 2.5 s at the first size, at least 120 high.
        d = self.run_driver("popup", page("<p>x</p>", SIZE + done_at(120, after_ms=10000), h=50))
        w = self.desk.wait_window(where=lambda g: abs(g["x"] + g["w"] / 2 - (wa[0] + wa[2] / 2)) <= 2)
        if time.time() - d.t0 <= 2.3:
            # On a busy machine the window manager's own first showing of the new window can
            # last until the popup hides it; the popup shows it only once it was hidden.
            # Looked at without a pause: hidden, it may be shown again soon after 2.5 s.
            end = time.time() + 30
            while "Iconic" not in self.desk.tool("xprop", "-id", str(w), "WM_STATE", check=False):
                self.assertLess(time.time(), end, "vor dem Zeitgeber gezeigt")
        self.heights(d, 120)
        self.assertTrue(d.until("result")["result"])
        # __ready(300), and a height beyond nine tenths of the work area.
        for ready, want in ((300, 300), (5000, wa[3] * 9 // 10)):
            with self.subTest(ready=ready):
                d = self.run_driver("popup", page("<p>x</p>", SIZE + "__ready(%d);" % ready + done_at(want)))
                self.heights(d, want)
                self.assertTrue(d.until("result")["result"])

    def test_dpi(self):
        self.desk.tool("sh", "-c", "echo 'Xft.dpi: 144' | xrdb -merge")
        try:
            d = self.run_driver("popup", page("<p>x</p>", SIZE + "__ready(300);" + done_at(450, slack=3)))
            self.heights(d, 450, slack=3)
            self.assertTrue(d.until("result")["result"])
        finally:
            self.desk.tool("sh", "-c", "echo 'Xft.dpi: 96' | xrdb -merge")

    def test_notice_corner_without_focus(self):
        probe = subprocess.Popen(["xmessage", "-name", "probewin", "-geometry", "+50+50", "Probe"],
                                 env=self.desk.env, stderr=subprocess.DEVNULL)
        try:
            pw = self.desk.wait_window("probewin", by="--classname")
            self.desk.tool("xdotool", "windowactivate", "--sync", str(pw))
            d = self.run_driver("notice", json.dumps({"toggles": True, "peer": {"tech": "Tom", "clip": True}}))
            w = self.desk.wait_window()
            wa = self.desk.workarea()

            # The page's own height replaces the first: the corner is kept by the last one.
            def cornered():
                g = self.desk.geometry(w)
                return g if (g["x"] + g["w"], g["y"] + g["h"]) == \
                    (wa[0] + wa[2] - 12, wa[1] + wa[3] - 12) else None
            self.assertIsNotNone(eventually(cornered), self.desk.geometry(w))
            self.assertEqual(eventually(lambda: self.desk.focus() == pw and pw), pw)

            def state():
                return self.desk.tool("xprop", "-id", str(w), "_NET_WM_STATE")
            self.assertTrue(eventually(lambda: "_NET_WM_STATE_ABOVE" in state()), state())
            d.send("hide")
            m = d.until("hidden")
            self.assertTrue(m["closed"])
            d.end()
            self.assertNotIn("stop", [k for m in list(d.q.queue) for k in m])
        finally:
            probe.terminate()
            probe.wait()

    def test_notice_closed_by_user_stops(self):
        d = self.run_driver("notice", json.dumps({"peer": {"tech": "Tom"}}))
        w = self.desk.wait_window()
        # Closed by the user once its page is there: a window closed before its browser had a
        # page counts as none, and the box takes its place.
        self.wait_title(w, "TOLVI Fernwartung")
        self.desk.tool("wmctrl", "-i", "-c", hex(w))
        self.assertTrue(d.until("stop")["stop"])

    def test_bridge(self):
        script = ("two(1).catch((e) => report('rej:' + e));"
                  "two(1, 'x').catch((e) => report('rej2:' + e));"
                  "two(2, 3).then((v) => report('res:' + v)).then(() => done());")
        d = self.run_driver("popup", page("<p>x</p>", script))
        got = {d.until("report")["report"] for _ in range(3)}
        self.assertEqual(got, {"rej:falsche Anzahl Argumente", "rej2:Argument 2: ganze Zahl erwartet",
                               "res:5"})
        self.assertTrue(d.until("result")["result"])

    def test_two_windows_and_close_while_loading(self):
        d = self.run_driver("popup", page("<p>x</p>", "setTimeout(done, 3500);", count=2))
        self.assertEqual(d.until("open")["open"], 2)
        first = d.until("result")
        self.assertTrue(first["result"])
        second = d.until("result")
        self.assertTrue(second["result"])
        self.assertTrue(second["closed"])
        # Closed while its page still loads: a script that keeps the parser busy.
        d = self.run_driver("popup", page("<p>x</p>", "const t = Date.now(); while (Date.now() - t < 3000) {}", closeAfterMs=200))
        m = d.until("result")
        self.assertTrue(m["result"])
        # It does not wait for the page: the 5 s the browser has to close and 5 s more after
        # SIGTERM at the latest, which a loaded machine may stretch.
        self.assertLess(m["ms"], 5000 + 5000 + 30000)
        self.assertEqual(self.profiles(), [])

    def tools_without_chromium(self):
        """A PATH without a browser, whose xmessage keeps the arguments it gets, each ended
        by a NUL byte, in HOME/xmessage-args."""
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        if not os.path.exists(os.path.join(bin_dir, "gsettings")):
            os.symlink(shutil.which("gsettings"), os.path.join(bin_dir, "gsettings"))
        with open(os.path.join(bin_dir, "xmessage"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf \'%%s\\0\' "$a"; done >> "$HOME/xmessage-args"\n'
                    'exec %s "$@"\n' % shutil.which("xmessage"))
        os.chmod(os.path.join(bin_dir, "xmessage"), 0o755)
        return bin_dir

    def box_args(self):
        """The arguments of the last xmessage box, as bytes."""
        with open(os.path.join(self.home, "xmessage-args"), "rb") as f:
            return f.read().split(b"\0")[:-1]

    def test_no_window_possible(self):
        for name, kw in (("no chromium", {"path": self.tools_without_chromium()}), ("root", {"root": True})):
            with self.subTest(name):
                d = self.run_driver("popup", page("<p>x</p>", "setTimeout(done, 1000);"), **kw)
                m = d.until("result")
                self.assertFalse(m["result"])
                self.assertEqual(self.desk.windows(), [])

    def test_fallback_boxes(self):
        path = self.tools_without_chromium()
        d = self.run_driver("consent", json.dumps({"tech": "Tom"}), path=path)
        w = self.desk.wait_window(CLS, by="--classname")
        g = self.desk.geometry(w)
        # The box draws bytes in a core font: Latin-1 text in a Latin-1 font that has the
        # letters it needs.
        args = self.box_args()
        self.assertIn(b"m\xf6chte", args[-1])
        self.assertNotIn(b"\xc3", args[-1])
        font = args[args.index(b"-fn") + 1].decode()
        info = self.desk.tool("xlsfonts", "-lll", "-fn", font)
        self.assertEqual(re.search(r"CHARSET_REGISTRY\s+(\S+)", info).group(1).upper(), "ISO8859", info[:400])
        self.assertEqual(re.search(r"CHARSET_ENCODING\s+(\S+)", info).group(1), "1")
        self.assertRegex(info, r"0x00f6 \(246\)")
        Shot(self.desk, w).save("zustimmung-xmessage")
        # "Ja" is the first button, at the bottom left of the box.
        self.desk.tool("xdotool", "mousemove", str(g["x"] + 18), str(g["y"] + g["h"] - 14), "click", "1")
        self.assertTrue(d.until("answer")["answer"])
        d.end()
        # The notice's box: OK ends the session; hide closes it.
        for how in ("ok", "hide"):
            with self.subTest(how=how):
                d = self.run_driver("notice", json.dumps({"peer": {"tech": "Tom"}}), path=path)
                w = self.desk.wait_window(CLS, by="--classname")
                text = self.desk.tool("xprop", "-id", str(w), "WM_CLASS")
                self.assertIn(CLS, text)
                if how == "ok":
                    g = self.desk.geometry(w)
                    self.desk.tool("xdotool", "mousemove", str(g["x"] + 18), str(g["y"] + g["h"] - 14), "click", "1")
                    self.assertTrue(d.until("stop")["stop"])
                else:
                    d.send("hide")
                    d.until("hidden")
                    self.assertTrue(eventually(lambda: not self.desk.windows(CLS, by="--classname")),
                                    self.desk.windows(CLS, by="--classname"))
                d.end()
                if how == "hide":
                    self.assertNotIn("stop", [k for m in list(d.q.queue) for k in m])
        # Without a display nothing can be asked.
        d = self.run_driver("consent", "{}", display=False)
        m = d.until("answer")
        self.assertFalse(m["answer"])
        self.assertLess(m["ms"], 30000)  # at once, not after a question's minute


    def test_chat_window(self):
        d = self.run_driver("popup", page("<p>x</p>", SIZE + "__ready(0);" + done_at(480, after_ms=10000), w=360, h=480))
        self.heights(d, 480)
        want = self.desk.geometry(self.desk.wait_window())
        self.assertTrue(d.until("result")["result"])
        lines = [{"from": "Tom", "text": "Hallo", "me": False}]
        d = self.run_driver("chat", json.dumps({"who": "Tom", "lines": lines}))
        w = self.desk.wait_window()
        # Placed as any popup of a 360 × 480 client that keeps its size (Chromium widens a
        # window to its least width of its own).
        eventually(lambda: self.desk.geometry(w) == want)
        self.assertEqual(self.desk.geometry(w), want)
        cls = self.desk.tool("xprop", "-id", str(w), "WM_CLASS")
        self.assertTrue(cls.strip().endswith('"%s"' % CLS), cls)
        self.wait_title(w, "TOLVI Fernwartung – Chat")
        # The field has the focus once the page runs: typed text goes out trimmed. The browser
        # hands the focus on to its page a moment after the activation, so a busy machine may
        # need the line typed again.
        d.until("polled")
        time.sleep(1.5)
        for _ in range(5):
            self.desk.tool("xdotool", "key", "ctrl+a", "BackSpace")
            self.desk.tool("xdotool", "type", "--delay", "20", "  Guten Tag  ")
            self.desk.tool("xdotool", "key", "Return")
            if d.peek("send", 3):
                break
        self.assertEqual(d.until("send")["send"], "Guten Tag")
        d.send("close")
        m = d.until("returned")
        self.assertTrue(m["closed"])
        self.assertEqual(self.desk.windows(), [])

    def wait_title(self, w, title):
        """The window's title, once its page has loaded."""
        end = time.time() + 60
        while time.time() < end:
            name = self.desk.tool("xprop", "-id", str(w), "_NET_WM_NAME", check=False)
            if title in name:
                return
            time.sleep(0.1)
        self.fail("Titel %r nicht erreicht: %s" % (title, name))

    def upto_return(self, d):
        """The driver's messages up to its "returned" one, and that one."""
        seen = []
        while True:
            m = d.next()
            if "returned" in m:
                return seen, m
            seen.append(m)

    def pick_page(self, script):
        return {"html": "<!doctype html><title>Probe</title><body><p>x</p><script>" + script +
                "</script>"}

    def test_file_pick_ends(self):
        part = "fileChunk('a.bin', 1440001, %d, 'AAAA', %s)"
        two = part % (0, "false") + ".then(() => " + part % (1, "false") + ")"
        three = two + ".then(() => " + part % (2, "true") + ")"
        for name, script, closer, declines in (
                # Closed from the title bar after two of three parts.
                ("two parts", two, "wm", 1),
                # Closed after the last part, before fileDone: the file was handed over.
                ("last part", three, "wm", 0),
                ("done", three + ".then(() => fileDone())", None, 0),
                ("declined", "fileDecline()", None, 1)):
            with self.subTest(name):
                d = self.run_driver("pick", json.dumps(self.pick_page(script)))
                want = 3 if script.startswith(three) else (2 if script.startswith(two) else 0)
                if closer == "wm":
                    # The parts have come (they stay held for the count below). The first
                    # window of a run starts a cold browser, which a loaded machine can hold
                    # back for half a minute; the wait ends as soon as they are there.
                    end = time.time() + 90
                    while sum("chunk" in x for x in d.held) < want and time.time() < end:
                        try:
                            d.held.append(d.q.get(timeout=0.2))
                        except queue.Empty:
                            pass
                    self.desk.tool("wmctrl", "-i", "-c", hex(self.desk.wait_window()))
                seen, m = self.upto_return(d)
                self.assertTrue(m["closed"])
                chunks = [c for c in seen if "chunk" in c]
                self.assertEqual([(c["chunk"], c["last"], c["size"], c["len"]) for c in chunks],
                                 [(i, i == 2, 1440001, 4) for i in range(want)], (seen, m))
                self.assertEqual(len([x for x in seen if "decline" in x]), declines, seen)

    def test_file_pick_page_cancel_and_escape(self):
        for how in ("cancel", "escape"):
            with self.subTest(how):
                d = self.run_driver("pick", json.dumps({"who": "Tom", "maxMB": 2}))
                w = self.desk.wait_window()
                self.wait_title(w, "TOLVI Fernwartung – Datei senden")
                if how == "cancel":
                    d.send("cancel")
                else:
                    # A busy machine may hand the focus to the page late: Escape is pressed
                    # until the page has declined (once more is harmless then).
                    end = time.time() + 60
                    while time.time() < end:
                        self.desk.tool("xdotool", "key", "Escape")
                        if d.peek("decline", 1.0):
                            break
                seen, m = self.upto_return(d)
                self.assertTrue(m["closed"])
                self.assertEqual(seen, [{"decline": True}])

    def test_file_chooser_in_german(self):
        d = self.run_driver("pick", json.dumps({"who": "Tom", "maxMB": 2}))
        w = self.desk.wait_window()
        self.wait_title(w, "TOLVI Fernwartung – Datei senden")
        # "Durchsuchen …" is the page's first control: the keys reach it as a user's would.
        chooser, end = 0, time.time() + 60
        while not chooser and time.time() < end:
            self.desk.tool("xdotool", "windowactivate", "--sync", str(w), check=False)
            self.desk.tool("xdotool", "key", "--window", str(w), "Tab", "space", check=False)
            for name in ("Datei öffnen", "Open File"):
                chooser = chooser or self.desk.window("^%s$" % name, timeout=3)
        title = prop_text(self.desk, chooser, "_NET_WM_NAME") if chooser else None
        # Closed before anything is judged: a chooser left open would stand in the way of the
        # next test's windows.
        if chooser:
            self.desk.tool("xdotool", "key", "--window", str(chooser), "Escape", check=False)
        d.send("cancel")
        seen, m = self.upto_return(d)
        self.assertTrue(m["closed"])
        self.assertTrue(chooser, "keine Dateiauswahl")
        self.assertEqual(title, "Datei öffnen")

    def test_chat_and_pick_without_window(self):
        path = self.tools_without_chromium()
        # Both return at once: nothing waits for a window that cannot come.
        d = self.run_driver("chat", "{}", path=path)
        self.assertLess(d.until("returned")["ms"], 30000)
        d = self.run_driver("pick", "{}", path=path)
        self.assertTrue(d.until("decline")["decline"])
        self.assertLess(d.until("returned")["ms"], 30000)

if __name__ == "__main__":
    if not DRIVER:
        sys.exit("Aufruf: windows_host_test.py DRIVER")
    unittest.main()
