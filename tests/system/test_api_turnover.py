"""api nodes that restart their server, register again or die: every write is pushed exactly once
to its writer and to each watcher after each hot update and after a node registers again while
connected; a node killed in the middle of calls leaves no lock behind for its players, whose next
calls through the other node are answered within 2 s, and no acknowledged write is lost."""
import asyncio
import json
import signal
import time

import base
import client
from base import state, until

CONFIG = b'{"startCoins": 100}'


def bundle(tag):
    """A JavaScript bundle with hello's contract (usr/hello, usr/coins; "bag" public for players),
    and usr/hold: a hello that keeps its lock for 3 s before it writes. `tag` makes each publish a
    new bundle."""
    return ("""define("json", ["exports"], function (exports) {
  exports.main = function (i) { return { startCoins: 100, version: "%s" }; };
});
define("public", ["exports"], function (exports) {
  exports.main = function (i) { return { "player:": ["bag"] }; };
});
define("coins", ["exports"], function (exports) {
  exports.read = function (i) {
    var k = i.GetResp && i.GetResp.IDKey[i.UID];
    var v = k && k.KeySub.bag && k.KeySub.bag.SubVal.coins;
    return v === undefined || v === "" ? i.Json.startCoins : Number(v);
  };
  exports.add = function (i, holdMs) {
    i.GetSubVal(i.UID, "bag", "coins");
    i.GetAndLock();
    var c = exports.read(i) + (Math.floor(Number(i.Requ.n)) || 0);
    var end = Date.now() + holdMs;
    while (Date.now() < end) {}
    i.PutSubVal(i.UID, "bag", "coins", String(c));
    i.PutAndUnlock();
    return { coins: c };
  };
});
define("login", ["exports"], function (exports) {
  exports.main = function (i) {};
});
define("watch", ["exports"], function (exports) {
  exports.main = function (i) { return true; };
});
define("usr/hello", ["exports", "coins"], function (exports, coins) {
  exports.main = function (i) { return coins.add(i, 0); };
});
define("usr/hold", ["exports", "coins"], function (exports, coins) {
  exports.main = function (i) { return coins.add(i, 3000); };
});
define("usr/coins", ["exports", "coins"], function (exports, coins) {
  exports.main = function (i) {
    i.GetSubVal(i.UID, "bag", "coins");
    i.GetAndLock();
    var c = coins.read(i);
    i.DiscardAndUnlock();
    return { coins: c };
  };
});
""" % tag).encode()


def nothing_ended(test):
    f = test.fleet
    test.assertEqual([(p.name, p.returncode()) for p in f.procs if not p.running() and p not in test.killed], [])


