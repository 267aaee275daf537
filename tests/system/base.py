"""The base class of the system tests: one fleet per test class, its logs kept when a test failed."""
import asyncio
import os
import unittest

import fleet

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("QUORBEX_BUILD_DIR", os.path.join(SRC, "build"))


class FleetCase(unittest.IsolatedAsyncioTestCase):
    failed = False

    @classmethod
    def setUpClass(cls):
        net = cls.make_net()
        if net is not None:
            cls.addClassCleanup(net.close)  # cleanups run last first: after the fleet's
        cls.fleet = fleet.Fleet(BUILD, SRC, net=net)
        cls.addClassCleanup(lambda: cls.fleet.close(keep=cls.failed))
        try:
            cls.start(cls.fleet)
        except BaseException:
            cls.failed = True
            raise

    @classmethod
    def make_net(cls):
        """A netlab.NetLab to put each program on a host of its own, or None for loopback."""
        return None

    @classmethod
    def start(cls, f):
        """Starts what the class needs (by default the standard fleet; cls.gw is its gateway)."""
        cls.gw = f.start_standard()

    def run(self, result=None):
        before = (len(result.failures), len(result.errors)) if result is not None else None
        out = super().run(result)
        if result is not None and (len(result.failures), len(result.errors)) != before:
            type(self).failed = True
        return out


async def until(pred, timeout=30.0):
    """Waits (without blocking the loop) until pred() holds; False on time-out."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not pred():
        if loop.time() > end:
            return False
        await asyncio.sleep(0.05)
    return True


def state(players):
    return [(p.uid, p.acked, p.failures, p.acked_since) for p in players]
