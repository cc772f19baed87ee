"""The whole service, black box: start-up and shutdown, and the road of statuses from two fake
instances (HTTPS + WSS on loopback) to a reader of the Unix socket."""

import json
import os
import resource
import signal
import socket
import threading
import time

import pytest

import fakeinstance as fi
from service_harness import (EventReader, LoopbackCA, expected_event, free_port, handles_sigterm,
                             http_get, metric, wait_for)
from vtlib import Service, clean_env, run, write_config


def config_text(workdir, port, instances="", extra=""):
    return (f'[translator]\nipc_socket_path = "{workdir}/run/events.sock"\n'
            f'cursor_path = "{workdir}/state/cursor.json"\n{extra}\n'
            f'[translator.metrics]\nbind = "127.0.0.1:{port}"\n{instances}')


def messages(lines):
    return [json.loads(line)["fields"]["message"] for line in lines]


def test_empty_instance_list_runs_and_shuts_down_on_sigterm(binary, workdir):
    port = free_port()
    path = write_config(workdir, text=config_text(workdir, port, extra="instances = []"))
    service = Service(binary, ["--config", str(path)])
    try:
        service.wait_for_line(lambda l: b"UDS server listening" in l)
        assert http_get(port, "/health") == (503, "no instances connected\n")
        wait_for(lambda: handles_sigterm(service.proc.pid), what="signal handlers")
        service.proc.send_signal(signal.SIGTERM)
        assert service.proc.wait(20) == 0
    finally:
        service.stop()
    assert messages(service.output()) == [
        "vellumtide-translator starting", "translator metrics + health server listening",
        "UDS server listening", "shutdown signal received; flushing cursor"]
    assert (workdir / "state" / "cursor.json").read_text() == "{}"


def test_metrics_port_in_use_ends_start_up_before_anything_else(binary, workdir):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        path = write_config(workdir, text=config_text(workdir, port, extra="instances = []"))
        result = run(binary, ["--config", str(path)])
    assert result.returncode == 1
    assert result.stderr == b"Error: Address already in use (os error 98)\n"
    assert not (workdir / "run").exists()
    assert not (workdir / "state").exists()


@pytest.mark.parametrize("extra, message", [
    ("broadcast_buffer = 0", "broadcast_buffer must be at least 1"),
    ("broadcast_buffer = 35184372088832",
     "broadcast_buffer must be small enough for its channel to be allocated (got 35184372088832)"),
    ("broadcast_buffer = 9223372036854775807",
     "broadcast_buffer must be small enough for its channel to be allocated "
     "(got 9223372036854775807)"),
    ("cursor_flush_secs = 0", "cursor_flush_secs must be at least 1"),
    ("dedup = { false_positive_rate = 1.0 }", "false_positive_rate must lie strictly between"),
    ("dedup = { expected_urls_24h = 0 }", "expected_urls_24h must be at least 1"),
    ("dedup = { generation_rotation_secs = 0 }", "generation_rotation_secs must be at least 1"),
])
def test_settings_outside_their_limits_end_start_up(binary, workdir, extra, message):
    path = write_config(workdir, text=config_text(workdir, free_port(),
                                                  extra=extra + "\ninstances = []"))
    result = run(binary, ["--config", str(path)])
    assert result.returncode == 1
    stderr = result.stderr.decode()
    assert stderr.startswith("Error: ") and message in stderr and stderr.count("\n") == 1
    assert not (workdir / "run" / "events.sock").exists()


def test_unix_socket_path_too_long_ends_start_up(binary, workdir):
    port = free_port()
    long_path = "/tmp/" + "s" * 103
    text = config_text(workdir, port, extra="instances = []").replace(
        f"{workdir}/run/events.sock", long_path)
    result = run(binary, ["--config", str(write_config(workdir, text=text))])
    assert result.returncode == 1
    assert result.stderr == b"Error: path must be shorter than SUN_LEN\n"


@pytest.fixture
def ca(workdir):
    ca = LoopbackCA(workdir)
    if not ca.available:
        pytest.skip("needs a test build with VELLUMTIDE_EXTRA_ROOTS (scripts/test makes one)")
    return ca


def instance_block(inst, hint=None):
    text = (f'\n[[translator.instances]]\nhost = "{inst.host}"\naccess_token = "secret-token"\n'
            'reconnect_min_delay_ms = 100\nreconnect_max_delay_ms = 400\n')
    if hint:
        text += f'software_hint = "{hint}"\n'
    return text


