"""The whole client path on a real fleet: etcd, two db nodes, two api nodes with the native sample
bundle, the gateway, login and guest."""
import asyncio
import json
import signal

import base
import client
from base import state, until


class ClientPath(base.FleetCase):
    async def test_proxy_routes(self):
        port = self.gw.port
        cred = client.http_call(port, "POST", "/proxy/guest/auth", json.dumps({"Name": "carol"}))
        self.assertEqual(cred.status, 200, cred)
        rec = client.http_call(port, "POST", "/proxy/login/auth", cred.body)
        self.assertEqual(rec.status, 200, rec)
        r = rec.json()
        self.assertTrue(r["UID"].startswith("player:"), r)
        self.assertTrue(r["Token"] and r["DBToken"], r)
        # A name nobody registered: 503 with an empty body; outside the routes: 404.
        for path, status in (("/proxy/x/y", 503), ("/nope", 404)):
            got = client.http_call(port, "GET", path)
            self.assertEqual((got.status, got.body if status == 503 else b""), (status, b""), (path, got))
        # A forged record is refused before the api sees it.
        forged = dict(r, Token="0" * len(r["Token"]))
        with self.assertRaisesRegex(AssertionError, "bad token"):
            await client.Session.open(port, json.dumps(forged))

    async def test_records_verify_only_as_their_own_kind(self):
        """A guest credential signs whatever name it is asked for: it must never pass for the login
        record of a user with that ID, nor for another platform's credential of a name split in
        two. The path guest -> login -> gateway still logs in."""
        port = self.gw.port
        victim = json.loads(client.login_record(port, "victim"))
        own = await client.Session.open(port, json.dumps(victim))
        await own.close()

        def credential(name):
            c = client.http_call(port, "POST", "/proxy/guest/auth", json.dumps({"Name": name}))
            self.assertEqual(c.status, 200, c)
            return c.json()

        c = credential(victim["UID"])
        as_record = {"UID": victim["UID"], "DBToken": "guest", "Info": "", "Token": c["Token"],
                     "TimestampMicro": c["TimestampMicro"], "Keeps": None}
        with self.assertRaisesRegex(AssertionError, "bad token"):
            await client.Session.open(port, json.dumps(as_record))
        # A credential for "victimguest" read as the guest account "victim" with the Info "guest".
        c = credential("victimguest")
        split = {"PID": "victim", "Platform": "guest", "Info": "guest", "Token": c["Token"],
                 "TimestampMicro": c["TimestampMicro"]}
        got = client.http_call(port, "POST", "/proxy/login/auth", json.dumps(split))
        self.assertEqual((got.status, got.body), (200, b""), got)

    async def test_commands_watch_and_push(self):
        port = self.gw.port
        alice_rec, bob_rec = client.login_record(port, "alice"), client.login_record(port, "bob")
        alice_uid = json.loads(alice_rec)["UID"]
        alice = await client.Session.open(port, alice_rec)
        bob = await client.Session.open(port, bob_rec)
        try:
            self.assertEqual(alice.login.get("Error"), "", alice.login)
            self.assertEqual((await alice.call("coins", {}))["Resp"], {"coins": 100, "stored": False})
            w = await bob.watch(alice_uid)
            self.assertEqual(w.get("Error"), "", w)
            for n, coins in ((5, 105), (7, 112)):
                a = await alice.call("hello", {"n": n})
                self.assertEqual(a["Resp"], {"coins": coins, "greeting": "hello from the system test"})
                # The public part of the write reaches the owner and its watcher.
                for s in (alice, bob):
                    p = await s.wait_push(lambda p, c=coins: p["ID"] == alice_uid and
                                          p["Requ"]["KeySub"]["bag"]["SubVal"]["coins"] == str(c))
                    self.assertIn("bag", p["Resp"]["KeySub"])
            self.assertEqual((await alice.call("coins", {}))["Resp"], {"coins": 112, "stored": True})
            self.assertEqual((await alice.call("absent", {}))["Error"], "not found module")
            # Bob's own writes are his: his coins start from the configuration.
            self.assertEqual((await bob.call("hello", {"n": 1}))["Resp"]["coins"], 101)
            # After WatchClose bob hears nothing more of alice (his own push is the marker).
            await bob.ws.send(json.dumps({"WatchClose": alice_uid}))
            bob.pushes.clear()
            await alice.call("hello", {"n": 1})
            await bob.call("hello", {"n": 1})
            await bob.wait_push(lambda p: p["ID"] != alice_uid)
            await asyncio.sleep(0.3)
            self.assertFalse([p for p in bob.pushes if p["ID"] == alice_uid], bob.pushes)
        finally:
            await alice.close()
            await bob.close()

    async def test_second_session_of_a_record_kicks_the_first(self):
        port = self.gw.port
        r = json.loads(client.login_record(port, "dave"))
        first = await client.Session.open(port, json.dumps(r))
        watcher = await client.Session.open(port, client.login_record(port, "erin"))
        try:
            self.assertEqual((await watcher.watch(r["UID"]))["Error"], "")
            again = client.relogin_record(port, r["UID"], r["DBToken"])
            self.assertEqual(json.loads(again)["DBToken"], r["DBToken"])
            second = await client.Session.open(port, again)
            self.assertEqual(await first.wait_close(), (1000, "kickBySelf"))
            # The new session works; a watcher is never kicked and still gets the pushes.
            self.assertEqual((await second.call("hello", {"n": 2}))["Resp"]["coins"], 102)
            await watcher.wait_push(lambda p: p["ID"] == r["UID"])
            await second.close()
        finally:
            await first.close()
            await watcher.close()

    async def test_api_node_leaves_and_rejoins_the_ring(self):
        f, gw = self.fleet, self.gw
        stop = asyncio.Event()
        players = [client.Player([gw.port], "ring%d" % i) for i in range(6)]
        tasks = [asyncio.create_task(p.run(stop, 0.02)) for p in players]
        try:
            self.assertTrue(await until(lambda: all(p.acked >= 3 for p in players)), state(players))
            node = list(f.apis.values())[0]
            key = "/servicediscover/api/" + node.addr
            added = gw.count('"type":"add","addr":"%s"' % node.addr)
            self.assertEqual(await asyncio.to_thread(node.stop, signal.SIGTERM), 1, node.output())
            self.assertIn("api exiting. done", node.output())
            self.assertTrue(await asyncio.to_thread(gw.wait_output, '"type":"del","addr":"%s"' % node.addr, 20),
                            gw.output())
            self.assertNotIn(key, f.etcd_keys("/servicediscover/api/"))
            # Every player is served by the remaining node.
            for p in players:
                p.mark("one node")
            self.assertTrue(await until(lambda: all(p.acked_since["one node"] >= 3 for p in players)),
                            state(players))
            node.start()
            self.assertTrue(await asyncio.to_thread(node.wait_output, "api using script", 60), node.output())
            self.assertTrue(await until(lambda: gw.count('"type":"add","addr":"%s"' % node.addr) > added),
                            gw.output())
            self.assertIn(key, f.etcd_keys("/servicediscover/api/"))
            for p in players:
                p.mark("back")
            self.assertTrue(await until(lambda: all(p.acked_since["back"] >= 3 for p in players)),
                            state(players))
        finally:
            stop.set()
            await asyncio.gather(*tasks)
        for p in players:
            await p.verify()
            await p.close()
            self.assertEqual(p.wrong, [], p.uid)
