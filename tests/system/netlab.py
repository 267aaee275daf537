"""A network of hosts on one machine for the system tests: one network namespace per program,
joined by a bridge in the runner's namespace, with links that can be slowed, made lossy and cut
while the fleet runs.

    lab = NetLab()
    ip = lab.add("db0")          # a namespace "qn<pid>-db0" with 198.18.N.i on its eth0
    lab.delay(["db0"], 10, 2.5)  # 10 ms +- 2.5 ms each way on db0's link
    lab.cut("api0", ["db0"])     # api0 and db0 no longer reach each other
    lab.loss("gateway0", ["api0"], 5)
    lab.heal()                   # every cut and loss rule gone (delays stay until undelay)
    lab.close()

The runner (and the test clients) sit on the bridge at 198.18.N.1. A host's link is a veth pair,
its outer end on the bridge. The kernel here has no netem, so a delayed link goes through a
user-space wire instead: the veth's outer end moves to a bridge of its own with tap A, a
vde_switch hub holds tap A, and a wirefilter joins the hub to tap B on the main bridge, delaying
each frame both ways. Cuts and losses are nftables rules on the bridge (a table named after
the lab), so a dropped packet vanishes on the way, as on a real partition.

Names carry the runner's pid, so that leftovers of a killed run are recognised and removed by the
next one (sweep()).
"""
import os
import random
import re
import shutil
import subprocess
import tempfile
import time


def _run(*argv, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr.strip()))
    return r