def test_two_instances_end_to_end(binary, workdir, ca):
    a = fi.FakeInstance(ca.cert, ca.cert_key, software="Pleroma", nodeinfo_delay=1.5)
    b = fi.FakeInstance(ca.cert, ca.cert_key)
    ha, hb = a.host, b.host
    a.statuses = [fi.status(ha, i) for i in range(145, 100, -1)]  # newest first
    (workdir / "state").mkdir()
    (workdir / "state" / "cursor.json").write_text(json.dumps({ha: "100"}))
    port = free_port()
    path = write_config(workdir, text=config_text(
        workdir, port, instance_block(a) + instance_block(b, hint="mastodon")))
    service = Service(binary, ["--config", str(path)], env=ca.env())
    reader = None
    try:
        # Connect while A's NodeInfo answer is slow, so the gap fill finds a reader.
        reader = EventReader(workdir / "run" / "events.sock")
        assert http_get(port, "/health")[0] == 503

        # Gap fill: min_id paging from the stored cursor, broadcast oldest first.
        gap = reader.wait_count(45)
        assert [e["id"] for e in gap] == [str(i) for i in range(101, 146)]
        assert all(e["source_software"] == "pleroma" and e["kind"] == "create" for e in gap)
        def timeline_requests():
            return [r for r in a.requests if r.startswith("/api/v1/timelines/public")]
        timeline = wait_for(lambda: len(timeline_requests()) >= 3 and timeline_requests(),
                            what="the empty third page")
        assert timeline[:3] == ["/api/v1/timelines/public?min_id=100&limit=40",
                                "/api/v1/timelines/public?min_id=140&limit=40",
                                "/api/v1/timelines/public?min_id=145&limit=40"]

        wait_for(lambda: a.connected_count() == 1 and b.connected_count() == 1, what="streams")
        wait_for(lambda: http_get(port, "/health") == (200, "ok\n"), what="healthy")
        assert metric(port, f'vellumtide_translator_instance_software{{instance="{ha}",'
                            f'software="pleroma"}}') == 1
        assert metric(port, f'vellumtide_translator_instance_software{{instance="{hb}",'
                            f'software="mastodon"}}') == 1

        # Live: an update, an edit, a boost and a delete, each one exact frame.
        post = fi.status(ha, 200, acct="alice", content="<p>Hello <b>world</b></p>",
                         tags=[{"name": "DemoTag", "url": "x"}])
        boosted = fi.status(hb, 201, acct="carol@elsewhere.example",
                            url="https://elsewhere.example/@carol/9", content="<p>a<br>b</p>")
        boost = fi.status(ha, 202, acct="bob", content="", reblog=boosted,
                          url=f"https://{ha}/users/bob/statuses/202/activity")
        edited = fi.status(ha, 198, acct="alice", content="<p>Hello <b>world</b></p>",
                           tags=[{"name": "DemoTag", "url": "x"}])
        for message in (fi.envelope("update", post), fi.envelope("status.update", edited),
                        fi.envelope("update", boost), fi.envelope("delete", "150")):
            a.send(message)
        live = reader.wait_count(49)[45:]
        frames = reader.frames[45:49]
        common = dict(languages=["en"], visibility="public")
        assert frames[0] == expected_event(
            live[0]["time_us"], "create", ha, ha, f"alice@{ha}", "pleroma",
            f"https://{ha}/@alice/200", "200", text="Hello world", tags=["demotag"], **common)
        assert frames[1] == expected_event(
            live[1]["time_us"], "edit", ha, ha, f"alice@{ha}", "pleroma",
            f"https://{ha}/@alice/198", "198", text="Hello world", tags=["demotag"], **common)
        assert frames[2] == expected_event(
            live[2]["time_us"], "boost", ha, "elsewhere.example", "carol@elsewhere.example",
            "pleroma", "https://elsewhere.example/@carol/9", "202",
            boost_of_url="https://elsewhere.example/@carol/9", text="a\nb", **common)
        assert frames[3] == expected_event(
            live[3]["time_us"], "delete", ha, ha, f"?@{ha}", "pleroma",
            f"https://{ha}/web/statuses/150", "150")

        # The same status from both instances goes out once.
        shared = "https://origin.example/@dave/77"
        a.send(fi.envelope("update", fi.status(ha, 300, acct="dave@origin.example", url=shared)))
        reader.wait_count(50)
        b.send(fi.envelope("update", fi.status(hb, 900, acct="dave@origin.example", url=shared)))
        wait_for(lambda: metric(port, "vellumtide_translator_events_deduped_total") == 1,
                 what="dedup count")
        b.send(fi.envelope("update", fi.status(hb, 901, acct="erin")))
        events = reader.wait_count(51)
        assert [e["url"] for e in events[49:]] == [shared, f"https://{hb}/@erin/901"]

        # A dropped upstream reconnects after its backoff and is counted.
        a.drop_connections()
        wait_for(lambda: a.connections >= 2 and a.connected_count() == 1, what="reconnect")
        assert metric(port, f'vellumtide_translator_instance_reconnects_total'
                            f'{{instance="{ha}"}}') >= 1

        # A reader that connects late replaces the first and sees only later events.
        late = EventReader(workdir / "run" / "events.sock")
        wait_for(lambda: reader.closed, what="first reader closed")
        time.sleep(0.2)
        b.send(fi.envelope("update", fi.status(hb, 902, acct="erin")))
        assert [e["id"] for e in late.wait_count(1)] == ["902"]
        late.close()

        # Both upstreams gone: unhealthy again.
        a.stop()
        b.stop()
        wait_for(lambda: http_get(port, "/health")[0] == 503, what="unhealthy")

        wait_for(lambda: handles_sigterm(service.proc.pid), what="signal handlers")
        service.proc.send_signal(signal.SIGTERM)
        assert service.proc.wait(20) == 0
    finally:
        if reader:
            reader.close()
        service.stop()
        a.stop()
        b.stop()
    cursors = json.loads((workdir / "state" / "cursor.json").read_text())
    assert cursors == {ha: "300", hb: "902"}
    logged = "\n".join(l.decode() for l in service.output())
    assert "secret-token" not in logged


