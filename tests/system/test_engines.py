"""The same game in every engine (JavaScript, Lua, compiled Starlark, native): the same client
session against a fleet serving each bundle gives the same answers and pushes."""
import hashlib
import json
import os
import subprocess
import tempfile

import base
import client

DEMO = {
    "js": "internal/api/service/js/testdata/demo.js",
    "lua": "internal/api/service/lua/testdata/demo.lua",
    "star": "internal/api/service/starlark/testdata/demo.star",
}

# main.json: the scripts read the greeting and the starting coins from it.
CONFIG = b'{"greeting": "hello from the demo bundle", "startCoins": 100}'


def bundle_of(engine):
    if engine == "native":  # tests/system/bundle/gold.cpp
        with open(os.path.join(base.BUILD, "bin", "systest_gold_bundle.so"), "rb") as f:
            return f.read()
    src = os.path.join(base.SRC, DEMO[engine])
    if engine != "star":
        with open(src, "rb") as f:
            return f.read()
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "main")
        subprocess.run([os.path.join(base.BUILD, "bin", "starlark"), "compile", src, out], check=True,
                       capture_output=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()


async def play(gw_port, tag, md5):
    """One scripted game of two new players; the answers in order, player IDs replaced by names."""
    a_rec, b_rec = client.login_record(gw_port, "ann-" + tag), client.login_record(gw_port, "ben-" + tag)
    names = {json.loads(a_rec)["UID"]: "<ann>", json.loads(b_rec)["UID"]: "<ben>"}
    out = []
    a = await client.Session.open(gw_port, a_rec)
    b = await client.Session.open(gw_port, b_rec)
    try:
        out.append(("ann login", a.login))
        out.append(("ben watches ann", await b.watch(next(k for k, v in names.items() if v == "<ann>"))))
        steps = [("usr/gold", {}), ("usr/add", {"n": 5}), ("usr/spend", {"n": 200}), ("usr/spend", {"n": 3}),
                 ("usr/add", {"n": 0}), ("usr/gold", {})]
        for cmd, body in steps:
            out.append((cmd + " " + json.dumps(body), await a.call(cmd.removeprefix("usr/"), body)))
        # Ben saw every change of ann's gold: 105, then 102.
        for g in ("105", "102"):
            p = await b.wait_push(lambda p, g=g: p["Requ"]["KeySub"]["gold"]["SubVal"].get("g") == g)
            out.append(("push to ben", p))
    finally:
        await a.close()
        await b.close()
    text = json.dumps(out, sort_keys=True)
    # Errors raised by a script name the bundle that ran.
    text = text.replace(md5, "<bundle md5>")
    for uid, name in names.items():
        text = text.replace(uid, name)
    return json.loads(text)


class Engines(base.FleetCase):
    """One fleet; each engine's bundle is published in turn, and the game is played on it."""

    @classmethod
    def start(cls, f):
        cls.gw = f.start_standard(bundle=bundle_of("js"), config=CONFIG, apis=1, dbs=1)

    async def test_every_engine_plays_the_same_game(self):
        f = self.fleet
        api = next(iter(f.apis.values()))
        results = {}
        for engine in ("js", "lua", "star", "native"):
            bundle = bundle_of(engine)
            if engine != "js":
                installs = api.count("api using script")
                f.publish("main", bundle)
                self.assertTrue(await base.until(lambda: api.count("api using script") > installs, 60),
                                api.output()[-3000:])
            results[engine] = await play(self.gw.port, engine, hashlib.md5(bundle).hexdigest())
        got = [answer for _, answer in results["js"]]
        # What the game must answer, in any engine.
        self.assertEqual(got[2]["Resp"], {"gold": 100, "greeting": "hello from the demo bundle"})
        self.assertEqual(got[3]["Resp"], {"gold": 105})
        self.assertEqual(got[4], {"Code": 7, "Error": "no gold", "MD5": "<bundle md5>"})
        self.assertEqual(got[5]["Resp"], {"gold": 102})
        self.assertIn("bad amount", json.dumps(got[6]))
        self.assertEqual(got[7]["Resp"]["gold"], 102)
        for engine in ("lua", "star", "native"):
            with self.subTest(engine):
                self.assertEqual(results[engine], results["js"])
