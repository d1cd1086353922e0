#!/usr/bin/python3
"""A push service for the relay's delivery tests, on a free loopback port.

Prints "PORT <n>" once it listens and appends every request as one JSON line to the record
file ({"path", "method", "authorization", "ttl", "urgency", "topic", "contentEncoding",
"len"}). What it answers is written in the path:

- POST /s/<name>/<answer>,<answer>,...: the n-th request to that path gets the n-th answer
  (the last one repeats). An answer is a status, optionally followed by "~" and the value
  of "Retry-After" ("500~2", "500~date"). Failure answers carry the text
  "  Dienst sagt <status>  " with white space around it; a 301 points to /followed.
- POST /late/<k>: answered 201 only after k requests to /early/... have been answered.
- POST /early/<name>: answered 201 at once.
"""
import argparse
import http.server
import json
import threading

DATE = "Wed, 21 Oct 2015 07:28:00 GMT"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    args = p.parse_args()
    lock = threading.Lock()
    seen = {}
    early = threading.Condition(lock)
    early_done = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, retry=None):
            body = b"" if status < 300 else ("  Dienst sagt %d  \n" % status).encode()
            self.send_response(status)
            if retry is not None:
                self.send_header("Retry-After", DATE if retry == "date" else retry)
            if status == 301:
                self.send_header("Location", "/followed")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n)
            with lock, open(args.record, "a") as f:
                f.write(json.dumps({
                    "path": self.path, "method": self.command,
                    "authorization": self.headers.get("Authorization", ""),
                    "ttl": self.headers.get("TTL"), "urgency": self.headers.get("Urgency"),
                    "topic": self.headers.get("Topic"),
                    "contentEncoding": self.headers.get("Content-Encoding", ""),
                    "len": len(body)}) + "\n")
                count = seen.get(self.path, 0)
                seen[self.path] = count + 1
            parts = self.path.split("/")
            if parts[1] == "late":
                with early:
                    early.wait_for(lambda: early_done[0] >= int(parts[2]), timeout=60)
                self.answer(201)
            elif parts[1] == "early":
                self.answer(201)
                with early:
                    early_done[0] += 1
                    early.notify_all()
            elif parts[1] == "s" and len(parts) == 4:
                script = parts[3].split(",")
                step = script[min(count, len(script) - 1)]
                status, _, retry = step.partition("~")
                self.answer(int(status), retry or None)
            else:
                self.answer(404)

        do_GET = do_POST

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
