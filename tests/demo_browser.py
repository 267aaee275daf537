#!/usr/bin/python3
# The demo as a newcomer meets it, in a real browser: starts tools/demo.sh BUILD -port BASE, reads
# its ready block, opens the demo's web client (demo/web/, ?auto=1) and the browser example of
# docs/clients.md in headless Chromium, and checks that each logged in, ran commands and showed a
# push. Then the messages a user needs: a refused WebSocket origin and a refused login record are
# logged by the gateway (the reason, never the record), and a bundle that does not compile is
# logged by the api nodes with the engine's error while the old bundle keeps serving.
#   demo_browser.py BUILD
# Chromium: QUORBEX_CHROMIUM, else "chromium" on PATH. Standard library and python3-websockets only.
import asyncio
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WAIT = float(os.environ.get("QUORBEX_DEMO_WAIT", "30"))


class Failed(Exception):
    pass


def check(ok, what, detail=""):
    print(f"  [{'ok' if ok else 'FAILED'}] {what}" + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        raise Failed(what)


def free_base(n=13):
    """A BASE whose n ports from BASE up are free (outside the other demos' ranges)."""
    for _ in range(200):
        base = random.randrange(28000, 31900)
        ok = True
        for p in range(base, base + n):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", p))
                except OSError:
                    ok = False
                    break
        if ok:
            return base
    raise Failed("no free block of ports")


def example_page():
    """The browser example of docs/clients.md, as written there."""
    text = open(os.path.join(TOP, "docs", "clients.md"), encoding="utf-8").read()
    m = re.search(r"<!-- example: browser -->\s*```html\n(.*?)```", text, re.S)
    if not m:
        raise Failed("docs/clients.md has no browser example")
    return m.group(1)


def chromium_command():
    exe = os.environ.get("QUORBEX_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not exe:
        raise Failed("no chromium (set QUORBEX_CHROMIUM or install Debian's chromium)")
    return exe


class Browser:
    """Headless Chromium driven over its DevTools protocol, one page."""

    def __init__(self, profile):
        args = [chromium_command(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--remote-debugging-port=0", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = open(os.path.join(profile, "chromium.log"), "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + WAIT
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise Failed(f"chromium did not start (log: {self.log.name})")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        deadline = time.monotonic() + WAIT
        while True:
            try:
                targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5))
                page = next(t for t in targets if t.get("type") == "page")
                break
            except (OSError, StopIteration, ValueError):
                if time.monotonic() > deadline:
                    raise Failed("chromium shows no page")
                time.sleep(0.2)
        self.url = page["webSocketDebuggerUrl"]
        self.ws = None
        self.n = 0

    async def send(self, method, params=None):
        if self.ws is None:
            self.ws = await websockets.connect(self.url, max_size=None, ping_interval=None)
        self.n += 1
        await self.ws.send(json.dumps({"id": self.n, "method": method, "params": params or {}}))
        while True:
            m = json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))
            if m.get("id") == self.n:
                if "error" in m:
                    raise Failed(f"{method}: {m['error']}")
                return m.get("result", {})

    async def open(self, url):
        await self.send("Page.navigate", {"url": url})

    async def value(self, expression):
        r = await self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return r.get("result", {}).get("value")

    async def wait_for(self, expression, seconds):
        """Polls expression until it gives a true value; returns the last value."""
        deadline = time.monotonic() + seconds
        while True:
            v = await self.value(expression)
            if v or time.monotonic() > deadline:
                return v
            await asyncio.sleep(0.25)

    async def close(self):
        if self.ws is not None:
            await self.ws.close()
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.log.close()


def read_until(proc, text, seconds, lines):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            raise Failed("the demo ended before it was ready:\n" + "".join(lines[-30:]))
        lines.append(line)
        if text in line:
            return
    raise Failed(f"no {text!r} from the demo in {seconds} s")


