"""One load-generator process: serves a slice of the fake instances of a load run (HTTPS + WSS on
loopback, one port per instance) and, after SIGUSR1, streams pre-encoded update envelopes to every
connected stream client, as fast as the socket takes them or at a fixed rate. Prints the ports as
one JSON line on start, and the per-instance message counts as one JSON line after SIGTERM.

Message `seq` of instance `i` is decided by `plan.kind_of(seq)`: distinct statuses carry URLs of
their own, shared ones carry a URL that every instance of the group sends alike."""

import argparse
import asyncio
import json
import logging
import signal
import ssl
import sys
import time

import websockets
import websockets.legacy.server

import plan


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--instances", required=True, help="first:count of the global indices")
    ap.add_argument("--total", type=int, required=True, help="N, the number of instances")
    ap.add_argument("--shared", type=float, default=0.2)
    ap.add_argument("--fanout", type=int, default=3)
    ap.add_argument("--rate", type=float, default=0.0, help="events/s per instance, 0 = max")
    args = ap.parse_args()
    # The service ends its connections without a close handshake at shutdown; that is expected.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    first, count = map(int, args.instances.split(":"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    pool = plan.template_pool()
    go = asyncio.Event()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, go.set)
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    sent = {}
    servers = []

    def make_handler(index):
        mix = plan.Mix(index, args.total, args.shared, args.fanout, pool)

        async def handler(ws, path):
            await go.wait()
            seq = sent.get(index, 0)
            interval = 1.0 / args.rate if args.rate > 0 else 0.0
            next_t = time.monotonic()
            try:
                while not stop.is_set():
                    # The frame is in the transport buffer once send() starts (only the drain
                    # awaits), so it counts as sent before the await.
                    text = mix.message(seq, time.time_ns() // 1000)
                    seq += 1
                    sent[index] = seq
                    await ws.send(text)
                    if interval:
                        next_t += interval
                        delay = next_t - time.monotonic()
                        if delay > 0:
                            await asyncio.sleep(delay)
                        elif seq % 64 == 0:
                            await asyncio.sleep(0)
                    elif seq % 16 == 0:
                        await asyncio.sleep(0)  # let the other instances of this process run
            except websockets.ConnectionClosed:
                pass
        return handler

    async def process_request(path, headers):
        if path.startswith("/api/v1/streaming"):
            return None
        if path.startswith("/api/v1/timelines/public"):
            return 200, [("Content-Type", "application/json"), ("Connection", "close")], b"[]"
        return 404, [("Connection", "close")], b""

    ports = []
    for index in range(first, first + count):
        server = await websockets.serve(make_handler(index), "127.0.0.1", 0, ssl=ctx,
                                        process_request=process_request, ping_interval=None,
                                        max_size=None, compression=None, backlog=1024)
        servers.append(server)
        ports.append(server.sockets[0].getsockname()[1])
    print(json.dumps({"ports": ports}), flush=True)
    await stop.wait()
    await asyncio.sleep(0.2)
    print(json.dumps({"sent": {str(k): v for k, v in sent.items()}}), flush=True)
    # Keep the connections open until the service has read every buffered message; the runner
    # kills this process afterwards.
    await asyncio.sleep(3600)


if __name__ == "__main__":
    asyncio.run(main())