def test_sigterm_while_a_probe_hangs_ends_by_the_default_action(binary, workdir, ca):
    hang = fi.FakeInstance(ca.cert, ca.cert_key, software="hang")
    (workdir / "state").mkdir()
    cursor = workdir / "state" / "cursor.json"
    cursor.write_text('{"x": "1"}')
    path = write_config(workdir, text=config_text(workdir, free_port(), instance_block(hang),
                                                  extra="cursor_flush_secs = 3600"))
    service = Service(binary, ["--config", str(path)], env=ca.env())
    try:
        service.wait_for_line(lambda l: b"UDS server listening" in l)
        wait_for(lambda: any(r.startswith("/.well-known/nodeinfo") for r in hang.requests),
                 what="probe")
        service.proc.send_signal(signal.SIGTERM)
        assert service.proc.wait(20) == -signal.SIGTERM
    finally:
        service.stop()
        hang.stop()
    assert cursor.read_text() == '{"x": "1"}'
    assert b"shutdown signal received" not in b"\n".join(service.output())


def descriptor_soft_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no descriptor limit in /proc")


@pytest.mark.parametrize("hard", [128, 4096])
def test_descriptor_limit_is_raised_and_a_shortfall_is_told_once(binary, workdir, hard):
    instances = "".join(f'\n[[translator.instances]]\nhost = "127.0.0.{i}:1"\n'
                        'access_token = ""\nsoftware_hint = "mastodon"\n' for i in range(1, 101))
    path = write_config(workdir, text=config_text(workdir, free_port(), instances))
    service = Service(binary, ["--config", str(path)],
                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (32, hard)))
    try:
        service.wait_for_line(lambda l: b"UDS server listening" in l)
        assert descriptor_soft_limit(service.proc.pid) == hard
    finally:
        service.stop()
    warnings = [json.loads(l) for l in service.output()
                if b"descriptor limit too low for every instance" in l]
    if hard == 128:
        assert len(warnings) == 1
        assert warnings[0]["level"] == "WARN"
        assert warnings[0]["target"] == "vellumtide_translator"
        assert warnings[0]["fields"] == {"message": "descriptor limit too low for every instance",
                                         "limit": 128, "instances": 100}
    else:
        assert warnings == []


