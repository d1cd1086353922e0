#!/usr/bin/python3
"""Sits in front of an S3 test server and passes every request through unchanged, except a
GET of an object's "?retention": the server used in the tests answers that with the object's
own bytes, so the shim answers it from a HEAD of the same version instead (its lock mode and
retain-until headers as the Retention document, 404 "NoSuchObjectLockConfiguration" when the
version has none).

With --fail-legal-hold FILE, while FILE exists every PUT of an object's "?legal-hold" is
answered 500 "InternalError" without reaching the server: a storage that refuses to change a
hold, switched on and off by the test between its requests.

  python3 s3_retention_shim.py --upstream http://127.0.0.1:M --listen 127.0.0.1:P [--fail-legal-hold FILE]

With port 0 a free port is taken; "PORT <n>" is printed once the shim listens."""

import argparse
import http.client
import os
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOP = {"connection", "keep-alive", "transfer-encoding", "te", "upgrade", "proxy-connection"}
NS = "http://s3.amazonaws.com/doc/2006-03-01/"


class Shim(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream = None
    fail_hold_file = None

    def log_message(self, *args):
        pass

    def _forward(self, method, body, headers=None):
        conn = http.client.HTTPConnection(self.upstream.hostname, self.upstream.port, timeout=120)
        hdrs = {k: v for k, v in (headers or self.headers).items() if k.lower() not in HOP}
        conn.request(method, self.path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def _answer(self, status, headers, data):
        self.send_response(status)
        for k, v in headers:
            if k.lower() in HOP or k.lower() == "content-length":
                continue
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        if self.command == "GET" and "retention" in query:
            self._retention(query)
            return
        if (self.command == "PUT" and "legal-hold" in query and self.fail_hold_file
                and os.path.exists(self.fail_hold_file)):
            doc = "<Error><Code>InternalError</Code><Message>Testfehler</Message></Error>"
            self._answer(500, [("Content-Type", "application/xml")], doc.encode())
            return
        resp, data = self._forward(self.command, body)
        self._answer(resp.status, resp.getheaders(), data)

    def _retention(self, query):
        split = urllib.parse.urlsplit(self.path)
        head_query = ""
        if "versionId" in query:
            head_query = "?" + urllib.parse.urlencode({"versionId": query["versionId"][0]})
        saved = self.path
        self.path = split.path + head_query
        try:
            resp, _ = self._forward("HEAD", None)
        finally:
            self.path = saved
        if resp.status != 200:
            code = "NoSuchKey" if resp.status == 404 else "Error"
            doc = f"<Error><Code>{code}</Code><Message>HEAD {resp.status}</Message></Error>"
            self._answer(resp.status, [("Content-Type", "application/xml")], doc.encode())
            return
        mode = resp.getheader("x-amz-object-lock-mode")
        until = resp.getheader("x-amz-object-lock-retain-until-date")
        if not mode:
            doc = ("<Error><Code>NoSuchObjectLockConfiguration</Code>"
                   "<Message>The specified object does not have a ObjectLock configuration"
                   "</Message></Error>")
            self._answer(404, [("Content-Type", "application/xml")], doc.encode())
            return
        doc = (f'<Retention xmlns="{NS}"><Mode>{mode}</Mode>'
               f"<RetainUntilDate>{until}</RetainUntilDate></Retention>")
        self._answer(200, [("Content-Type", "application/xml")], doc.encode())

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--listen", required=True)
    ap.add_argument("--fail-legal-hold")
    a = ap.parse_args()
    Shim.upstream = urllib.parse.urlsplit(a.upstream)
    Shim.fail_hold_file = a.fail_legal_hold
    host, _, port = a.listen.rpartition(":")
    srv = ThreadingHTTPServer((host, int(port)), Shim)
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
