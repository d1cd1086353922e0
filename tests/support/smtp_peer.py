#!/usr/bin/python3
"""An SMTP peer for the tests, on a free loopback port.

Prints "PORT <n>" once it listens, then records every delivery as one JSON line in the
record file: EHLO name, MAIL FROM address and options, whether AUTH happened (and under
TLS), the recipients, the raw message and what Python's email package reads from it.
"""
import argparse
import asyncio
import email
import email.header
import email.utils
import json
import socket
import ssl
import subprocess
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP

import ports


def make_certs(folder, name):
    """A CA and a server certificate for `name` (and 127.0.0.1) signed by it."""
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=folder)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Test CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
        "-keyout", "server.key", "-out", "server.csr")
    with open(folder + "/ext.cnf", "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\n" % name if name == "localhost"
                else "subjectAltName=DNS:%s\n" % name)
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")


def read_message(raw):
    msg = email.message_from_bytes(raw)
    subject = "".join(
        part.decode(cs or "ascii") if isinstance(part, bytes) else part
        for part, cs in email.header.decode_header(msg.get("Subject", "")))
    date = email.utils.parsedate_to_datetime(msg["Date"]) if msg["Date"] else None
    body = msg.get_payload(decode=True) or b""
    return {
        "headers": list(msg.keys()),
        "subject": subject,
        "subjectRaw": msg.get("Subject", ""),
        "dateHasZone": bool(date and date.tzinfo is not None),
        "crlfOnly": b"\n" not in raw.replace(b"\r\n", b"") and b"\r" not in raw.replace(b"\r\n", b""),
        "body": body.decode("utf-8", "replace"),
    }


class Handler:
    def __init__(self, args):
        self.args = args

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.args.silent_after_rcpt:
            await asyncio.sleep(60)
        if address.startswith("refused"):
            return "550 5.1.1 <%s>: unknown user" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        rec = {
            "ehlo": session.host_name,
            "mailFrom": envelope.mail_from,
            "mailOptions": envelope.mail_options,
            "auth": bool(session.authenticated),
            "tls": self.args.implicit_tls or session.ssl is not None,
            "rcpt": envelope.rcpt_tos,
            "raw": envelope.original_content.decode("utf-8", "replace"),
        }
        rec.update(read_message(envelope.original_content))
        with open(self.args.record, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 OK angenommen"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"svc" and auth_data.password == b"geheim"
    return AuthResult(success=ok)


def silent(port_sock):
    port_sock.listen(5)
    conns = []
    while True:
        c, _ = port_sock.accept()
        conns.append(c)  # never answers


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--certs", required=True, help="folder for the certificates")
    p.add_argument("--cert-name", default="localhost")
    p.add_argument("--starttls", action="store_true")
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--auth", action="store_true")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--silent", action="store_true", help="accept, never greet")
    p.add_argument("--silent-after-rcpt", action="store_true")
    args = p.parse_args()

    if args.silent:
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        print("PORT %d" % sock.getsockname()[1], flush=True)
        silent(sock)
        return

    ctx = None
    if args.starttls or args.implicit_tls:
        make_certs(args.certs, args.cert_name)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.certs + "/server.pem", args.certs + "/server.key")

    kwargs = dict(hostname="127.0.0.1", enable_SMTPUTF8=args.smtputf8,
                  auth_require_tls=not args.implicit_tls, ready_timeout=120)
    if args.auth:
        kwargs["authenticator"] = authenticator
        kwargs["auth_exclude_mechanism"] = ["LOGIN"]
    if args.implicit_tls:
        kwargs["ssl_context"] = ctx
    elif args.starttls:
        kwargs["tls_context"] = ctx
    # The controller binds by number only: the port is held for it meanwhile, so that no test
    # beside takes it first.
    held = ports.HeldPort()
    controller = Controller(Handler(args), port=held.port, **kwargs)
    controller.start()
    print("PORT %d" % held.port, flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
