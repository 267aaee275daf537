"""The fleet across hosts: every program on a host of its own (a network namespace with its own
address, joined by a bridge), players calling through both gateways from the runner's host, while
links are slowed, made lossy or cut and then healed.

For each fault: no acknowledged write lost and none applied twice (the players' ledgers), no
process ended, and every player answered within 5 s of the heal (a session stuck behind a lost
call or a lock kept by a session that is gone would not be). Each test prints a "net:" line with
its figures: failed calls during the fault, the time from the heal to the last player's first
answer, call latency.

Without QUORBEX_NET_ALL=1 (set by run.py when -k names "net") only the SHORT tests run.
"""
import asyncio
import os
import unittest

import base
import client
import fleet
import netlab
from base import state, until

SHORT = {"test_net_delay_every_link", "test_net_api_cut_from_db", "test_net_db_isolated"}
PLAYERS = 64
RECOVER = 5.0  # seconds from the heal within which every player must be answered


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


class Net(base.FleetCase):
    @classmethod
    def make_net(cls):
        why = netlab.unavailable()
        if why:
            raise unittest.SkipTest(why)
        return netlab.NetLab(spawn=fleet.spawn)

    @classmethod
    def start(cls, f):
        f.start_standard(dbs=3, apis=2, gateways=2, trigger=True)
        cls.lab = f.net

    def setUp(self):
        if os.environ.get("QUORBEX_NET_ALL") != "1" and self._testMethodName not in SHORT:
            self.skipTest("a longer network test (QUORBEX_NET_ALL=1 runs it)")

    async def asyncSetUp(self):
        gws = [g.endpoint for g in self.fleet.gateways]
        self.stop = asyncio.Event()
        # Half the players start on each gateway; a new session of a player takes the next one.
        self.players = await asyncio.gather(*(
            asyncio.to_thread(client.Player, gws[i % 2:] + gws[:i % 2], "net%d" % i) for i in range(PLAYERS)))
        self.tasks = [asyncio.create_task(p.run(self.stop, 0.05)) for p in self.players]
        self.assertTrue(await until(lambda: all(p.acked >= 2 for p in self.players), 60), state(self.players))

    async def asyncTearDown(self):
        self.stop.set()
        await asyncio.gather(*self.tasks)
        await asyncio.to_thread(self.lab.heal)
        await asyncio.gather(*(p.verify() for p in self.players))
        for p in self.players:
            await p.close()
        for p in self.players:
            self.assertEqual(p.wrong, [], p.uid)
        self.assertEqual([(p.name, p.returncode()) for p in self.fleet.procs if not p.running()], [])

    def failures(self):
        return sum(p.failures for p in self.players)

    async def fault(self, what, apply, seconds):
        """Applies a fault for seconds under load, heals it, and checks that every player is
        answered within RECOVER seconds. Returns the figures it prints."""
        loop = asyncio.get_running_loop()
        before = self.failures()
        await asyncio.to_thread(apply)
        await asyncio.sleep(seconds)
        during = self.failures() - before
        await asyncio.to_thread(self.lab.heal)
        healed = loop.time()
        ok = await until(lambda: all((p.last_ack_at or 0) > healed for p in self.players), RECOVER)
        late = [p.uid for p in self.players if not (p.last_ack_at or 0) > healed]
        recover = max(p.last_ack_at for p in self.players) - healed if ok else float("inf")
        print("\nnet: %s for %g s: %d failed calls during the fault, %d after it; every player answered "
              "%.2f s after the heal" % (what, seconds, during, self.failures() - before - during, recover),
              flush=True)
        self.assertTrue(ok, "players not answered within %g s of the heal: %s" % (RECOVER, late))
        return during, recover

    async def latencies(self, seconds):
        for p in self.players:
            p.latencies = []
        await asyncio.sleep(seconds)
        xs = [x for p in self.players for x in p.latencies]
        for p in self.players:
            p.latencies = None
        return xs

    async def test_net_delay_every_link(self):
        base_xs = await self.latencies(3)
        hosts = list(self.lab.hosts)
        before = self.failures()
        # Each host's link 10 +- 2.5 ms each way: 20 +- 5 ms from one program to another.
        await asyncio.to_thread(self.lab.delay, hosts, 10, 2.5)
        try:
            await asyncio.sleep(2)  # sessions settle on the slower links
            xs = await self.latencies(10)
        finally:
            await asyncio.to_thread(self.lab.undelay)
        print("\nnet: every link 20 +- 5 ms: %d calls, p50 %.1f ms, p99 %.1f ms (without delay: p50 %.1f ms, "
              "p99 %.1f ms); %d failed calls" % (len(xs), 1e3 * pct(xs, .5), 1e3 * pct(xs, .99),
                                                  1e3 * pct(base_xs, .5), 1e3 * pct(base_xs, .99),
                                                  self.failures() - before), flush=True)
        self.assertEqual(self.failures() - before, 0)
        self.assertTrue(xs)
        # A call crosses gateway -> api -> db (and back) at least once: about 80 ms and more.
        self.assertGreater(pct(xs, .5), 0.06)

    async def test_net_api_cut_from_db(self):
        await self.fault("api0 cut from db0", lambda: self.lab.cut("api0", ["db0"]), 5)

    async def test_net_gateway_cut_from_api(self):
        await self.fault("gateway0 cut from api0", lambda: self.lab.cut("gateway0", ["api0"]), 5)

    async def test_net_etcd_cut_off(self):
        f = self.fleet
        # The runner keeps reaching etcd, to read the registrations afterwards.
        await self.fault("etcd cut off from every program", lambda: self.lab.isolate("etcd", [self.lab.runner_addr]), 5)
        keys = await asyncio.to_thread(f.etcd_keys, "/servicediscover/api/")
        self.assertEqual(sorted(keys), sorted("/servicediscover/api/" + a for a in f.apis))
        for g in f.gateways:
            self.assertTrue(await asyncio.to_thread(client.login_record, g.endpoint, "after-etcd-%d" % g.port))

    async def test_net_loss_between_gateways_and_apis(self):
        def lossy():
            for g in ("gateway0", "gateway1"):
                self.lab.loss(g, ["api0", "api1"], 5)
        await self.fault("5 % loss between the gateways and the api nodes", lossy, 10)

    async def test_net_db_isolated(self):
        await self.fault("db1 cut off from everything", lambda: self.lab.isolate("db1"), 10)
