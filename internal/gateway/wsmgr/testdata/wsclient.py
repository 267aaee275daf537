#!/usr/bin/python3
# A WebSocket test client on python3-websockets. Usage: wsclient.py URL STEPS-JSON
# Steps: ["small", bytes] first of all: a small receive buffer and one message read ahead;
# ["send", text] text frame; ["sendbin", hex] binary frame; ["recv", seconds] one
# message or the close; ["sleep", seconds]; ["drop"] closes the TCP connection without a close
# frame; ["sendpad", prefix, n, suffix] a text frame of prefix, n "x" and suffix (compressed,
# like every message, when the gateway accepted compression); ["drain", seconds, delay] receives
# until the close or a pause of that long, waiting delay seconds after each message, and prints
# how many messages came ("drained", code) and the close as "recv" does. Prints one JSON object a line: {"ev": "text"|"binary"|"close"|"timeout"|
# "drained"|"end", ...}.
import asyncio
import json
import socket
import sys
import time
import urllib.parse

import websockets

T0 = time.monotonic()


def out(**kw):
    kw["t"] = round(time.monotonic() - T0, 3)
    print(json.dumps(kw), flush=True)


async def main():
    url, steps = sys.argv[1], json.loads(sys.argv[2])
    kw = {}
    if steps and steps[0][0] == "small":
        # A client that takes little ahead: a receive buffer of that many bytes and one message
        # read ahead by the library.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, steps[0][1])
        u = urllib.parse.urlsplit(url)
        sock.connect((u.hostname, u.port))
        kw = {"sock": sock, "max_queue": 1}
        steps = steps[1:]
    async with websockets.connect(url, ping_interval=None, max_size=2**26, close_timeout=3, **kw) as ws:
        for st in steps:
            op = st[0]
            if op in ("send", "sendbin"):
                try:
                    await ws.send(st[1] if op == "send" else bytes.fromhex(st[1]))
                except websockets.ConnectionClosed:
                    pass  # what the gateway sent before closing can still be received
            elif op == "sendpad":
                try:
                    await ws.send(st[1] + "x" * st[2] + st[3])
                except websockets.ConnectionClosed:
                    pass
            elif op == "drain":
                n = 0
                try:
                    while True:
                        await asyncio.wait_for(ws.recv(), st[1])
                        n += 1
                        await asyncio.sleep(st[2])
                except websockets.ConnectionClosed as e:
                    out(ev="drained", code=n)
                    out(ev="close", code=e.rcvd.code if e.rcvd else 0, data=e.rcvd.reason if e.rcvd else "")
                    break
                except asyncio.TimeoutError:
                    out(ev="drained", code=n)
            elif op == "sleep":
                await asyncio.sleep(st[1])
            elif op == "drop":
                ws.transport.abort()
                break
            elif op == "recv":
                try:
                    m = await asyncio.wait_for(ws.recv(), st[1])
                    if isinstance(m, str):
                        out(ev="text", data=m, hex=m.encode().hex())
                    else:
                        out(ev="binary", hex=m.hex())
                except websockets.ConnectionClosed as e:
                    out(ev="close", code=e.rcvd.code if e.rcvd else 0, data=e.rcvd.reason if e.rcvd else "")
                    break
                except asyncio.TimeoutError:
                    out(ev="timeout")
    out(ev="end")


asyncio.run(main())