class PushesOnce(base.FleetCase):
    killed = []

    @classmethod
    def start(cls, f):
        cls.gw = f.start_standard(bundle=bundle("v1"), config=CONFIG, apis=2, dbs=2)

    async def asyncSetUp(self):
        port = self.gw.port
        self.uids, self.sessions = [], []
        for n in range(16):
            rec = await asyncio.to_thread(client.login_record, port, "once%d" % n)
            self.uids.append(json.loads(rec)["UID"])
            self.sessions.append(await client.Session.open(port, rec))
        # Each player watches the next one: every write has its writer and one watcher.
        for n, s in enumerate(self.sessions):
            w = await s.watch(self.uids[(n + 1) % 16])
            self.assertEqual(w.get("Error", ""), "", w)

    async def asyncTearDown(self):
        for s in self.sessions:
            await s.close()
        nothing_ended(self)

    async def drain(self, seconds):
        """Reads every session for a while, keeping its pushes."""
        async def one(s):
            end = asyncio.get_running_loop().time() + seconds
            while (left := end - asyncio.get_running_loop().time()) > 0:
                try:
                    m = await s._recv(left)
                except asyncio.TimeoutError:
                    return
                if client.is_push(m):
                    s.pushes.append(json.loads(m))
        await asyncio.gather(*(one(s) for s in self.sessions))

    async def write_round(self, what):
        """One write by every player (retried while a node is between bundles); then the pushes of
        each write, counted at its writer and at its watcher, must be exactly one each."""
        for s in self.sessions:
            s.pushes.clear()

        async def write(n):
            for _ in range(20):
                a = await self.sessions[n].call("hello", {"n": 1}, 15)
                if isinstance(a, dict) and "Resp" in a:
                    return a["Resp"]["coins"]
                await asyncio.sleep(0.5)
            raise AssertionError("%s: no answer for player %d: %r" % (what, n, a))

        coins = await asyncio.gather(*(write(n) for n in range(16)))
        await self.drain(1.5)

        def count(s, uid, c):
            def coins(p):
                return (((p.get("Requ") or {}).get("KeySub") or {}).get("bag") or {}).get("SubVal", {}).get("coins")
            return sum(1 for p in s.pushes if p.get("ID") == uid and coins(p) == str(c))

        wrong = {}
        for n, uid in enumerate(self.uids):
            got = (count(self.sessions[n], uid, coins[n]), count(self.sessions[(n - 1) % 16], uid, coins[n]))
            if got != (1, 1):
                wrong[uid] = got
        self.assertEqual(wrong, {}, "%s: (pushes to the writer, to its watcher) of each write" % what)

    async def test_each_write_pushed_once_after_updates_and_registrations(self):
        f = self.fleet
        await self.write_round("before any update")
        for v in ("v2", "v3", "v4"):
            installs = {a: p.count("api using script") for a, p in f.apis.items()}
            f.publish("main", bundle(v))
            self.assertTrue(await until(lambda: all(p.count("api using script") > installs[a]
                                                    for a, p in f.apis.items()), 90), installs)
            # The node that installed second serves and registers again.
            await asyncio.sleep(1.0)
            await self.write_round("after publishing " + v)
        # Each node registered again while its connections stay up (as after a lost lease): the
        # gateway dials it anew and the old connection lives on until its calls are done.
        for a in f.apis:
            dialled = self.gw.count('"type":"update","addr":"%s"' % a)
            await asyncio.to_thread(f.etcdctl, "put", "/servicediscover/api/" + a, a)
            self.assertTrue(await until(lambda: self.gw.count('"type":"update","addr":"%s"' % a) > dialled, 30))
        await asyncio.sleep(1.0)
        await self.write_round("after registering again")


class KilledNodeLocks(base.FleetCase):
    """The db nodes keep their default lock time-out (10 minutes)."""

    @classmethod
    def start(cls, f):
        cls.gw = f.start_standard(bundle=bundle("v1"), config=CONFIG, apis=2, dbs=2)

    async def test_killed_nodes_players_served_by_the_other_within_2s(self):
        f = self.fleet
        self.killed = []
        players = [client.Player([self.gw.port], "lock%d" % i) for i in range(16)]
        try:
            for p in players:
                for _ in range(2):
                    self.assertTrue(await p.hello(), state(players))
            # Every player in a call that holds its lock for 3 s; the node goes in the middle. A
            # player whose call it took calls again once the node's registration is gone (with its
            # lease, within a minute; the test deletes it at once): through the other node now.
            gone = asyncio.Event()
            t0 = []

            async def hold_then_again(p):
                if await p.hello(20.0, "hold"):
                    return None
                await gone.wait()
                while not await p.hello():
                    await asyncio.sleep(0.1)
                return time.monotonic() - t0[0]

            tasks = [asyncio.create_task(hold_then_again(p)) for p in players]
            await asyncio.sleep(1.5)
            node = list(f.apis.values())[1]
            self.killed.append(node)
            self.assertEqual(await asyncio.to_thread(node.kill), -signal.SIGKILL)
            await asyncio.to_thread(f.etcdctl, "del", "/servicediscover/api/" + node.addr)
            t0.append(time.monotonic())
            gone.set()
            try:
                waits = await asyncio.wait_for(asyncio.gather(*tasks), 20)
            except asyncio.TimeoutError:
                self.fail("the killed node's players were not served within 20 s: %r" % state(players))
            waits = [w for w in waits if w is not None]
            self.assertTrue(waits, "no player was served by the killed node")
            self.assertTrue(all(w <= 2.0 for w in waits), ["%.2f" % w for w in waits])
            # The db nodes handed on exactly the locks of the killed node's calls.
            handed = 0
            for db in f.dbs.values():
                for line in db.output().splitlines():
                    if "lock of a closed connection handed on" in line:
                        handed += json.loads(line)["n"]
            self.assertEqual(handed, len(waits))
            for p in players:
                self.assertTrue(await p.hello(), state(players))
            for p in players:
                await p.verify()
        finally:
            for p in players:
                await p.close()
        for p in players:
            self.assertEqual(p.wrong, [], p.uid)
        nothing_ended(self)
