#!/usr/bin/python3
# The demo's walk-through: one game client from outside, through the gateway only.
#   walkthrough.py GATEWAY_HOST:PORT [--wait SECONDS]
# It gets a guest credential and a signed login record through the gateway's proxy, opens "/ws",
# logs in, runs commands, watches the world clock that the trigger's cron task ticks, asks for a
# delayed bonus and waits for it, printing every step. Exit status 0 only when every step passed.
import argparse
import asyncio
import json
import sys
import time
import urllib.error
import urllib.request

import websockets

WORLD = "world:clock"


class Failed(Exception):
    pass


def show(value, limit=160):
    text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    return text if len(text) <= limit else text[:limit] + "..."


def post(url, body, wait):
    """POST body; retries while the gateway does not know the service yet (503) or cannot reach it."""
    deadline = time.monotonic() + wait
    while True:
        req = urllib.request.Request(url, data=body.encode(), method="POST")
        try:
            with urllib.request.urlopen(req, timeout=wait) as r:
                return r.read().decode()
        except (urllib.error.HTTPError, urllib.error.URLError, ConnectionError) as e:
            if time.monotonic() > deadline:
                raise Failed(f"POST {url}: {e}")
            time.sleep(0.2)


def push_of(message):
    """The pushed record when message is a push (the api's written public values), else None."""
    try:
        m = json.loads(message)
    except ValueError:
        return None
    if isinstance(m, dict) and "ID" in m and "Requ" in m:
        return m
    return None


def pushed_value(push, key, sub):
    """The sub-value a push carries for key/sub (what was written), or None."""
    for part in ("Requ", "Resp"):
        ks = ((push.get(part) or {}).get("KeySub") or {}).get(key) or {}
        vals = ks.get("SubVal") or {}
        if isinstance(vals, dict) and sub in vals:
            return vals[sub]
        if isinstance(vals, list):  # a flat list of sub-key, value pairs
            for i in range(0, len(vals) - 1, 2):
                if vals[i] == sub:
                    return vals[i + 1]
    return None


def gold_push(uid, gold):
    """Accepts the push of uid's gold with that amount (older pushes, such as the login's, stay)."""
    return lambda p: p.get("ID") == uid and pushed_value(p, "gold", "g") == str(gold)


