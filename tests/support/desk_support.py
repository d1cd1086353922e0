"""An X screen for the tests that show windows: Xvfb (-noreset) at a given size with openbox,
opened to the user "nobody", under whom the program's Chromium windows run (they refuse
root), and the X tools that find and close windows."""
import os
import subprocess
import time


class Desk:
    def __init__(self, size="1920x1080"):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp",
                                      "-screen", "0", size + "x24"], pass_fds=(w,),
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                break
            num += c
        os.close(r)
        self.display = ":" + num.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        # The window manager is up once it names itself on the root window; a loaded machine
        # may take long to start it, and windows placed before it runs would be placed anew.
        end = time.time() + 60
        while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in self.tool("xprop", "-root", check=False):
            if time.time() >= end:
                raise AssertionError("openbox startet nicht")
            time.sleep(0.05)
        self.tool("xhost", "+si:localuser:nobody")

    def tool(self, *args, check=True):
        r = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(args), r.stderr))
        return r.stdout

    def window(self, name, timeout=60, by="--name"):
        """The first visible window whose name (or with by="--class", class) matches; 0 when
        none appears in time."""
        end = time.time() + timeout
        while time.time() < end:
            out = self.tool("xdotool", "search", "--onlyvisible", by, name, check=False)
            if out.split():
                return int(out.split()[0])
            time.sleep(0.2)
        return 0

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            p.wait()
