"""The consumer of a load run: one client of the service's Unix socket that splits the stream into
frames, checks each is one JSON object with a URL, and measures delivery latency from the send time
carried in the event's id (`send_us * 100 + seq % 100`). Prints its tallies as one JSON line
after SIGTERM."""

import array
import json
import signal
import socket
import struct
import sys
import time

def main():
    path = sys.argv[1]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    deadline = time.monotonic() + 30
    while True:
        try:
            sock.connect(path)
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"reader: cannot connect to {path}")
            time.sleep(0.05)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sock.settimeout(0.2)
    print("connected", flush=True)
    frames = invalid = too_large = 0
    urls = set()
    duplicate_urls = 0
    lat = array.array("q")
    buf = bytearray()
    unpack = struct.unpack_from
    loads = json.loads
    while not stop:
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
        now_us = time.time_ns() // 1000
        off = 0
        end = len(buf)
        while end - off >= 4:
            (n,) = unpack("<I", buf, off)
            if n > 1048576:
                too_large += 1
            if end - off < 4 + n:
                break
            try:
                ev = loads(buf[off + 4:off + 4 + n])
                url = ev["url"]
                if url in urls:
                    duplicate_urls += 1
                else:
                    urls.add(url)
                lat.append(now_us - int(ev["id"]) // 100)
            except (ValueError, KeyError, TypeError):
                invalid += 1
            frames += 1
            off += 4 + n
        del buf[:off]
    lat = sorted(lat)

    def pct(p):
        return lat[min(len(lat) - 1, int(p * len(lat)))] / 1000.0 if lat else None

    print(json.dumps({"frames": frames, "invalid": invalid, "too_large": too_large,
                      "unique_urls": len(urls), "duplicate_urls": duplicate_urls,
                      "p50_ms": pct(0.50), "p99_ms": pct(0.99), "max_ms": pct(1.0),
                      "leftover_bytes": len(buf)}), flush=True)


if __name__ == "__main__":
    main()
