#!/usr/bin/python3
"""Runs the system tests: ./run.py [-k PATTERN] [MODULE...] (modules test_*.py by default).
The last line is "N passed, N failed"; the exit status is 0 only when nothing failed."""
import argparse
import logging
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", action="append", default=[], help="only tests whose name holds this text")
    ap.add_argument("modules", nargs="*")
    args = ap.parse_args()
    # The test cases run their loops in debug mode; the players' blocking set-up steps are expected.
    logging.getLogger("asyncio").setLevel(logging.ERROR)
    if any("net" in k for k in args.k):
        os.environ["QUORBEX_NET_ALL"] = "1"  # asked for by name: the long network tests too
    loader = unittest.TestLoader()
    if args.k:
        loader.testNamePatterns = ["*%s*" % k for k in args.k]
    if args.modules:
        suite = unittest.TestSuite(loader.loadTestsFromName(m.removesuffix(".py")) for m in args.modules)
    else:
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    t0 = time.monotonic()
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    # A test with failed subtests counts once; a class whose set-up failed counts as one failure.
    failed = {getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors}
    failed |= {t.id() for t in result.unexpectedSuccesses}
    bad = len(failed)
    passed = max(0, result.testsRun - len(failed) - len(result.skipped))
    print("system tests: %.0f s" % (time.monotonic() - t0))
    print("%d passed, %d failed" % (passed, bad), flush=True)
    return 0 if bad == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
