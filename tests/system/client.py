"""Game clients of the system tests: plain HTTP (http.client) and WebSocket sessions
(python3-websockets), written from the client protocol alone."""
import asyncio
import http.client
import json
import uuid

import websockets


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Reply(%d, %r)" % (self.status, self.body[:300])


def endpoint(gw):
    """(host, port) of a gateway given as a port on 127.0.0.1 or as (host, port)."""
    return ("127.0.0.1", gw) if isinstance(gw, int) else tuple(gw)


def http_call(gw, method, path, body=b"", headers=None, timeout=15.0):
    c = http.client.HTTPConnection(*endpoint(gw), timeout=timeout)
    try:
        if isinstance(body, str):
            body = body.encode()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        c.close()


def login_record(gw_port, name):
    """A guest credential through "/proxy/guest", then the signed login record through "/proxy/login"."""
    cred = http_call(gw_port, "POST", "/proxy/guest/auth", json.dumps({"Name": name}))
    if cred.status != 200:
        raise AssertionError("guest /auth: %r" % cred)
    rec = http_call(gw_port, "POST", "/proxy/login/auth", cred.body)
    if rec.status != 200:
        raise AssertionError("login /auth: %r" % rec)
    return rec.body.decode()


def is_push(msg):
    """A push is the api's PushDataDef record {Requ, Resp, ID}; a command's answer is the script's result."""
    try:
        v = json.loads(msg)
    except ValueError:
        return False
    return isinstance(v, dict) and "ID" in v and "Requ" in v


class Closed(Exception):
    def __init__(self, code, reason):
        super().__init__("closed %s %r" % (code, reason))
        self.code, self.reason = code, reason


