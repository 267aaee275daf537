"""What strangers and clients that stop reading can make the gateway hold: messages before the login
(compressed ones that inflate to 60 MiB), connections waiting for their login, and an owner and a watcher that read nothing while 2,000
pushes of 64 KiB flow to them. The gateway's resident memory is sampled before, during and after
each pattern, three rounds of the push pattern, and printed.

The api node here is a stand-in on the RPC frame (answering "/enter", "/login" and "/watch", and
sending "/push" notifications as an api does), so that the pushes come as fast as the gateway takes
them and the figures are the gateway's alone."""
import asyncio
import base64
import json
import os
import struct
import threading
import time
import zlib

import cbor2

import base
import client
import fleet
import raw

PUSHES = 2000
PUSH_SIZE = 64 << 10


class StandInApi:
    """An RPC server in a thread of its own; the gateway dials it once it is listed in etcd."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.writers = []
        self.logins = []
        self.watches = 0
        ready = threading.Event()

        async def serve():
            self.server = await asyncio.start_server(self.conn, "127.0.0.1", 0)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()

        self.thread = threading.Thread(target=lambda: (self.loop.run_until_complete(serve()), self.loop.run_forever()),
                                       daemon=True)
        self.thread.start()
        ready.wait(10)
        self.addr = "127.0.0.1:%d" % self.port

    @staticmethod
    def frame(cmd, flags, seq, method, body):
        m = method.encode()
        return struct.pack("<IBBBBQ", len(m) + len(body), 0, cmd, flags, len(m), seq) + m + body

    async def conn(self, reader, writer):
        self.writers.append(writer)
        try:
            while True:
                h = await reader.readexactly(16)
                length, _, cmd, flags, mlen, seq = struct.unpack("<IBBBBQ", h)
                data = await reader.readexactly(length)
                method, body = data[:mlen].decode(), data[mlen:]
                cmd &= 0x3F
                if cmd == 4:  # ping
                    writer.write(self.frame(5, 0, seq, "", b""))
                elif cmd == 1:
                    if method == "/enter":
                        reply = cbor2.dumps("")
                    elif method == "/login":
                        self.logins.append(cbor2.loads(body).get("UID"))
                        reply = cbor2.dumps({})
                    elif method == "/watch":
                        self.watches += 1
                        reply = cbor2.dumps({})
                    else:
                        reply = cbor2.dumps({"Body": b""})
                    writer.write(self.frame(2, flags & 2, seq, method, reply))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass

    def push(self, uid, n, size):
        """n pushes of `size` letters for uid on the gateway's connection; returns when written."""
        payload = base64.b64encode(os.urandom(size * 3 // 4 + 3))[:size]
        frame = self.frame(3, 0, 0, "/push", cbor2.dumps({"Data": {uid: payload}}))

        async def go():
            w = self.writers[-1]
            for _ in range(n):
                w.write(frame)
                await w.drain()

        asyncio.run_coroutine_threadsafe(go(), self.loop).result(120)

    def close(self):
        """Ends the connections' tasks before the loop stops: a task left pending is reported as
        destroyed when the loop goes."""

        async def shut():
            self.server.close()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class Sampler:
    """The peak resident memory of a process while a block runs, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def __enter__(self):
        self.peak = raw.rss_kib(self.pid)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def run(self):
        while not self.stop.wait(0.02):
            self.peak = max(self.peak, raw.rss_kib(self.pid))

    def __exit__(self, *a):
        self.stop.set()
        self.thread.join()


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


async def settled_rss(pid, seconds=5.0):
    """The resident memory 2 s after a pattern ended (the gateway gives memory back a second after
    large sessions end), once it has stopped falling (at most `seconds` more)."""
    await asyncio.sleep(2.0)
    last = raw.rss_kib(pid)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await asyncio.sleep(0.5)
        now = raw.rss_kib(pid)
        if now >= last:
            return now
        last = now
    return last


def deflated(n):
    """A raw deflate stream of n zero bytes, as a compressed WebSocket message carries it."""
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    out = b"".join(z.compress(chunk[:min(len(chunk), n - i)]) for i in range(0, n, len(chunk)))
    out += z.flush(zlib.Z_SYNC_FLUSH)
    return out[:-4] if out.endswith(b"\x00\x00\xff\xff") else out


class GatewayMemory(base.FleetCase):
    @classmethod
    def start(cls, f):
        f.start_etcd()
        cls.api = StandInApi()
        f.etcdctl("put", "/servicediscover/api/" + cls.api.addr, cls.api.addr)
        cls.gw = f.start_gateway()
        f.start_login()
        f.start_guest()
        for name in ("guest", "login"):
            if not cls.gw.wait_output(name + " ---> http://", 30):
                raise RuntimeError("gateway did not see " + name + ": " + cls.gw.output())
        if not fleet.eventually(lambda: cls.api.writers, 30, 0.1):
            raise RuntimeError("the gateway did not dial the api: " + cls.gw.output())

    @classmethod
    def tearDownClass(cls):
        cls.api.close()
        super().tearDownClass()

    async def test_strangers_and_non_readers_hold_little(self):
        pid = self.gw.pid
        port = self.gw.port
        # Warm up: one whole session, so that the baseline has the buffers every session uses.
        owner0, _ = await self.logged_in("warmup")
        owner0.close()
        base_kib = await settled_rss(pid)
        figures = ["baseline %s" % mib(base_kib)]

        # 8 connections that never log in, each sending a message that inflates to 60 MiB, and 8
        # whose message is small on the wire (under 16 KiB) and inflates to 15 MiB.
        bombs = [deflated(60 << 20)] * 8 + [deflated(15 << 20)] * 8
        ext = b"Sec-WebSocket-Extensions: permessage-deflate\r\n"

        def stranger(payload):
            s, _ = raw.ws_handshake(port, extra=ext)
            try:
                s.sendall(raw.frame(1, payload, rsv=4))
            except OSError:
                pass  # refused before the whole message was sent
            data, closed = raw.read_until_closed(s, timeout=15)
            s.close()
            return raw.close_code(data), closed

        with Sampler(pid) as smp:
            got = await asyncio.gather(*(asyncio.to_thread(stranger, b) for b in bombs))
        after = await settled_rss(pid)
        figures.append("strangers: peak %s, after %s" % (mib(smp.peak), mib(after)))
        self.assertEqual(got, [(1009, True)] * len(bombs))
        self.assertLess(smp.peak - base_kib, 16 << 10, figures)
        self.assertLess(after - base_kib, 4 << 10, figures)

        # 200 connections that negotiated compression, went through the ping phase (five
        # compressed echoes each) and wait for their login: no compression state is kept for them.
        def idle_stranger():
            s, _ = raw.ws_handshake(port, extra=ext)
            s.sendall(raw.frame(1, b"") * 5)
            return s

        socks = await asyncio.gather(*(asyncio.to_thread(idle_stranger) for _ in range(200)))
        await asyncio.sleep(1.5)
        held = raw.rss_kib(pid)
        for s in socks:
            s.close()
        after = await settled_rss(pid)
        figures.append("200 strangers waiting for their login: %s, after %s" % (mib(held), mib(after)))
        self.assertLess(held - base_kib, 16 << 10, figures)

        # An owner and a watcher that read nothing while 2,000 pushes of 64 KiB flow, three times.
        for r in range(3):
            owner, uid = await self.logged_in("owner%d" % r)
            watcher, _ = await self.logged_in("watcher%d" % r)
            watcher.sendall(raw.frame(1, json.dumps({"WatchOpen": uid}).encode()))
            self.assertTrue(await base.until(lambda: self.api.watches == r + 1), self.api.watches)
            t0 = time.monotonic()
            with Sampler(pid) as smp:
                await asyncio.to_thread(self.api.push, uid, PUSHES, PUSH_SIZE)
                pushed = time.monotonic()
                # Neither has read a byte so far; now what reached them is read away, to see the end.
                await asyncio.sleep(1.0)
                ends = await asyncio.gather(*(asyncio.to_thread(self.end_of, s, 10) for s in (owner, watcher)))
            after = await settled_rss(pid)
            figures.append("pushes round %d: %.1f s to push, ended %s s after, peak %s, after %s" % (
                r + 1, pushed - t0, "/".join("%.1f" % (e - pushed) for e in ends), mib(smp.peak), mib(after)))
            self.assertLess(max(ends) - pushed, 3.0, figures)
            self.assertLess(smp.peak - base_kib, 48 << 10, figures)
            self.assertLess(after - base_kib, 8 << 10, figures)
        print("\n  gateway resident memory: " + "; ".join(figures), flush=True)

    async def logged_in(self, name):
        """A raw WebSocket session logged in as a new player (no compression, small receive
        buffer), past its login answers; (socket, UID)."""
        rec = await asyncio.to_thread(client.login_record, self.gw.port, name)
        uid = json.loads(rec)["UID"]
        n = len(self.api.logins)
        s, rest = raw.ws_handshake(self.gw.port, rcvbuf=16 << 10)
        s.sendall(raw.frame(1, b"x") + raw.frame(1, rec.encode()))
        self.assertTrue(await base.until(lambda: len(self.api.logins) > n), self.api.logins)
        return s, uid

    @staticmethod
    def end_of(s, seconds):
        """When the gateway ended the connection (what it sent is read away); inf if it did not
        within `seconds`."""
        s.settimeout(seconds)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                if not s.recv(1 << 20):
                    return time.monotonic()
        except OSError:
            return time.monotonic()
        finally:
            s.close()
        return float("inf")