def unavailable():
    """Why the lab cannot run here (None when it can)."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "nft", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    return None


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def sweep():
    """Removes namespaces and links left by runs whose process is gone."""
    tag = re.compile(r"^qn([0-9a-f]{6})")
    for name in _run("ip", "netns", "list", check=False).stdout.split():
        m = tag.match(name)
        if m and not _alive(int(m.group(1), 16)):
            _run("ip", "netns", "delete", name, check=False)
    for line in _run("ip", "-o", "link", "show", check=False).stdout.splitlines():
        parts = line.split(":")
        if len(parts) < 2:
            continue
        name = parts[1].strip().split("@")[0]
        m = tag.match(name)
        if m and not _alive(int(m.group(1), 16)):
            _run("ip", "link", "delete", name, check=False)
    for line in _run("nft", "list", "tables", "bridge", check=False).stdout.splitlines():
        name = line.split()[-1] if line.startswith("table bridge ") else ""
        m = tag.match(name)
        if m and not _alive(int(m.group(1), 16)):
            _run("nft", "delete", "table", "bridge", name, check=False)


class NetLab:
    def __init__(self, spawn=None):
        """spawn(argv, stdin=...) starts a long-running helper (the fleet passes its own, so that
        the wires die with the runner)."""
        why = unavailable()
        if why:
            raise RuntimeError(why)
        sweep()
        self.tag = "qn%06x" % (os.getpid() & 0xFFFFFF)
        self.subnet = random.randint(0, 255)
        self.spawn = spawn or (lambda argv, **kw: subprocess.Popen(argv, **kw))
        self.bridge = self.tag + "br"
        self.hosts = {}     # name -> index
        self.wires = {}     # name -> (vde_switch, wirefilter, folder)
        self.closed = False
        _run("ip", "link", "add", self.bridge, "type", "bridge")
        _run("ip", "addr", "add", self.addr_of(1) + "/24", "dev", self.bridge)
        _run("ip", "link", "set", self.bridge, "up")
        self._nft("add table @T\nadd chain @T faults\n"
                  "add chain @T hop { type filter hook forward priority 0; }\n"
                  "add chain @T local_in { type filter hook input priority 0; }\n"
                  "add chain @T local_out { type filter hook output priority 0; }\n"
                  "add rule @T hop jump faults\nadd rule @T local_in jump faults\nadd rule @T local_out jump faults\n")

    # -- hosts ---------------------------------------------------------------------------------
    def addr_of(self, index):
        return "198.18.%d.%d" % (self.subnet, index)

    @property
    def runner_addr(self):
        return self.addr_of(1)

    def ns(self, name):
        return "%s-%s" % (self.tag, name)

    def ip(self, name):
        return self.addr_of(self.hosts[name])

    def add(self, name):
        """A new host; returns its address."""
        if name in self.hosts:
            return self.ip(name)
        i = len(self.hosts) + 2
        if i > 250:
            raise RuntimeError("too many hosts")
        ns, outer, inner = self.ns(name), "%sh%d" % (self.tag, i), "%sp%d" % (self.tag, i)
        _run("ip", "netns", "add", ns)
        self.hosts[name] = i
        _run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", ns)
        _run("ip", "-n", ns, "link", "set", inner, "name", "eth0")
        _run("ip", "-n", ns, "addr", "add", self.addr_of(i) + "/24", "dev", "eth0")
        _run("ip", "-n", ns, "link", "set", "eth0", "up")
        _run("ip", "-n", ns, "link", "set", "lo", "up")
        _run("ip", "link", "set", outer, "master", self.bridge, "up")
        return self.addr_of(i)

    def prefix(self, name):
        """The command prefix that runs a program inside the host."""
        return ["ip", "netns", "exec", self.ns(name)]

    # -- faults --------------------------------------------------------------------------------
    # Rules sit on the bridge (table "bridge lab"), so a dropped packet vanishes in the network
    # as on a real partition: the sender sees no error, only silence.
    def _nft(self, script):
        """Runs an nft script; "@T" names the lab's table."""
        script = script.replace("@T", "bridge " + self.tag)
        r = subprocess.run(["nft", "-f", "-"], input=script, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("nft: %s" % r.stderr.strip())

    def _set(self, hosts):
        return "{ %s }" % ", ".join(h if h[0].isdigit() else self.ip(h) for h in hosts)

    def _both_ways(self, host, others, verdict):
        a, s = self.ip(host), self._set(others)
        self._nft("add rule @T faults ip saddr %s ip daddr %s %s\n"
                  "add rule @T faults ip saddr %s ip daddr %s %s\n" % (a, s, verdict, s, a, verdict))

    def cut(self, host, others):
        """host and each of others (names or addresses) no longer reach each other."""
        self._both_ways(host, others, "drop")

    def isolate(self, host, keep=()):
        """host reaches nobody but the addresses or hosts in keep."""
        a = self.ip(host)
        if keep:
            s = self._set(keep)
            self._nft("add rule @T faults ip saddr %s ip daddr != %s drop\n"
                      "add rule @T faults ip daddr %s ip saddr != %s drop\n" % (a, s, a, s))
        else:
            self._nft("add rule @T faults ip saddr %s drop\nadd rule @T faults ip daddr %s drop\n" % (a, a))

    def loss(self, host, others, percent):
        """Each packet between host and others is dropped with the given chance, both ways."""
        self._both_ways(host, others, "numgen random mod 100 < %d drop" % percent)

    def heal(self):
        """Removes every cut and loss rule (delays stay until undelay)."""
        self._nft("flush chain @T faults\n")

    def delay(self, hosts, ms, jitter_ms=0.0):
        """Every frame through each host's link waits ms +- jitter_ms (uniform), each way."""
        for h in hosts:
            if h in self.wires:
                self.undelay([h])
            i = self.hosts[h]
            outer, hb = "%sh%d" % (self.tag, i), "%sb%d" % (self.tag, i)
            ta, tb = "%sa%d" % (self.tag, i), "%st%d" % (self.tag, i)
            _run("ip", "link", "add", hb, "type", "bridge")
            _run("ip", "link", "set", hb, "up")
            for t in (ta, tb):
                _run("ip", "tuntap", "add", "dev", t, "mode", "tap")
            _run("ip", "link", "set", ta, "master", hb, "up")
            _run("ip", "link", "set", tb, "master", self.bridge, "up")
            folder = tempfile.mkdtemp(prefix="quorbex-wire-")
            sock = os.path.join(folder, "hub")
            hub = self.spawn(["vde_switch", "--hub", "--tap", ta, "--sock", sock],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            value = "%g" % ms if not jitter_ms else "%g+%gU" % (ms, jitter_ms)
            if not _wait(lambda: os.path.exists(os.path.join(sock, "ctl")), 5):
                hub.kill()
                raise RuntimeError("vde_switch did not start for " + h)
            wire = self.spawn(["wirefilter", "-v", "%s:tap://%s" % (sock, tb), "-d", value],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.wires[h] = (hub, wire, folder)
            # Only now does the host's traffic take the wire.
            _run("ip", "link", "set", outer, "master", hb)

    def undelay(self, hosts=None):
        for h in list(hosts or self.wires):
            w = self.wires.pop(h, None)
            if w is None:
                continue
            i = self.hosts[h]
            _run("ip", "link", "set", "%sh%d" % (self.tag, i), "master", self.bridge, check=False)
            for p in w[:2]:
                p.kill()
                p.wait()
            for link in ("%sa%d", "%st%d", "%sb%d"):
                _run("ip", "link", "delete", link % (self.tag, i), check=False)
            shutil.rmtree(w[2], ignore_errors=True)

    def close(self):
        """Removes every wire, namespace and link of the lab (its programs must be stopped first)."""
        if self.closed:
            return
        self.closed = True
        self.undelay()
        for h in self.hosts:
            _run("ip", "netns", "delete", self.ns(h), check=False)
        _run("ip", "link", "delete", self.bridge, check=False)
        _run("nft", "delete", "table", "bridge", self.tag, check=False)


def _wait(pred, timeout):
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True
