"""The session worker on a real X server (Xvfb 1,920 × 1,080, -noreset) against a fake gateway:
the still screen's key frames, pointer, click and key reaching the probe window, the input
limit, the clipboard both ways read and set with xclip, a lock refused by loginctl, and a
Shift held at a cut link let go."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from worker_support import (FakeGateway, Worker, frame_head, next_frame, next_key,  # noqa: E402
                            next_text, request)

PELKAR = sys.argv[1]
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TMP = tempfile.mkdtemp(prefix="worker-x11-e2e-")
procs = []


def start_xvfb():
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp",
                          "-screen", "0", "1920x1080x24"], pass_fds=(w,),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        num = f.readline().strip()
    procs.append(p)
    return ":" + num


class Probe:
    def __init__(self, display):
        self.path = os.path.join(TMP, "probe.jsonl")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tests", "platform",
                                                                       "x11_probe.py"),
                                      "--geometry", "1920x1080+0+0", "--focus"],
                                     env=dict(os.environ, DISPLAY=display), stdout=self.out)
        procs.append(self.proc)

    def events(self):
        with open(self.path, encoding="utf-8") as f:
            return [json.loads(l) for l in f.read().splitlines() if l.strip()]

    async def wait(self, pred, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in self.events():
                if pred(e):
                    return e
            await asyncio.sleep(0.05)
        return None


def xtool(display, *args, stdin=None):
    return subprocess.run(list(args), env=dict(os.environ, DISPLAY=display), input=stdin,
                          capture_output=True, text=True, timeout=60)


async def pointer_at(display, x, y, timeout=60):
    deadline = time.monotonic() + timeout
    loc = ""
    while time.monotonic() < deadline:
        loc = xtool(display, "xdotool", "getmouselocation").stdout
        if loc.startswith(f"x:{x} y:{y} "):
            return True
        await asyncio.sleep(0.05)
    print("Zeiger:", loc, file=sys.stderr)
    return False


def moves(n, x, y):
    return json.dumps({"t": "input", "events": [{"t": "move", "x": x, "y": y}] * n})


async def run():
    display = start_xvfb()
    probe = Probe(display)
    check(await probe.wait(lambda e: "ready" in e), "Probe-Fenster")
    gw = await FakeGateway().start()
    w = Worker(PELKAR, TMP, "x11", request(gw.port, auto="accept", clip=True),
               env={"DISPLAY": display, "XDG_SESSION_ID": "999999"})
    procs.append(w)
    ws = await gw.link()
    await next_text(ws, "perms")
    f = await next_frame(ws)
    check(frame_head(f) == (1, 1920, 1080), f"erstes Bild {frame_head(f)}")
    # Nothing moves on this screen: every further frame is the 3-s key frame.
    f = await next_frame(ws)
    check(frame_head(f)[0] == 1, "Schlüsselbild des stillen Bildschirms")

    await ws.send(moves(1, 0.5, 0.25))
    check(await pointer_at(display, 960, 270), "Zeiger auf 960,270")

    # 257 events are dropped whole, 256 are applied.
    await ws.send(moves(257, 0.1, 0.1))
    await ws.send(moves(256, 0.75, 0.75))
    check(await probe.wait(lambda e: e.get("ev") == "motion" and (e["x"], e["y"]) == (1440, 810)),
          "256 Ereignisse angewandt")
    check(not any(e.get("ev") == "motion" and (e["x"], e["y"]) == (192, 108)
                  for e in probe.events()), "257 Ereignisse verworfen")

    await ws.send(json.dumps({"t": "input", "events": [
        {"t": "down", "x": 0.5, "y": 0.5, "b": 0}, {"t": "up", "x": 0.5, "y": 0.5, "b": 0},
        {"t": "key", "key": "a", "code": "KeyA", "down": True, "map": True},
        {"t": "key", "key": "a", "code": "KeyA", "map": True}]}))
    check(await probe.wait(lambda e: e.get("ev") == "bpress" and e["button"] == 1), "Klick")
    check(await probe.wait(lambda e: e.get("ev") == "press" and e["keysym"] == ord("a")),
          "KeyA")

    # The clipboard: the technician's text, a too long one, and the device user's.
    await ws.send(json.dumps({"t": "clip", "text": "vom Techniker"}))
    await ws.send(json.dumps({"t": "chat", "from": "Max", "text": "sync"}))
    await next_text(ws, "chat")
    check(xtool(display, "xclip", "-o", "-selection", "clipboard").stdout == "vom Techniker",
          "Zwischenablage gesetzt")
    await ws.send(json.dumps({"t": "clip", "text": "x" * 65_537}))
    await ws.send(json.dumps({"t": "chat", "from": "Max", "text": "sync"}))
    await next_text(ws, "chat")
    check(xtool(display, "xclip", "-o", "-selection", "clipboard").stdout == "vom Techniker",
          "zu lange Zwischenablage verworfen")
    subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=dict(os.environ,
                     DISPLAY=display), stdin=subprocess.PIPE, text=True).communicate("y" * 65_537)
    await asyncio.sleep(4)
    subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=dict(os.environ,
                     DISPLAY=display), stdin=subprocess.PIPE, text=True).communicate("vom Gerät")
    c = await next_text(ws, "clip")
    check(c == {"t": "clip", "text": "vom Gerät"}, f"Zwischenablage vom Gerät {len(c['text'])}")

    await ws.send(json.dumps({"t": "lock"}))
    info = await next_text(ws, "info")
    check(info["reason"].startswith("Sperren nicht möglich: loginctl"), f"Sperren {info}")

    # A Shift held down when the link breaks is let go.
    await ws.send(json.dumps({"t": "input", "events": [
        {"t": "key", "key": "Shift", "code": "ShiftLeft", "down": True, "map": True}]}))
    check(await probe.wait(lambda e: e.get("ev") == "press" and e["keysym"] == 0xffe1),
          "Shift gedrückt")
    ws.transport.abort()
    check(await probe.wait(lambda e: e.get("ev") == "release" and e["keysym"] == 0xffe1),
          "Shift losgelassen")
    ws = await gw.link()
    await next_text(ws, "resume")
    await ws.send(json.dumps({"t": "end"}))
    check(await w.wait_exit() == 0, "Ende")

    # A view-only session drops input.
    w = Worker(PELKAR, TMP, "ansehen", request(gw.port, unattended=True, viewOnly=True),
               env={"DISPLAY": display})
    procs.append(w)
    ws = await gw.link()
    await next_text(ws, "perms")
    await ws.send(moves(1, 0.25, 0.25))
    await ws.send(json.dumps({"t": "monitor", "n": 0}))
    await next_text(ws, "monitors")
    check(await pointer_at(display, 960, 540), "nur ansehen: Eingabe verworfen")
    await ws.send(json.dumps({"t": "end"}))
    check(await w.wait_exit() == 0, "Ende nur ansehen")

    # A link lost while the device user is still asked ends the session without a redial.
    dials = len(gw.dials)
    w = Worker(PELKAR, TMP, "frage", request(gw.port), env={"DISPLAY": display})
    procs.append(w)
    ws = await gw.link()
    # Input before the answer is dropped; a "monitor" answers before it too, so it marks
    # that the reader has handled what came first.
    await ws.send(moves(1, 0.25, 0.25))
    await ws.send(json.dumps({"t": "monitor", "n": 0}))
    await next_text(ws, "monitors")
    check(await pointer_at(display, 960, 540), "Eingabe vor der Zustimmung verworfen")
    ws.transport.abort()
    deadline = time.monotonic() + 60
    while w.proc.poll() is None and time.monotonic() < deadline:
        # The question may be a box that waits for its answer: closing it refuses.
        found = xtool(display, "xdotool", "search", "--name", "TOLVI Fernwartung").stdout.split()
        for win in found:
            xtool(display, "xdotool", "windowkill", win)
        await asyncio.sleep(0.2)
    check(await w.wait_exit(5) == 0, "Ende ohne Zustimmung")
    check(len(gw.dials) == dials + 1, f"kein neuer Versuch {gw.dials[dials:]}")
    check(not any("Verbindung unterbrochen" in l for l in w.log()), f"Log {w.log()}")
    gw.close()


try:
    asyncio.run(run())
finally:
    for p in reversed(procs):
        if isinstance(p, Worker):
            if failures:
                p.err.seek(0)
                print(p.log(), p.err.read(), file=sys.stderr)
            p.stop()
        elif p.poll() is None:
            p.kill()
            p.wait(30)
    shutil.rmtree(TMP, ignore_errors=True)
sys.exit(1 if failures else 0)