class Client:
    def __init__(self, ws, wait):
        self.ws, self.wait, self.pushes = ws, wait, []

    async def recv(self, timeout=None):
        try:
            return await asyncio.wait_for(self.ws.recv(), timeout or self.wait)
        except asyncio.TimeoutError:
            raise Failed("no message from the gateway in time")
        except websockets.ConnectionClosed as e:
            raise Failed(f"the gateway closed the connection: {e}")

    async def reply(self):
        """The next message that is not a push (pushes are kept for wait_push)."""
        while True:
            m = await self.recv()
            p = push_of(m)
            if p is None:
                return m
            self.pushes.append(p)

    async def call(self, cmd, body):
        await self.ws.send(json.dumps({"Call": {"Cmd": cmd, "Body": body}}))
        return json.loads(await self.reply())

    async def wait_push(self, match, timeout):
        """The first push (kept or new) that match accepts; waits at most timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for i, p in enumerate(self.pushes):
                if match(p):
                    return self.pushes.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed("no such push in time")
            m = await self.recv(left)
            p = push_of(m)
            if p is not None:
                self.pushes.append(p)


async def walk(gateway, wait, steps):
    base = f"http://{gateway}"

    def step(title, ok, detail):
        steps.append((title, ok))
        print(f"  [{'ok' if ok else 'FAILED'}] {title}: {detail}", flush=True)
        if not ok:
            raise Failed(title)

    cred = post(f"{base}/proxy/guest/auth", json.dumps({"Name": "demo-player"}), wait)
    c = json.loads(cred)
    step("guest credential (POST /proxy/guest/auth)", bool(c.get("PID")) and bool(c.get("Token")),
         f"platform {c.get('Platform')!r}, PID {c.get('PID')}")
    record = post(f"{base}/proxy/login/auth", cred, wait)
    rec = json.loads(record)
    uid = rec.get("UID", "")
    step("signed login record (POST /proxy/login/auth)", uid.startswith("player:") and bool(rec.get("Token")),
         f"UID {uid}")

    async with websockets.connect(f"ws://{gateway}/ws", ping_interval=None, close_timeout=3,
                                  open_timeout=wait) as ws:
        c = Client(ws, wait)
        # The ping phase: an empty message is echoed; any other message ends the phase unanswered.
        t0 = time.monotonic()
        await ws.send("")
        await ws.send(".")
        echo = await c.recv()
        step("ping (empty message echoed)", echo == "", f"{(time.monotonic() - t0) * 1000:.1f} ms")

        await ws.send(record)
        sync = json.loads(await c.recv())
        step("login record accepted (time sync)", bool(sync.get("ISO8601")) and not sync.get("Error"),
             f"gateway time {sync.get('ISO8601')}")
        login = json.loads(await c.reply())
        got = (((login.get("Get") or {}).get("KeySub") or {}).get("gold") or {}).get("SubVal") or {}
        step("api login (the \"login\" script gave a new player gold)", not login.get("Error") and got.get("g") is not None,
             f"gold {got.get('g')}" if got.get("g") is not None else show(login, 400))
        start = int(got.get("g") or 0)

        r = await c.call("gold", {})
        step("command gold", r.get("Resp", {}).get("gold") == start, show(r))

        r = await c.call("add", {"n": 5})
        step("command add 5", r.get("Resp", {}).get("gold") == start + 5, show(r))
        p = await c.wait_push(gold_push(uid, start + 5), wait)
        step("push of the written gold to the player", p is not None, f"gold {pushed_value(p, 'gold', 'g')}")

        r = await c.call("spend", {"n": 1000000})
        step("command spend 1000000 (refused by the script)", r.get("Code") == 7 and r.get("Error") == "no gold",
             show(r))

        await ws.send("{}")
        hb = await c.reply()
        step("heartbeat", hb == "", "empty reply")

        await ws.send(json.dumps({"WatchOpen": WORLD}))
        w = json.loads(await c.reply())
        step(f"watch {WORLD}", not w.get("Error"), show(w))
        p = await c.wait_push(lambda p: p.get("ID") == WORLD, wait)
        tick = pushed_value(p, "clock", "n")
        step("cron push (the trigger's task ticked the clock)", tick is not None, f"tick {tick}")

        # Sleep fails while the api node has no trigger connection yet (a node dials it in the
        # background at start): ask again for a while.
        deadline = time.monotonic() + wait
        r = await c.call("later", {"n": 7})
        while "CodePanic" in str(r.get("Error", "")) and time.monotonic() < deadline:
            await asyncio.sleep(1)
            r = await c.call("later", {"n": 7})
        step("command later 7 (a delayed call through the trigger)", r.get("Resp", {}).get("bonus") == 7, show(r))
        asked = time.monotonic()
        p = await c.wait_push(gold_push(uid, start + 12), wait + 5)
        step("delayed call came back (bonus paid)", p is not None,
             f"gold {pushed_value(p, 'gold', 'g')} pushed {time.monotonic() - asked:.1f} s later")

        await ws.send(json.dumps({"WatchClose": WORLD}))
        r = await c.call("gold", {})
        step("command gold", r.get("Resp", {}).get("gold") == start + 12, show(r))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gateway")
    ap.add_argument("--wait", type=float, default=20, help="longest wait for one answer, seconds")
    a = ap.parse_args()
    steps = []
    try:
        asyncio.run(walk(a.gateway, a.wait, steps))
    except Failed as e:
        if not steps or steps[-1][1]:
            print(f"  [FAILED] {e}", flush=True)
        return 1
    except Exception as e:  # anything unexpected is a failed walk-through, with its reason
        print(f"  [FAILED] {type(e).__name__}: {e}", flush=True)
        return 1
    print(f"walk-through: all {len(steps)} steps passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
