"""Starts a fleet of the real programs for the system tests, on 127.0.0.1 or, given a NetLab,
each program on a host of its own (its own network namespace and address).

Every process gets a free port, a folder under one temporary root and a log file there
(logs/NAME.log, appended to across restarts). Fleet.close() stops every process that is still
running, newest first; the root is removed unless the fleet is closed with keep=True (a test
failed), in which case its path is printed so that the logs can be read.

Children die with the suite: each gets PR_SET_PDEATHSIG (SIGKILL), and the runner closes every
open fleet on exit and on SIGINT/SIGTERM.
"""
import atexit
import concurrent.futures
import ctypes
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


# PR_SET_PDEATHSIG fires when the thread that forked ends, not the process: children are
# forked by one thread that lives as long as the suite, whichever thread starts them.
_spawner = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="spawner")


def spawn(*args, **kw):
    """subprocess.Popen on the spawning thread; the child dies with the suite."""
    kw.setdefault("preexec_fn", _die_with_parent)
    return _spawner.submit(subprocess.Popen, *args, **kw).result()


_used_ports = set()


def free_port():
    """A loopback TCP port that was free a moment ago and that this suite has not handed out.

    It is drawn below the kernel's ephemeral range, so that the fleet's own outgoing connections
    cannot take it between this check and the program's listen, and above the demo's ports."""
    for _ in range(1000):
        p = random.randint(28000, 32000)
        if p in _used_ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                continue
        _used_ports.add(p)
        return p
    raise RuntimeError("no free port")


