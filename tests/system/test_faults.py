"""Faults under load: players keep calling while a db node, an api node, etcd or the update-file
server goes away. Each player keeps a ledger of what was acknowledged; nothing acknowledged may be
lost and no answer may be wrong."""
import asyncio
import signal
import time

import base
import client
from base import state, until


class Faults(base.FleetCase):
    async def asyncSetUp(self):
        self.stop = asyncio.Event()
        self.players = [client.Player([self.gw.port], "fault%d" % i) for i in range(16)]
        self.tasks = [asyncio.create_task(p.run(self.stop)) for p in self.players]
        self.assertTrue(await until(lambda: all(p.acked >= 3 for p in self.players)), state(self.players))

    async def asyncTearDown(self):
        self.stop.set()
        await asyncio.gather(*self.tasks)
        for p in self.players:
            await p.verify()
            await p.close()
        for p in self.players:
            self.assertEqual(p.wrong, [], p.uid)
        # Nothing ended by itself.
        self.assertEqual([(p.name, p.returncode()) for p in self.fleet.procs if not p.running()], [])

    def mark(self, name):
        for p in self.players:
            p.mark(name)

    async def progressed(self, name, n=3, timeout=40.0):
        ok = await until(lambda: all(p.acked_since[name] >= n for p in self.players), timeout)
        self.assertTrue(ok, state(self.players))

    async def test_db_node_killed_during_writes(self):
        f = self.fleet
        # Each node twice: a kill lands between an answer and its commit only now and then.
        for addr in f.db_addrs * 2:
            db = f.dbs[addr]
            self.mark("before " + addr)
            await self.progressed("before " + addr)
            self.assertEqual(await asyncio.to_thread(db.kill), -signal.SIGKILL)
            await asyncio.sleep(1.0)
            await asyncio.to_thread(f.start_db, addr)
            self.mark("after " + addr)
            await self.progressed("after " + addr)

    async def test_api_node_killed(self):
        f = self.fleet
        node = list(f.apis.values())[1]
        self.assertEqual(await asyncio.to_thread(node.kill), -signal.SIGKILL)
        self.mark("killed")
        await asyncio.sleep(2.0)
        await asyncio.to_thread(f.start_api, node.addr)
        self.mark("restarted")
        await self.progressed("restarted")

    async def test_etcd_stopped_for_five_seconds(self):
        f = self.fleet
        await asyncio.to_thread(f.etcd.stop)
        self.mark("etcd down")
        t = time.monotonic()
        while time.monotonic() - t < 5.0:
            await asyncio.sleep(0.2)
            self.assertEqual([(p.name, p.returncode()) for p in f.procs if p is not f.etcd and not p.running()], [])
        # etcd is not on the data path: every player was served while it was down.
        self.assertTrue(all(p.acked_since["etcd down"] >= 1 for p in self.players), state(self.players))
        await asyncio.to_thread(f.restart_etcd)
        self.mark("etcd back")
        await self.progressed("etcd back")
        # Registrations survive and the proxy still finds login and guest.
        keys = await asyncio.to_thread(f.etcd_keys, "/servicediscover/api/")
        self.assertEqual(sorted(keys), sorted("/servicediscover/api/" + a for a in f.apis))
        self.assertTrue(client.login_record(self.gw.port, "after-etcd"))

    async def test_updatefile_server_down(self):
        f = self.fleet
        loads = {a: n.count("api using script") for a, n in f.apis.items()}
        await asyncio.to_thread(f.uf.stop)
        self.mark("uf down")
        await asyncio.sleep(3.0)  # several polls of every loader
        await self.progressed("uf down")
        f.uf.start()
        self.assertTrue(await asyncio.to_thread(f.uf.wait_output, "updatefile serving", 30))
        self.mark("uf back")
        await self.progressed("uf back")
        # The installed bundle stayed: no node installed again.
        self.assertEqual({a: n.count("api using script") for a, n in f.apis.items()}, loads)
