"""An independent WebSocket peer (python3-websockets) for the tests of our own implementation.

  ws_peer.py client URL       sends text and binary messages of the test sizes and checks that
                              each comes back unchanged; exit 0 when all did.
  ws_peer.py server [CERT KEY] listens on a free loopback port (with TLS when a certificate
                              and key are given), prints "PORT <n>" and echoes every message;
                              the path "/refuse" is answered 403 " nein ".
"""
import asyncio
import http
import os
import ssl
import sys

import websockets

SIZES = [0, 125, 126, 65535, 65536, 1000000]


async def run_client(url):
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        for size in SIZES:
            text = ("abcdefghij" * (size // 10 + 1))[:size]
            await ws.send(text)
            back = await ws.recv()
            if back != text:
                print(f"Text {size}: {len(back) if isinstance(back, str) else type(back)} zurück")
                return 1
            data = os.urandom(size)
            await ws.send(data)
            back = await ws.recv()
            if back != data:
                print(f"Binär {size}: anders zurück")
                return 1
    return 0


async def echo(ws, path=None):
    try:
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def refuse(path, headers):
    if path == "/refuse":
        body = b" nein "
        return http.HTTPStatus.FORBIDDEN, [("Content-Length", str(len(body)))], body
    return None


async def run_server(cert, key):
    ctx = None
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
    async with websockets.serve(echo, "127.0.0.1", 0, ssl=ctx, max_size=None, compression=None,
                                process_request=refuse) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


def main():
    if sys.argv[1] == "client":
        sys.exit(asyncio.run(run_client(sys.argv[2])))
    cert = sys.argv[2] if len(sys.argv) > 3 else None
    key = sys.argv[3] if len(sys.argv) > 3 else None
    asyncio.run(run_server(cert, key))


if __name__ == "__main__":
    main()
