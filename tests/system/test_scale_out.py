"""Scale-out: a second gateway and a third api node join and leave while players call; a third db
node is added by the resharding mode with the fleet stopped, and every value is found afterwards."""
import asyncio
import os
import signal

import base
import fleet
import client
from base import state, until


class ScaleOut(base.FleetCase):
    async def test_gateway_and_api_node_join_and_leave(self):
        f, gw1 = self.fleet, self.gw
        gw2 = await asyncio.to_thread(f.start_gateway)
        for a in f.apis:
            self.assertTrue(await asyncio.to_thread(gw2.wait_output, '"addr":"%s"' % a, 30), gw2.output())
        stop = asyncio.Event()
        # Half of the players start on the new gateway and move to the first when it goes.
        players = [client.Player([gw2.port, gw1.port] if i % 2 else [gw1.port], "scale%d" % i) for i in range(8)]
        tasks = [asyncio.create_task(p.run(stop, 0.01)) for p in players]

        def progressed(name):
            for p in players:
                p.mark(name)
            return until(lambda: all(p.acked_since[name] >= 3 for p in players), 40)

        try:
            self.assertTrue(await progressed("two gateways"), state(players))
            # A watcher on one gateway hears of a player served through the other.
            watched = players[1]
            w = await client.Session.open(gw1.port, client.login_record(gw1.port, "watcher"))
            self.assertEqual((await w.watch(watched.uid))["Error"], "")
            await w.wait_push(lambda p: p["ID"] == watched.uid)
            await w.close()

            api3 = await asyncio.to_thread(f.start_api)
            for gw in (gw1, gw2):
                self.assertTrue(await asyncio.to_thread(gw.wait_output, '"type":"add","addr":"%s"' % api3.addr, 30))
            self.assertTrue(await progressed("three api nodes"), state(players))
            self.assertEqual(await asyncio.to_thread(api3.stop, signal.SIGTERM), 1)
            for gw in (gw1, gw2):
                self.assertTrue(await asyncio.to_thread(gw.wait_output, '"type":"del","addr":"%s"' % api3.addr, 30))
            self.assertTrue(await progressed("two api nodes"), state(players))

            self.assertEqual(await asyncio.to_thread(gw2.stop, signal.SIGTERM), 1)
            self.assertTrue(await progressed("one gateway"), state(players))
        finally:
            stop.set()
            await asyncio.gather(*tasks)
        for p in players:
            await p.verify()
            await p.close()
            self.assertEqual(p.wrong, [], p.uid)

    async def test_third_db_node_by_resharding(self):
        f, gw = self.fleet, self.gw
        players = [client.Player([gw.port], "shard%d" % i) for i in range(16)]
        for p in players:
            for _ in range(2):
                self.assertTrue(await p.hello(), p.uid)
            await p.close()
        # The fleet stopped (api nodes first, then the db nodes), a node added, the fleet again.
        for a, api in list(f.apis.items()):
            self.assertEqual(await asyncio.to_thread(api.stop, signal.SIGTERM), 1)
        old = list(f.db_addrs)
        for a in old:
            self.assertEqual(await asyncio.to_thread(f.dbs[a].stop, signal.SIGTERM), 1)
        new = "127.0.0.1:%d" % fleet.free_port()
        await asyncio.to_thread(f.run_newdb, ["-dbo", ",".join(old), "-dbn", new])
        f.db_addrs = old + [new]
        for a in f.db_addrs:
            await asyncio.to_thread(f.start_db, a)
        f.apis.clear()
        for _ in range(2):
            await asyncio.to_thread(f.start_api)
        for a in f.apis:
            self.assertTrue(await asyncio.to_thread(gw.wait_output, '"type":"add","addr":"%s"' % a, 30))
        # Every value is where the api nodes look for it now, and the new node holds some.
        for p in players:
            self.assertEqual(await p.verify(), 102, p.uid)
            self.assertEqual(p.wrong, [], p.uid)
            self.assertTrue(await p.hello(), p.uid)
            self.assertEqual(p.last, 103)
            await p.close()
        for a in f.db_addrs:
            self.assertEqual(await asyncio.to_thread(f.dbs[a].stop, signal.SIGTERM), 1)
        with open(os.path.join(f.path("db"), new.replace(":", "_") + ".db"), "rb") as fh:
            stored = fh.read()
        self.assertTrue(any(p.uid.encode() in stored for p in players), "no player on the new node")
