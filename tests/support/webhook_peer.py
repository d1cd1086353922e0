#!/usr/bin/python3
"""A webhook receiver for the tests, on a free loopback port.

Prints "PORT <n>" once it listens, then appends every POST as one JSON line to the record
file ({"path", "contentType", "body"}) and answers with the given status.
"""
import argparse
import http.server
import json
import threading


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--status", type=int, default=200)
    args = p.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n).decode("utf-8", "replace")
            with lock, open(args.record, "a") as f:
                f.write(json.dumps({"path": self.path,
                                    "contentType": self.headers.get("Content-Type", ""),
                                    "body": body}) + "\n")
            self.send_response(args.status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
