"""A hot update of the bundle while players call: no call fails, every answer comes from one
version of the bundle, and no player goes back to the old version once it saw the new one."""
import asyncio
import json
import os

import base
import client
from base import until

CONFIG = b'{"greeting": "hello from the demo bundle", "startCoins": 100}'


def versioned(tag):
    """The JavaScript demo bundle with its version in two modules: "usr/gold" answers the version of
    its own module and of the helper module it imports, so an answer from a mix shows."""
    with open(os.path.join(base.SRC, "internal/api/service/js/testdata/demo.js")) as f:
        src = f.read()
    helper = 'define("gold", ["exports"], function (exports) {\n'
    main = "return { gold: g, greeting: i.Json.greeting };"
    assert helper in src and main in src
    src = src.replace(helper, helper + '  exports.version = "%s";\n' % tag)
    src = src.replace(main, 'return { gold: g, version: "%s", helper: gold.version };' % tag)
    return src.encode()


class HotUpdate(base.FleetCase):
    @classmethod
    def start(cls, f):
        cls.gw = f.start_standard(bundle=versioned("v1"), config=CONFIG, apis=2, dbs=1)

    async def test_bundle_update_while_players_call(self):
        f = self.fleet
        stop = asyncio.Event()
        seen = {}      # player -> versions in the order answered
        failed = []

        async def player(n):
            rec = json.loads(client.login_record(self.gw.port, "upd%d" % n))
            s = await client.Session.open(self.gw.port, json.dumps(rec))
            seen[n] = []
            try:
                while not stop.is_set():
                    try:
                        a = await s.call("gold", {}, 30)
                    except Exception as e:
                        failed.append((n, repr(e)))
                        await s.close()
                        s = await client.Session.open(
                            self.gw.port, client.relogin_record(self.gw.port, rec["UID"], rec["DBToken"]))
                        continue
                    r = a.get("Resp") if isinstance(a, dict) else None
                    if not r or r.get("version") != r.get("helper") or r.get("gold") != 100:
                        failed.append((n, a))
                        continue
                    if not seen[n] or seen[n][-1] != r["version"]:
                        seen[n].append(r["version"])
                    await asyncio.sleep(0.01)
            finally:
                await s.close()

        tasks = [asyncio.create_task(player(n)) for n in range(40)]
        try:
            self.assertTrue(await until(lambda: len(seen) == 40 and all(seen.values())), seen)
            installs = {a: p.count("api using script") for a, p in f.apis.items()}
            f.publish("main", versioned("v2"))
            self.assertTrue(await until(lambda: all(p.count("api using script") > installs[a]
                                                    for a, p in f.apis.items()), 90), installs)
            self.assertTrue(await until(lambda: all(v[-1] == "v2" for v in seen.values()), 30), seen)
        finally:
            stop.set()
            await asyncio.gather(*tasks)
        # Each player saw v1, then v2, and never v1 again.
        self.assertEqual({n: v for n, v in seen.items() if v != ["v1", "v2"]}, {})
        # No call failed: a node that stops serving to install leaves the ring first and drains.
        self.assertEqual(failed, [])