def test_metrics_connections_beyond_the_cap_are_closed_at_once(binary, workdir):
    port = free_port()
    path = write_config(workdir, text=config_text(workdir, port, extra="instances = []"))
    service = Service(binary, ["--config", str(path)])
    idle = []
    try:
        service.wait_for_line(lambda l: b"UDS server listening" in l)
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(128)]
        over = socket.create_connection(("127.0.0.1", port))
        over.settimeout(3)
        try:
            assert over.recv(1) == b"", "the connection beyond the cap was served"
        except ConnectionResetError:
            pass
        over.close()
        for s in idle:
            s.close()
        idle = []
        def health():
            try:
                return http_get(port, "/health")[0] == 503
            except OSError:  # still beyond the cap until the server sees the closes
                return False
        wait_for(health, timeout=5, what="/health again")
    finally:
        for s in idle:
            s.close()
        service.stop()


def flooded_service(binary, workdir, ca):
    """The service with one fake instance whose stream is up, and the instance."""
    inst = fi.FakeInstance(ca.cert, ca.cert_key)
    port = free_port()
    path = write_config(workdir, text=config_text(workdir, port,
                                                  instance_block(inst, hint="mastodon")))
    service = Service(binary, ["--config", str(path)], env=ca.env())
    wait_for(lambda: inst.connected_count() == 1, what="the stream")
    return inst, port, service


def uds_connect(path, receive_buffer=None):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(str(path))
    return s


def test_rapid_reconnects_and_racing_clients_under_a_flood(binary, workdir, ca):
    inst, port, service = flooded_service(binary, workdir, ca)
    path = workdir / "run" / "events.sock"
    try:
        first = EventReader(path)
        flood = inst.flood(200000)
        cycles = 0
        while cycles < 3000 or (not flood.done() and cycles < 30000):
            uds_connect(path).close()
            cycles += 1
        start = threading.Barrier(50)

        def racer():
            start.wait()
            uds_connect(path).close()
        racers = [threading.Thread(target=racer) for _ in range(50)]
        for t in racers:
            t.start()
        for t in racers:
            t.join()
        assert service.proc.poll() is None, "the service died"
        first.close()

        flood.result(120)
        late = EventReader(path)
        service.wait_for_line(lambda l: b"UDS client connected" in l)
        time.sleep(0.5)
        inst.send(fi.envelope("update", fi.status(inst.host, 7)))
        wait_for(lambda: any(e["id"] == "7" for e in late.events()), what="the last event")
        late.close()
        wait_for(lambda: handles_sigterm(service.proc.pid), what="signal handlers")
        service.proc.send_signal(signal.SIGTERM)
        assert service.proc.wait(10) == 0
    finally:
        service.stop()
        inst.stop()


def stall_a_client(inst, port, path):
    """Connects a client that never reads and floods large events until its writer must wait."""
    stuck = uds_connect(path, receive_buffer=4096)
    received = f'vellumtide_translator_events_received_total{{instance="{inst.host}"}}'
    before = metric(port, received) or 0
    inst.flood(400, first_id=2 * 10**9 + before, content_bytes=16384).result(60)
    wait_for(lambda: metric(port, received) == before + 400, what="the flood taken in")
    return stuck


def test_a_client_that_never_reads_is_replaced_at_once(binary, workdir, ca):
    inst, port, service = flooded_service(binary, workdir, ca)
    path = workdir / "run" / "events.sock"
    stuck = None
    try:
        stuck = stall_a_client(inst, port, path)
        service.wait_for_line(lambda l: b"UDS client connected" in l)
        fresh = EventReader(path)
        service.wait_for_line(lambda l: b"UDS client connected" in l, timeout=1)
        inst.send(fi.envelope("update", fi.status(inst.host, 9)))
        fresh.wait_count(1, timeout=5)
        time.sleep(0.3)
        assert [e["id"] for e in fresh.events()] == ["9"]
        fresh.close()
    finally:
        service.stop()
        inst.stop()
        if stuck:
            stuck.close()


def test_sigterm_ends_the_service_while_a_client_never_reads(binary, workdir, ca):
    inst, port, service = flooded_service(binary, workdir, ca)
    path = workdir / "run" / "events.sock"
    stuck = None
    try:
        wait_for(lambda: handles_sigterm(service.proc.pid), what="signal handlers")
        stuck = stall_a_client(inst, port, path)
        service.proc.send_signal(signal.SIGTERM)
        assert service.proc.wait(5) == 0
    finally:
        service.stop()
        inst.stop()
        if stuck:
            stuck.close()
    assert b"shutdown signal received; flushing cursor" in b"\n".join(service.output())
    cursors = json.loads((workdir / "state" / "cursor.json").read_text())
    assert cursors == {inst.host: str(2 * 10**9 + 399)}
