#!/usr/bin/env python3
"""The role "yeastar-sim" with an independent WebSocket client as the event subscriber
(python3-websockets): the handshake, the subscription's answers, a ping, and the call events
of a simulated call as such a client reads them."""
import asyncio
import http.client
import json
import os
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from role_start import start_role  # noqa: E402

BIN = os.environ.get("PELKAR_BIN", "pelkar")
UA = {"User-Agent": "ys-e2e/1"}


def start(listen="127.0.0.1:0"):
    """Starts the simulator; (process, address, output so far)."""
    proc, m, seen = start_role([BIN, "yeastar-sim", "--listen", listen],
                               r"Yeastar-Simulator auf http://(\S+)/openapi/v1\.0/ ")
    return proc, m.group(1), seen


def stop(proc):
    proc.kill()
    proc.stdout.close()
    proc.wait(10)


def call(addr, method, target, body=b""):
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        conn.request(method, target, body, UA)
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def members(event):
    return {m["member_status"] for member in event["msg"]["members"] for m in member.values()}


class SubscriberTest(unittest.TestCase):
    def setUp(self):
        self.proc, self.addr, self.seen = start()

    def tearDown(self):
        stop(self.proc)

    def test_warns_off_loopback(self):
        # It accepts its demo credentials from anyone who reaches it.
        self.assertNotIn("Warnung", self.seen)
        proc, _, seen = start("0.0.0.0:0")
        stop(proc)
        self.assertIn("Warnung: Der Yeastar-Simulator prüft nur seine eigenen Demo-Zugangsdaten",
                      seen)

    def test_events_through_an_independent_client(self):
        token = call(self.addr, "POST", "/openapi/v1.0/get_token",
                     b'{"username":"sim-client","password":"dev-phrase-3184"}')["access_token"]
        url = "ws://%s/openapi/v1.0/subscribe?access_token=%s" % (self.addr, token)

        async def run():
            async with websockets.connect(url, extra_headers=UA) as status, \
                    websockets.connect(url, extra_headers=UA) as record:
                for ws, topic in ((status, 30011), (record, 30012)):
                    await ws.send(json.dumps({"topic_list": [topic]}))
                    self.assertEqual(await asyncio.wait_for(ws.recv(), 60),
                                     '{"errcode":0,"errmsg":"SUCCESS"}')
                await status.send(" heartbeat ")
                self.assertEqual(await asyncio.wait_for(status.recv(), 60), "heartbeat response")
                # The client matches the pong to its ping by the payload.
                await asyncio.wait_for(await status.ping(b"pling-7"), 60)

                started = await asyncio.to_thread(call, self.addr, "POST", "/sim/call",
                                                  b'{"talk":1}')
                self.assertEqual(started["subscribers"], 2)
                frames = [json.loads(await asyncio.wait_for(status.recv(), 60))
                          for _ in range(3)]
                text = await asyncio.wait_for(record.recv(), 60)
                return started["call_id"], frames, text

        call_id, frames, text = asyncio.run(run())
        self.assertEqual([(f["type"], f["sn"], f["msg"]["call_id"]) for f in frames],
                         [(30011, "3631A2124SIM", call_id)] * 3)
        self.assertEqual([members(f) for f in frames],
                         [{"RING", "ALERT"}, {"ANSWER", "ANSWERED"}, {"BYE"}])
        self.assertTrue(text.startswith('{"msg":{'), text)
        self.assertTrue(text.endswith('},"sn":"3631A2124SIM","type":30012}'), text)
        rec = json.loads(text)["msg"]
        self.assertEqual((rec["call_id"], rec["status"], rec["talk_duration"], rec["recording"]),
                         (call_id, "ANSWERED", 1, "sim-4.wav"))
        # The closing handshakes end both subscriptions.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if call(self.addr, "GET", "/sim/state")["subscribers"] == 0:
                break
            time.sleep(0.1)
        self.assertEqual(call(self.addr, "GET", "/sim/state")["subscribers"], 0)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BIN = sys.argv.pop(1)
    unittest.main()
