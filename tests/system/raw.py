"""Raw-socket clients for the hostile-client tests: hand-made HTTP requests and WebSocket frames."""
import base64
import os
import socket
import struct
import time


def connect(port, timeout=10.0, rcvbuf=None):
    """A connection to the port; rcvbuf, when given, is set before connecting, so that the window
    the client announces stays that small."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def rss_kib(pid):
    """The resident memory of a process in KiB (0 once it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def read_until_closed(s, limit=1 << 20, timeout=15.0):
    """Everything the server sends until it closes (or the time or size limit); (data, closed)."""
    s.settimeout(0.5)
    end = time.monotonic() + timeout
    data = b""
    while time.monotonic() < end and len(data) < limit:
        try:
            b = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return data, True
        if not b:
            return data, True
        data += b
    return data, False


def status_of(data):
    """The status code of a raw HTTP answer, 0 when there is none."""
    if data.startswith(b"HTTP/1.1 ") and len(data) >= 12:
        return int(data[9:12])
    return 0


def ws_handshake(port, extra=b"", rcvbuf=None):
    s = connect(port, rcvbuf=rcvbuf)
    key = base64.b64encode(os.urandom(16))
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(4096)
        if not b:
            raise AssertionError("handshake: connection closed after %r" % head)
        head += b
    if status_of(head) != 101:
        raise AssertionError("handshake: %r" % head)
    return s, head[head.index(b"\r\n\r\n") + 4:]


def frame(opcode, payload, fin=True, mask=True, rsv=0, length=None):
    """One WebSocket frame; `length` overrides the announced payload length."""
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length is None else length
    m = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", b0, m | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", b0, m | 126, n)
    else:
        head = struct.pack("!BBQ", b0, m | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


def close_code(data):
    """The code of the first close frame (opcode 8) among the server's frames, None without one."""
    i = 0
    while i + 2 <= len(data):
        b0, b1 = data[i], data[i + 1]
        n, i = b1 & 0x7F, i + 2
        if n == 126:
            n, i = struct.unpack("!H", data[i:i + 2])[0], i + 2
        elif n == 127:
            n, i = struct.unpack("!Q", data[i:i + 8])[0], i + 8
        payload, i = data[i:i + n], i + n
        if b0 & 0x0F == 8:
            return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
    return None