class Session:
    """One logged-in WebSocket session. Pushes that arrive between answers are kept in .pushes."""

    def __init__(self, ws):
        self.ws = ws
        self.pushes = []

    @classmethod
    async def open(cls, gw_port, record, timeout=15.0):
        ws = await websockets.connect("ws://%s:%d/ws" % endpoint(gw_port), ping_interval=None, max_size=2 ** 26,
                                      close_timeout=3, open_timeout=timeout)
        s = cls(ws)
        try:
            await ws.send("x")  # ends the ping phase; the next message is the login record
            await ws.send(record)
            s.sync = json.loads(await s._recv(timeout))
            if s.sync.get("Error"):
                raise AssertionError("login refused: %r" % s.sync)
            # A login script that writes public values pushes them, maybe before the login's answer.
            s.login = json.loads(await s.answer(timeout))
            if s.login.get("Error"):
                raise AssertionError("api login failed: %r" % s.login)
        except BaseException:
            await ws.close()
            raise
        return s

    async def _recv(self, timeout):
        try:
            return await asyncio.wait_for(self.ws.recv(), timeout)
        except websockets.ConnectionClosed as e:
            raise Closed(e.rcvd.code if e.rcvd else 0, e.rcvd.reason if e.rcvd else "")

    async def answer(self, timeout=15.0):
        """The next message that is not a push."""
        while True:
            m = await self._recv(timeout)
            if is_push(m):
                self.pushes.append(json.loads(m))
                continue
            return m

    async def call(self, cmd, body, timeout=15.0):
        await self.ws.send(json.dumps({"Call": {"Cmd": cmd, "Body": body}}))
        m = await self.answer(timeout)
        return json.loads(m) if m else m

    async def watch(self, uid, timeout=15.0):
        await self.ws.send(json.dumps({"WatchOpen": uid}))
        return json.loads(await self.answer(timeout))

    async def wait_push(self, pred, timeout=15.0):
        """The first push (kept or arriving) for which pred holds."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            for p in self.pushes:
                if pred(p):
                    return p
            left = end - loop.time()
            if left <= 0:
                raise AssertionError("no such push; got %r" % self.pushes)
            try:
                m = await self._recv(left)
            except asyncio.TimeoutError:
                continue
            if is_push(m):
                self.pushes.append(json.loads(m))

    async def wait_close(self, timeout=15.0):
        """The close code and reason; pushes before it are kept."""
        try:
            while True:
                m = await self._recv(timeout)
                if is_push(m):
                    self.pushes.append(json.loads(m))
        except Closed as c:
            return c.code, c.reason

    async def close(self):
        await self.ws.close()


def relogin_record(gw_port, uid, dbtoken):
    """A new login record of an existing player by its database token (no Keeps: other sessions of
    that token are kicked)."""
    rec = http_call(gw_port, "POST", "/proxy/login/auth", json.dumps({"UID": uid, "DBToken": dbtoken}))
    if rec.status != 200:
        raise AssertionError("login /auth by DBToken: %r" % rec)
    return rec.body.decode()


class Player:
    """A player that adds 1 to its coins with every "hello" and keeps a ledger of what was
    acknowledged. A call whose answer never came (or came as an error) may or may not have been
    applied: it is counted in `unknown`, and the next acknowledged value may be up to that many
    higher. Anything else is recorded in `wrong`."""

    def __init__(self, gw_ports, name, start_coins=100):
        self.gw_ports = list(gw_ports)
        # Guest accounts follow their name: a fresh suffix makes a fresh player.
        r = json.loads(login_record(self.gw_ports[0], "%s-%s" % (name, uuid.uuid4().hex[:12])))
        self.uid, self.dbtoken = r["UID"], r["DBToken"]
        self.last = start_coins  # the last acknowledged value
        self.unknown = 0         # calls since then whose outcome is unknown
        self.acked = 0
        self.failures = 0
        self.acked_since = {}    # mark -> acknowledged calls since the mark was set
        self.wrong = []
        self.session = None
        self.turn = 0
        self.latencies = None    # a list to keep each acknowledged call's seconds in
        self.last_ack_at = None  # loop time of the last acknowledgement

    def mark(self, name):
        self.acked_since[name] = 0

    def check(self, coins, what):
        """A hello answers the last value plus its own 1 plus any of the unknown calls; a read, the
        last value plus any of the unknown calls."""
        lo = self.last + (1 if what == "hello" else 0)
        hi = lo + self.unknown
        if not isinstance(coins, int) or not lo <= coins <= hi:
            self.wrong.append("%s: %r after %d acknowledged (%d unknown)" % (what, coins, self.last, self.unknown))

    async def _session(self):
        if self.session is None:
            port = self.gw_ports[self.turn % len(self.gw_ports)]
            self.turn += 1
            rec = await asyncio.get_running_loop().run_in_executor(
                None, relogin_record, port, self.uid, self.dbtoken)
            self.session = await Session.open(port, rec)
        return self.session

    async def _drop(self):
        if self.session is not None:
            s, self.session = self.session, None
            try:
                await asyncio.wait_for(s.close(), 5)
            except Exception:
                pass

    async def hello(self, timeout=15.0, cmd="hello"):
        """One call (of cmd, a command with hello's answer); True when it was acknowledged."""
        try:
            s = await self._session()
        except Exception:
            self.failures += 1
            await self._drop()
            return False
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        try:
            a = await s.call(cmd, {"n": 1}, timeout)
        except Exception:
            self.unknown += 1
            self.failures += 1
            await self._drop()
            return False
        if not isinstance(a, dict) or "Resp" not in a:
            self.unknown += 1
            self.failures += 1
            return False
        coins = a["Resp"].get("coins")
        self.check(coins, "hello")
        self.last, self.unknown = coins, 0
        self.acked += 1
        self.last_ack_at = loop.time()
        if self.latencies is not None:
            self.latencies.append(self.last_ack_at - t0)
        for k in self.acked_since:
            self.acked_since[k] += 1
        return True

    async def run(self, stop, pause=0.0):
        while not stop.is_set():
            if not await self.hello():
                await asyncio.sleep(0.2)
            elif pause:
                await asyncio.sleep(pause)

    async def verify(self, timeout=30.0):
        """Reads the stored coins (retrying while the fleet recovers) and checks them against the ledger."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            try:
                s = await self._session()
                a = await s.call("coins", {}, 10)
                if isinstance(a, dict) and "Resp" in a:
                    self.check(a["Resp"]["coins"], "stored")
                    return a["Resp"]["coins"]
            except Exception:
                await self._drop()
            if loop.time() > end:
                raise AssertionError("no answer to coins for " + self.uid)
            await asyncio.sleep(0.3)

    async def close(self):
        await self._drop()
