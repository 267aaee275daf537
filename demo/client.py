#!/usr/bin/python3
# A one-shot game client: logs in through the gateway as a guest and runs one command.
#   client.py GATEWAY_HOST:PORT COMMAND [BODY_JSON] [--name NAME] [--watch UID] [--wait SECONDS]
# It prints the login's answer, the command's reply, and every push that arrives within --wait
# seconds after it (2 by default). The same guest name logs in as the same player again.
# Exit status 0 when the command was answered without an error record.
import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import walkthrough  # noqa: E402  (post, push_of: the walk-through's own helpers)

import websockets  # noqa: E402


async def run(a):
    base = f"http://{a.gateway}"
    cred = walkthrough.post(f"{base}/proxy/guest/auth", json.dumps({"Name": a.name}), 10)
    record = walkthrough.post(f"{base}/proxy/login/auth", cred, 10)
    if not record:
        raise SystemExit("client: the login service refused the credential")
    async with websockets.connect(f"ws://{a.gateway}/ws", ping_interval=None, open_timeout=10) as ws:
        await ws.send("")       # ping: echoed
        await ws.recv()
        await ws.send(".")      # ends the ping phase; the gateway drops it
        await ws.send(record)   # the login record
        print("time ", await ws.recv())

        async def answer(label):
            # The next message that is not a push; pushes (the login's own writes, for one) may
            # come before it.
            while True:
                m = await ws.recv()
                if walkthrough.push_of(m) is None:
                    print(label, m)
                    return m
                print("push ", m)

        await answer("login")
        if a.watch:
            await ws.send(json.dumps({"WatchOpen": a.watch}))
            await answer("watch")
        await ws.send(json.dumps({"Call": {"Cmd": a.command, "Body": json.loads(a.body)}}))
        ok = None
        deadline = None
        while True:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                break
            try:
                m = await asyncio.wait_for(ws.recv(), left if left is not None else 20)
            except asyncio.TimeoutError:
                break
            if walkthrough.push_of(m) is not None:
                print("push ", m)
                continue
            print("reply", m)
            r = json.loads(m)
            ok = isinstance(r, dict) and not r.get("Error")
            deadline = time.monotonic() + a.wait
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description="log in as a guest through the gateway and run one command")
    ap.add_argument("gateway", help="the gateway's HOST:PORT")
    ap.add_argument("command", help="the command: runs the bundle's module usr/COMMAND")
    ap.add_argument("body", nargs="?", default="{}", help="the command's body as JSON (default {})")
    ap.add_argument("--name", default="demo-client", help="the guest name (the same name is the same player)")
    ap.add_argument("--watch", help="also watch this UID (WatchOpen) before the command")
    ap.add_argument("--wait", type=float, default=2, help="seconds to wait for pushes after the reply")
    return asyncio.run(run(ap.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
