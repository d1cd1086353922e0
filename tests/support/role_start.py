"""Starts a role of the program as a process of its own and waits for its start line."""

import os
import re
import select
import subprocess
import time


def start_role(cmd, pattern, env=None, timeout=60):
    """Runs `cmd` with its output and errors on one pipe until `pattern` (a regular expression)
    matches what it wrote so far; returns (process, match, output so far). A process that ends
    or stays silent for `timeout` seconds is killed, and the RuntimeError carries its output."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # Read from the pipe itself: a buffered reader may hold lines that select no longer sees.
    fd, seen, deadline = proc.stdout.fileno(), b"", time.time() + timeout
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
        text = seen.decode("utf-8", "replace")
        m = re.search(pattern, text)
        if m:
            return proc, m, text
    proc.kill()
    proc.wait(10)
    proc.stdout.close()
    raise RuntimeError(" ".join(cmd[1:2]) + " startet nicht: " + seen.decode("utf-8", "replace"))
