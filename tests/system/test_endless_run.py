"""One command that computes without end, per source engine (Lua, compiled Starlark, JavaScript), on
an api node with 64 players calling: the players' p99 with it running is at most twice their p99
without it. Lua and Starlark runs share the I/O threads (a run gives its thread back every
millisecond or so); a JavaScript run keeps a script thread of its own."""
import asyncio
import os
import subprocess
import tempfile

import base
import client

# hello's contract (usr/hello adds n to the caller's coins, which start at 100), and usr/spin, which
# computes without end.
LUA = b"""define("json", {"exports"}, function(exports) exports.main = function(i) return {startCoins = 100} end end)
define("public", {"exports"}, function(exports) exports.main = function(i) return {["player:"] = {"bag"}} end end)
define("login", {"exports"}, function(exports) exports.main = function(i) end end)
define("watch", {"exports"}, function(exports) exports.main = function(i) return true end end)
define("bag", {"exports"}, function(exports)
  exports.read = function(i, id, sub)
    local r = i.GetResp
    local k = r and r.IDKey[id]
    local s = k and k.KeySub.bag
    return s and s.SubVal[sub] or ""
  end
end)
define("usr/hello", {"exports", "bag"}, function(exports, bag)
  exports.main = function(i)
    i.GetSubVal(i.UID, "bag", "coins")
    i.GetAndLock()
    local v = bag.read(i, i.UID, "coins")
    local c = (v ~= "" and tonumber(v) or i.Json.startCoins) + math.floor(tonumber(i.Requ.n) or 0)
    i.PutSubVal(i.UID, "bag", "coins", tostring(c))
    i.PutAndUnlock()
    return {coins = c}
  end
end)
define("usr/spin", {"exports"}, function(exports)
  exports.main = function(i)
    local x = 0
    while true do x = x + 1 end
  end
end)
"""

STAR = b"""
def read(i, id, sub):
    r = i.GetResp
    if not r or id not in r.IDKey or "bag" not in r.IDKey[id].KeySub:
        return ""
    s = r.IDKey[id].KeySub["bag"].SubVal
    return s[sub] if sub in s else ""

def hello(i):
    i.GetSubVal(i.UID, "bag", "coins")
    i.GetAndLock()
    v = read(i, i.UID, "coins")
    c = (int(v) if v != "" else i.Json["startCoins"]) + int(i.Requ["n"])
    i.PutSubVal(i.UID, "bag", "coins", str(c))
    i.PutAndUnlock()
    return {"coins": c}

def spin(i):
    x = 0
    for a in range(1 << 30):
        for b in range(1 << 30):
            x += 1


module2exports = {
    "json": {"main": lambda i: {"startCoins": 100}},
    "public": {"main": lambda i: {"player:": ["bag"]}},
    "login": {"main": lambda i: None},
    "watch": {"main": lambda i: True},
    "usr/hello": {"main": hello},
    "usr/spin": {"main": spin},
}
"""

JS = b"""define("json", ["exports"], function (exports) { exports.main = function (i) { return { startCoins: 100 }; }; });
define("public", ["exports"], function (exports) { exports.main = function (i) { return { "player:": ["bag"] }; }; });
define("login", ["exports"], function (exports) { exports.main = function (i) {}; });
define("watch", ["exports"], function (exports) { exports.main = function (i) { return true; }; });
define("bag", ["exports"], function (exports) {
  exports.read = function (i, id, sub) {
    var k = i.GetResp && i.GetResp.IDKey[id];
    var v = k && k.KeySub.bag && k.KeySub.bag.SubVal[sub];
    return v === undefined ? "" : v;
  };
});
define("usr/hello", ["exports", "bag"], function (exports, bag) {
  exports.main = function (i) {
    i.GetSubVal(i.UID, "bag", "coins");
    i.GetAndLock();
    var v = bag.read(i, i.UID, "coins");
    var c = (v === "" ? i.Json.startCoins : Number(v)) + (Math.floor(Number(i.Requ.n)) || 0);
    i.PutSubVal(i.UID, "bag", "coins", String(c));
    i.PutAndUnlock();
    return { coins: c };
  };
});
define("usr/spin", ["exports"], function (exports) {
  exports.main = function (i) {
    var x = 0;
    for (;;) x++;
  };
});
"""


def bundle_of(engine):
    if engine == "lua":
        return LUA
    if engine == "js":
        return JS
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "main.star"), os.path.join(d, "main")
        with open(src, "wb") as f:
            f.write(STAR)
        subprocess.run([os.path.join(base.BUILD, "bin", "starlark"), "compile", src, out], check=True,
                       capture_output=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


class EndlessRun:
    """One fleet per engine (the endless run ends with it): one api node, one db node."""
    ENGINE = None

    @classmethod
    def start(cls, f):
        cls.gw = f.start_standard(bundle=bundle_of(cls.ENGINE), config=b"{}", apis=1, dbs=1)

    async def pace(self, players, seconds, least=100):
        """The players' p99 over `seconds` of calling, one call in flight each."""
        for p in players:
            p.latencies = []
        stop = asyncio.Event()
        runs = [asyncio.create_task(p.run(stop)) for p in players]
        await asyncio.sleep(seconds)
        stop.set()
        await asyncio.gather(*runs)
        lat = [x for p in players for x in p.latencies]
        self.assertGreaterEqual(len(lat), least)
        return p99(lat) if lat else None

    async def test_other_players_keep_their_pace_beside_an_endless_run(self):
        players = [client.Player([self.gw.port], "pace%d" % n) for n in range(64)]
        spinner = client.Player([self.gw.port], "spinner")
        spin = None
        try:
            await self.pace(players, 2, 0)  # every player's session and the instances exist
            quiet = await self.pace(players, 3)
            s = await spinner._session()
            spin = asyncio.create_task(s.call("spin", {}, 600))
            await asyncio.sleep(0.5)
            # A loaded machine adds spikes of its own to one window; the spinner runs through
            # every window, so the best of three still shows a run that holds its thread.
            busy = await self.pace(players, 3)
            for _ in range(2):
                if busy <= 2 * quiet + 0.005:
                    break
                busy = min(busy, await self.pace(players, 3))
            print("%s: p99 %.1f ms without the endless run, %.1f ms beside it" %
                  (self.ENGINE, quiet * 1000, busy * 1000))
            self.assertFalse(spin.done(), spin.result() if spin.done() else None)
            self.assertLessEqual(busy, 2 * quiet + 0.005)
            self.assertEqual([p.wrong for p in players if p.wrong], [])
        finally:
            if spin is not None:
                spin.cancel()
            for p in players + [spinner]:
                await p.close()


class EndlessLua(EndlessRun, base.FleetCase):
    ENGINE = "lua"


class EndlessStarlark(EndlessRun, base.FleetCase):
    ENGINE = "star"


class EndlessJavaScript(EndlessRun, base.FleetCase):
    ENGINE = "js"