def wait_file(path, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            body = open(path, encoding="utf-8", errors="replace").read()
            if text in body:
                return body
        except OSError:
            pass
        time.sleep(0.2)
    return None


async def refused_origin(gw):
    try:
        async with websockets.connect(f"ws://{gw}/ws", origin="http://refused.example", open_timeout=WAIT):
            return "opened"
    except websockets.InvalidStatusCode as e:
        return e.status_code


async def refused_record(gw, record):
    async with websockets.connect(f"ws://{gw}/ws", ping_interval=None, open_timeout=WAIT) as ws:
        await ws.send(".")
        await ws.send(record)
        return await asyncio.wait_for(ws.recv(), WAIT)


async def run(build, work, base):
    gw, page = f"127.0.0.1:{base}", f"http://127.0.0.1:{base + 1}/"
    profile = tempfile.mkdtemp(prefix="demo-browser-")
    browser = Browser(profile)
    try:
        await browser.open(page + "?auto=1")
        state = await browser.wait_for("window.demoState && (demoState.done || demoState.errors.length) "
                                       "? JSON.stringify(demoState) : ''", 3 * WAIT)
        check(bool(state), "demo/web/ finished its steps in time")
        s = json.loads(state)
        check(not s["errors"], "demo/web/ ran without errors", "; ".join(s["errors"]))
        check(s["loggedIn"], "demo/web/ logged in")
        cmds = {r["cmd"]: r["reply"] for r in s["replies"]}
        check("gold" in cmds.get("add", {}).get("Resp", {}), "demo/web/ ran the command add", json.dumps(cmds.get("add")))
        check(any("gold" in p for p in s["pushes"]) and any("world:clock" in p for p in s["pushes"]),
              "demo/web/ showed the push of the gold and the world clock's push", "; ".join(s["pushes"][:4]))

        with open(os.path.join(work, "web", "example.html"), "w", encoding="utf-8") as f:
            f.write(example_page())
        await browser.open(f"{page}example.html?gateway={gw}")
        out = await browser.wait_for("(t => /add: |error: /.test(t) && /push for/.test(t) ? t : '')"
                                     "(document.getElementById('out').textContent)", 3 * WAIT)
        if not out:
            out = await browser.value("document.getElementById('out') && document.getElementById('out').textContent")
        check(bool(out) and "error:" not in out and '"Resp":{"gold"' in out and "push for player:" in out,
              "the browser example of docs/clients.md logged in, ran gold and add, showed the push", repr(out))
    finally:
        await browser.close()
        shutil.rmtree(profile, ignore_errors=True)

    gwlog = os.path.join(work, "gateway.log")
    check(await refused_origin(gw) == 403, "a foreign origin's WebSocket is refused (403)")
    body = wait_file(gwlog, "refused.example", WAIT)
    check(body is not None and "-allowOrigins" in body, "the gateway logs the refused origin and the setting to change")

    forged = json.dumps({"UID": "player:forged", "DBToken": "d", "Info": "", "TimestampMicro": int(time.time() * 1e6),
                         "Token": "0123456789abcdef-forged-token", "Keeps": None})
    answer = await refused_record(gw, forged)
    check(json.loads(answer).get("Error") == "bad token", "a forged login record is refused", answer)
    body = wait_file(gwlog, "bad token", WAIT)
    check(body is not None and "login refused" in body and "forged-token" not in body,
          "the gateway logs the refused login's reason, not the record")

    files = os.path.join(work, "files")
    with open(os.path.join(files, "main.new"), "w") as f:
        f.write('define("usr/gold", ["exports"], function (exports) {\n  exports.main = function (i) { return {\n')
    os.rename(os.path.join(files, "main.new"), os.path.join(files, "main"))
    api1 = wait_file(os.path.join(work, "api1.log"), "was not installed", 2 * WAIT)
    check(api1 is not None and "compileJS err:" in api1 and "keeps serving" in api1,
          "an api node logs the bundle that failed to install, with the engine's error")
    line = next((l for l in api1.splitlines() if "was not installed" in l), "")
    check(re.search(r"line|:\d+", line) is not None, "the logged error says where in the bundle", line)
    r = subprocess.run([sys.executable, os.path.join(TOP, "demo", "client.py"), gw, "gold", "--wait", "0"],
                       capture_output=True, text=True, timeout=3 * WAIT)
    check(r.returncode == 0 and re.search(r'^reply \{"Resp":\{"gold"', r.stdout, re.M) is not None,
          "the old bundle keeps serving (demo/client.py gold)",
          r.stdout + r.stderr)


def main():
    build = os.path.abspath(sys.argv[1])
    base = free_base()
    work = os.path.join(build, "demo-browser")
    env = dict(os.environ, QUORBEX_DEMO_WORK=work)
    demo = subprocess.Popen([os.path.join(TOP, "tools", "demo.sh"), build, "-port", str(base)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines = []
    status = 1
    try:
        read_until(demo, "press Ctrl-C to stop", 6 * WAIT, lines)
        block = "".join(lines)
        check(f"ws://127.0.0.1:{base}/ws" in block and f"http://127.0.0.1:{base + 1}/" in block,
              f"-port {base}: the ready block names the gateway's /ws and the page's address")
        check("ninja: no work to do" not in block, "no tool noise in the demo's output")
        asyncio.run(run(build, work, base))
        status = 0
    except Failed as e:
        print(f"demo_browser: failed: {e}", flush=True)
    finally:
        os.killpg(demo.pid, signal.SIGTERM)
        try:
            rest, _ = demo.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            rest, _ = demo.communicate()
        if status != 0:
            print("".join(lines) + rest)
        stops = [l for l in rest.splitlines() if l.startswith("demo: ")]
        if status == 0 and not all(l.endswith(" stopped") or "everything stopped" in l for l in stops):
            print("demo_browser: unexpected stop lines:\n" + "\n".join(stops))
            status = 1
    print("demo_browser: passed" if status == 0 else "demo_browser: FAILED", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
