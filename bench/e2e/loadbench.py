"""Load benchmark of the whole service: N fake instances on loopback stream update envelopes over
WSS, one reader takes the frames from the Unix socket; prints throughput, CPU per event against
the simdjson parse floor, peak RSS and delivery latency for each N. Run through bench/e2e/run."""

import argparse
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import fakeinstance as fi  # noqa: E402
import plan  # noqa: E402

PY = sys.executable
CLK = os.sysconf("SC_CLK_TCK")
PREFIX = "vellumtide_translator_"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def metrics(port):
    """Family name (without prefix) -> {labels text: value}."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", "/metrics")
        body = conn.getresponse().read().decode()
    finally:
        conn.close()
    out = {}
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, _, labels = series.partition("{")
        out.setdefault(name.removeprefix(PREFIX), {})[labels.rstrip("}")] = float(value)
    return out


def total(m, name, label_part=""):
    return sum(v for k, v in m.get(name, {}).items() if label_part in k)


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if cond():
                return True
        except OSError:
            pass  # a busy service may not answer /metrics in time; ask again
        time.sleep(0.1)
    print(f"  warning: timed out waiting for {what}", flush=True)
    return False


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_run(args, n, work, cert, key, ca, floor_ns):
    gens = []
    try:
        return run_with_generators(args, n, work, cert, key, ca, floor_ns, gens)
    finally:
        # Also on a failed start, so that no generator outlives the benchmark.
        for g in gens:
            if g.poll() is None:
                g.kill()
                g.wait()


def run_with_generators(args, n, work, cert, key, ca, floor_ns, gens):
    run_dir = os.path.join(work, f"n{n}")
    os.makedirs(run_dir)
    procs = min(n, args.generators)
    per = [n // procs + (1 if i < n % procs else 0) for i in range(procs)]
    first = 0
    rate = args.rate / n if args.rate else 0.0
    for count in per:
        gens.append(subprocess.Popen(
            [PY, os.path.join(HERE, "gen.py"), "--cert", cert, "--key", key,
             "--instances", f"{first}:{count}", "--total", str(n), "--shared", str(args.shared),
             "--fanout", str(args.fanout), "--rate", str(rate)],
            stdout=subprocess.PIPE, text=True))
        first += count
    ports = []
    for g in gens:
        ports += json.loads(g.stdout.readline())["ports"]
    sock_path = os.path.join(run_dir, "events.sock")
    mport = free_port()
    config = os.path.join(run_dir, "vellumtide.toml")
    with open(config, "w") as f:
        f.write(f'[translator]\nipc_socket_path = "{sock_path}"\n'
                f'cursor_path = "{run_dir}/cursor.json"\n'
                f'broadcast_buffer = {args.broadcast_buffer}\n\n'
                f'[translator.metrics]\nbind = "127.0.0.1:{mport}"\n')
        for p in ports:
            f.write(f'\n[[translator.instances]]\nhost = "127.0.0.1:{p}"\n'
                    'access_token = ""\nsoftware_hint = "mastodon"\n')
    empty = os.path.join(run_dir, "no-certs")
    os.mkdir(empty)
    env = dict(os.environ, SSL_CERT_FILE=ca, SSL_CERT_DIR=empty,
               VELLUMTIDE_LOG=os.environ.get("VELLUMTIDE_LOG", "warn"))
    cmd = [args.binary, "--config", config]
    if args.wrap:
        cmd = args.wrap.split() + cmd
    log = open(os.path.join(run_dir, "service.log"), "w")
    service = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
    reader = subprocess.Popen([args.reader, sock_path],
                              stdout=subprocess.PIPE, text=True)
    reader.stdout.readline()
    result = {"n": n}
    started = time.monotonic()
    try:
        wait_until(lambda: metrics_ok(mport), 30, "the metrics listener")
        wait_until(lambda: total(metrics(mport), "instance_connected") >= n, 120 + n / 5,
                   f"{n} connected instances")
        result["connect_s"] = time.monotonic() - started
        time.sleep(0.5)  # the reader is registered as the socket's client by now
        m0, c0, t0 = metrics(mport), cpu_seconds(service.pid), time.monotonic()
        g0 = sum(cpu_seconds(g.pid) for g in gens)
        rd0 = cpu_seconds(reader.pid)
        for g in gens:
            g.send_signal(signal.SIGUSR1)
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-F", os.environ.get("PERF_FREQ", "499"), "-g", "-p", str(service.pid),
                                     "-o", f"{args.perf}.n{n}", "--", "sleep",
                                     str(args.seconds)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(args.seconds)
        if perf:
            perf.wait()
        m1, c1, t1 = metrics(mport), cpu_seconds(service.pid), time.monotonic()
        # The peak while streaming; stopping the generators afterwards drops every connection at
        # once, and the reconnects and gap fills that follow make a peak of their own.
        hwm_streaming = status_kb(service.pid, "VmHWM")
        g1 = sum(cpu_seconds(g.pid) for g in gens)
        rd1 = cpu_seconds(reader.pid)
        for g in gens:
            g.send_signal(signal.SIGTERM)
        sent = {}
        for g in gens:
            sent.update({int(k): v for k, v in json.loads(g.stdout.readline())["sent"].items()})
        sent_total = sum(sent.values())
        wait_until(lambda: total(metrics(mport), "events_received_total") >= sent_total, 60,
                   "the service to take every sent message")
        last = [-1]

        def settled():
            e = total(metrics(mport), "events_emitted_total")
            done = e == last[0]
            last[0] = e
            return done
        wait_until(settled, 60, "the emitted count to settle")
        # The socket writer may still be working through the channel (up to broadcast_buffer
        # events) after the last event was emitted.
        time.sleep(3.0)
        m2 = metrics(mport)
        reader.send_signal(signal.SIGTERM)
        r = json.loads(reader.stdout.readline())
        hwm = status_kb(service.pid, "VmHWM")
        rss = status_kb(service.pid, "VmRSS")
        c2 = cpu_seconds(service.pid)
        received_window = total(m1, "events_received_total") - total(m0, "events_received_total")
        received = total(m2, "events_received_total")
        emitted = total(m2, "events_emitted_total")
        expected = plan.expected_unique(sent, n, args.shared, min(args.fanout, n))
        lag = total(m2, "events_dropped_total", "lagged")
        result.update({
            "sent": sent_total, "events_in": int(received), "frames_out": r["frames"],
            "emitted": int(emitted), "dedup": int(total(m2, "events_deduped_total")),
            "lag_drops": int(lag),
            "other_drops": int(total(m2, "events_dropped_total") - lag
                               + total(m2, "instance_dropped_total")
                               + total(m2, "parse_errors_total")),
            "reconnects": int(total(m2, "instance_reconnects_total")),
            "expected_unique": expected, "unique_urls": r["unique_urls"],
            "duplicate_urls": r["duplicate_urls"], "invalid": r["invalid"],
            "eps": received_window / (t1 - t0),
            "cpu_per_100k": (c1 - c0) / max(1, received_window) * 1e5,
            "cpu_total_per_100k": c2 / max(1, received) * 1e5,
            "service_cores": (c1 - c0) / (t1 - t0),
            "generator_cores": (g1 - g0) / (t1 - t0),
            "reader_cores": (rd1 - rd0) / (t1 - t0),
            "hwm_mib": hwm / 1024, "rss_mib": rss / 1024,
            "hwm_streaming_mib": hwm_streaming / 1024,
            "p50_ms": r["p50_ms"], "p99_ms": r["p99_ms"], "max_ms": r["max_ms"],
        })
        # Lost in the service: taken in, neither deduped nor dropped for lag, yet never read.
        passed = received - result["dedup"]
        result["lost"] = int(passed - lag - r["unique_urls"])
        # Distinct URLs the dedup filter took for seen ones (its false positives).
        result["false_dedup"] = int(expected - passed)
        result["floor_ratio"] = (c1 - c0) / max(1, received_window) * 1e9 / floor_ns
    finally:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(20)
        except subprocess.TimeoutExpired:
            service.kill()
        result["exit"] = service.returncode
        reader.kill()
        reader.wait()
    return result


def metrics_ok(port):
    try:
        metrics(port)
        return True
    except OSError:
        return False


def report(r, floor_ns):
    print(f"N={r['n']:<5} events in {r['events_in']:>9}  frames out {r['frames_out']:>9}  "
          f"dedup drops {r['dedup']:>7}  lag drops {r['lag_drops']:>6}  "
          f"other drops {r['other_drops']}  reconnects {r['reconnects']}  "
          f"all connected after {r['connect_s']:.1f} s")
    print(f"        events/s {r['eps']:>9.0f}  CPU s/100k events {r['cpu_per_100k']:.3f} "
          f"({r['cpu_per_100k'] * 10:.1f} us/event = {r['floor_ratio']:.1f}x the parse floor "
          f"of {floor_ns / 1000:.2f} us)  service cores {r['service_cores']:.2f}  "
          f"generator cores {r['generator_cores']:.2f}  reader cores {r['reader_cores']:.2f}")
    print(f"        peak RSS {r['hwm_streaming_mib']:.1f} MiB streaming, {r['hwm_mib']:.1f} MiB "
          f"with all connections dropped at the end  p50 {fmt_ms(r['p50_ms'])}  "
          f"p99 {fmt_ms(r['p99_ms'])}  max {fmt_ms(r['max_ms'])}  "
          f"lost {r['lost']} (expected unique {r['expected_unique']}, read {r['unique_urls']}, "
          f"false dedup {r['false_dedup']}, duplicates read {r['duplicate_urls']}, "
          f"invalid {r['invalid']})  exit {r['exit']}",
          flush=True)


def fmt_ms(v):
    return "-" if v is None else f"{v:.1f} ms"


def goals(results, floor_ns):
    print("\ngoals:")
    for r in results:
        ok_loss = r["lag_drops"] == 0 and r["lost"] == 0 and r["invalid"] == 0 \
            and r["events_in"] == r["sent"] and r["frames_out"] == r["emitted"]
        print(f"  N={r['n']:<5} no lag drop, nothing lost: {'met' if ok_loss else 'MISSED'};  "
              f"CPU/event <= 5x floor: {'met' if r['floor_ratio'] <= 5 else 'MISSED'} "
              f"({r['floor_ratio']:.1f}x)")
    big = [r for r in results if r["n"] == 1000]
    if big:
        limit = args_dedup_mib + 64
        peak = big[0]["hwm_streaming_mib"]
        print(f"  N=1000 peak RSS while streaming <= {limit:.0f} MiB (dedup bitmaps "
              f"{args_dedup_mib:.0f} MiB + 64): {'met' if peak <= limit else 'MISSED'} "
              f"({peak:.1f} MiB; {big[0]['hwm_mib']:.1f} MiB after every connection dropped)")


args_dedup_mib = 24.0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--floor", required=True, help="the built parse_floor program")
    ap.add_argument("--reader", required=True, help="the built reader program")
    ap.add_argument("--ns", default="1,10,100,1000", help="instance counts, comma-separated")
    ap.add_argument("--seconds", type=float, default=20.0, help="measured streaming time per run")
    ap.add_argument("--rate", type=float, default=0.0,
                    help="total events/s across all instances (0 = as fast as the service takes)")
    ap.add_argument("--shared", type=float, default=0.2, help="share of shared statuses")
    ap.add_argument("--fanout", type=int, default=3, help="instances that send a shared status")
    ap.add_argument("--generators", type=int, default=4, help="generator processes")
    ap.add_argument("--broadcast-buffer", type=int, default=10000)
    ap.add_argument("--wrap", default="", help="prefix of the service command, e.g. valgrind …")
    ap.add_argument("--system-roots", nargs="?", const="/etc/ssl/certs/ca-certificates.crt",
                    help="trust this CA bundle besides the test CA (default: the system's)")
    ap.add_argument("--perf", help="record a perf profile of the service to this path (+ .nN)")
    ap.add_argument("--json", help="also write the results to this file")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vellumtide-loadbench-")
    try:
        ca, ca_key = fi.make_ca(work)
        cert, key = fi.make_server_cert(ca, ca_key, work)
        if args.system_roots:
            # The service loads its WSS roots per connection: trust the system's bundle as well,
            # as on a real host, so that this cost is in the figures.
            bundle = os.path.join(work, "roots.pem")
            with open(bundle, "w") as out:
                for path in (args.system_roots, ca):
                    with open(path) as f:
                        out.write(f.read())
            ca = bundle
        env_file = os.path.join(work, "envelopes.txt")
        pool = plan.template_pool()
        with open(env_file, "w") as f:
            for i in range(4):
                mix = plan.Mix(i, 4, args.shared, args.fanout, pool)
                for seq in range(1000):
                    f.write(mix.message(seq, time.time_ns() // 1000) + "\n")
        floor = json.loads(subprocess.run([args.floor, env_file, "2"], check=True,
                                          capture_output=True, text=True).stdout)
        floor_ns = floor["ns_per_event"]
        print(f"parse floor (simdjson DOM, envelope + payload, one core): "
              f"{floor_ns / 1000:.2f} us per event of {floor['bytes_per_event']:.0f} bytes; "
              f"shared share {args.shared}, fanout {args.fanout}, "
              f"rate {'max' if not args.rate else args.rate}, {args.seconds:.0f} s per run, "
              f"{os.cpu_count()} cores", flush=True)
        results = []
        for n in [int(x) for x in args.ns.split(",")]:
            r = one_run(args, n, work, cert, key, ca, floor_ns)
            report(r, floor_ns)
            results.append(r)
        goals(results, floor_ns)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"floor": floor, "runs": results}, f, indent=1)
    finally:
        if not os.environ.get("LOADBENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")


if __name__ == "__main__":
    main()
