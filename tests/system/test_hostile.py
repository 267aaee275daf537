"""Hostile clients against the gateway: malformed frames, oversized requests, slow clients and a
flood of connections. Each gets its error or is cut off, and players calling meanwhile keep being
served with the right answers."""
import asyncio
import concurrent.futures
import json
import socket
import struct
import time

import base
import client
import raw
from base import state, until


class Hostile(base.FleetCase):
    @classmethod
    def start(cls, f):
        # A long greeting makes every answer to "hello" large, for the slow reader.
        config = json.dumps({"greeting": "g" * 30000, "startCoins": 100}).encode()
        cls.gw = f.start_standard(config=config, apis=1, dbs=1)

    async def asyncSetUp(self):
        self.stop = asyncio.Event()
        self.players = [client.Player([self.gw.port], "calm%d" % i) for i in range(2)]
        self.tasks = [asyncio.create_task(p.run(self.stop, 0.01)) for p in self.players]
        self.assertTrue(await until(lambda: all(p.acked >= 1 for p in self.players)), state(self.players))
        for p in self.players:
            p.mark("test")

    async def asyncTearDown(self):
        # The players were served throughout, without a single failure.
        self.assertTrue(await until(lambda: all(p.acked_since["test"] >= 3 for p in self.players)),
                        state(self.players))
        self.stop.set()
        await asyncio.gather(*self.tasks)
        for p in self.players:
            await p.verify()
            await p.close()
            self.assertEqual((p.wrong, p.failures), ([], 0), p.uid)
        self.assertTrue(self.gw.running(), self.gw.output())

    async def test_malformed_frames_close_the_session(self):
        big = 64 << 20
        cases = [
            ("unmasked client frame", raw.frame(1, b"hi", mask=False), 1002),
            ("reserved bit", raw.frame(1, b"hi", rsv=2), 1002),
            ("unknown opcode", raw.frame(3, b"x"), 1002),
            ("control frame over 125 bytes", raw.frame(9, b"x" * 200), 1002),
            ("fragmented control frame", raw.frame(9, b"x", fin=False), 1002),
            ("continuation without a first frame", raw.frame(0, b"x"), 1002),
            ("message over 64 MiB announced", raw.frame(1, b"", length=big + 1), 1009),
            ("length of 2^62 announced", raw.frame(2, b"", length=1 << 62), 1009),
        ]

        def one(fr):
            s, rest = raw.ws_handshake(self.gw.port)
            try:
                s.sendall(fr)
                data, closed = raw.read_until_closed(s, timeout=15)
                return raw.close_code(rest + data), closed
            finally:
                s.close()

        for name, fr, code in cases:
            with self.subTest(name):
                self.assertEqual(await asyncio.to_thread(one, fr), (code, True))

    async def test_packed_frames_over_the_limit_end_the_session(self):
        # "/htcpack": a 4-byte little-endian header (bits 0-28 the length), then the payload.
        def one(length):
            s = raw.connect(self.gw.port)
            try:
                s.sendall(b"GET /htcpack HTTP/1.1\r\nHost: x\r\n\r\n" + struct.pack("<I", length) + b"abc")
                data, closed = raw.read_until_closed(s, timeout=15)
                n = struct.unpack("<I", data[:4])[0] & 0x1FFFFFFF if len(data) >= 4 else 0
                return json.loads(data[4:4 + n]).get("Error") if n else None, closed
            finally:
                s.close()

        for length in (0x1FFFFFFF, (64 << 20) + 1, 0xFFFFFFFF):
            with self.subTest(length=length):
                self.assertEqual(await asyncio.to_thread(one, length), ("packed frame over the size limit", True))

    async def test_oversized_and_broken_requests_are_refused(self):
        cases = [
            ("header of 70 KB", b"GET /ws HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * 70000 + b"\r\n\r\n", 431),
            ("body of 3 MB to the proxy", b"POST /proxy/guest/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n"
             + b"a" * 3000000, 413),
            ("body length beyond 64 bits", b"POST /proxy/guest/auth HTTP/1.1\r\nHost: x\r\n"
             b"Content-Length: 99999999999999999999\r\n\r\n", 400),
            ("not HTTP", b"\x16\x03\x01\x00\xff\x01garbage\r\n\r\n", 400),
            ("hostile proxy path", b"GET /proxy/guest/a%0D%0Ab HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("dot-dot proxy path", b"GET /proxy/guest/%2e%2e/x HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ]

        def one(req):
            s = raw.connect(self.gw.port)
            try:
                try:
                    s.sendall(req)
                except OSError:
                    pass  # the answer may come before the whole request went out
                data, closed = raw.read_until_closed(s, timeout=15)
                return raw.status_of(data)
            finally:
                s.close()

        for name, req, status in cases:
            with self.subTest(name):
                self.assertEqual(await asyncio.to_thread(one, req), status)

    async def test_slow_clients_are_cut_off(self):
        def slow_header():
            s = raw.connect(self.gw.port)
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\n")
            for _ in range(40):  # one header line every half second, never the end of the header
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    return "cut"
                data, closed = raw.read_until_closed(s, timeout=0.5)
                if closed:
                    return "cut"
            return "still open after 20 s"

        def slow_body():
            s = raw.connect(self.gw.port)
            s.sendall(b"POST /proxy/guest/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n")
            for _ in range(40):
                try:
                    s.sendall(b"a")
                except OSError:
                    return "cut"
                data, closed = raw.read_until_closed(s, timeout=1.0)
                if closed:
                    return "cut"
            return "still open after 40 s"

        def silent_session():
            s, rest = raw.ws_handshake(self.gw.port)
            data, closed = raw.read_until_closed(s, timeout=30)
            s.close()
            return "cut" if closed else "still open after 30 s"

        got = await asyncio.gather(*(asyncio.to_thread(f) for f in (slow_header, slow_body, silent_session)))
        self.assertEqual(got, ["cut"] * 3)

    async def test_slow_reader_is_cut_off(self):
        # A logged-in session that sends commands with large answers and never reads: once the
        # gateway's writes to it stop moving, the write deadline cuts it off, and what it queued
        # costs the gateway a bounded amount of memory.
        rec = await asyncio.to_thread(client.login_record, self.gw.port, "slowreader")
        big = raw.frame(1, json.dumps({"Call": {"Cmd": "hello", "Body": {"n": 0}}}).encode())
        pid = self.gw.pid
        base = raw.rss_kib(pid)

        def slow_reader():
            s, _ = raw.ws_handshake(self.gw.port, rcvbuf=4096)
            s.settimeout(60)
            peak, sent, t0 = base, 0, time.monotonic()
            try:
                s.sendall(raw.frame(1, b"x") + raw.frame(1, rec.encode()))
                while time.monotonic() - t0 < 60:
                    s.sendall(big)
                    sent += 1
                    peak = max(peak, raw.rss_kib(pid))
                return "still open after 60 s", sent, peak
            except OSError:
                return "cut", sent, max(peak, raw.rss_kib(pid))
            finally:
                s.close()

        got, sent, peak = await asyncio.to_thread(slow_reader)
        self.assertEqual(got, "cut", sent)
        self.assertGreater(sent, 10)  # its answers did fill the buffers before the cut
        self.assertLess(peak - base, 64 << 10, (base, peak, sent))

    async def test_connection_flood(self):
        n = 300

        def flood():
            socks = []
            for i in range(n):
                s = socket.create_connection(("127.0.0.1", self.gw.port), timeout=10)
                if i % 2:
                    s.sendall(b"GET /ws HTTP/1.1\r\n")  # half of them start a request
                socks.append(s)
            return socks

        socks = await asyncio.to_thread(flood)
        try:
            for p in self.players:
                p.mark("flood")
            # Served while the flood holds its connections.
            self.assertTrue(await until(lambda: all(p.acked_since["flood"] >= 3 for p in self.players)),
                            state(self.players))
            # A new player logs in and plays too.
            newcomer = client.Player([self.gw.port], "newcomer")
            self.assertTrue(await newcomer.hello())
            await newcomer.close()

            # Every flood connection is cut off by the gateway's read limits.
            def all_closed():
                with concurrent.futures.ThreadPoolExecutor(16) as ex:
                    return list(ex.map(lambda s: raw.read_until_closed(s, timeout=30)[1], socks))

            closed = await asyncio.to_thread(all_closed)
            self.assertEqual(closed.count(True), n)
        finally:
            for s in socks:
                s.close()
