#!/usr/bin/python3
"""A scripted stand-in for the agent endpoints on 127.0.0.1.

argv: PLAN RECORD [CERT KEY]; with CERT and KEY it speaks TLS. PLAN is a JSON object {"enroll": {...}, "report": [steps]}; each step is
{"status": N, "body": {...}, "times": K} and answers K reports (the last step repeats).
Every request appends one JSON line to RECORD: path, headers, the number of buffered samples
and, for answered-200 requests, the whole body. The port is printed on the first line.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

plan = json.load(open(sys.argv[1]))
record = sys.argv[2]
steps = []
for s in plan.get("report", []):
    steps.extend([s] * s.get("times", 1))
state = {"n": 0}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/agent/enroll":
            step = plan.get("enroll", {"status": 200, "body": {
                "device_id": "0123456789abcdef0123", "token": "T" * 43, "state": "pending"}})
        else:
            i = min(state["n"], len(steps) - 1)
            state["n"] += 1
            step = steps[i] if steps else {"status": 200, "body": {"ok": True, "state": "managed"}}
        doc = json.loads(body or b"{}")
        entry = {"path": self.path, "auth": self.headers.get("Authorization", ""),
                 "device": self.headers.get("X-Device-ID", ""),
                 "buffered": len(doc.get("buffered") or [])}
        if step["status"] == 200:
            entry["body"] = doc
        with open(record, "a") as f:
            f.write(json.dumps(entry) + "\n")
        out = json.dumps(step.get("body", {})).encode()
        self.send_response(step["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
