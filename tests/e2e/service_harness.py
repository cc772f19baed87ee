"""Pieces for end-to-end tests of the whole service: free ports, a metrics client, a reader of
the Unix-socket event stream, the test CA and its fake instances."""

import http.client
import json
import os
import socket
import struct
import threading
import time

import fakeinstance as fi


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


def metric(port, line_prefix):
    """The value of the /metrics series `line_prefix` (name and labels as written), or None."""
    _, body = http_get(port, "/metrics")
    for line in body.splitlines():
        if line.rsplit(" ", 1)[0] == line_prefix:
            return int(line.rsplit(" ", 1)[1])
    return None


def wait_for(condition, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def handles_sigterm(pid):
    """True once the process has installed its own SIGTERM handler (the shutdown wait began)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (15 - 1)))
    return False


class EventReader:
    """One client of the event stream: connects, then splits the bytes into frames on a
    thread. `frames` holds the raw payloads in arrival order."""

    def __init__(self, path, timeout=20):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        wait_for(lambda: self._try_connect(path), timeout, f"socket {path}")
        self.frames = []
        self.closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _try_connect(self, path):
        try:
            self.sock.connect(str(path))
            return True
        except OSError:
            return False

    def _run(self):
        buffer = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return
            buffer += chunk
            while len(buffer) >= 4:
                (n,) = struct.unpack("<I", buffer[:4])
                assert n <= 1048576
                if len(buffer) < 4 + n:
                    break
                self.frames.append(buffer[4:4 + n])
                buffer = buffer[4 + n:]

    def events(self):
        return [json.loads(f) for f in self.frames]

    def wait_count(self, n, timeout=20):
        wait_for(lambda: len(self.frames) >= n, timeout, f"{n} frames (have {len(self.frames)})")
        return self.events()

    def close(self):
        self.sock.close()


class LoopbackCA:
    """The CA whose certificate a test build compiles into its HTTPS roots (from
    VELLUMTIDE_EXTRA_ROOTS, with its key beside it); its server certificate serves every fake
    instance, for HTTPS and WSS alike."""

    def __init__(self, directory):
        roots = os.environ.get("VELLUMTIDE_EXTRA_ROOTS", "")
        self.pem = roots
        self.key = os.path.join(os.path.dirname(roots), "ca.key") if roots else ""
        self.available = bool(roots) and os.path.exists(self.key)
        self.cert = self.cert_key = None
        self.empty_dir = os.path.join(directory, "no-certs")
        os.makedirs(self.empty_dir, exist_ok=True)
        if self.available:
            self.cert, self.cert_key = fi.make_server_cert(self.pem, self.key, str(directory))

    def env(self, **extra):
        """The service's environment: WSS trusts the test CA only."""
        import vtlib
        return vtlib.clean_env(SSL_CERT_FILE=self.pem, SSL_CERT_DIR=self.empty_dir, **extra)


def expected_event(time_us, kind, source, author_instance, account, software, url, sid,
                   in_reply_to_url=None, boost_of_url=None, text=None, languages=(),
                   sensitive=False, spoiler_text=None, visibility="other", tags=(),
                   mentions=(), media_count=0):
    """The exact compact JSON bytes the service must send for an event."""
    e = {"time_us": time_us, "kind": kind, "source_instance": source,
         "author_instance": author_instance, "account": account, "source_software": software,
         "url": url, "id": sid}
    if in_reply_to_url is not None:
        e["in_reply_to_url"] = in_reply_to_url
    if boost_of_url is not None:
        e["boost_of_url"] = boost_of_url
    if text is not None:
        e["text"] = text
    e["languages"] = list(languages)
    e["sensitive"] = sensitive
    if spoiler_text is not None:
        e["spoiler_text"] = spoiler_text
    e.update({"visibility": visibility, "tags": list(tags), "mention_handles": list(mentions),
              "media_count": media_count})
    return json.dumps(e, ensure_ascii=False, separators=(",", ":")).encode()