def connectable(port, timeout=0.2, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def eventually(pred, timeout=20.0, step=0.05):
    """Polls pred() until it is truthy (returned) or the time is up (returns the last value)."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


class Proc:
    """One child process; its standard output and error go to one log file."""

    def __init__(self, name, argv, cwd, log_path, env=None, prefix=()):
        """prefix: the command that runs argv on its host (empty: here)."""
        self.name, self.argv, self.cwd, self.log_path, self.env = name, argv, cwd, log_path, env
        self.prefix = list(prefix)
        self.popen = None
        self.host = "127.0.0.1"

    def start(self):
        if self.running():
            raise RuntimeError(self.name + " is running")
        with open(self.log_path, "ab") as log:
            log.write(("==== start %s: %s\n" % (time.strftime("%H:%M:%S"), " ".join(self.argv))).encode())
            log.flush()
            self.mark = os.path.getsize(self.log_path)
            self.popen = spawn(self.prefix + self.argv, cwd=self.cwd, stdout=log, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, env=self.env)
        return self

    @property
    def pid(self):
        return self.popen.pid if self.popen else None

    def running(self):
        return self.popen is not None and self.popen.poll() is None

    def returncode(self):
        return self.popen.poll() if self.popen else None

    def stop(self, sig=signal.SIGTERM, grace=15.0):
        """Sends sig, waits up to grace seconds, then SIGKILL. Returns the exit status."""
        if self.popen is None:
            return None
        if self.popen.poll() is None:
            try:
                self.popen.send_signal(sig)
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        return self.popen.returncode

    def kill(self):
        return self.stop(signal.SIGKILL, 5.0)

    def output(self, since_start=True):
        """The log of this run (since the last start) or the whole log."""
        try:
            with open(self.log_path, "rb") as f:
                if since_start:
                    f.seek(self.mark)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_output(self, text, timeout=30.0):
        """True once this run's output holds text; False on time-out or when the process ended without it."""
        end = time.monotonic() + timeout
        while True:
            if text in self.output():
                return True
            if not self.running() or time.monotonic() >= end:
                return text in self.output()
            time.sleep(0.05)

    def count(self, text):
        return self.output().count(text)


_open_fleets = []


def _close_all(*_):
    for f in list(_open_fleets):
        f.close(keep=True)


atexit.register(_close_all)


def _on_signal(sig, _frame):
    _close_all()
    os._exit(128 + sig)


for _s in (signal.SIGINT, signal.SIGTERM):
    signal.signal(_s, _on_signal)


class Fleet:
    """The programs of one test class. Start what the test needs with the start_* methods."""

    def __init__(self, build_dir, src_dir, key="systest-shared-key", enter_pwd="systest-enter", uf_pwd="systest-uf",
                 net=None):
        """net: a netlab.NetLab to put each program on a host of its own (None: all on 127.0.0.1)."""
        self.net = net
        self.bin = os.path.join(build_dir, "bin")
        self.src = src_dir
        self.root = tempfile.mkdtemp(prefix="quorbex-systest-")
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.logs)
        self.key, self.enter_pwd, self.uf_pwd = key, enter_pwd, uf_pwd
        self.procs = []  # in start order
        self.etcd = None
        self.db_addrs = []
        self.dbs = {}
        self.apis = {}
        self.gateways = []
        self.uf = None
        self.trigger = None
        self.trigger_addr = None
        self.db_flags = []  # extra flags of every db node
        _open_fleets.append(self)

    # -- helpers ---------------------------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def exe(self, name):
        return os.path.join(self.bin, name)

    def ip(self, host):
        """The address of a host ("etcd", "db0", "api1", "gateway0", "login", ...): its own on a
        NetLab, else loopback."""
        return self.net.add(host) if self.net else "127.0.0.1"

    def _proc(self, name, argv, cwd=None, host=None):
        cwd = cwd or self.root
        os.makedirs(cwd, exist_ok=True)
        prefix = self.net.prefix(host) if self.net and host else ()
        p = Proc(name, argv, cwd, os.path.join(self.logs, name + ".log"), prefix=prefix)
        if host:
            p.host, p.hostname = self.ip(host), host
        self.procs.append(p)
        return p

    def close(self, keep=False):
        for p in reversed(self.procs):
            if p.running():
                p.stop(signal.SIGTERM, 15.0)
        if self in _open_fleets:
            _open_fleets.remove(self)
        if keep:
            print("fleet logs kept in " + self.logs, flush=True)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- etcd ------------------------------------------------------------------------------
    def start_etcd(self):
        cp, pp, ip = free_port(), free_port(), self.ip("etcd")
        self.etcd_endpoint = "http://%s:%d" % (ip, cp)
        self.etcd_port = cp
        peer = "http://%s:%d" % (ip, pp)
        self.etcd = self._proc("etcd", [
            "/usr/bin/etcd", "--data-dir", self.path("etcd"), "--name", "systest",
            "--listen-client-urls", self.etcd_endpoint, "--advertise-client-urls", self.etcd_endpoint,
            "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
            "--initial-cluster", "systest=" + peer], host="etcd")
        self.restart_etcd()
        return self.etcd

    def restart_etcd(self):
        self.etcd.start()
        if not eventually(lambda: self.etcdctl("endpoint", "health", check=False).returncode == 0, 30, 0.2):
            raise RuntimeError("etcd did not answer: " + self.etcd.output())

    def etcdctl(self, *args, check=True):
        r = subprocess.run(["/usr/bin/etcdctl", "--endpoints", self.etcd_endpoint, "--dial-timeout=2s",
                            "--command-timeout=5s"] + list(args), capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise RuntimeError("etcdctl %s: %s" % (args, r.stderr))
        return r

    def etcd_keys(self, prefix):
        r = self.etcdctl("get", "--prefix", "--keys-only", prefix)
        return [k for k in r.stdout.split("\n") if k]

    # -- db --------------------------------------------------------------------------------
    def make_db(self, n=2):
        """Store files of n new nodes made by the resharding mode."""
        self.db_addrs = ["%s:%d" % (self.ip("db%d" % i), free_port()) for i in range(n)]
        self.run_newdb(["-dbn", ",".join(self.db_addrs)])

    def run_newdb(self, args):
        d = self.path("db")
        os.makedirs(d, exist_ok=True)
        r = subprocess.run([self.exe("db")] + args, cwd=d, capture_output=True, text=True, timeout=120)
        with open(os.path.join(self.logs, "newdb.log"), "a") as f:
            f.write("==== %s\n%s%s" % (" ".join(args), r.stdout, r.stderr))
        if r.returncode != 0:
            raise RuntimeError("db %s failed: %s%s" % (args, r.stdout, r.stderr))
        return r.stdout + r.stderr

    def start_db(self, addr):
        p = self.dbs.get(addr)
        if p is None:
            p = self._proc("db-" + addr.split(":")[1], [self.exe("db"), "-serviceAddr", addr] + self.db_flags,
                           self.path("db"), host="db%d" % self.db_addrs.index(addr))
            self.dbs[addr] = p
        p.start()
        if not p.wait_output("svr start", 30):
            raise RuntimeError("db %s did not start: %s" % (addr, p.output()))
        return p

    # -- update-file server -----------------------------------------------------------------
    def publish(self, name, content):
        """Puts a file on the update-file server as an operator does: written aside, renamed in."""
        files = self.path("files")
        os.makedirs(files, exist_ok=True)
        tmp = os.path.join(files, ".tmp-" + name)
        with open(tmp, "wb") as f:
            f.write(content)
        os.rename(tmp, os.path.join(files, name))

    def start_updatefile(self, bundle, config):
        """bundle: bytes of "main"; config: bytes of "main.json"; the api program is published too."""
        self.publish("main", bundle)
        self.publish("main.json", config)
        with open(self.exe("api"), "rb") as f:
            self.publish("api.restart", f.read())
        if self.uf is None:
            self.uf_port = free_port()
            self.uf_addr = "%s:%d" % (self.ip("updatefile"), self.uf_port)
            self.uf = self._proc("updatefile", [self.exe("updatefile"), "-addr", self.uf_addr,
                                                "-dir", self.path("files"), "-pwd", self.uf_pwd], host="updatefile")
        self.uf.start()
        if not self.uf.wait_output("updatefile serving", 30):
            raise RuntimeError("updatefile: " + self.uf.output())
        return self.uf

    # -- api -------------------------------------------------------------------------------
    def start_api(self, addr=None, wait_bundle=True):
        """An api node run from its own folder (its program file is the built api)."""
        if addr is None:
            addr = "%s:%d" % (self.ip("api%d" % len(self.apis)), free_port())
        p = self.apis.get(addr)
        if p is None:
            host = "api%d" % len(self.apis)
            trigger = ["-triggerAddr", self.trigger_addr] if self.trigger_addr else []
            d = self.path("api-" + addr.split(":")[1])
            os.makedirs(d, exist_ok=True)
            shutil.copyfile(self.exe("api"), os.path.join(d, "api.restart"))
            os.chmod(os.path.join(d, "api.restart"), 0o700)
            p = self._proc("api-" + addr.split(":")[1], [
                "./api.restart", "-serviceAddr", addr, "-etcds", self.etcd_endpoint, "-dbgrpc",
                ",".join(self.db_addrs), "-updatefile", "http://%s/" % self.uf_addr, "-updatepwd",
                self.uf_pwd, "-enterPwd", self.enter_pwd] + trigger, d, host=host)
            p.addr = addr
            self.apis[addr] = p
        p.start()
        if wait_bundle and not p.wait_output("api using script", 60):
            raise RuntimeError("api %s did not load its bundle: %s" % (addr, p.output()))
        return p

    # -- gateway, login, guest ---------------------------------------------------------------
    def start_gateway(self, extra=()):
        port, host = free_port(), "gateway%d" % len(self.gateways)
        p = self._proc("gateway-%d" % port, [
            self.exe("gateway"), "-serviceAddr", "%s:%d" % (self.ip(host), port), "-etcds", self.etcd_endpoint,
            "-verifySecretkey", self.key, "-enterPwd", self.enter_pwd] + list(extra), host=host)
        p.port = port
        p.endpoint = (p.host, port)
        p.start()
        if not p.wait_output("gateway start ...", 30):
            raise RuntimeError("gateway did not start: " + p.output())
        self.gateways.append(p)
        return p

    def start_login(self):
        self.login_port = free_port()
        self.login = self._proc("login", [
            self.exe("login"), "-serviceAddr", "%s:%d" % (self.ip("login"), self.login_port), "-etcds",
            self.etcd_endpoint, "-verifySecretkey", self.key, "-mflie", self.path("login.db")], host="login")
        self.login.start()
        if not eventually(lambda: connectable(self.login_port, host=self.login.host), 30):
            raise RuntimeError("login did not start: " + self.login.output())
        return self.login

    def start_guest(self):
        self.guest_port = free_port()
        self.guest = self._proc("guest", [
            self.exe("guest"), "-serviceAddr", "%s:%d" % (self.ip("guest"), self.guest_port), "-etcds",
            self.etcd_endpoint, "-verifySecretkey", self.key], host="guest")
        self.guest.start()
        if not eventually(lambda: connectable(self.guest_port, host=self.guest.host), 30):
            raise RuntimeError("guest did not start: " + self.guest.output())
        return self.guest

    def start_trigger(self, tasks=b""):
        """The trigger with a task file of fresh endpoint secrets and tasks (YAML text); api nodes
        started after it get its address."""
        with open(self.path("tasks.yaml"), "wb") as f:
            os.fchmod(f.fileno(), 0o600)
            for k in ("key", "pwd", "chk"):
                f.write(("%s: %s\n" % (k, os.urandom(12).hex())).encode())
            f.write(tasks)
        ip = self.ip("trigger")
        self.trigger_addr = "%s:%d" % (ip, free_port())
        self.trigger_http = "%s:%d" % (ip, free_port())
        self.trigger = self._proc("trigger", [
            self.exe("trigger"), "-configfile", self.path("tasks.yaml"), "-serviceAddr", self.trigger_addr,
            "-httpAddr", self.trigger_http, "-etcds", self.etcd_endpoint], host="trigger")
        self.trigger.start()
        if not self.trigger.wait_output("trigger start ...", 30):
            raise RuntimeError("trigger did not start: " + self.trigger.output())
        return self.trigger

    def start_standard(self, bundle=None, config=None, apis=2, dbs=2, gateways=1, trigger=False):
        """etcd, dbs db nodes, the update-file server, the trigger if asked, apis api nodes,
        gateways gateways (the first is returned; all are in .gateways), login and guest."""
        if bundle is None:
            with open(self.exe("hello_bundle.so"), "rb") as f:
                bundle = f.read()
        if config is None:
            config = b'{"greeting": "hello from the system test", "startCoins": 100}'
        self.start_etcd()
        self.make_db(dbs)
        for a in self.db_addrs:
            self.start_db(a)
        self.start_updatefile(bundle, config)
        if trigger:
            self.start_trigger()
        for _ in range(apis):
            self.start_api()
        for _ in range(gateways):
            self.start_gateway()
        self.start_login()
        self.start_guest()
        for gw in self.gateways:
            for name in ("guest", "login"):
                if not gw.wait_output(name + " ---> http://", 30):
                    raise RuntimeError("gateway did not see " + name + ": " + gw.output())
            for a in self.apis:
                if not gw.wait_output('"addr":"%s"' % a, 30):
                    raise RuntimeError("gateway did not add " + a + ": " + gw.output())
        return self.gateways[0]
