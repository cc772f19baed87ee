"""Runs vellumtide-translator against two fake instances that stream a small public timeline,
and prints what a consumer of the Unix socket receives. Used by scripts/demo."""

import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import fakeinstance as fi  # noqa: E402

POSTS = [
    ("alice", "<p>Morning! Coffee first, then the <a href=\"#\">#RustConf</a> talks.</p>",
     ["rustconf"]),
    ("bob@social.example", "<p>Release notes are up &amp; the docs too.<br>Feedback welcome!</p>",
     []),
    ("chiyo@mstdn.example", "<p>今日はいい天気ですね 🌤️</p>", []),
    ("dana", "<p>Three things I learned this week:</p><p>1. fsync matters<br>2. so does rename</p>",
     ["til"]),
    ("eli@fosstodon.example", "<p><span class=\"h-card\"><a href=\"#\">@alice</a></span> "
     "agreed, the keynote was great</p>", []),
]


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="vellumtide-demo-")
    ca, ca_key = fi.make_ca(work)
    cert, key = fi.make_server_cert(ca, ca_key, work)
    instances = [fi.FakeInstance(cert, key), fi.FakeInstance(cert, key)]
    sock_path = os.path.join(work, "events.sock")
    config = os.path.join(work, "vellumtide.toml")
    with open(config, "w") as f:
        f.write(f'[translator]\nipc_socket_path = "{sock_path}"\n'
                f'cursor_path = "{work}/cursor.json"\n\n[translator.metrics]\n'
                'bind = "127.0.0.1:0"\n')
        for inst in instances:
            f.write(f'\n[[translator.instances]]\nhost = "{inst.host}"\n'
                    'access_token = "${DEMO_TOKEN}"\nsoftware_hint = "mastodon"\n')
    empty_dir = os.path.join(work, "no-certs")
    os.mkdir(empty_dir)
    env = dict(os.environ, SSL_CERT_FILE=ca, SSL_CERT_DIR=empty_dir, DEMO_TOKEN="demo",
               VELLUMTIDE_LOG=os.environ.get("VELLUMTIDE_LOG", "warn"))
    service = subprocess.Popen([binary, "--config", config], env=env)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    client = connect(sock_path, service)
    threading.Thread(target=replay, args=(instances, stop), daemon=True).start()
    print(f"demo: reading events from {sock_path} (Ctrl-C stops)", flush=True)
    client.settimeout(0.5)
    buffer = b""
    try:
        while not stop.is_set() and service.poll() is None:
            try:
                chunk = client.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            buffer += chunk
            while len(buffer) >= 4:
                (n,) = struct.unpack("<I", buffer[:4])
                if len(buffer) < 4 + n:
                    break
                event = json.loads(buffer[4:4 + n])
                buffer = buffer[4 + n:]
                print(describe(event), flush=True)
    finally:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
        for inst in instances:
            inst.stop()


def connect(path, service):
    deadline = time.time() + 30
    while time.time() < deadline:
        if service.poll() is not None:
            sys.exit(f"demo: the service exited with status {service.returncode}")
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            time.sleep(0.1)
    sys.exit("demo: the service did not open its socket")


def replay(instances, stop):
    """Streams creates, edits, boosts and deletes; every fourth post is federated to both
    instances, so the service passes it on once."""
    sid = 117000000000000000
    time.sleep(1)
    while not stop.is_set():
        sid += random.randint(1, 999)
        acct, content, tags = random.choice(POSTS)
        home = random.choice(instances)
        url = f"https://{acct.split('@')[1] if '@' in acct else home.host}/@{acct.split('@')[0]}/{sid}"
        post = fi.status(home.host, sid, acct=acct, content=content, url=url,
                         tags=[{"name": t, "url": "#"} for t in tags])
        roll = random.random()
        if roll < 0.25:
            for inst in instances:
                inst.send(fi.envelope("update", post))
        elif roll < 0.35:
            home.send(fi.envelope("status.update", post))
        elif roll < 0.45:
            boost = fi.status(home.host, sid + 1, acct="frank", content="",
                              url=f"https://{home.host}/users/frank/statuses/{sid + 1}/activity",
                              reblog=post)
            home.send(fi.envelope("update", boost))
        elif roll < 0.5:
            home.send(fi.envelope("delete", str(sid - 7)))
        else:
            home.send(fi.envelope("update", post))
        stop.wait(random.uniform(0.3, 1.2))


def describe(e):
    text = (e.get("text") or "").replace("\n", " / ") or f"(status {e['id']})"
    return (f"{e['kind']:<6} {e['source_instance']:<16} {e['account']:<28} "
            f"{text[:70]}")


if __name__ == "__main__":
    main()
